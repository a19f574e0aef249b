// index_plan_test.cpp - every statement of the record access functions, in
// the key forms their callers use, is served by an index of the schema on a
// populated database of each backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dbm_archive_files.h"
#include "dbm_fixture.h"
#include "dbm_update_qoarchives.h"
#include "dbm_vams_archive.h"
#include "trel_kadb.h"

namespace {

// Set only around each operation below, after the fixture has created and seeded its database, so
// the log read back holds the operation's own statements and not the seeding.
const char* const PLAN_LOG_VARIABLE = "TREL_KADB_PLAN_LOG";

class IndexPlans : public Dbm_database {
protected:
    // A populated table matters here because a query planner may rightly read a very small table
    // whole even when a fitting index exists.
    std::string seed() const override { return testsupport::populated_archive_sql(3000); }
    void TearDown() override {
        // A failed ASSERT in the test body returns before its own unsetenv. The environment
        // belongs to the whole process, so without this the setting would carry over into later
        // tests.
        unsetenv(PLAN_LOG_VARIABLE);
        Dbm_database::TearDown();
    }
};

// An empty argument leaves its field empty, because the record is zeroed first. A text that
// doesn't fit fails the test inside set_field, but the key is still returned with that field
// empty.
ARCHIVE_FILES files_key(const char* name, const char* archclass, const char* archdate, const char* ext) {
    ARCHIVE_FILES key;
    std::memset(&key, 0, sizeof key);
    set_field(key.dataset_name, name);
    set_field(key.archclass, archclass);
    set_field(key.archdate, archdate);
    set_field(key.file_ext, ext);
    return key;
}

// The zeroed record keeps file_cnt_present at 0, so the count takes no part in the key and only
// name, class and date select rows.
VAMS_ARCHIVE vams_key(const char* name) {
    VAMS_ARCHIVE key;
    std::memset(&key, 0, sizeof key);
    set_field(key.dataset_name, name);
    set_field(key.archclass, "wfc");
    set_field(key.archdate, "2020001000000");
    return key;
}

struct Operation {
    const char* what;
    std::function<void()> run;
};

// Each operation once, inside a transaction rolled back afterwards; the
// plan of each statement it ran reads no table whole.
TEST_P(IndexPlans, EveryKeyFormIsServedByAnIndex) {
    // The three key forms: all four fields given, a pattern in the extension with the date left
    // empty, and the name alone. Upper and lower case are mixed between them.
    const ARCHIVE_FILES literal = files_key("q1000042", "WFC", "2020001000000", "raw");
    const ARCHIVE_FILES one_wildcard = files_key("Q1000042", "wfc", "", "%");
    const ARCHIVE_FILES name_only = files_key("q1000042", "", "", "");
    const Operation operations[] = {
        {"vams_archive select",
         [] {
             VAMS_ARCHIVE_CON cursor = 0;
             VAMS_ARCHIVE row;
             DBM_vams_archive_select_init(vams_key("q1000042"), &cursor);
             // Fetches until a non-zero result, so the statement runs to its end before the cursor
             // is closed.
             while (DBM_vams_archive_select(&cursor, &row) == 0) {
             }
             DBM_vams_archive_select_end(&cursor);
         }},
        {"vams_archive create", [] { DBM_vams_archive_create(vams_key("q9000001")); }},
        {"vams_archive delete",
         [] {
             int count = 0;
             DBM_vams_archive_delete(vams_key("q1000042"), &count);
         }},
        {"vams_archive update",
         [] {
             int count = 0;
             VAMS_ARCHIVE value;
             std::memset(&value, 0, sizeof value);
             // Only response is filled, so it is the one column assigned; the other fields are
             // empty and the count's flag is clear.
             set_field(value.response, "DONE");
             DBM_vams_archive_update(vams_key("q1000043"), value, &count);
         }},
        {"archive_files select, literal and pattern",
         [&] {
             // Each key goes through both init functions, which share the fetch and end calls. The
             // cursor is ended before the second init reuses it.
             for (const ARCHIVE_FILES& key : {literal, one_wildcard, name_only}) {
                 ARCHIVE_FILES_CON cursor = 0;
                 ARCHIVE_FILES row;
                 DBM_archive_files_select_init_literal(key, &cursor);
                 while (DBM_archive_files_select(&cursor, &row) == 0) {
                 }
                 DBM_archive_files_select_end(&cursor);
                 DBM_archive_files_select_init(key, &cursor);
                 while (DBM_archive_files_select(&cursor, &row) == 0) {
                 }
                 DBM_archive_files_select_end(&cursor);
             }
         }},
        {"archive_files delete and create, as the task replaces a row",
         [&] {
             int count = 0;
             DBM_archive_files_delete_literal(literal, &count);
             DBM_archive_files_delete(one_wildcard, &count);
             DBM_archive_files_create(literal);
         }},
        {"archive_files update",
         [&] {
             int count = 0;
             DBM_archive_files_update_literal(literal, files_key("", "", "", "NEW"), &count);
             DBM_archive_files_update(one_wildcard, files_key("", "", "", "OLD"), &count);
         }},
        {"qoarchives stamp", [] { DBM_update_qoarchives("q1000042", "2020001000000", 3); }},
    };
    const std::string plan_log = _dir.file("plans.log");
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.what);
        // Drops the previous operation's log, so each check sees one operation's statements. On
        // the first pass there is no file yet, and the ignored result makes that harmless.
        std::remove(plan_log.c_str());
        setenv(PLAN_LOG_VARIABLE, plan_log.c_str(), 1);
        ASSERT_EQ(kadb_begin(), 0);
        operation.run();
        // Undoing the changes gives the next operation the seeded rows again: the archive_files
        // update still finds the rows that the delete before it removed.
        ASSERT_EQ(kadb_rollback(), 0);
        unsetenv(PLAN_LOG_VARIABLE);
        const std::vector<testsupport::Planned_statement> statements = testsupport::read_plan_log(plan_log);
        // With an empty log the loop below would check nothing and the test would pass without
        // proving anything.
        EXPECT_FALSE(statements.empty());
        for (const testsupport::Planned_statement& statement : statements) {
            SCOPED_TRACE(statement.sql);
            // An empty string means no offending plan line; otherwise the failure message shows
            // the line itself.
            EXPECT_EQ(testsupport::unserved_plan_line(statement, {}), "");
        }
    }
}

// The CREATE INDEX statements of an SQL text, each on one line with single
// blanks, comments left out.
std::vector<std::string> index_statements(const std::string& sql) {
    std::vector<std::string> statements;
    std::string statement;
    std::istringstream lines(sql);
    for (std::string line; std::getline(lines, line);) {
        // Without a "--", find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find("--"));
        std::istringstream words(line);
        // Words are joined across lines, so "CREATE INDEX  a" followed by "  ON t (x);" becomes
        // "CREATE INDEX a ON t (x);".
        for (std::string word; words >> word;) statement += (statement.empty() ? "" : " ") + word;
        // A statement ends only where a line's last word ends in a semicolon. The empty test must
        // come first, since back() on an empty string is undefined.
        if (statement.empty() || statement.back() != ';') continue;
        // Matches the prefix only, so other statements are dropped, and a CREATE UNIQUE INDEX
        // would be too.
        if (statement.rfind("CREATE INDEX", 0) == 0) statements.push_back(statement);
        statement.clear();
    }
    return statements;
}

// The indexes of the test's database, in name order.
std::vector<std::string> index_names(const testsupport::Test_database& database) {
    // Sorting here rather than in SQL gives both backends the same byte order, whatever the
    // database's collation.
    return sorted(database.rows(database.backend() == testsupport::Backend::sqlite
                                    ? "select name from sqlite_master where type = 'index'"
                                    : "select indexname from pg_indexes where schemaname = 'public'"));
}

// sql/indexes.sql holds the index statements of the schema, and gives a
// database of an older schema (its own index on archive_files, none of the
// others) every index, as often as it is run.
TEST_P(IndexPlans, IndexFileGivesAnOlderDatabaseItsIndexes) {
    const std::string indexes = testsupport::read_file(DOLVAN_SOURCE_DIR "/sql/indexes.sql");
    // Two empty texts would compare equal in the next check.
    ASSERT_FALSE(indexes.empty());
    EXPECT_EQ(index_statements(indexes), index_statements(testsupport::read_file(DOLVAN_SCHEMA_SQL)));
    const std::vector<std::string> made_by_schema = index_names(*_database);
    exec(
        "DROP INDEX archive_files_key; DROP INDEX vams_archive_dataset; DROP INDEX qoarchives_root;"
        "CREATE INDEX archive_files_dataset ON archive_files (dataset_name);");
    exec(indexes);
    exec(indexes);
    // The older index is expected to survive, as the file adds indexes and removes none. It is
    // appended last, so the list needs sorting again: archive_files_dataset comes before
    // archive_files_key.
    std::vector<std::string> expected = made_by_schema;
    expected.push_back("archive_files_dataset");
    EXPECT_EQ(index_names(*_database), sorted(expected));
}

INSTANTIATE_TEST_SUITE_P(Backends, IndexPlans, testsupport::all_backends(), testsupport::backend_name);

}  // namespace
