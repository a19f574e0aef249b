// kadb_pg.cpp - the database layer's backend for a PostgreSQL server, over
// libpq.
//
// The layer's statements are written for SQLite's dialect and run here
// unchanged. Before a statement goes to the server its text is rewritten:
// @name parameters become positional $1..$n (a name used twice is one
// parameter), and LIKE becomes ILIKE, because SQLite's LIKE ignores ASCII
// letter case and callers rely on that (names stored upper case, keys that may
// come lower case); a pattern given as one parameter or literal also gets
// ESCAPE '', as SQLite knows no default escape character. Quoted texts,
// quoted identifiers and comments are left exactly as they are.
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

namespace kadb {
namespace {

// Type OIDs of the server's catalogue that the backend needs to tell apart.
const Oid int4_oid = 23;
const Oid float4_oid = 700;
const Oid float8_oid = 701;
const Oid numeric_oid = 1700;
// Parameters of unspecified type take the type their place in the statement
// asks for, as SQLite's untyped values do.
const Oid unspecified_oid = 0;

const char* const savepoint = "SAVEPOINT kadb_statement";
const char* const release_savepoint = "RELEASE SAVEPOINT kadb_statement";
const char* const undo_savepoint = "ROLLBACK TO SAVEPOINT kadb_statement; RELEASE SAVEPOINT kadb_statement";
const char* const default_connect_timeout_s = "10";

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

bool is_word_char(char c) { return is_name_char(c) || c == '$'; }

bool same_word(const std::string& word, const char* keyword) { return same_name(keyword, word); }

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

// The text of the statement, rewritten for the server, and the parameters in
// the order of their positions.
struct Rewritten {
    std::string sql;
    std::vector<const Param*> params;
};

// Rewrites the layer's statement text for the server; see the file comment.
class Rewriter {
public:
    Rewriter(const std::string& sql, const std::vector<Param>& params) : _in(sql), _params(params) {}

    // Returns false with the reason in `error` for a parameter without a value
    // or a text holding more than one statement.
    bool run(Rewritten& out, std::string& error) {
        while (_at < _in.size()) {
            if (!step(out, error)) return false;
        }
        return true;
    }

private:
    char peek(size_t ahead = 0) const { return _at + ahead < _in.size() ? _in[_at + ahead] : '\0'; }

    // Copies the input from the current place up to `end`.
    void copy_to(size_t end, Rewritten& out) {
        out.sql.append(_in, _at, end - _at);
        _at = end;
    }

    // The end of a quoted text or identifier opened at the current place by
    // `quote`; a doubled quote stands for itself, and in an E'' text a
    // backslash escapes the next character.
    size_t quoted_end(char quote, bool backslash_escapes) const {
        size_t i = _at + 1;
        while (i < _in.size()) {
            if (backslash_escapes && _in[i] == '\\') {
                i += 2;
                continue;
            }
            if (_in[i] == quote) {
                if (i + 1 < _in.size() && _in[i + 1] == quote) {
                    i += 2;
                    continue;
                }
                return i + 1;
            }
            ++i;
        }
        return _in.size();
    }

    // The end of a dollar-quoted text ($tag$ ... $tag$) opened at the current
    // place, or npos when the dollar sign opens none.
    size_t dollar_quoted_end() const {
        size_t tag_end = _at + 1;
        while (tag_end < _in.size() && is_name_char(_in[tag_end])) ++tag_end;
        if (tag_end >= _in.size() || _in[tag_end] != '$') return std::string::npos;
        if (tag_end > _at + 1 && std::isdigit(static_cast<unsigned char>(_in[_at + 1]))) return std::string::npos;
        std::string tag = _in.substr(_at, tag_end + 1 - _at);
        size_t close = _in.find(tag, tag_end + 1);
        return close == std::string::npos ? _in.size() : close + tag.size();
    }

    size_t comment_end() const {
        if (peek() == '-') {
            size_t line_end = _in.find('\n', _at);
            return line_end == std::string::npos ? _in.size() : line_end;
        }
        size_t close = _in.find("*/", _at + 2);
        return close == std::string::npos ? _in.size() : close + 2;
    }

    bool previous_is_word_char() const { return _at > 0 && is_word_char(_in[_at - 1]); }

    // Handles the token at the current place.
    bool step(Rewritten& out, std::string& error) {
        char c = peek();
        if (c == '\'') {
            copy_to(quoted_end('\'', false), out);
        } else if ((c == 'E' || c == 'e') && peek(1) == '\'' && !previous_is_word_char()) {
            out.sql += c;
            ++_at;
            copy_to(quoted_end('\'', true), out);
        } else if (c == '"') {
            copy_to(quoted_end('"', false), out);
        } else if ((c == '-' && peek(1) == '-') || (c == '/' && peek(1) == '*')) {
            copy_to(comment_end(), out);
        } else if (c == '$' && !previous_is_word_char() && dollar_quoted_end() != std::string::npos) {
            copy_to(dollar_quoted_end(), out);
        } else if (c == '@' && is_name_char(peek(1))) {
            return parameter(out, error);
        } else if (is_word_start(c) && !previous_is_word_char()) {
            return word(out, error);
        } else if (c == ';') {
            return statement_end(error);
        } else {
            out.sql += c;
            ++_at;
        }
        return true;
    }

    // Replaces @name by its position, the same one for every use of a name.
    bool parameter(Rewritten& out, std::string& error) {
        size_t end = _at + 1;
        while (end < _in.size() && is_name_char(_in[end])) ++end;
        std::string name = _in.substr(_at + 1, end - _at - 1);
        _at = end;
        const Param* param = nullptr;
        for (const Param& candidate : _params) {
            if (candidate.name == name) param = &candidate;
        }
        if (param == nullptr) {
            error = "parameter @" + name + " has no value";
            return false;
        }
        size_t position = 0;
        while (position < out.params.size() && out.params[position] != param) ++position;
        if (position == out.params.size()) out.params.push_back(param);
        out.sql += "$" + std::to_string(position + 1);
        return true;
    }

    // Copies a word, LIKE turned into ILIKE with its pattern's escape.
    // Returns false with the reason in `error` when the pattern is a
    // parameter without a value.
    bool word(Rewritten& out, std::string& error) {
        size_t end = _at;
        while (end < _in.size() && is_word_char(_in[end])) ++end;
        std::string text = _in.substr(_at, end - _at);
        _at = end;
        if (!same_word(text, "like")) {
            out.sql += text;
            return true;
        }
        out.sql += "ILIKE";
        return pattern_escape(out, error);
    }

    // After LIKE: a pattern of one parameter or one quoted text without an
    // ESCAPE clause of its own gets ESCAPE ''. Fails, as parameter() does, for
    // a parameter without a value.
    bool pattern_escape(Rewritten& out, std::string& error) {
        size_t start = _at;
        while (start < _in.size() && std::isspace(static_cast<unsigned char>(_in[start]))) ++start;
        bool is_parameter = start + 1 < _in.size() && _in[start] == '@' && is_name_char(_in[start + 1]);
        if (start >= _in.size() || (!is_parameter && _in[start] != '\'')) return true;
        copy_to(start, out);
        if (is_parameter) {
            if (!parameter(out, error)) return false;
        } else {
            copy_to(quoted_end('\'', false), out);
        }
        size_t next = _at;
        while (next < _in.size() && std::isspace(static_cast<unsigned char>(_in[next]))) ++next;
        size_t word_end = next;
        while (word_end < _in.size() && is_word_char(_in[word_end])) ++word_end;
        if (!same_word(_in.substr(next, word_end - next), "escape")) out.sql += " ESCAPE ''";
        return true;
    }

    // A semicolon ends the text: only blanks and semicolons may follow.
    bool statement_end(std::string& error) {
        for (size_t i = _at; i < _in.size(); ++i) {
            if (!std::isspace(static_cast<unsigned char>(_in[i])) && _in[i] != ';') {
                error = more_than_one_statement;
                return false;
            }
        }
        _at = _in.size();
        return true;
    }

    const std::string& _in;
    const std::vector<Param>& _params;
    size_t _at = 0;
};

// The passwords a connection URI carries, in the user information before the
// host and as "password" query parameters, as written (percent-encoded).
std::vector<std::string> uri_passwords(const std::string& uri) {
    std::vector<std::string> passwords;
    size_t authority = uri.find("://");
    if (authority == std::string::npos) return passwords;
    authority += 3;
    size_t authority_end = uri.find_first_of("/?", authority);
    std::string host_part = uri.substr(authority, authority_end == std::string::npos ? std::string::npos
                                                                                   : authority_end - authority);
    size_t at = host_part.rfind('@');
    if (at != std::string::npos) {
        size_t colon = host_part.find(':');
        if (colon < at) passwords.push_back(host_part.substr(colon + 1, at - colon - 1));
    }
    size_t query = uri.find('?');
    for (size_t key = query; key != std::string::npos; key = uri.find('&', key + 1)) {
        if (uri.compare(key + 1, 9, "password=") != 0) continue;
        size_t value = key + 10;
        size_t value_end = uri.find('&', value);
        passwords.push_back(uri.substr(value, value_end == std::string::npos ? std::string::npos : value_end - value));
    }
    return passwords;
}

int hex_digit(char c) {
    if (std::isdigit(static_cast<unsigned char>(c))) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        int high = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

void replace_all(std::string& text, const std::string& secret, const char* shown) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
        text.replace(at, secret.size(), shown);
}

// `message` with every form of the URI's passwords replaced, so that a text
// of libpq that quotes part of the URI cannot show one.
std::string without_passwords(std::string message, const std::string& uri) {
    for (const std::string& password : uri_passwords(uri)) {
        replace_all(message, password, "***");
        replace_all(message, percent_decoded(password), "***");
    }
    return message;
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
    std::string text = primary && *primary ? one_line(primary) : first_line(PQerrorMessage(conn));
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
        bool fractional = type == numeric_oid || type == float4_oid || type == float8_oid;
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
        if (!Rewriter(sql, params).run(rewritten, error)) return nullptr;
        PGresult* result = run_alone(rewritten, error);
        return result ? std::unique_ptr<Statement>(new Pg_statement(result)) : nullptr;
    }

    // EXPLAIN of the rewritten statement: its lines as the server writes
    // them ("Index Scan using archive_files_key on archive_files", ...).
    bool plan(const std::string& sql, const std::vector<Param>& params, std::vector<std::string>& lines,
              std::string& error) override {
        Rewritten rewritten;
        if (!Rewriter(sql, params).run(rewritten, error)) return false;
        rewritten.sql = "EXPLAIN " + rewritten.sql;
        PGresult* result = run_alone(rewritten, error);
        if (result == nullptr) return false;
        for (int row = 0; row < PQntuples(result); ++row) lines.push_back(PQgetvalue(result, row, 0));
        PQclear(result);
        return true;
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
        if (guarded && !command(savepoint, error)) return nullptr;
        PGresult* result = execute(rewritten);
        ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            if (!guarded || PQtransactionStatus(_conn) != PQTRANS_INTRANS || command(release_savepoint, error))
                return result;
            PQclear(result);
            return nullptr;
        }
        error = status == PGRES_EMPTY_QUERY ? "the statement text is empty" : result_error(_conn, result);
        PQclear(result);
        std::string ignored;
        if (guarded && PQtransactionStatus(_conn) == PQTRANS_INERROR) command(undo_savepoint, ignored);
        return nullptr;
    }

    void apply_lock_timeout() {
        std::string ignored;
        command(("SET lock_timeout = " + std::to_string(_lock_timeout_ms)).c_str(), ignored);
    }

    PGresult* execute(const Rewritten& rewritten) {
        std::vector<std::string> texts(rewritten.params.size());
        std::vector<const char*> values(rewritten.params.size());
        std::vector<Oid> types(rewritten.params.size());
        for (size_t i = 0; i < rewritten.params.size(); ++i) {
            const Param& param = *rewritten.params[i];
            texts[i] = param.is_int ? std::to_string(param.number) : param.text;
            values[i] = texts[i].c_str();
            types[i] = param.is_int ? int4_oid : unspecified_oid;
        }
        return PQexecParams(_conn, rewritten.sql.c_str(), static_cast<int>(values.size()), types.data(),
                            values.data(), nullptr, nullptr, 0);
    }

    PGconn* _conn;
    int _lock_timeout_ms = 1;
    bool _timeout_changed_in_transaction = false;
};

}  // namespace

bool is_postgresql_uri(const std::string& server) {
    return server.rfind("postgresql://", 0) == 0 || server.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Connection> open_postgresql(const std::string& uri, const std::string& database,
                                            int busy_timeout_ms, std::string& error) {
    if (database.empty()) {
        error = "the PostgreSQL database name is empty";
        return nullptr;
    }
    // The URI is expanded in place of the first "dbname"; what comes after it
    // overrides the URI, what comes before is a default the URI may change.
    // The database name is never read as a connection string.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "dbname", nullptr};
    const char* values[] = {default_connect_timeout_s, "dolvan", uri.c_str(), database.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn == nullptr) {
        error = "cannot connect to PostgreSQL database '" + database + "': out of memory";
        return nullptr;
    }
    std::unique_ptr<Pg_connection> connection(new Pg_connection(conn));
    if (PQstatus(conn) != CONNECTION_OK) {
        error = without_passwords(
            "cannot connect to PostgreSQL database '" + database + "': " + one_line(PQerrorMessage(conn)), uri);
        return nullptr;
    }
    connection->set_busy_timeout(busy_timeout_ms);
    return connection;
}

}  // namespace kadb
