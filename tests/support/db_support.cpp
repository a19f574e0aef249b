// db_support.cpp - test databases of either backend of the database layer.
#include "db_support.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "test_support.h"
#include "trel_kadb.h"

namespace testsupport {

// pg_server() reads this variable afresh on each call; unset and empty both count as no server,
// and backend_unavailable() then gives the reason.
const char* const pg_uri_variable = "DOLVAN_TEST_PG_URI";

// Forks a child that takes the lock through kadb_hold() and keeps it until end() sends it a byte.
// The constructor waits for the child's one-byte answer, so _holds is settled when it returns.
Lock_holder::Lock_holder(const std::string& name) : _name(name) {
    // The connection has to go before the fork: parent and child would otherwise share one
    // PostgreSQL socket, and an open SQLite handle must not be carried into a forked process.
    kadb_disconnect();
    if (pipe(_to_parent) != 0 || pipe(_to_child) != 0) return;
    _pid = fork();
    if (_pid == 0) {
        char held = kadb_hold(name.c_str()) == 0 ? 'y' : 'n';
        // _exit() skips the exit handlers and stream flushing of the test process, which the child
        // inherited and which would otherwise run twice.
        if (write(_to_parent[1], &held, 1) != 1) _exit(2);
        // The child blocks here with the lock in hand until end() writes its byte.
        if (read(_to_child[0], &held, 1) != 1) _exit(3);
        _exit(0);
    }
    char held = 0;
    _holds = _pid > 0 && read(_to_parent[0], &held, 1) == 1 && held == 'y';
}

Lock_holder::~Lock_holder() { end(); }

// Returns true only if the child exited with status 0 and the lock then became free. A second call
// finds _pid at -1 and returns false, so the destructor may follow an explicit end().
bool Lock_holder::end() {
    if (_pid <= 0) return false;
    char done = 'x';
    // Without the byte the child would stay in its read and waitpid() would never return, hence
    // the kill; the result is then false, since a killed child has not exited normally.
    if (write(_to_child[1], &done, 1) != 1) kill(_pid, SIGKILL);
    int status = 0;
    bool clean = waitpid(_pid, &status, 0) == _pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    _pid = -1;
    for (int fd : {_to_parent[0], _to_parent[1], _to_child[0], _to_child[1]}) close(fd);
    return clean && wait_until_free();
}

// The child ends without releasing its lock, as a host that ends does: the
// lock goes with its connection. On SQLite the kernel drops it with the
// process; a PostgreSQL server ends the session a moment after the client
// has gone, later still on a busy machine. So the lock is tried (and given
// back at once) until it is free.
bool Lock_holder::wait_until_free() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int taken = kadb_try_hold(_name.c_str());
        // A successful try makes this process the holder, so the lock must be released before
        // reporting it free.
        if (taken == 0) return kadb_release(_name.c_str()) == 0;
        // Only a lock held elsewhere is worth another try; a different result ends the wait at
        // once as a failure.
        if (taken != KADB_HELD_ELSEWHERE) return false;
        usleep(5000);
    }
    return false;
}

namespace {

// The server of the PostgreSQL tests, or "" when none is named.
std::string pg_server() {
    const char* uri = std::getenv(pg_uri_variable);
    return uri ? uri : "";
}

// Points the layer at `server` and `database` through the process environment.
void point_layer(const std::string& server, const std::string& database) {
    // Disconnecting first keeps the layer from going on with a connection to the previous database
    // after the variables have changed.
    kadb_disconnect();
    setenv("DSQUERY", server.c_str(), 1);
    setenv("TREL_DB", database.c_str(), 1);
}

int next_database_number() {
    // One sequence, starting at 1, serves both the SQLite file names and the PostgreSQL database
    // names of this process.
    static std::atomic<int> counter{0};
    return ++counter;
}

// A database name no other test process uses at the same time.
std::string unique_pg_name() {
    // The process id separates processes running at once, the counter separates databases of one
    // process, and the clock remainder, at most ten digits, separates a later process that is
    // given the same id.
    long long stamp = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007LL;
    return "dolvan_t" + std::to_string(getpid()) + "_" + std::to_string(next_database_number()) + "_" +
           std::to_string(stamp);
}

std::string schema_sql() {
    std::string schema = read_file(DOLVAN_SCHEMA_SQL);
    if (schema.empty()) ADD_FAILURE() << "cannot read " << DOLVAN_SCHEMA_SQL;
    return schema;
}

}  // namespace

void use_sqlite_database(const std::string& path) { point_layer("sqlite", path); }

::testing::internal::ParamGenerator<Backend> all_backends() {
    // Both backends are listed even when no PostgreSQL server is named; whether one can be used is
    // a separate question for backend_unavailable().
    return ::testing::Values(Backend::sqlite, Backend::postgresql);
}

// GoogleTest finds this by argument-dependent lookup, and backend_name() builds the test names
// from it, so the words may hold only letters, digits and underscores.
void PrintTo(Backend backend, std::ostream* out) { *out << (backend == Backend::sqlite ? "SQLite" : "PostgreSQL"); }

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) { return ::testing::PrintToString(info.param); }

// An empty result means usable. Only the variable is looked at; no connection is tried.
std::string backend_unavailable(Backend backend) {
    if (backend == Backend::sqlite || !pg_server().empty()) return "";
    return std::string("no PostgreSQL server for the tests: ") + pg_uri_variable +
           " is not set (scripts/test starts a throwaway server and sets it)";
}

// One open connection of either backend.
class Side_connection::Impl {
public:
    // Sets either _sqlite or _pg and leaves the other null; exec() and rows() choose the backend
    // by testing _sqlite.
    Impl(Backend backend, const std::string& server, const std::string& database) : _database(database) {
        if (backend == Backend::sqlite) {
            // Without SQLITE_OPEN_CREATE a mistyped path fails here instead of quietly yielding a
            // new empty database.
            if (sqlite3_open_v2(database.c_str(), &_sqlite, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(_sqlite);
            // Waits up to five seconds for a lock of another connection, such as the layer's own,
            // before a statement fails as busy.
            sqlite3_busy_timeout(_sqlite, 5000);
            return;
        }
        // With the final argument 1, libpq expands the first dbname as a connection string or URI;
        // the second then replaces the database named in it, so one server URI serves every test
        // database.
        const char* keywords[] = {"dbname", "dbname", nullptr};
        const char* values[] = {server.c_str(), database.c_str(), nullptr};
        _pg = PQconnectdbParams(keywords, values, 1);
        if (PQstatus(_pg) != CONNECTION_OK)
            ADD_FAILURE() << "cannot connect to PostgreSQL database " << database << ": " << PQerrorMessage(_pg);
        // Drops server notices, which libpq would otherwise print to stderr among the test output.
        PQsetNoticeProcessor(
            _pg, [](void*, const char*) {}, nullptr);
    }
    ~Impl() {
        // Both calls accept null, so the handle that was never opened needs no test.
        sqlite3_close(_sqlite);
        PQfinish(_pg);
    }

    // Runs one or more statements and returns whether they succeeded. With must_succeed false a
    // failure is only returned; otherwise it also fails the current test, without ending it.
    bool exec(const std::string& sql, bool must_succeed) {
        std::string error;
        if (_sqlite != nullptr) {
            char* message = nullptr;
            if (sqlite3_exec(_sqlite, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
                error = message ? message : sqlite3_errmsg(_sqlite);
            // The text belongs to SQLite's allocator and has already been copied into error.
            sqlite3_free(message);
        } else {
            PGresult* result = PQexec(_pg, sql.c_str());
            ExecStatusType status = PQresultStatus(result);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQerrorMessage(_pg);
            PQclear(result);
        }
        if (!error.empty() && must_succeed)
            ADD_FAILURE() << "SQL failed on " << _database << ": " << error << "\n" << sql;
        return error.empty();
    }

    std::vector<std::string> rows(const std::string& sql) {
        return _sqlite != nullptr ? sqlite_rows(sql) : pg_rows(sql);
    }

private:
    // Joins the columns of a row with "|" and writes SQL NULL as "NULL": the values a, NULL and 3
    // give "a|NULL|3". A NULL and the text NULL therefore look the same.
    std::vector<std::string> sqlite_rows(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(_sqlite, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot prepare " << sql << ": " << sqlite3_errmsg(_sqlite);
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row += std::string(i ? "|" : "") + (text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    // Keeps the row format of sqlite_rows(), so that one expected value serves both backends.
    std::vector<std::string> pg_rows(const std::string& sql) {
        std::vector<std::string> rows;
        PGresult* result = PQexec(_pg, sql.c_str());
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << "query failed: " << sql << ": " << PQerrorMessage(_pg);
            PQclear(result);
            return rows;
        }
        for (int r = 0; r < PQntuples(result); ++r) {
            std::string row;
            for (int i = 0; i < PQnfields(result); ++i)
                row += std::string(i ? "|" : "") + (PQgetisnull(result, r, i) ? "NULL" : PQgetvalue(result, r, i));
            rows.push_back(row);
        }
        PQclear(result);
        return rows;
    }

    std::string _database;
    sqlite3* _sqlite = nullptr;
    PGconn* _pg = nullptr;
};

Side_connection::Side_connection(Backend backend, const std::string& server, const std::string& database)
    : _impl(new Impl(backend, server, database)) {}

// Defaulted here rather than in the class because Impl is complete only in this file.
Side_connection::~Side_connection() = default;

bool Side_connection::exec(const std::string& sql, bool must_succeed) { return _impl->exec(sql, must_succeed); }

std::vector<std::string> Side_connection::rows(const std::string& sql) { return _impl->rows(sql); }

Test_database::Test_database(Backend backend, const std::string& directory, const std::string& seed)
    : _backend(backend) {
    if (backend == Backend::sqlite) {
        _server = "sqlite";
        _name = directory + "/db" + std::to_string(next_database_number()) + ".sqlite";
        make_database(_name, seed);
        return;
    }
    _server = pg_server();
    _name = unique_pg_name();
    // A database has to be created from a connection to another one. template0 is the template
    // that lets encoding and locale differ from the server's own.
    Side_connection admin(backend, _server, "");
    // C collation and character classes: ordering and letter case are those
    // of ASCII, as on SQLite, whatever the server's default locale.
    admin.exec("CREATE DATABASE " + _name + " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
    // Runs on a new connection to the database just created; the seed comes second because it
    // needs the tables.
    exec(schema_sql() + "\n" + seed);
}

// A SQLite file is left to the owner of its directory. For PostgreSQL the layer's connection is
// closed first, FORCE ends sessions still open, and a failed drop does not fail the test.
Test_database::~Test_database() {
    if (_backend != Backend::postgresql) return;
    kadb_disconnect();
    Side_connection admin(_backend, _server, "");
    admin.exec("DROP DATABASE IF EXISTS " + _name + " WITH (FORCE)", false);
}

void Test_database::use() const { point_layer(_server, _name); }

std::string Test_database::resource_items() const { return "DSQUERY = " + _server + "\nTREL_DB = " + _name + "\n"; }

// Swaps the database items of a resource text for those of this database. Lines are matched by
// prefix: "MISSION = X" stays, "TREL_DB = old" goes, and the two new items come last.
std::string Test_database::with_items(const std::string& resources) const {
    std::istringstream in(resources);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("DSQUERY", 0) == 0 || line.rfind("TREL_DB", 0) == 0) continue;
        kept += line + "\n";
    }
    return kept + resource_items();
}

// Each call opens and closes its own connection, so it sees only what the layer has committed.
void Test_database::exec(const std::string& sql) const { connect()->exec(sql); }

std::vector<std::string> Test_database::rows(const std::string& sql) const { return connect()->rows(sql); }

std::unique_ptr<Side_connection> Test_database::connect() const {
    return std::unique_ptr<Side_connection>(new Side_connection(_backend, _server, _name));
}

// Parses a log in which a line "name: sql" opens a statement and the lines indented by two blanks
// below it are its plan. Plan lines before the first statement are dropped.
std::vector<Planned_statement> read_plan_log(const std::string& path) {
    std::vector<Planned_statement> statements;
    std::istringstream log(read_file(path));
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("  ", 0) == 0) {
            // Only two blanks are cut, so deeper indentation of the plan tree survives.
            if (!statements.empty()) statements.back().plan.push_back(line.substr(2));
            continue;
        }
        // The first ": " splits the line, so later ones stay in the SQL; without any, the whole
        // line is the name and the SQL is empty.
        size_t colon = line.find(": ");
        Planned_statement statement;
        statement.query_name = line.substr(0, colon);
        statement.sql = colon == std::string::npos ? "" : line.substr(colon + 2);
        statements.push_back(statement);
    }
    return statements;
}

namespace {

// The table a plan line reads whole, or "" when it reads none whole.
std::string table_read_whole(const std::string& line) {
    // Strips indentation and arrows: "  ->  Seq Scan on archive_files  (cost" leads to
    // "archive_files". The min() turns npos on a blank line into the line's length, since substr()
    // throws beyond it.
    const std::string trimmed = line.substr(std::min(line.find_first_not_of(" ->"), line.size()));
    const std::string seq_scan = "Seq Scan on ";
    const std::string sqlite_scan = "SCAN ";
    std::string rest;
    if (trimmed.rfind(seq_scan, 0) == 0)
        rest = trimmed.substr(seq_scan.size());
    else if (trimmed.rfind(sqlite_scan, 0) == 0 && trimmed != "SCAN CONSTANT ROW")
        rest = trimmed.substr(sqlite_scan.size());
    return rest.substr(0, rest.find(' '));
}

}  // namespace

// Returns the first plan line that reads a table whole without the table being in read_whole, or
// "" if there is none. A "(no plan" line is returned too, so a statement that could not be
// explained does not pass.
std::string unserved_plan_line(const Planned_statement& statement, const std::vector<std::string>& read_whole) {
    for (const std::string& line : statement.plan) {
        if (line.rfind("(no plan", 0) == 0) return line;
        std::string table = table_read_whole(line);
        if (!table.empty() && std::find(read_whole.begin(), read_whole.end(), table) == read_whole.end()) return line;
    }
    return "";
}

// For 20 datasets this gives 20 requests, 60 archive files, 20 handovers, 60 copies, 40 qoarchives
// rows and, from every tenth dataset, 4 request members.
std::string populated_archive_sql(int datasets) {
    // A WITH clause reaches only its own statement, so this prefix is repeated before each INSERT.
    const std::string numbers =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(datasets) + ") ";
    // Adding to 1000000 keeps the names equally long: i = 1 gives Q1000001. The parentheses matter
    // because || binds tighter than + in SQLite.
    const std::string name = "'Q' || (1000000 + i)";
    // Each request of its own second, as real requests are.
    const std::string reqdate = "'2020001' || (100000 + i)";
    // The closing ANALYZE gives the planner statistics on the filled tables, so that its plans
    // reflect their sizes.
    return numbers + "INSERT INTO vams_archive SELECT " + name + ", 'wfc', '2020001000000', " + reqdate +
           ", 'DISK', 'PENDING', ' ', 3, 'dolvan', ' ', ' ', ' ', '' FROM n;\n" + numbers +
           "INSERT INTO archive_files SELECT " + name +
           ", 'wfc', '2020001000000', e.ext FROM n, (SELECT 'RAW' AS ext UNION ALL SELECT 'FLT' UNION ALL "
           "SELECT 'TRL') AS e;\n" +
           numbers + "INSERT INTO dolvan_handovers SELECT " + name + ", 'wfc', '2020001000000', " + reqdate +
           ", 'wfc', 'created', '2020001000000' FROM n;\n" + numbers +
           "INSERT INTO dolvan_copies SELECT 'wfc/q' || (1000000 + i) || e.suffix, " + name +
           ", 'wfc', '2020001000000', " + reqdate +
           ", 'wfc' FROM n, (SELECT '_raw.fits' AS suffix UNION ALL SELECT '_flt.fits' UNION ALL "
           "SELECT '_trl.fits') AS e;\n" +
           numbers + "INSERT INTO qoarchives (obs_root, proc_strt_tm) SELECT " + name +
           ", t.start FROM n, (SELECT '2019001000000' AS start UNION ALL SELECT '2019200000000') AS t;\n" + numbers +
           "INSERT INTO request_members SELECT 'asn', " + name + ", " + name +
           " || m.suffix FROM n, (SELECT 'A' AS suffix UNION ALL SELECT 'B') AS m WHERE i % 10 = 0;\n" + "ANALYZE;\n";
}

}  // namespace testsupport
