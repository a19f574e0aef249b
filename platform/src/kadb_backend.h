// kadb_backend.h - the seam between the database layer's front (slots, calls,
// item resolution, error reporting in kadb.cpp) and one database product.
//
// The front owns the statement text, the named input parameters and the result
// bindings of every slot; a backend only runs a finished statement and hands
// back its rows column by column. A backend never throws: every failure comes
// back as a status with the database's own text in `error`. Each product is one
// entry of the front's table of backends and its own source files
// (kadb_sqlite.cpp; kadb_pg.cpp with kadb_pg_rewrite.cpp and kadb_pg_uri.cpp);
// no caller of the layer changes when one is added.
#ifndef TREL_KADB_BACKEND_H
#define TREL_KADB_BACKEND_H

#include <memory>
#include <string>
#include <vector>

namespace kadb {

// One named input parameter of a statement: the text refers to it as @name.
struct Param {
    std::string name;  // without the at sign
    bool is_int = false;
    std::string text;  // the value when !is_int
    int number = 0;  // the value when is_int
};

// What one step of a running statement produced.
enum class Step { row, done, failed };

// A statement that has been prepared, bound and started. Rows are fetched one
// at a time with next(); the column accessors read the row that next() last
// delivered. Destroying the object ends the statement.
class Statement {
public:
    virtual ~Statement() = default;
    // Advances to the next row (Step::row), to the end (Step::done), or fails
    // (Step::failed, with the database's text in `error`).
    virtual Step next(std::string& error) = 0;
    // True when the statement produces result rows (a select), false for one
    // that only changes data (insert, update, delete) or the schema.
    virtual bool returns_rows() const = 0;
    // Index of the result column named `name` (ASCII case ignored), or -1.
    virtual int column_index(const std::string& name) const = 0;
    // The current row's value of column `index`: `is_null` tells a null apart
    // from an empty text.
    virtual std::string column_text(int index, bool& is_null) const = 0;
    // The current row's value of column `index` as an int. Returns false, with
    // the reason in `error`, when the value is not an integer that fits an
    // int. A null reads as 0.
    virtual bool column_int(int index, int& value, std::string& error) const = 0;
    // Rows inserted, updated or deleted by a statement that has run to its end
    // (0 for a select or a schema statement).
    virtual long long changes() const = 0;
};

// One open connection to a database.
class Connection {
public:
    virtual ~Connection() = default;
    // Prepares `sql` (one statement, parameters written @name), binds every
    // parameter of `params` that the statement names and starts it. Returns
    // null, with the database's text in `error`, when the text does not
    // compile, holds more than one statement, or names a parameter that
    // `params` lacks (a missing value is never bound as null). Parameters of
    // `params` that the statement does not name are ignored.
    virtual std::unique_ptr<Statement> start(const std::string& sql, const std::vector<Param>& params,
                                             std::string& error) = 0;
    // The database's plan for `sql` with `params` (taken as start() takes
    // them), one line per step, without running the statement. Returns false
    // with the database's text in `error` when the statement cannot be
    // planned (a schema statement, a text that does not compile).
    virtual bool plan(const std::string& sql, const std::vector<Param>& params, std::vector<std::string>& lines,
                      std::string& error) = 0;
    // Transaction control: begin starts a write transaction at once, waiting
    // for the write lock like a statement waits for a busy database. Each
    // returns false with the database's text in `error` on failure.
    virtual bool begin(std::string& error) = 0;
    virtual bool commit(std::string& error) = 0;
    virtual bool rollback(std::string& error) = 0;
    // Takes the lock `name` for this connection, across transactions, until
    // release(name) or the connection closes, waiting at most the busy timeout
    // while another connection holds it. False with the reason in `error`.
    virtual bool hold(const std::string& name, std::string& error) = 0;
    // hold() without the wait: 1 when the lock is now held, 0 when another
    // connection holds it, -1 with the reason in `error` on a failure.
    virtual int try_hold(const std::string& name, std::string& error) = 0;
    virtual void release(const std::string& name) = 0;
    // True while the database holds a transaction open on this connection
    // (false once the database itself has rolled one back after a failure).
    virtual bool in_transaction() const = 0;
    // How long a statement waits for a database locked by another connection.
    virtual void set_busy_timeout(int milliseconds) = 0;
    // The text of the catalog query that tells whether the database holds a
    // schema object of `kind` (see kadb_schema_has), with the parameters
    // @table and @name: it returns a row when the object is there and none
    // when it is not.
    virtual const char* catalog_query(int kind) const = 0;
    // True once the link to the database is lost for good (a server that
    // closed the connection): the front then opens a new connection for the
    // next statement outside a transaction. An embedded database never is.
    virtual bool broken() const { return false; }
};

// The text both backends give for a statement text that holds more than one
// statement.
extern const char* const MORE_THAN_ONE_STATEMENT;

// True when the column name `a` equals `b`, ASCII letter case ignored.
bool same_name(const char* a, const std::string& b);

// A server item as a message may show it: a connection URI can carry a
// password, so only its scheme is shown ("postgresql://..."); any other text
// is shown as it is.
std::string shown_server(const std::string& server);

// Parses a whole decimal integer (blanks around it allowed) that fits an int.
// Returns false, leaving `value` alone, for anything else (null included).
bool parse_int(const char* text, int& value);

// Opens the SQLite database file `path`, which must exist and be a database;
// nothing is ever created. Returns null with the reason, naming the file, in
// `error`.
std::unique_ptr<Connection> open_sqlite(const std::string& path, int busy_timeout_ms, std::string& error);

// True when the server item names a PostgreSQL server: a connection URI that
// starts with "postgresql://" or "postgres://".
bool is_postgresql_uri(const std::string& server);

// Connects to the PostgreSQL server of the connection URI `uri`, to the
// database `database` (which overrides a database named in the URI). A
// password may come from the URI, the PGPASSWORD variable or libpq's password
// file; it never appears in `error` (see kadb_pg_uri.h). `busy_timeout_ms`
// bounds lock waits.
// Returns null with the reason in `error`.
std::unique_ptr<Connection> open_postgresql(const std::string& uri, const std::string& database, int busy_timeout_ms,
                                            std::string& error);

}  // namespace kadb

#endif
