// kadb_pg.cpp - the database layer's backend for a PostgreSQL server, over
// libpq.
//
// The layer's statements are written for SQLite's dialect and run here
// unchanged: before a statement goes to the server its text is rewritten
// (kadb_pg_rewrite.h).
//
// Inside a transaction each statement runs under a savepoint, so that a
// failed statement undoes only itself, as on SQLite, instead of leaving the
// whole transaction unusable.
#include <libpq-fe.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "kadb_backend.h"
#include "trel_kadb.h"
#include "kadb_pg_rewrite.h"
#include "kadb_pg_uri.h"

namespace kadb {
namespace {

// Type OIDs of the server's catalogue that the backend needs to tell apart.
const Oid INT4_OID = 23;
const Oid FLOAT4_OID = 700;
const Oid FLOAT8_OID = 701;
const Oid NUMERIC_OID = 1700;
// Parameters of unspecified type take the type their place in the statement
// asks for, as SQLite's untyped values do.
const Oid UNSPECIFIED_OID = 0;

const char* const SAVEPOINT = "SAVEPOINT kadb_statement";
const char* const RELEASE_SAVEPOINT = "RELEASE SAVEPOINT kadb_statement";
const char* const UNDO_SAVEPOINT = "ROLLBACK TO SAVEPOINT kadb_statement; RELEASE SAVEPOINT kadb_statement";
const char* const DEFAULT_CONNECT_TIMEOUT_S = "10";

// Removes the blanks and line ends that end libpq's texts and joins the lines
// of a several-line text into one.
std::string one_line(const char* text) {
    std::string line;
    bool blank = false;
    for (const char* c = text ? text : ""; *c != '\0'; ++c) {
        if (std::isspace(static_cast<unsigned char>(*c))) {
            blank = true;
            continue;
        }
        if (blank && !line.empty()) line += ' ';
        blank = false;
        line += *c;
    }
    return line;
}

// The first line of a text of libpq, without the severity the server put
// before it ("FATAL:  ", "ERROR:  ").
std::string first_line(const char* text) {
    std::string line = text ? text : "";
    line = line.substr(0, line.find('\n'));
    size_t severity_end = line.find(":  ");
    if (severity_end != std::string::npos && severity_end < 8) line = line.substr(severity_end + 3);
    return one_line(line.c_str());
}

// The server's text for a failed result: its primary message when the
// server sent one with the result, else the first line of libpq's text (a
// lost connection, where the server's last word comes first).
std::string result_error(PGconn* conn, const PGresult* result) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    // A result that libpq made itself (a connection lost in a pipeline) has
    // no fields, but its text begins with the server's own reason.
    const char* made = result ? PQresultErrorMessage(result) : nullptr;
    std::string text = primary && *primary ? one_line(primary)
                       : made && *made     ? first_line(made)
                                           : first_line(PQerrorMessage(conn));
    if (text.empty()) text = "the server gave no reason";
    if (PQstatus(conn) == CONNECTION_BAD) text += " (the connection to the server is lost)";
    return text;
}

// Parses a whole decimal number that is an integer fitting an int, as the
// server writes a numeric or floating-point value.
bool parse_integral(const char* text, int& value) {
    errno = 0;
    char* end = nullptr;
    double number = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    if (std::floor(number) != number || number < INT_MIN || number > INT_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

class Pg_statement : public Statement {
public:
    explicit Pg_statement(PGresult* result) : _result(result) {}
    ~Pg_statement() override { PQclear(_result); }
    Pg_statement(const Pg_statement&) = delete;
    Pg_statement& operator=(const Pg_statement&) = delete;

    // The whole result came with the run; each step moves to its next row.
    Step next(std::string&) override {
        if (!returns_rows()) return Step::done;
        ++_row;
        return _row < PQntuples(_result) ? Step::row : Step::done;
    }

    bool returns_rows() const override { return PQresultStatus(_result) == PGRES_TUPLES_OK && PQnfields(_result) > 0; }

    int column_index(const std::string& name) const override {
        for (int i = 0; i < PQnfields(_result); ++i) {
            if (same_name(PQfname(_result, i), name)) return i;
        }
        return -1;
    }

    std::string column_text(int index, bool& is_null) const override {
        is_null = PQgetisnull(_result, _row, index) != 0;
        if (is_null) return std::string();
        return std::string(PQgetvalue(_result, _row, index), static_cast<size_t>(PQgetlength(_result, _row, index)));
    }

    bool column_int(int index, int& value, std::string& error) const override {
        if (PQgetisnull(_result, _row, index)) {
            value = 0;
            return true;
        }
        const char* text = PQgetvalue(_result, _row, index);
        Oid type = PQftype(_result, index);
        bool fractional = type == NUMERIC_OID || type == FLOAT4_OID || type == FLOAT8_OID;
        if (fractional ? parse_integral(text, value) : parse_int(text, value)) return true;
        error = "value '" + std::string(text) + "' is not an integer that fits an int";
        return false;
    }

    long long changes() const override {
        const char* count = PQcmdTuples(_result);
        return count && *count ? std::strtoll(count, nullptr, 10) : 0;
    }

private:
    PGresult* _result;
    int _row = -1;
};

void ignore_notice(void*, const char*) {}

class Pg_connection : public Connection {
public:
    explicit Pg_connection(PGconn* conn) : _conn(conn) { PQsetNoticeProcessor(_conn, ignore_notice, nullptr); }
    ~Pg_connection() override { PQfinish(_conn); }
    Pg_connection(const Pg_connection&) = delete;
    Pg_connection& operator=(const Pg_connection&) = delete;

    std::unique_ptr<Statement> start(const std::string& sql, const std::vector<Param>& params,
                                     std::string& error) override {
        Rewritten rewritten;
        if (!rewrite_for_postgresql(sql, params, rewritten, error)) return nullptr;
        PGresult* result = run_alone(rewritten, error);
        return result ? std::unique_ptr<Statement>(new Pg_statement(result)) : nullptr;
    }

    // EXPLAIN of the rewritten statement: its lines as the server writes
    // them ("Index Scan using archive_files_key on archive_files", ...).
    bool plan(const std::string& sql, const std::vector<Param>& params, std::vector<std::string>& lines,
              std::string& error) override {
        Rewritten rewritten;
        if (!rewrite_for_postgresql(sql, params, rewritten, error)) return false;
        rewritten.sql = "EXPLAIN " + rewritten.sql;
        PGresult* result = run_alone(rewritten, error);
        if (result == nullptr) return false;
        for (int row = 0; row < PQntuples(result); ++row) lines.push_back(PQgetvalue(result, row, 0));
        PQclear(result);
        return true;
    }

    // The catalog, as an unqualified name finds an object: the first schema
    // of the search path that has one (pg_table_is_visible). Unquoted names
    // are folded to lower case, as the statements' own names are.
    const char* catalog_query(int kind) const override {
        switch (kind) {
            case KADB_ANY_TABLE:
                return "SELECT c.relname FROM pg_catalog.pg_class c"
                       " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
                       " WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND n.nspname <> 'information_schema'"
                       " AND left(n.nspname, 3) <> 'pg_' AND pg_catalog.pg_table_is_visible(c.oid) LIMIT 1";
            case KADB_TABLE:
                return "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.relkind IN ('r', 'p')"
                       " AND c.relname = lower(@name) AND pg_catalog.pg_table_is_visible(c.oid)";
            case KADB_INDEX:
                return "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.relkind IN ('i', 'I')"
                       " AND c.relname = lower(@name) AND pg_catalog.pg_table_is_visible(c.oid)";
            case KADB_COLUMN:
                return "SELECT a.attname FROM pg_catalog.pg_attribute a"
                       " JOIN pg_catalog.pg_class c ON c.oid = a.attrelid"
                       " WHERE c.relkind IN ('r', 'p') AND c.relname = lower(@table)"
                       " AND pg_catalog.pg_table_is_visible(c.oid)"
                       " AND a.attname = lower(@name) AND a.attnum > 0 AND NOT a.attisdropped";
        }
        return nullptr;
    }

    bool begin(std::string& error) override {
        _timeout_changed_in_transaction = false;
        return command("BEGIN", error);
    }
    bool commit(std::string& error) override {
        // A commit of a transaction in error is answered with a rollback, which
        // must not pass for success.
        if (PQtransactionStatus(_conn) == PQTRANS_INERROR) {
            error = "the transaction failed and cannot be committed";
            return false;
        }
        return command("COMMIT", error);
    }
    bool rollback(std::string& error) override {
        bool ok = command("ROLLBACK", error);
        // A setting changed inside the transaction went with it.
        if (_timeout_changed_in_transaction) apply_lock_timeout();
        _timeout_changed_in_transaction = false;
        return ok;
    }

    // An advisory lock of the session, keyed by a 64-bit hash of the name (two
    // names that share a hash only wait for each other): a connection that
    // is lost gives it up with everything else it held.
    bool hold(const std::string& name, std::string& error) override {
        return advisory("SELECT pg_advisory_lock(hashtextextended($1, 0))", name, error);
    }
    int try_hold(const std::string& name, std::string& error) override {
        std::string taken;
        if (!advisory("SELECT pg_try_advisory_lock(hashtextextended($1, 0))", name, error, &taken)) return -1;
        return taken == "t" ? 1 : 0;
    }
    void release(const std::string& name) override {
        std::string ignored;
        advisory("SELECT pg_advisory_unlock(hashtextextended($1, 0))", name, ignored);
    }

    bool in_transaction() const override {
        PGTransactionStatusType status = PQtransactionStatus(_conn);
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
    }

    // Lock waits are bounded by lock_timeout, where 0 would mean no bound: the
    // shortest wait the server knows stands for "do not wait".
    void set_busy_timeout(int milliseconds) override {
        _lock_timeout_ms = milliseconds > 0 ? milliseconds : 1;
        if (in_transaction()) _timeout_changed_in_transaction = true;
        apply_lock_timeout();
    }

    bool broken() const override { return PQstatus(_conn) == CONNECTION_BAD; }

    // Runs a statement without parameters or rows (control and set-up).
    bool command(const char* sql, std::string& error) {
        PGresult* result = PQexec(_conn, sql);
        bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok) error = result_error(_conn, result);
        PQclear(result);
        return ok;
    }

private:
    // Runs the advisory lock function `sql` on the hash of `name`; its one
    // value goes to `value` when not null.
    bool advisory(const char* sql, const std::string& name, std::string& error, std::string* value = nullptr) {
        Param param;
        param.text = name;
        Rewritten rewritten;
        rewritten.sql = sql;
        rewritten.params.push_back(&param);
        PGresult* result = run_alone(rewritten, error);
        if (result == nullptr) error = "cannot lock '" + name + "': " + error;
        if (result != nullptr && value != nullptr)
            *value = PQntuples(result) == 1 && PQnfields(result) == 1 ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        return result != nullptr;
    }

    // Runs a rewritten statement. Outside a transaction it commits on its
    // own; inside one a savepoint lets a failure undo this statement alone.
    // Returns its result, or null with the server's text in `error`.
    PGresult* run_alone(const Rewritten& rewritten, std::string& error) {
        bool guarded = PQtransactionStatus(_conn) == PQTRANS_INTRANS;
        if (!guarded) return finished(execute(rewritten), false, error);
        PGresult* result = nullptr;
        if (run_guarded(rewritten, result, error)) return result ? finished(result, true, error) : nullptr;
        // Without pipeline mode: the savepoint, the statement and its release
        // one after the other.
        if (!command(SAVEPOINT, error)) return nullptr;
        result = execute(rewritten);
        if (result_ok(result) && PQtransactionStatus(_conn) == PQTRANS_INTRANS && !command(RELEASE_SAVEPOINT, error)) {
            PQclear(result);
            return nullptr;
        }
        return finished(result, true, error);
    }

    static bool result_ok(const PGresult* result) {
        ExecStatusType status = PQresultStatus(result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

    // The statement's `result` for the caller, or null with its error; a
    // failed statement of a transaction (`guarded`) is undone to its
    // savepoint, so that the transaction goes on.
    PGresult* finished(PGresult* result, bool guarded, std::string& error) {
        if (result_ok(result)) return result;
        error =
            PQresultStatus(result) == PGRES_EMPTY_QUERY ? "the statement text is empty" : result_error(_conn, result);
        PQclear(result);
        std::string ignored;
        if (guarded && PQtransactionStatus(_conn) == PQTRANS_INERROR) command(UNDO_SAVEPOINT, ignored);
        return nullptr;
    }

    // Sends the savepoint, the statement and the savepoint's release in one
    // round trip (libpq's pipeline mode); a statement that fails makes the
    // server skip the release. False when the pipeline could not be used
    // (nothing was sent); else `result` is the statement's result, or null
    // with `error` when the exchange itself failed.
    bool run_guarded(const Rewritten& rewritten, PGresult*& result, std::string& error) {
        if (PQenterPipelineMode(_conn) != 1) return false;
        Values values(rewritten);
        bool sent = PQsendQueryParams(_conn, SAVEPOINT, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
                    PQsendQueryParams(_conn, rewritten.sql.c_str(), values.count(), values.types(), values.values(),
                                      nullptr, nullptr, 0) == 1 &&
                    PQsendQueryParams(_conn, RELEASE_SAVEPOINT, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
                    PQpipelineSync(_conn) == 1;
        PGresult* answers[3] = {nullptr, nullptr, nullptr};
        // Read also after a failed send: the server's reason for ending the
        // connection may be waiting.
        bool complete = true;
        for (PGresult*& answer : answers) {
            answer = PQgetResult(_conn);
            // Each query's results end with a null.
            for (PGresult* more; answer != nullptr && (more = PQgetResult(_conn)) != nullptr;) PQclear(more);
            complete = answer != nullptr;
            if (!complete || PQstatus(_conn) == CONNECTION_BAD) break;
        }
        complete = complete && sent && PQstatus(_conn) != CONNECTION_BAD;
        if (complete) {
            PGresult* sync = PQgetResult(_conn);
            complete = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
            PQclear(sync);
        }
        PQexitPipelineMode(_conn);
        if (!complete) {
            // The server's own text (a connection it ended) comes first.
            error.clear();
            for (PGresult* answer : answers) {
                if (error.empty() && answer != nullptr && !result_ok(answer)) error = result_error(_conn, answer);
            }
            if (error.empty()) error = one_line(PQerrorMessage(_conn));
            for (PGresult* answer : answers) PQclear(answer);
            result = nullptr;
            return true;
        }
        result = answers[1];
        // The savepoint failed: the statement was skipped; its failure stands.
        if (!result_ok(answers[0])) {
            PQclear(result);
            result = answers[0];
            answers[0] = nullptr;
        } else if (result_ok(result) && !result_ok(answers[2]) && PQtransactionStatus(_conn) != PQTRANS_IDLE) {
            // The release failed inside the transaction (a statement that
            // ended the transaction has no savepoint to release).
            PQclear(result);
            result = answers[2];
            answers[2] = nullptr;
        }
        PQclear(answers[0]);
        PQclear(answers[2]);
        return true;
    }

    void apply_lock_timeout() {
        std::string ignored;
        command(("SET lock_timeout = " + std::to_string(_lock_timeout_ms)).c_str(), ignored);
    }

    // The parameters of a rewritten statement as libpq takes them.
    class Values {
    public:
        explicit Values(const Rewritten& rewritten)
            : _texts(rewritten.params.size()), _values(rewritten.params.size()), _types(rewritten.params.size()) {
            for (size_t i = 0; i < rewritten.params.size(); ++i) {
                const Param& param = *rewritten.params[i];
                _texts[i] = param.is_int ? std::to_string(param.number) : param.text;
                _values[i] = _texts[i].c_str();
                _types[i] = param.is_int ? INT4_OID : UNSPECIFIED_OID;
            }
        }
        int count() const { return static_cast<int>(_values.size()); }
        const char* const* values() const { return _values.data(); }
        const Oid* types() const { return _types.data(); }

    private:
        std::vector<std::string> _texts;
        std::vector<const char*> _values;
        std::vector<Oid> _types;
    };

    PGresult* execute(const Rewritten& rewritten) {
        Values values(rewritten);
        return PQexecParams(_conn, rewritten.sql.c_str(), values.count(), values.types(), values.values(), nullptr,
                            nullptr, 0);
    }

    PGconn* _conn;
    int _lock_timeout_ms = 1;
    bool _timeout_changed_in_transaction = false;
};

}  // namespace

bool is_postgresql_uri(const std::string& server) {
    return server.rfind("postgresql://", 0) == 0 || server.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Connection> open_postgresql(const std::string& uri, const std::string& database, int busy_timeout_ms,
                                            std::string& error) {
    if (database.empty()) {
        error = "the PostgreSQL database name is empty";
        return nullptr;
    }
    const std::string failure = "cannot connect to PostgreSQL database '" + database + "': ";
    // Read first with the parser libpq connects with, for the texts its
    // messages must not show; a URI it cannot read is refused here, its
    // faulty part named without showing a password.
    std::vector<std::string> secrets;
    if (!read_connection_uri(uri, secrets, error)) {
        error = failure + error;
        return nullptr;
    }
    // The URI is expanded in place of the first "dbname"; what comes after it
    // overrides the URI, what comes before is a default the URI may change.
    // The database name is never read as a connection string.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "dbname", nullptr};
    const char* values[] = {DEFAULT_CONNECT_TIMEOUT_S, "dolvan", uri.c_str(), database.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn == nullptr) {
        error = failure + "out of memory";
        return nullptr;
    }
    std::unique_ptr<Pg_connection> connection(new Pg_connection(conn));
    if (PQstatus(conn) != CONNECTION_OK) {
        error = without_secrets(failure + one_line(PQerrorMessage(conn)), secrets);
        return nullptr;
    }
    connection->set_busy_timeout(busy_timeout_ms);
    return connection;
}

}  // namespace kadb
