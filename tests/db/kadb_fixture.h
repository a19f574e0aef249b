// kadb_fixture.h - a fresh database made from the schema for each database
// layer test, on the backend that is the test's parameter, and short ways to
// run statements through the layer.
#ifndef DOLVAN_KADB_FIXTURE_H
#define DOLVAN_KADB_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db_support.h"
#include "test_support.h"
#include "trel_kadb.h"

// What one handler call received.
struct Handler_call {
    int slot;
    std::string query_name;
    std::string message;
};

class KadbTest : public ::testing::TestWithParam<testsupport::Backend> {
protected:
    // Makes a database of the parameter's backend from the schema, points
    // the layer at it through the process environment and forgets any
    // resource file. Skips the test when the backend is not available.
    void SetUp() override;
    // Rolls back what a test left open and closes the connection.
    void TearDown() override;

    bool on_sqlite() const { return GetParam() == testsupport::Backend::sqlite; }
    // `sqlite` or `postgresql`, whichever belongs to the test's backend: the
    // database's own texts differ.
    const char* per_backend(const char* sqlite, const char* postgresql) const {
        return on_sqlite() ? sqlite : postgresql;
    }

    void seed(const std::string& sql) { _database->exec(sql); }
    // Rows of `sql` read with a connection of their own.
    std::vector<std::string> rows(const std::string& sql) { return _database->rows(sql); }

    // Sets up slot 1 under `name` with the recording handler.
    void setup(const char* name = "kadb_test");
    // Runs a statement without rows on slot 1: returns the first result of
    // tkadb_get_exec and leaves the record count in `count`.
    int run(const std::string& sql, int* count = nullptr);

    // A handler that records its calls in `calls`.
    static void record(int slot, const char* query_name, const char* message);
    static std::vector<Handler_call> calls;

    testsupport::TempDir _dir;
    std::unique_ptr<testsupport::Test_database> _database;
};

// Tests of what only a database server has (a connection to lose, a
// password): instantiated for PostgreSQL alone, so that they never skip.
class KadbPgTest : public KadbTest {};

#endif
