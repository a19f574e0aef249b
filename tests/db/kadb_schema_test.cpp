// kadb_schema_test.cpp - the database layer's catalog lookups (kadb_schema_has)
// on both backends.
#include <string>

#include "kadb_fixture.h"
#include "trel_test_hooks.h"

using testsupport::MsgCapture;

// Each kind of object is found as an unqualified name in a statement would
// find it, whatever the letter case of the name; what is not there is 0.
TEST_P(KadbTest, SchemaHasFindsTablesIndexesAndColumns) {
    struct Case {
        int kind;
        const char* table;
        const char* name;
        int expected;
    };
    const Case cases[] = {
        {KADB_ANY_TABLE, nullptr, nullptr, 1},
        {KADB_TABLE, nullptr, "vams_archive", 1},
        {KADB_TABLE, nullptr, "VAMS_ARCHIVE", 1},
        {KADB_TABLE, nullptr, "nosuch", 0},
        {KADB_TABLE, nullptr, "archive_files_key", 0},  // an index, not a table
        {KADB_INDEX, nullptr, "archive_files_key", 1},
        {KADB_INDEX, nullptr, "archive_files", 0},  // a table, not an index
        {KADB_COLUMN, "qoarchives", "cal_fcnt", 1},
        {KADB_COLUMN, "QOARCHIVES", "Cal_Fcnt", 1},
        {KADB_COLUMN, "qoarchives", "nosuch", 0},
        {KADB_COLUMN, "nosuch", "cal_fcnt", 0},
        {KADB_COLUMN, "qoarchives", "'x'); drop table qoarchives; --", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table ? c.table : "-") + " " + (c.name ? c.name : "-"));
        EXPECT_EQ(kadb_schema_has(c.kind, c.table, c.name), c.expected) << kadb_last_error();
    }
    EXPECT_EQ(kadb_schema_has(KADB_TABLE, nullptr, "qoarchives"), 1) << "a name is a value, never SQL";
}

// A database without tables has no table at all; the layer's own tables of
// the product (sqlite_sequence, the server's catalogs) do not count.
TEST_P(KadbTest, SchemaHasAnyTableOfAnEmptyDatabase) {
    for (const char* table : {"archive_class_map", "valid_extensions", "vams_archive", "archive_files", "qoarchives",
                              "request_members", "dolvan_handovers", "dolvan_settings", "dolvan_copies"})
        seed(std::string("DROP TABLE ") + table);
    EXPECT_EQ(kadb_schema_has(KADB_ANY_TABLE, nullptr, nullptr), 0) << kadb_last_error();
    // SQLite keeps its sqlite_sequence after the table that made it is gone.
    seed(per_backend("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT); DROP TABLE t", "CREATE SEQUENCE s"));
    EXPECT_EQ(kadb_schema_has(KADB_ANY_TABLE, nullptr, nullptr), 0) << kadb_last_error();
    seed("CREATE TABLE t (id INTEGER)");
    EXPECT_EQ(kadb_schema_has(KADB_ANY_TABLE, nullptr, nullptr), 1) << kadb_last_error();
}

// A bad argument, an unknown kind or a running statement fails with a text
// naming it, through the platform's handler; inside a transaction it marks
// the transaction failed.
TEST_P(KadbTest, SchemaHasFailures) {
    MsgCapture capture;
    EXPECT_EQ(kadb_schema_has(KADB_TABLE, nullptr, nullptr), KADB_FAILED);
    EXPECT_TRUE(capture.has("Database error in kadb_schema_has: no object name given"));
    EXPECT_EQ(kadb_schema_has(KADB_COLUMN, nullptr, "x"), KADB_FAILED);
    EXPECT_EQ(kadb_schema_has(9, nullptr, "x"), KADB_FAILED);
    EXPECT_EQ(std::string(kadb_last_error()), "kadb_schema_has: unknown kind 9 of schema object");

    setup();
    kadb_query(1, "select setting from dolvan_settings");
    ASSERT_EQ(tkadb_get_exec(1), 0) << "a row delivered, the select still running";
    EXPECT_EQ(kadb_schema_has(KADB_TABLE, nullptr, "vams_archive"), KADB_FAILED);
    EXPECT_NE(std::string(kadb_last_error()).find("is still running"), std::string::npos) << kadb_last_error();
    ASSERT_EQ(kadb_close_query(1), 0);
    ASSERT_EQ(kadb_begin(), 0);
    kadb_inject_failure(1);
    EXPECT_EQ(kadb_schema_has(KADB_TABLE, nullptr, "vams_archive"), KADB_FAILED);
    EXPECT_NE(kadb_commit(), 0) << "a failed lookup let its transaction commit";
    EXPECT_EQ(kadb_in_transaction(), 0);
}
