/* trel_kadb.h - the platform's database layer.
 *
 * Every call names a query slot (1 to KADB_MAX_SLOTS). A statement goes
 * through these calls, in this order:
 *   1. tkadb_query_setup   prepares the slot (ends any statement left on it);
 *   2. kadb_bind_string / kadb_bind_int   result columns, by name, into the
 *      caller's buffers, which every delivered row fills;
 *   3. kadb_string_param / kadb_int_param   named input parameters, which the
 *      statement text refers to as @name;
 *   4. kadb_query           appends text to the slot's statement;
 *   5. tkadb_get_exec       the first call runs the statement; each call
 *      delivers the next result (a row of a select, or the one result of any
 *      other statement) and returns 0, and returns non-zero when none is left
 *      (KADB_NO_MORE) or the statement failed (KADB_FAILED);
 *   6. kadb_record_count    rows delivered by a select, rows changed otherwise;
 *   7. kadb_close_query     ends the statement and frees the slot.
 * Values always travel as bound parameters, never inside the statement text.
 * A statement that names a parameter without a value, or whose text holds
 * more than one statement, fails when it runs.
 *
 * The database is named by the items "DSQUERY" (the server: "sqlite" for the
 * embedded SQLite database, or a postgresql:// connection URI) and "TREL_DB"
 * (the database: for SQLite the database file). Each is taken from the process
 * environment when set there, else from the resource file of the environment
 * handed over with kadb_set_env. One connection per process, opened at the
 * first statement and kept until kadb_disconnect.
 *
 * PostgreSQL: DSQUERY gives the server, user and connection options, for
 * example "postgresql://archive@dbhost:5432/?sslmode=require" or, for a local
 * socket, "postgresql://archive@/?host=/run/postgresql"; TREL_DB gives the
 * database and replaces any database named in the URI's path. A password
 * may be written in the URI, but is better left to libpq's password file
 * (~/.pgpass, or the file PGPASSFILE names) or PGPASSWORD; it never appears
 * in a message of the layer. The statements are written as for SQLite and run
 * unchanged: @name parameters are sent as positional values, LIKE ignores
 * ASCII letter case and has no escape character, as SQLite's does, and inside
 * a transaction a failed statement undoes only itself. Lock waits are bounded
 * by the busy timeout (the server's lock_timeout). When the server closes
 * the connection, the statement in hand fails with the server's text; outside
 * a transaction the next statement connects again, inside one every
 * statement fails until kadb_rollback, and the next kadb_begin connects again.
 *
 * Plan log: when the environment variable TREL_KADB_PLAN_LOG names a file,
 * the layer appends to it, before each statement runs, a line
 * "<query name>: <statement>" and the database's plan for the statement with
 * its values (SQLite's EXPLAIN QUERY PLAN, PostgreSQL's EXPLAIN), each plan
 * line indented by two blanks, or "  (no plan: <reason>)". It shows which
 * statements an index serves; the statements themselves run as without it.
 *
 * Failures to connect, prepare or run a statement are reported through the
 * slot's error handler, when one was given at setup, and by a non-zero
 * tkadb_get_exec; the text of the last failure is kept for kadb_last_error.
 * Calls 1 to 4 return 0, or KADB_FAILED for a slot outside 1..KADB_MAX_SLOTS,
 * a slot not set up, a statement already running, or a null or invalid
 * argument; a null or invalid argument to calls 2 to 4 also fails the
 * statement's run, so that it is reported through the handler.
 */
#ifndef TREL_KADB_H
#define TREL_KADB_H

#include "trel_api.h"

TREL_BEGIN_C

#define KADB_MAX_SLOTS 8

/* Results of tkadb_get_exec besides 0. */
#define KADB_NO_MORE 1
#define KADB_FAILED (-1)

/* An error handler receives the slot, the query name given at setup and the
 * database's own error text. */
typedef void (*kadb_error_handler)(int slot, const char* query_name, const char* message);

/* The platform's handler: writes "Database error in <query>: <text>" at Msg::E. */
void trel_kadb_error_handler(int slot, const char* query_name, const char* message);

/* The names of the items of the server and of the database (above). */
#define KADB_SERVER_ITEM "DSQUERY"
#define KADB_DATABASE_ITEM "TREL_DB"

/* Setup ends any statement left on the slot. n and m are accepted for the
 * platform's calling form and have no effect. Null items mean
 * KADB_SERVER_ITEM and KADB_DATABASE_ITEM. */
int tkadb_query_setup(int slot, const char* query_name, int n, int m, const char* server_item,
                      const char* database_item, kadb_error_handler handler);
/* Result columns are found by name (ASCII case ignored); a select whose
 * result lacks a bound column fails when it runs. A statement without rows
 * leaves its bindings unused. A null value arrives as "" or 0.
 * `width` is the size of `buffer` in bytes; 0 means a buffer of 4096 bytes.
 * A value arrives terminated; a value of width or more characters fails its
 * row (tkadb_get_exec returns KADB_FAILED, the handler is told) and no buffer
 * of that row is written: a value is never cut short nor written past the
 * buffer. An int column whose value is not an integer that fits an int fails
 * its row the same way. */
int kadb_bind_string(int slot, const char* column, char* buffer, int width);
int kadb_bind_int(int slot, const char* column, int* value);
/* A name given twice keeps the last value. Parameters the statement does not
 * name are ignored. */
int kadb_string_param(int slot, const char* name, const char* value);
int kadb_int_param(int slot, const char* name, int value);
int kadb_query(int slot, const char* text);
/* A select delivers its rows and then returns KADB_NO_MORE (at once when it
 * has none); any other statement returns 0 once on success, then
 * KADB_NO_MORE. After a failure every further call returns KADB_FAILED. */
int tkadb_get_exec(int slot);
/* A select: rows delivered so far (all of them once the caller has walked to
 * KADB_NO_MORE). Insert, update, delete: rows changed, once run; 0 for any
 * other statement and before the run. Still readable after
 * kadb_close_query, until the slot's next setup. */
int kadb_record_count(int slot);
/* Closing a slot that has no statement is harmless and returns 0. */
int kadb_close_query(int slot);
/* Refuses the statement being built on the slot before it runs, for a reason
 * of the caller's (a value it will not pass, for example): its run
 * (tkadb_get_exec) then fails with `reason` as any failed statement does,
 * through the slot's handler, kept for kadb_last_error and, inside a
 * transaction, marking it failed. Returns KADB_FAILED, as the other calls
 * that fail the statement's run. */
int kadb_refuse(int slot, const char* reason);

/* Transactions on the process's connection, for a host that records one
 * dataset at a time. kadb_begin starts a write transaction at once (on SQLite
 * it waits for the write lock as a statement waits for a busy database).
 * Each returns 0 on success, non-zero on failure (the text is kept for
 * kadb_last_error and written through trel_kadb_error_handler).
 * kadb_begin and kadb_commit fail while a statement on any slot is still
 * running (a select not walked to its end and not closed): close it first.
 * kadb_begin fails inside a transaction, kadb_commit and kadb_rollback
 * outside one. A kadb_begin that finds the connection closed by the server
 * connects again once and retries. kadb_rollback ends running statements (their next
 * tkadb_get_exec fails). When the database itself has ended the transaction
 * after a failure, every statement and kadb_commit fail until kadb_rollback,
 * so that no later statement commits on its own.
 * A statement that fails inside a transaction (its run reports KADB_FAILED for
 * any reason: refused by the database or by kadb_refuse, a value that does not
 * fit its buffer, a lost connection, an injected failure) marks the
 * transaction failed. Later statements still run, but kadb_commit then rolls
 * the whole transaction back and fails with "kadb_commit: the transaction was
 * rolled back: its statement <query name> failed: <reason>", naming the
 * first failed statement, so that a caller that does not examine every
 * status never commits part of its work; the transaction is over afterwards
 * (kadb_in_transaction is 0). */
TREL_NODISCARD int kadb_begin(void);
TREL_NODISCARD int kadb_commit(void);
int kadb_rollback(void);
/* Takes the lock called `name` for this process's connection, across
 * transactions, until kadb_release(name) or the connection closes, waiting at
 * most the busy timeout while another connection holds it: so that two
 * processes never work on the same name at once, also between transactions.
 * On PostgreSQL an advisory lock of the session; on SQLite a byte-range lock
 * of the file "<database>-locks" beside the database. Connects when needed.
 * Returns 0, or non-zero (reported as kadb_begin's failures are) for a null
 * name, a failed connection or when the wait runs out. kadb_release of a name
 * not held does nothing; it returns 0. */
TREL_NODISCARD int kadb_hold(const char* name);
int kadb_release(const char* name);
/* kadb_hold without the wait: takes the lock `name` when no other connection
 * holds it and returns 0, or returns KADB_HELD_ELSEWHERE at once, reporting
 * nothing, when another connection holds it. Other failures are those of
 * kadb_hold, reported the same way. */
#define KADB_HELD_ELSEWHERE 2
TREL_NODISCARD int kadb_try_hold(const char* name);
/* Kinds of schema object, for kadb_schema_has. */
#define KADB_ANY_TABLE 0 /* any table at all; `table` and `name` are not used */
#define KADB_TABLE 1 /* the table `name`; `table` is not used */
#define KADB_INDEX 2 /* the index `name`; `table` is not used */
#define KADB_COLUMN 3 /* the column `name` of the table `table` */
/* Whether the database holds a schema object of `kind`, as an unqualified
 * name in a statement would find it: on PostgreSQL in the schemas of the
 * search path (the system's own schemas left out for KADB_ANY_TABLE), on
 * SQLite in the main database (its own sqlite_ tables left out), names
 * compared as each database compares them. Reads only the database's
 * catalog, so its time does not grow with the rows of any table. Returns 1
 * when it holds the object, 0 when not, KADB_FAILED on a failure: an
 * unknown kind, a null name, a failed connection or query, a statement still
 * running on a slot (reported as kadb_begin's failures are; inside a
 * transaction it marks the transaction failed). Connects when needed.
 * Counted by the fault injection of tests. */
TREL_NODISCARD int kadb_schema_has(int kind, const char* table, const char* name);

/* 1 from a successful kadb_begin until kadb_commit succeeds, kadb_rollback is
 * called or the connection is closed. */
int kadb_in_transaction(void);

/* Closes the connection (rolling back an open transaction and ending running
 * statements); the next statement connects again, resolving the items anew. */
void kadb_disconnect(void);

/* How long a statement waits for a database locked by another connection
 * before it fails, in milliseconds (default 5000; a negative value is 0). */
void kadb_set_busy_timeout(int milliseconds);

/* The text of the last failure, "<query name or call>: <text>", or "" when
 * there was none. Success does not clear it: read it after a failed call. */
const char* kadb_last_error(void);

TREL_END_C

#ifdef __cplusplus
class Trel_env;
/* Hands the layer the environment whose resource file names the database
 * (items DSQUERY and TREL_DB) when the process environment does not. The
 * environment must outlive every statement; null removes it. */
TREL_API void kadb_set_env(const Trel_env* env);
#endif

#endif
