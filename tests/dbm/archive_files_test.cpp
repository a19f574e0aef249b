// archive_files_test.cpp - record access to archive_files against a real database of each backend.
#include "dbm_archive_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbm_fixture.h"
#include "trel_kadb.h"

namespace {

// The parameterised fixture for the tests below, which compare the table with `seeded`, so a row
// changed in `seed` must be changed in that list too.
class ArchiveFiles : public Dbm_database {
protected:
    // Three rows differ only in their extension and the fourth in every field but that one, so a
    // key can select one row, a whole dataset, or the same extension across datasets.
    std::string seed() const override {
        return "insert into archive_files (dataset_name, archclass, archdate, file_ext) values "
               "('N8X01', 'HSP', '2024001120000', 'RAW'),"
               "('N8X01', 'HSP', '2024001120000', 'TRL'),"
               "('N8X01', 'HSP', '2024001120000', 'D0F'),"
               "('N8X02', 'CAL', '2024002120000', 'RAW');";
    }

    // Every row the key selects, as "name|class|date|ext", in fetch order.
    std::vector<std::string> select_rows(const ARCHIVE_FILES& key) {
        // The handle starts at 0 and must be back at 0 after the end call. The loop stops at any
        // non-zero return, so a failed fetch shows up only as missing rows in the caller's
        // comparison.
        ARCHIVE_FILES_CON con = 0;
        EXPECT_EQ(DBM_archive_files_select_init(key, &con), 0);
        std::vector<std::string> found;
        ARCHIVE_FILES row;
        while (DBM_archive_files_select(&con, &row) == 0)
            found.push_back(std::string(row.dataset_name) + "|" + row.archclass + "|" + row.archdate + "|" +
                            row.file_ext);
        DBM_archive_files_select_end(&con);
        EXPECT_EQ(con, 0);
        return found;
    }

    // Reads the table with plain SQL rather than the record functions, so a delete or update is
    // checked independently of the select code. The query sets no order, hence the sort.
    std::vector<std::string> table_rows() {
        return sorted(rows("select dataset_name, archclass, archdate, file_ext from archive_files"));
    }
};

// An empty argument has a meaning in the calls below: no condition when the record is a key, no
// assignment when it is the new value of an update.
ARCHIVE_FILES record(const char* name, const char* archclass, const char* archdate, const char* ext) {
    ARCHIVE_FILES r;
    std::memset(&r, 0, sizeof r);
    set_field(r.dataset_name, name);
    set_field(r.archclass, archclass);
    set_field(r.archdate, archdate);
    set_field(r.file_ext, ext);
    return r;
}

// The rows of `seed` in the form `select_rows` builds. Cases pick them by index: 0 to 2 are the
// RAW, TRL and D0F rows of N8X01, 3 is N8X02.
const std::vector<std::string> seeded = {"N8X01|HSP|2024001120000|RAW", "N8X01|HSP|2024001120000|TRL",
                                         "N8X01|HSP|2024001120000|D0F", "N8X02|CAL|2024002120000|RAW"};

struct Key_case {
    const char* what;
    ARCHIVE_FILES key;
    std::vector<std::string> expected;
};

// Each non-empty key field is a LIKE pattern that must hold; the rows come
// back as stored.
TEST_P(ArchiveFiles, SelectsByPattern) {
    // The pattern "_A_" needs exactly three characters with A in the middle, so it takes RAW from
    // both datasets and leaves TRL and D0F.
    const Key_case cases[] = {
        {"percent alone matches every extension", record("N8X01", "", "", "%"), {seeded[0], seeded[1], seeded[2]}},
        {"dataset name only", record("N8X02", "", "", ""), {seeded[3]}},
        {"underscore is one character", record("", "", "", "_A_"), {seeded[0], seeded[3]}},
        {"every field", record("N8X01", "HSP", "2024001120000", "TRL"), {seeded[1]}},
        {"no match", record("N8X01", "CAL", "", ""), {}},
        {"no condition selects every row", record("", "", "", ""), seeded},
    };
    for (const Key_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(select_rows(c.key)), sorted(c.expected));
    }
}

// Insert stores the name and extension in upper case, class and date
// exactly as passed.
TEST_P(ArchiveFiles, CreateUpperCasesNameAndExtension) {
    // Each argument contains lower-case letters, so the stored row shows field by field which ones
    // are converted: "trl" becomes "TRL" while "2024001x" keeps its x.
    EXPECT_EQ(DBM_archive_files_create(record("n9y01", "hsp", "2024001x", "trl")), 0);
    EXPECT_EQ(rows("select dataset_name, archclass, archdate, file_ext from archive_files"
                   " where dataset_name = 'N9Y01'"),
              std::vector<std::string>{"N9Y01|hsp|2024001x|TRL"});
}

struct Delete_case {
    const char* what;
    ARCHIVE_FILES key;
    int expected_count;
    std::vector<std::string> remaining;
};

// Delete removes the rows matching every key pattern, using the key values
// unchanged (a lower-case key meets upper-case names under SQLite's
// case-blind LIKE); an all-empty key touches nothing.
TEST_P(ArchiveFiles, DeletesByPattern) {
    // The lower-case key has to match on both name and extension, so it removes only `seeded[0]`
    // and leaves the TRL and D0F rows of the same dataset.
    const Delete_case cases[] = {
        {"all-empty key", record("", "", "", ""), 0, seeded},
        {"dataset name only removes every extension", record("N8X01", "", "", ""), 3, {seeded[3]}},
        {"lower-case key, database rules", record("n8x01", "", "", "raw"), 1, {seeded[1], seeded[2], seeded[3]}},
        {"the task's delete before create",
         record("N8X02", "CAL", "2024002120000", "RAW"),
         1,
         {seeded[0], seeded[1], seeded[2]}},
    };
    for (const Delete_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Deletes persist from one case to the next, and each expectation counts from the seeded
        // rows, so every case needs them restored first.
        fresh_database();
        // Starting at -1 proves that the call writes the count itself, also when it is 0 for the
        // all-empty key.
        int deleted = -1;
        // A delete that ran to its end returns KADB_NO_MORE rather than 0, whether or not it
        // removed a row.
        EXPECT_EQ(DBM_archive_files_delete(c.key, &deleted), KADB_NO_MORE);
        EXPECT_EQ(deleted, c.expected_count);
        EXPECT_EQ(table_rows(), sorted(c.remaining));
    }
}

// Update assigns the non-empty value fields unchanged (no upper-casing);
// an all-empty key or value changes nothing.
TEST_P(ArchiveFiles, UpdatesByPattern) {
    // `spec` chooses the rows and `value` holds what to assign; fields left empty in `value` keep
    // their stored content.
    struct Update_case {
        const char* what;
        ARCHIVE_FILES spec;
        ARCHIVE_FILES value;
        int expected_count;
        std::vector<std::string> after;
    };
    // The first and last cases each leave one side empty, so either an empty key or an empty value
    // is enough to stop the update. In the middle case only the class changes, to "hsx" in three
    // rows.
    const Update_case cases[] = {
        {"all-empty key", record("", "", "", ""), record("", "XYZ", "", ""), 0, seeded},
        {"values stored unchanged",
         record("N8X01", "", "", "%"),
         record("", "hsx", "", ""),
         3,
         {"N8X01|hsx|2024001120000|RAW", "N8X01|hsx|2024001120000|TRL", "N8X01|hsx|2024001120000|D0F", seeded[3]}},
        {"nothing to assign", record("N8X01", "", "", ""), record("", "", "", ""), 0, seeded},
    };
    for (const Update_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_database();
        int updated = -1;
        EXPECT_EQ(DBM_archive_files_update(c.spec, c.value, &updated), KADB_NO_MORE);
        EXPECT_EQ(updated, c.expected_count);
        EXPECT_EQ(table_rows(), sorted(c.after));
    }
}

// The pattern and literal readings of one key, side by side: a literal key
// matches "%", "_" and "\\" as themselves, a pattern key as wildcards (the
// backslash is no escape in either); both ignore letter case. The same rows
// on every backend.
TEST_P(ArchiveFiles, LiteralKeysMatchWildcardsAsThemselves) {
    // Inserted directly, so "ab%x" keeps its lower case, which the create function would convert.
    // The date '1' sets these six rows apart from the seeded ones, which is why "%" with date "1"
    // selects six as a pattern.
    exec(
        "insert into archive_files (dataset_name, archclass, archdate, file_ext) values "
        "('AB_', 'CAL', '1', 'RAW'), ('ABC', 'CAL', '1', 'RAW'), ('%', 'CAL', '1', 'RAW'),"
        "('A\\B', 'CAL', '1', 'RAW'), ('A\\%', 'CAL', '1', 'RAW'), ('ab%x', 'CAL', '1', 'RAW');");
    // One key with the rows expected from each reading; the sizes of both lists also serve as the
    // expected delete and update counts.
    struct Form_case {
        const char* what;
        ARCHIVE_FILES key;
        std::vector<std::string> as_pattern;
        std::vector<std::string> as_literal;
    };
    // For the key a\% the pattern reading takes the backslash as an ordinary character and lets
    // the percent match any rest, giving A\B and A\%; the literal reading gives A\% alone. R_W
    // matches RAW only as a pattern, so its literal list is empty.
    const Form_case cases[] = {
        {"underscore", record("ab_", "cal", "", "raw"), {"AB_|CAL|1|RAW", "ABC|CAL|1|RAW"}, {"AB_|CAL|1|RAW"}},
        {"percent alone",
         record("%", "", "1", ""),
         {"%|CAL|1|RAW", "A\\%|CAL|1|RAW", "A\\B|CAL|1|RAW", "AB_|CAL|1|RAW", "ABC|CAL|1|RAW", "ab%x|CAL|1|RAW"},
         {"%|CAL|1|RAW"}},
        {"percent inside", record("AB%X", "", "", ""), {"ab%x|CAL|1|RAW"}, {"ab%x|CAL|1|RAW"}},
        {"backslash is no escape",
         record("a\\%", "", "", ""),
         {"A\\%|CAL|1|RAW", "A\\B|CAL|1|RAW"},
         {"A\\%|CAL|1|RAW"}},
        {"no wildcard, any case", record("aBc", "CaL", "1", "rAw"), {"ABC|CAL|1|RAW"}, {"ABC|CAL|1|RAW"}},
        {"a wildcard in one field only", record("abc", "", "", "R_W"), {"ABC|CAL|1|RAW"}, {}},
    };
    for (const Form_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pattern_rows = select_rows(c.key);
        EXPECT_EQ(sorted(pattern_rows), sorted(c.as_pattern)) << "pattern select";
        ARCHIVE_FILES_CON con = 0;
        // Only the init call decides between pattern and literal; fetching and ending use the same
        // functions for both.
        EXPECT_EQ(DBM_archive_files_select_init_literal(c.key, &con), 0);
        std::vector<std::string> literal_rows;
        ARCHIVE_FILES row;
        while (DBM_archive_files_select(&con, &row) == 0)
            literal_rows.push_back(std::string(row.dataset_name) + "|" + row.archclass + "|" + row.archdate + "|" +
                                   row.file_ext);
        DBM_archive_files_select_end(&con);
        EXPECT_EQ(sorted(literal_rows), sorted(c.as_literal)) << "literal select";

        // Each change runs in a transaction of its own that is rolled back, so the next count and
        // the next case start from the same rows. Were the update kept, its rows would carry NEW
        // and a key with "raw" would no longer find them.
        int count = -1;
        ASSERT_EQ(kadb_begin(), 0);
        EXPECT_EQ(DBM_archive_files_delete_literal(c.key, &count), KADB_NO_MORE);
        EXPECT_EQ(count, static_cast<int>(c.as_literal.size())) << "literal delete";
        ASSERT_EQ(kadb_rollback(), 0);
        ASSERT_EQ(kadb_begin(), 0);
        EXPECT_EQ(DBM_archive_files_update_literal(c.key, record("", "", "", "NEW"), &count), KADB_NO_MORE);
        EXPECT_EQ(count, static_cast<int>(c.as_literal.size())) << "literal update";
        ASSERT_EQ(kadb_rollback(), 0);
        ASSERT_EQ(kadb_begin(), 0);
        EXPECT_EQ(DBM_archive_files_delete(c.key, &count), KADB_NO_MORE);
        EXPECT_EQ(count, static_cast<int>(c.as_pattern.size())) << "pattern delete";
        ASSERT_EQ(kadb_rollback(), 0);
    }
}

// Quotes, semicolons and percent signs in values are stored unchanged and
// never alter a statement.
TEST_P(ArchiveFiles, ValuesWithQuotesStayValues) {
    // Each field holds a quote that would end an SQL string early if the value were pasted into
    // the statement text.
    ARCHIVE_FILES odd = record("o'b\";--", "';%", "'); drop table x;", "a'b");
    ASSERT_EQ(DBM_archive_files_create(odd), 0);
    // Inside an SQL string a doubled quote stands for one, so the condition compares the class
    // with ';% exactly.
    EXPECT_EQ(rows("select dataset_name, archclass, archdate, file_ext from archive_files where archclass = ''';%'"),
              std::vector<std::string>{"O'B\";--|';%|'); drop table x;|A'B"});
    EXPECT_EQ(select_rows(record("O'B\";--", "", "", "")),
              std::vector<std::string>{"O'B\";--|';%|'); drop table x;|A'B"});
    int deleted = -1;
    // Here the percent acts as a wildcard: the pattern takes classes that begin with a quote and a
    // semicolon, which none of the seeded rows has, so one row goes.
    DBM_archive_files_delete(record("", "';%", "", ""), &deleted);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(table_rows(), sorted(seeded));
}

// A field without terminator is refused before it reaches the database.
TEST_P(ArchiveFiles, RefusesUnterminatedField) {
    testsupport::MsgCapture messages;
    ARCHIVE_FILES bad = record("N8X01", "HSP", "2024001120000", "");
    // Fills the extension to its last byte, leaving no room for the terminating zero.
    std::memset(bad.file_ext, 'R', sizeof bad.file_ext);
    EXPECT_EQ(DBM_archive_files_create(bad), DBM_BAD_FIELD);
    EXPECT_TRUE(messages.contains("file_ext"));
    int deleted = -1;
    EXPECT_EQ(DBM_archive_files_delete(bad, &deleted), DBM_BAD_FIELD);
    // The refused delete still sets the count, replacing the -1 with 0.
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(table_rows(), sorted(seeded));
}

// Value-parameterised tests run only once instantiated; this line runs each of them for every
// backend the generator yields, with `backend_name` forming the test name suffix.
INSTANTIATE_TEST_SUITE_P(Backends, ArchiveFiles, testsupport::all_backends(), testsupport::backend_name);

}  // namespace
