// kadb_sqlite.cpp - the database layer's backend for an embedded SQLite
// database file.
#include "kadb_backend.h"

#include <sqlite3.h>

#include "sys_clock.h"
#include "trel_kadb.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace kadb {
namespace {

// The pauses between tries of a lock that another connection holds: the
// first, doubled at each try up to the longest (microseconds).
constexpr long BUSY_FIRST_PAUSE_US = 50;
constexpr long BUSY_LONGEST_PAUSE_US = 1000;

// The log's length (frames) from which a commit checkpoints it: SQLite's own
// default.
constexpr int AUTOCHECKPOINT_FRAMES = 1000;

// True when `tail` (what follows the first statement of a text) holds nothing
// but blanks and semicolons. SQLite compiles only the first statement of a
// text and would silently drop the rest.
bool only_blanks(const char* tail) {
    for (; tail != nullptr && *tail != '\0'; ++tail) {
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
    }
    return true;
}

const Param* find_param(const std::vector<Param>& params, const char* token) {
    // SQLite reports the parameter with its prefix character ("@name").
    if (token == nullptr || token[0] != '@') return nullptr;
    for (const auto& param : params) {
        if (param.name == token + 1) return &param;
    }
    return nullptr;
}

// The connection's prepared statements not in use, by statement text, so
// that a statement run again (the same records for every dataset) is not
// compiled again: compiling is most of the time of a short statement, and a
// writer compiles while it holds the database's write lock. At most
// IDLE_STATEMENTS are kept; a statement is kept only after a reset.
class Statement_cache {
public:
    static constexpr size_t IDLE_STATEMENTS = 64;

    Statement_cache() = default;
    ~Statement_cache() { clear(); }
    Statement_cache(const Statement_cache&) = delete;
    Statement_cache& operator=(const Statement_cache&) = delete;

    // An idle statement of text `sql`, ready to bind and step, or null.
    sqlite3_stmt* take(const std::string& sql) {
        auto found = _idle.find(sql);
        if (found == _idle.end()) return nullptr;
        sqlite3_stmt* stmt = found->second;
        _idle.erase(found);
        return stmt;
    }
    // Takes back `stmt` of text `sql` after its use; finalizes it when it
    // cannot be reset or the cache is full.
    void give_back(const std::string& sql, sqlite3_stmt* stmt) {
        if (sqlite3_reset(stmt) != SQLITE_OK || sqlite3_clear_bindings(stmt) != SQLITE_OK ||
            _idle.size() >= IDLE_STATEMENTS) {
            sqlite3_finalize(stmt);
            return;
        }
        _idle.emplace(sql, stmt);
    }
    void clear() {
        for (auto& entry : _idle) sqlite3_finalize(entry.second);
        _idle.clear();
    }

private:
    std::unordered_multimap<std::string, sqlite3_stmt*> _idle;
};

class Sqlite_statement : public Statement {
public:
    // `cache`, when still alive at the end, takes the statement back.
    Sqlite_statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<Statement_cache> cache = {},
                     std::string sql = std::string())
        : _db(db), _stmt(stmt), _cache(std::move(cache)), _sql(std::move(sql)) {}
    ~Sqlite_statement() override {
        if (_stmt == nullptr) return;
        if (std::shared_ptr<Statement_cache> cache = _cache.lock())
            cache->give_back(_sql, _stmt);
        else
            sqlite3_finalize(_stmt);
    }
    Sqlite_statement(const Sqlite_statement&) = delete;
    Sqlite_statement& operator=(const Sqlite_statement&) = delete;

    Step next(std::string& error) override {
        // The total before the first step tells a statement that changed rows
        // from one (a schema statement, a select) that leaves sqlite3_changes
        // at the count of some earlier statement.
        if (!_started) _total_before = sqlite3_total_changes64(_db);
        _started = true;
        int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return Step::row;
        if (rc == SQLITE_DONE) {
            _changes = sqlite3_total_changes64(_db) == _total_before ? 0 : sqlite3_changes64(_db);
            return Step::done;
        }
        error = sqlite3_errmsg(_db);
        return Step::failed;
    }

    bool returns_rows() const override { return sqlite3_column_count(_stmt) > 0; }

    int column_index(const std::string& name) const override {
        int count = sqlite3_column_count(_stmt);
        for (int i = 0; i < count; ++i) {
            if (same_name(sqlite3_column_name(_stmt, i), name)) return i;
        }
        return -1;
    }

    std::string column_text(int index, bool& is_null) const override {
        is_null = sqlite3_column_type(_stmt, index) == SQLITE_NULL;
        if (is_null) return std::string();
        const unsigned char* text = sqlite3_column_text(_stmt, index);
        int bytes = sqlite3_column_bytes(_stmt, index);
        return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes)) : std::string();
    }

    bool column_int(int index, int& value, std::string& error) const override {
        switch (sqlite3_column_type(_stmt, index)) {
            case SQLITE_NULL: value = 0; return true;
            case SQLITE_INTEGER: {
                sqlite3_int64 number = sqlite3_column_int64(_stmt, index);
                if (number >= INT_MIN && number <= INT_MAX) {
                    value = static_cast<int>(number);
                    return true;
                }
                break;
            }
            case SQLITE_FLOAT: {
                double number = sqlite3_column_double(_stmt, index);
                if (std::floor(number) == number && number >= INT_MIN && number <= INT_MAX) {
                    value = static_cast<int>(number);
                    return true;
                }
                break;
            }
            default:
                if (parse_int(reinterpret_cast<const char*>(sqlite3_column_text(_stmt, index)), value)) return true;
                break;
        }
        bool is_null = false;
        error = "value '" + column_text(index, is_null) + "' is not an integer that fits an int";
        return false;
    }

    long long changes() const override { return _changes; }

private:
    sqlite3* _db;
    sqlite3_stmt* _stmt;
    std::weak_ptr<Statement_cache> _cache;
    std::string _sql;
    bool _started = false;
    sqlite3_int64 _total_before = 0;
    long long _changes = 0;
};

class Sqlite_connection : public Connection {
public:
    explicit Sqlite_connection(sqlite3* db) : _db(db), _cache(std::make_shared<Statement_cache>()) {}
    ~Sqlite_connection() override {
        if (_lock_fd >= 0) ::close(_lock_fd);
        _cache.reset();  // statements still running finalize themselves
        sqlite3_close_v2(_db);
    }
    Sqlite_connection(const Sqlite_connection&) = delete;
    Sqlite_connection& operator=(const Sqlite_connection&) = delete;

    std::unique_ptr<Statement> start(const std::string& sql, const std::vector<Param>& params,
                                     std::string& error) override {
        sqlite3_stmt* stmt = _cache->take(sql);
        if (stmt != nullptr) {
            std::unique_ptr<Statement> statement(new Sqlite_statement(_db, stmt, _cache, sql));
            if (!bind_params(stmt, params, error)) return nullptr;
            return statement;
        }
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
            error = sqlite3_errmsg(_db);
            return nullptr;
        }
        // Only a whole single statement is kept for reuse.
        bool reusable = stmt != nullptr && only_blanks(tail);
        std::unique_ptr<Statement> statement(reusable ? new Sqlite_statement(_db, stmt, _cache, sql)
                                                      : new Sqlite_statement(_db, stmt));
        if (stmt == nullptr) {
            error = "the statement text is empty";
            return nullptr;
        }
        if (!only_blanks(tail)) {
            error = MORE_THAN_ONE_STATEMENT;
            return nullptr;
        }
        if (!bind_params(stmt, params, error)) return nullptr;
        return statement;
    }

    // The catalog of the main database: sqlite_master, and the columns of a
    // table through pragma_table_info (no row for a table that is not there).
    // SQLite compares names without regard to ASCII letter case.
    const char* catalog_query(int kind) const override {
        switch (kind) {
            case KADB_ANY_TABLE:
                return "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"
                       " AND substr(name, 1, 7) <> 'sqlite_' LIMIT 1";
            case KADB_TABLE:
                return "SELECT name FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(@name)";
            case KADB_INDEX:
                return "SELECT name FROM sqlite_master WHERE type = 'index' AND lower(name) = lower(@name)";
            case KADB_COLUMN: return "SELECT name FROM pragma_table_info(@table) WHERE lower(name) = lower(@name)";
        }
        return nullptr;
    }

    // EXPLAIN QUERY PLAN: one line per step of the plan, each its detail
    // text ("SEARCH archive_files USING INDEX ...", "SCAN vams_archive").
    bool plan(const std::string& sql, const std::vector<Param>& params, std::vector<std::string>& lines,
              std::string& error) override {
        std::unique_ptr<Statement> explained = start("EXPLAIN QUERY PLAN " + sql, params, error);
        if (!explained) return false;
        const int detail = explained->column_index("detail");
        if (detail < 0) {
            error = "the plan has no detail column";
            return false;
        }
        Step step;
        while ((step = explained->next(error)) == Step::row) {
            bool is_null = false;
            lines.push_back(explained->column_text(detail, is_null));
        }
        return step == Step::done;
    }

    bool begin(std::string& error) override { return run("BEGIN IMMEDIATE", error); }
    bool commit(std::string& error) override { return run("COMMIT", error); }
    bool rollback(std::string& error) override { return run("ROLLBACK", error); }
    bool in_transaction() const override { return sqlite3_get_autocommit(_db) == 0; }
    void set_busy_timeout(int milliseconds) override {
        _busy_timeout_ms = milliseconds;
        sqlite3_busy_handler(_db, &Sqlite_connection::wait_while_busy, this);
    }

    // Every process on the database's machine sees the same lock file,
    // "<database>-locks", beside it; a name is one byte of that file, at an
    // offset hashed from the name (two names sharing it only wait for each
    // other). The byte-range locks go when the process or the file's
    // descriptor does. The database file itself is never locked this way:
    // SQLite keeps its own locks there.
    bool hold(const std::string& name, std::string& error) override {
        if (!open_lock_file(error)) return false;
        struct flock range = lock_range(name, F_WRLCK);
        long pause_ns = 1000000;
        double waited_ms = 0;
        while (fcntl(_lock_fd, F_SETLK, &range) != 0) {
            if ((errno != EAGAIN && errno != EACCES) || waited_ms >= _busy_timeout_ms) {
                error = "cannot lock '" + name + "': " +
                        (errno == EAGAIN || errno == EACCES ? std::string("another connection holds it")
                                                            : std::string(std::strerror(errno)));
                return false;
            }
            struct timespec pause = {0, pause_ns};
            nanosleep(&pause, nullptr);
            waited_ms += static_cast<double>(pause_ns) / 1e6;
            if (pause_ns < 20000000) pause_ns *= 2;
        }
        return true;
    }
    int try_hold(const std::string& name, std::string& error) override {
        if (!open_lock_file(error)) return -1;
        struct flock range = lock_range(name, F_WRLCK);
        if (fcntl(_lock_fd, F_SETLK, &range) == 0) return 1;
        if (errno == EAGAIN || errno == EACCES) return 0;
        error = "cannot lock '" + name + "': " + std::strerror(errno);
        return -1;
    }
    void release(const std::string& name) override {
        if (_lock_fd < 0) return;
        struct flock range = lock_range(name, F_UNLCK);
        fcntl(_lock_fd, F_SETLK, &range);
    }

    // Puts the database in WAL mode where it can be; true when it is in WAL
    // mode now (the pragma answers with the mode in force).
    bool enter_wal_mode() {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(_db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) != SQLITE_OK) return false;
        bool wal = false;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* mode = sqlite3_column_text(stmt, 0);
            wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
        }
        sqlite3_finalize(stmt);
        return wal;
    }

    // Every commit reaches the disk before it returns, as with SQLite's
    // synchronous=FULL, but the flush of the log is made after the commit
    // has released the database's write lock, not under it: another
    // process's transaction goes on meanwhile, and the flushes of several
    // processes overlap (one flush of the log covers every commit written
    // before it). SQLite's synchronous=NORMAL writes the commit without the
    // flush and keeps the log consistent (it flushes around checkpoints);
    // the log hook then flushes the log and makes the checkpoints that
    // SQLite's default hook would. A flush that fails fails the statement
    // that committed. Only in WAL mode: the hook is the log's.
    void flush_log_after_commits() {
        std::string ignored;
        if (!run("PRAGMA synchronous=NORMAL", ignored)) return;
        sqlite3_wal_hook(_db, &Sqlite_connection::flush_committed_log, this);
    }

    // Runs a statement without parameters or rows (control and set-up).
    bool run(const char* sql, std::string& error) {
        char* message = nullptr;
        if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        error = message ? message : sqlite3_errmsg(_db);
        sqlite3_free(message);
        return false;
    }

private:
    // SQLite's busy handler: waits for another connection's lock in short
    // pauses, up to the busy timeout. A writer holds the lock for about a
    // millisecond, and SQLite's own timed handler sleeps 1, 2, 5, 10 ms and
    // more between tries, so that with a few writers most of the waiting
    // would be oversleeping. `tries` is 0 on the first call of a wait.
    static int wait_while_busy(void* self, int tries) {
        auto* connection = static_cast<Sqlite_connection*>(self);
        double now = sys_monotonic_seconds();
        if (tries == 0) connection->_busy_since = now;
        double waited_ms = (now - connection->_busy_since) * 1000.0;
        if (waited_ms >= connection->_busy_timeout_ms) return 0;
        long pause_us = std::min(BUSY_LONGEST_PAUSE_US, BUSY_FIRST_PAUSE_US << std::min(tries, 5));
        struct timespec pause = {0, pause_us * 1000};
        nanosleep(&pause, nullptr);
        return 1;
    }

    // The log hook (see flush_log_after_commits): called once a commit of
    // `frames` frames in all is in the log of database `name` and the write
    // lock is released.
    static int flush_committed_log(void*, sqlite3* db, const char* name, int frames) {
        sqlite3_file* log = nullptr;
        if (sqlite3_file_control(db, name, SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
            log->pMethods == nullptr)
            return SQLITE_IOERR_FSYNC;
        int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
        if (rc != SQLITE_OK) return rc;
        if (frames >= AUTOCHECKPOINT_FRAMES)
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }

    bool open_lock_file(std::string& error) {
        if (_lock_fd >= 0) return true;
        const char* database = sqlite3_db_filename(_db, "main");
        std::string file = std::string(database ? database : "") + "-locks";
        _lock_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (_lock_fd >= 0) return true;
        error = "cannot open the lock file " + file + ": " + std::strerror(errno);
        return false;
    }
    static struct flock lock_range(const std::string& name, short type) {
        struct flock range = {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = static_cast<off_t>(std::hash<std::string>()(name) & 0xffffffffffULL);
        range.l_len = 1;
        return range;
    }

    int _lock_fd = -1;
    int _busy_timeout_ms = 5000;
    double _busy_since = 0;  // when the current wait for a lock began
    // Binds each parameter the statement names; a name without a value fails
    // the statement instead of reading as null.
    bool bind_params(sqlite3_stmt* stmt, const std::vector<Param>& params, std::string& error) {
        int count = sqlite3_bind_parameter_count(stmt);
        for (int index = 1; index <= count; ++index) {
            const char* token = sqlite3_bind_parameter_name(stmt, index);
            const Param* param = find_param(params, token);
            if (param == nullptr) {
                error = std::string("parameter ") + (token ? token : "?") + " has no value";
                return false;
            }
            int rc = param->is_int ? sqlite3_bind_int(stmt, index, param->number)
                                   : sqlite3_bind_text(stmt, index, param->text.data(),
                                                       static_cast<int>(param->text.size()), SQLITE_TRANSIENT);
            if (rc != SQLITE_OK) {
                error = std::string("cannot bind ") + token + ": " + sqlite3_errmsg(_db);
                return false;
            }
        }
        return true;
    }

    sqlite3* _db;
    std::shared_ptr<Statement_cache> _cache;
};

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::string& path, int busy_timeout_ms, std::string& error) {
    if (path.empty()) {
        error = "the database file name is empty";
        return nullptr;
    }
    sqlite3* db = nullptr;
    // Read-write but never create: a mistyped file name must not produce an
    // empty database that then answers every select with no rows.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        error = "cannot open database file '" + path + "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<Sqlite_connection> connection(new Sqlite_connection(db));
    connection->set_busy_timeout(busy_timeout_ms);
    std::string reason;
    // Reading the schema catches a file that is not a database now, with its
    // name, rather than at the first statement. Foreign keys are enforced, as
    // a server database does.
    if (!connection->run("SELECT count(*) FROM sqlite_master", reason) ||
        !connection->run("PRAGMA foreign_keys=ON", reason)) {
        error = "cannot use database file '" + path + "': " + reason;
        return nullptr;
    }
    // WAL lets readers of other processes go on while one writes. It is a
    // matter of speed, not of correctness: when the mode cannot be changed
    // (a read-only directory, another connection holding the database) the
    // connection keeps the file's mode, and SQLite's own flush at each
    // commit.
    if (connection->enter_wal_mode()) connection->flush_log_after_commits();
    return connection;
}

}  // namespace kadb
