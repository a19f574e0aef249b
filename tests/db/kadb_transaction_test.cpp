// kadb_transaction_test.cpp - transactions of the database layer, its bounded
// wait for a database that another connection holds, and a lost connection.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kadb_fixture.h"
#include "trel_test_hooks.h"

using testsupport::MsgCapture;

namespace {

const char* const insert_row = "insert into archive_files values ('DS', 'CAL', '1', 'FIT')";

}  // namespace

// Rows written inside a transaction are seen by others only after the
// commit, and never after a rollback.
TEST_P(KadbTest, TransactionCommitsOrRollsBackAll) {
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(1, kadb_in_transaction());
    EXPECT_EQ(0, run(insert_row));
    EXPECT_EQ(0, run(insert_row));
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from archive_files"));
    ASSERT_EQ(0, kadb_rollback());
    EXPECT_EQ(0, kadb_in_transaction());
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from archive_files"));

    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    EXPECT_EQ(0, run(insert_row));
    ASSERT_EQ(0, kadb_commit());
    EXPECT_EQ(0, kadb_in_transaction());
    EXPECT_EQ(std::vector<std::string>{"2"}, rows("select count(*) from archive_files"));
}

// A failed statement inside a transaction leaves the choice to the caller:
// what was written before it stays pending until the rollback removes it.
TEST_P(KadbTest, FailedStatementInTransactionRollsBackWhole) {
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run("insert into request_members values ('d', 'g', 'm')"));
    EXPECT_EQ(KADB_FAILED, run("insert into request_members values ('d', 'g', 'm')"));
    EXPECT_EQ(1, kadb_in_transaction());
    ASSERT_EQ(0, kadb_rollback());
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from request_members"));
}

// Closing the connection rolls back the open transaction.
TEST_P(KadbTest, DisconnectRollsBackTheTransaction) {
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    kadb_disconnect();
    EXPECT_EQ(0, kadb_in_transaction());
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from archive_files"));
    EXPECT_EQ(0, run(insert_row)) << "the next statement connects again";
    EXPECT_EQ(std::vector<std::string>{"1"}, rows("select count(*) from archive_files"));
}

// Transaction calls out of order fail through the platform handler and
// change nothing.
TEST_P(KadbTest, TransactionCallsOutOfOrderFail) {
    MsgCapture capture;
    EXPECT_NE(0, kadb_commit());
    EXPECT_STREQ("kadb_commit: no transaction is open", kadb_last_error());
    EXPECT_NE(0, kadb_rollback());
    EXPECT_STREQ("kadb_rollback: no transaction is open", kadb_last_error());
    ASSERT_EQ(0, kadb_begin());
    EXPECT_NE(0, kadb_begin());
    EXPECT_STREQ("kadb_begin: a transaction is already open", kadb_last_error());
    EXPECT_EQ(1, kadb_in_transaction());
    EXPECT_TRUE(capture.has("Database error in kadb_commit: no transaction is open"));
    EXPECT_TRUE(capture.has("Database error in kadb_begin: a transaction is already open"));
    EXPECT_EQ(3u, capture.records().size());
}

// A select still being walked on slot 1 must be closed before a transaction
// begins or commits; the failure names it, and a rollback ends it.
TEST_P(KadbTest, RunningSelectBlocksBeginAndCommit) {
    seed("insert into archive_files values ('A', 'C', '1', 'E'), ('B', 'C', '2', 'E');");
    char name[24];
    auto open_walk = [&] {
        setup("walk");
        kadb_bind_string(1, "dataset_name", name, sizeof name);
        kadb_query(1, "select dataset_name from archive_files");
        ASSERT_EQ(0, tkadb_get_exec(1));
    };
    open_walk();
    EXPECT_NE(0, kadb_begin());
    EXPECT_STREQ("kadb_begin: query walk on slot 1 is still running; close it before beginning a transaction",
                 kadb_last_error());
    EXPECT_EQ(0, kadb_in_transaction());
    kadb_close_query(1);

    ASSERT_EQ(0, kadb_begin());
    open_walk();
    EXPECT_NE(0, kadb_commit());
    EXPECT_EQ(1, kadb_in_transaction());
    ASSERT_EQ(0, kadb_rollback());
    EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("the statement was ended by kadb_rollback", calls.back().message);
}

// What another connection runs to hold the table archive_files against
// writers until it rolls back: SQLite locks the whole database.
const char* hold_lock(testsupport::Backend backend) {
    return backend == testsupport::Backend::sqlite ? "BEGIN IMMEDIATE"
                                                   : "BEGIN; LOCK TABLE archive_files IN EXCLUSIVE MODE";
}

// A database held by another writer makes a statement wait at most the busy
// timeout, then fail with the database's text. On SQLite kadb_begin itself
// waits for the write lock; a PostgreSQL transaction takes its locks
// statement by statement.
TEST_P(KadbTest, LockedDatabaseFailsAfterTheTimeout) {
    EXPECT_EQ(0, run("select 1"));  // connect (and switch an SQLite file to WAL) first
    std::unique_ptr<testsupport::Side_connection> other = _database->connect();
    other->exec(hold_lock(GetParam()));
    kadb_set_busy_timeout(300);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(KADB_FAILED, run(insert_row));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(per_backend("database is locked", "canceling statement due to lock timeout"), calls[0].message);
    if (on_sqlite()) {
        EXPECT_NE(0, kadb_begin());
        EXPECT_STREQ("kadb_begin: database is locked", kadb_last_error());
    } else {
        ASSERT_EQ(0, kadb_begin());
        EXPECT_EQ(KADB_FAILED, run(insert_row));
        EXPECT_EQ(1, kadb_in_transaction()) << "a failed statement leaves the transaction open until its end";
        EXPECT_EQ(0, kadb_rollback());
    }
    other->exec("ROLLBACK");
    EXPECT_EQ(0, run(insert_row));
}

// A lock released within the timeout only delays the statement. The
// timeout is far longer than the hold, so that a loaded machine that runs
// the releasing thread late still releases in time.
TEST_P(KadbTest, LockReleasedWithinTheTimeoutOnlyDelays) {
    EXPECT_EQ(0, run("select 1"));
    std::unique_ptr<testsupport::Side_connection> other = _database->connect();
    other->exec(hold_lock(GetParam()));
    kadb_set_busy_timeout(60000);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other->exec("ROLLBACK");
    });
    EXPECT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    release.join();
    EXPECT_EQ(0, kadb_commit());
    EXPECT_EQ(std::vector<std::string>{"1"}, rows("select count(*) from archive_files"));
    EXPECT_TRUE(calls.empty());
}

// When the transaction ends under the layer (here a rollback sent as a
// statement; SQLite also does it after some failures), later statements
// fail instead of each committing alone, and the commit fails; the
// transaction is over then.
TEST_P(KadbTest, TransactionEndedByTheDatabaseStopsLaterStatements) {
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    EXPECT_EQ(0, run("rollback"));
    EXPECT_EQ(KADB_FAILED, run(insert_row));
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(std::string::npos, calls[0].message.find("was rolled back by the database")) << calls[0].message;
    EXPECT_NE(0, kadb_commit());
    EXPECT_EQ(0, kadb_in_transaction());
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from archive_files"));
    EXPECT_EQ(0, run(insert_row));
}

// A statement that fails inside a transaction fails its commit, whatever
// else ran after it and however it failed: the commit rolls everything back
// and names the first failed statement with its reason. The transaction is
// over then, and the next one starts clean. Ways of failing: refused by the
// database, an injected failure, a value too long for its buffer, a refusal
// of the caller's (kadb_refuse), a statement text that names a parameter
// without a value.
TEST_P(KadbTest, FailedStatementFailsTheCommit) {
    seed("insert into archive_files values ('LONG_NAME_OF_A_DATASET', 'C', '1', 'E');");
    const struct {
        const char* label;
        std::function<void()> fail;
        const char* reason;  // part of the commit's text
    } cases[] = {
        {"refused by the database", [&] { run("insert into no_such_table values (1)"); }, "no_such_table"},
        {"injected",
         [&] {
             kadb_inject_failure(1);
             run(insert_row);
         },
         "injected failure"},
        {"value too long for its buffer",
         [&] {
             char name[8];
             setup("short_buffer");
             kadb_bind_string(1, "dataset_name", name, sizeof name);
             kadb_query(1, "select dataset_name from archive_files");
             while (tkadb_get_exec(1) == 0) {
             }
             kadb_close_query(1);
         },
         "does not fit its buffer of 8 bytes"},
        {"refused by the caller",
         [&] {
             setup("refused");
             EXPECT_EQ(KADB_FAILED, kadb_refuse(1, "a value the caller will not pass"));
             kadb_query(1, insert_row);
             EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
             kadb_close_query(1);
         },
         "a value the caller will not pass"},
        {"parameter without a value", [&] { run("insert into archive_files values (@a, 'C', '1', 'E')"); },
         "has no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        run("delete from archive_files where dataset_name = 'DS'");
        ASSERT_EQ(0, kadb_begin());
        EXPECT_EQ(0, run(insert_row));
        c.fail();
        EXPECT_EQ(0, run(insert_row)) << "later statements still run";
        EXPECT_EQ(1, kadb_in_transaction());
        calls.clear();
        MsgCapture capture;
        EXPECT_NE(0, kadb_commit());
        const std::string error = kadb_last_error();
        EXPECT_EQ(0u, error.find("kadb_commit: the transaction was rolled back: its statement ")) << error;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
        EXPECT_TRUE(capture.contains("Database error in kadb_commit: the transaction was rolled back"));
        EXPECT_EQ(0, kadb_in_transaction());
        EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from archive_files where dataset_name = 'DS'"));
    }
    // The first failure is the one named; a new transaction forgets it.
    ASSERT_EQ(0, kadb_begin());
    run("insert into first_missing values (1)");
    run("insert into second_missing values (1)");
    EXPECT_NE(0, kadb_commit());
    EXPECT_NE(std::string::npos, std::string(kadb_last_error()).find("its statement kadb_test_run failed: "))
        << kadb_last_error();
    EXPECT_NE(std::string::npos, std::string(kadb_last_error()).find("first_missing")) << kadb_last_error();
    EXPECT_EQ(std::string::npos, std::string(kadb_last_error()).find("second_missing")) << kadb_last_error();
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    EXPECT_EQ(0, kadb_commit()) << kadb_last_error();
    EXPECT_EQ(std::vector<std::string>{"1"}, rows("select count(*) from archive_files where dataset_name = 'DS'"));
    // A failure outside a transaction marks none.
    EXPECT_EQ(KADB_FAILED, run("insert into no_such_table values (1)"));
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    EXPECT_EQ(0, kadb_commit()) << kadb_last_error();
}

// Whichever operation of a transaction fails, the records are all there or
// none: each run fails one more operation, until a run completes.
TEST_P(KadbTest, InjectedFailureAtEveryStepLeavesAllOrNothing) {
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        run("delete from archive_files");
        calls.clear();
        kadb_inject_failure(nth);
        bool ok = kadb_begin() == 0 && run(insert_row) == 0 && run(insert_row) == 0 && run(insert_row) == 0;
        if (ok) ok = kadb_commit() == 0;
        if (!ok && kadb_in_transaction()) {
            EXPECT_EQ(0, kadb_rollback());
        }
        kadb_inject_failure(0);
        std::vector<std::string> count = rows("select count(*) from archive_files");
        if (ok) {
            EXPECT_EQ(std::vector<std::string>{"3"}, count);
            EXPECT_EQ(6, nth) << "begin, three inserts and the commit were each failed once";
            break;
        }
        EXPECT_EQ(std::vector<std::string>{"0"}, count);
        EXPECT_NE(std::string::npos, std::string(kadb_last_error()).find("injected failure"));
        ASSERT_LT(nth, 10);
    }
}

// Ends, from a connection of its own, every other connection to the test
// database, as a server restart or an operator would.
void terminate_other_connections(testsupport::Test_database& database) {
    std::unique_ptr<testsupport::Side_connection> admin = database.connect();
    admin->rows(
        "select pg_terminate_backend(pid) from pg_stat_activity"
        " where datname = current_database() and pid <> pg_backend_pid()");
}

// A connection lost in the middle of a transaction fails the statement in
// hand with the server's text through the handler and every later statement
// until kadb_rollback; nothing of the transaction is kept, and the next
// transaction connects again. Outside a transaction only the statement in
// hand fails.
TEST_P(KadbPgTest, LostConnectionFailsTheTransactionAndReconnects) {
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    terminate_other_connections(*_database);
    MsgCapture capture;
    tkadb_query_setup(1, "lost", 1, 2, "DSQUERY", "TREL_DB", trel_kadb_error_handler);
    kadb_query(1, insert_row);
    EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
    kadb_close_query(1);
    ASSERT_EQ(1u, capture.records().size());
    EXPECT_NE(std::string::npos,
              capture.records()[0].text.find("Database error in lost: terminating connection due to administrator"))
        << capture.records()[0].text;
    EXPECT_EQ(KADB_FAILED, run(insert_row)) << "no later statement commits on a connection of its own";
    EXPECT_NE(0, kadb_commit());
    EXPECT_EQ(0, kadb_in_transaction()) << "the commit of the failed transaction ended it";
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from archive_files"));

    ASSERT_EQ(0, kadb_begin()) << kadb_last_error();
    EXPECT_EQ(0, run(insert_row));
    ASSERT_EQ(0, kadb_commit());
    EXPECT_EQ(std::vector<std::string>{"1"}, rows("select count(*) from archive_files"));

    terminate_other_connections(*_database);
    EXPECT_EQ(KADB_FAILED, run(insert_row));
    EXPECT_EQ(0, run(insert_row)) << "the next statement connects again";
    EXPECT_EQ(std::vector<std::string>{"2"}, rows("select count(*) from archive_files"));
}

// A server that closed an idle connection (a restart between two datasets)
// costs the next transaction nothing: kadb_begin connects again.
TEST_P(KadbPgTest, BeginAfterTheServerClosedAnIdleConnection) {
    EXPECT_EQ(0, run(insert_row));
    terminate_other_connections(*_database);
    ASSERT_EQ(0, kadb_begin()) << kadb_last_error();
    EXPECT_EQ(0, run(insert_row));
    ASSERT_EQ(0, kadb_commit());
    EXPECT_EQ(std::vector<std::string>{"2"}, rows("select count(*) from archive_files"));
    EXPECT_TRUE(calls.empty());
}

// A busy timeout set inside a transaction still holds after its rollback.
TEST_P(KadbTest, BusyTimeoutOutlivesTheRollbackOfItsTransaction) {
    ASSERT_EQ(0, kadb_begin());
    kadb_set_busy_timeout(200);
    EXPECT_EQ(0, run(insert_row));
    ASSERT_EQ(0, kadb_rollback());
    std::unique_ptr<testsupport::Side_connection> other = _database->connect();
    other->exec(hold_lock(GetParam()));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(KADB_FAILED, run(insert_row));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    other->exec("ROLLBACK");
}

// A lock held with kadb_hold keeps another process out across transactions
// until it is released or its holder ends; the wait for it ends after the
// busy timeout with a clear reason, and other names stay free.
TEST_P(KadbTest, HeldLockKeepsOtherProcessesOut) {
    MsgCapture capture;
    EXPECT_NE(0, kadb_hold(nullptr));
    testsupport::Lock_holder other("U2AB0101T");
    ASSERT_TRUE(other.holds());

    kadb_set_busy_timeout(300);
    auto started = std::chrono::steady_clock::now();
    EXPECT_NE(0, kadb_hold("U2AB0101T"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_NE(std::string::npos, std::string(kadb_last_error()).find("kadb_hold: cannot lock 'U2AB0101T'"))
        << kadb_last_error();
    // The try does not wait (for the long busy timeout set here) and reports
    // nothing for a lock held elsewhere.
    kadb_set_busy_timeout(10000);
    started = std::chrono::steady_clock::now();
    std::size_t messages = capture.records().size();
    EXPECT_EQ(KADB_HELD_ELSEWHERE, kadb_try_hold("U2AB0101T"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
    kadb_set_busy_timeout(300);
    EXPECT_EQ(messages, capture.records().size());
    EXPECT_NE(0, kadb_try_hold(nullptr));
    EXPECT_EQ(0, kadb_try_hold("U2AB0103T")) << "a free name is taken at once";
    EXPECT_EQ(0, kadb_release("U2AB0103T"));
    EXPECT_EQ(0, kadb_hold("U2AB0102T")) << "another name is free";
    EXPECT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run(insert_row));
    EXPECT_EQ(0, kadb_commit());
    EXPECT_EQ(0, kadb_release("U2AB0102T"));

    EXPECT_TRUE(other.end());
    EXPECT_EQ(0, kadb_hold("U2AB0101T")) << "free once its holder ended";
    EXPECT_EQ(0, kadb_release("U2AB0101T"));
    EXPECT_EQ(0, kadb_release("never held"));
}
