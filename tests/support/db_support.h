// db_support.h - test databases of either backend of the database layer, and
// pointing the layer at them.
//
// A database-facing test runs against SQLite and PostgreSQL from one source,
// with the backend as its test parameter:
//
//   class My_test : public ::testing::TestWithParam<testsupport::Backend> {
//       void SetUp() override {
//           DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam());
//           _db.reset(new testsupport::Test_database(GetParam(), _dir.path(), seed));
//           _db->use();
//       }
//       ...
//   };
//   INSTANTIATE_TEST_SUITE_P(Backends, My_test, testsupport::all_backends(), testsupport::backend_name);
//
// The PostgreSQL cases need a server: DOLVAN_TEST_PG_URI names it (a
// postgresql:// URI of a role that may create databases; scripts/test starts
// a throwaway one with scripts/pg-test-server). Without the variable those
// cases are skipped with a message saying so (failed under CI).
#ifndef DOLVAN_DB_SUPPORT_H
#define DOLVAN_DB_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

// Points the database layer at the SQLite file `path` through the process
// environment (DSQUERY=sqlite, TREL_DB=path) and closes any open connection,
// so that the next statement connects to it.
void use_sqlite_database(const std::string& path);

enum class Backend { sqlite, postgresql };

// Test names and messages show the backend by its name.
void PrintTo(Backend backend, std::ostream* out);

// The environment variable that names the PostgreSQL server of the tests.
extern const char* const pg_uri_variable;

// Every backend, as the values of a parameterized test.
::testing::internal::ParamGenerator<Backend> all_backends();
// "SQLite" or "PostgreSQL": the name of a test's backend parameter.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);
// "" when tests can run against `backend`, else why not.
std::string backend_unavailable(Backend backend);

// Skips the current test (from its body or its fixture's SetUp) when
// `backend` cannot be used here, saying why; fails it under CI.
#define DOLVAN_SKIP_UNLESS_AVAILABLE(backend) \
    do { \
        const std::string dolvan_why_ = ::testsupport::backend_unavailable(backend); \
        if (!dolvan_why_.empty()) DOLVAN_CANNOT_RUN(dolvan_why_); \
    } while (0)

// A second connection to a test database, of its own, as another process
// would hold it: for seeding, reading back and holding locks.
class Side_connection {
public:
    Side_connection(Backend backend, const std::string& server, const std::string& database);
    ~Side_connection();
    Side_connection(const Side_connection&) = delete;
    Side_connection& operator=(const Side_connection&) = delete;
    // Runs `sql` (one or several statements, no result wanted). Fails the
    // test on any error, or only returns false when `must_succeed` is false.
    bool exec(const std::string& sql, bool must_succeed = true);
    // Rows of a query, each row's columns joined by "|" (a null reads "NULL").
    std::vector<std::string> rows(const std::string& sql);

    class Impl;

private:
    std::unique_ptr<Impl> _impl;
};

// Another process holding a lock of the database layer (kadb_hold) until it
// is told to end, as another host would. The caller's own connection is
// closed first (kadb_disconnect): the child opens one of its own.
class Lock_holder {
public:
    explicit Lock_holder(const std::string& name);
    ~Lock_holder();
    Lock_holder(const Lock_holder&) = delete;
    Lock_holder& operator=(const Lock_holder&) = delete;
    // Whether the child took the lock.
    bool holds() const { return _holds; }
    // Ends the child, and returns once its lock is free: true when the child
    // ended cleanly and the lock came free (within a deadline only a hang
    // misses).
    bool end();

private:
    bool wait_until_free() const;

    std::string _name;
    int _to_parent[2] = {-1, -1};
    int _to_child[2] = {-1, -1};
    int _pid = -1;
    bool _holds = false;
};

// A fresh database of one backend made from sql/schema.sql and then `seed`,
// removed when the object goes. SQLite: a file in `directory`. PostgreSQL: a
// database of its own on the server of DOLVAN_TEST_PG_URI (which must be set:
// check with backend_unavailable first).
class Test_database {
public:
    Test_database(Backend backend, const std::string& directory, const std::string& seed = "");
    ~Test_database();
    Test_database(const Test_database&) = delete;
    Test_database& operator=(const Test_database&) = delete;

    Backend backend() const { return _backend; }
    // The values of the database items DSQUERY and TREL_DB that name it.
    const std::string& server() const { return _server; }
    const std::string& name() const { return _name; }

    // Points the layer at this database through the process environment and
    // closes any open connection of the layer.
    void use() const;
    // "DSQUERY = <server>\nTREL_DB = <name>\n": the lines of a resource file
    // that name this database, for a program started as a child process.
    std::string resource_items() const;
    // The resource file text `resources` with its DSQUERY and TREL_DB lines
    // replaced by resource_items().
    std::string with_items(const std::string& resources) const;
    // Runs `sql` on a connection of its own; fails the test on any error.
    void exec(const std::string& sql) const;
    // Rows of a query, read on a connection of its own (see Side_connection).
    std::vector<std::string> rows(const std::string& sql) const;
    // A new connection of its own to this database.
    std::unique_ptr<Side_connection> connect() const;

private:
    Backend _backend;
    std::string _server;
    std::string _name;
};

// One statement of a plan log (the file the database layer writes when
// TREL_KADB_PLAN_LOG names it) and the lines of its plan.
struct Planned_statement {
    std::string query_name;
    std::string sql;
    std::vector<std::string> plan;  // without their indent; "(no plan: ...)" when none was taken
};

// The statements of the plan log `path`, in the order they ran; empty when
// the file does not exist.
std::vector<Planned_statement> read_plan_log(const std::string& path);

// The line of `statement`'s plan that reads a table whole (SQLite's "SCAN
// <table>", PostgreSQL's "Seq Scan on <table>"), or of a plan that could not
// be taken; "" when an index serves every table the statement reads. Tables
// named in `read_whole` may be read whole.
std::string unserved_plan_line(const Planned_statement& statement, const std::vector<std::string>& read_whole);

// Statements (one text, both backends' dialect) that fill a database made
// from the schema with `datasets` archived datasets, named like real ones
// ("Q" and seven digits): one vams_archive row and its hand-over record,
// three archive_files rows, the owners of three ingest copies, two
// qoarchives records and, for every tenth, two request_members rows each; then ANALYZE, so that the planner knows the
// tables' sizes.
std::string populated_archive_sql(int datasets);

}  // namespace testsupport

#endif
