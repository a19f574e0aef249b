// name_input_test.cpp - awkward dataset names and data ids (quotes,
// semicolons, percent signs, blanks, control characters, non-ASCII text,
// 4096 characters) through the rule set, the request writer and the
// database records: each is refused naming it, or travels unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db_support.h"
#include "dbm_update_qoarchives.h"
#include "dbm_vams_archive.h"
#include "dolvan_obs.h"
#include "reliability_support.h"
#include "test_support.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_str.h"
#include "vamreq_public.h"

using reliability::Odd_name;
using reliability::odd_names;
using testsupport::MsgCapture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const time_t REQUEST_DATE = 1700000000;

// An environment whose data id `data_id` searches `data_dir` for
// "<DATASET_NAME>*".
Trel_env rules_env(const TempDir& dir, const std::string& data_id, const std::string& data_dir) {
    write_file(dir.file("empty.rsc"), "");
    Trel_env env(dir.file("empty.rsc"), "");
    env.set_res_item(STR_upper(data_id) + ".DATASET_DIR", data_dir);
    env.set_res_item(STR_upper(data_id) + ".DATASET_FILTER", "<DATASET_NAME>*");
    return env;
}

// Whether a file named after `name` can exist in a directory.
bool fits_in_a_directory(const std::string& name, const std::string& suffix) {
    return name.size() + suffix.size() <= reliability::FILE_NAME_MAX;
}

// The lines of `text`, split at line feeds (a final line feed ends the last).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// A name with a control character is refused with the name as the entry;
// every other name is kept and gathers exactly its own files, glob
// characters matching only themselves.
TEST(OddNames, RuleSetRefusesControlCharactersAndGathersLiterally) {
    TempDir dir;
    const std::string data_dir = dir.file("data");
    ASSERT_EQ(mkdir(data_dir.c_str(), 0755), 0);
    write_file(data_dir + "/decoy_raw.fits", "");
    write_file(data_dir + "/abXcY\\_raw.fits", "");  // what "ab*[c]?\\" would match unescaped
    Trel_env env = rules_env(dir, "wfc", data_dir);
    MsgCapture messages;
    for (const Odd_name& odd : odd_names()) {
        SCOPED_TRACE(odd.label);
        const std::string own_file = data_dir + "/" + odd.text + "_raw.fits";
        bool has_file = !odd.has_control && fits_in_a_directory(odd.text, "_raw.fits");
        if (has_file) write_file(own_file, "");
        try {
            Dolvan_obs obs(env, odd.text, "wfc");
            EXPECT_FALSE(odd.has_control) << "accepted";
            EXPECT_EQ(obs.get_name(), odd.text);
            std::map<std::string, std::string> expected;
            if (has_file) expected[own_file] = "RAW";
            EXPECT_EQ(obs.gather_files({"raw"}), expected);
        } catch (const Bad_val<std::string>& e) {
            EXPECT_TRUE(odd.has_control) << e.str();
            EXPECT_EQ(e.arg, odd.text);
        }
        if (has_file) unlink(own_file.c_str());
    }
}

// An odd data id selects only its own resource class; one without a class is
// refused as not supported.
TEST(OddNames, DataIdSelectsOnlyItsOwnClass) {
    TempDir dir;
    MsgCapture messages;
    for (const Odd_name& odd : odd_names()) {
        SCOPED_TRACE(odd.label);
        Trel_env env = rules_env(dir, odd.text, dir.path());
        Dolvan_obs obs(env, "ab12cd01", odd.text);
        EXPECT_EQ(obs.get_data_id(), odd.text);
        EXPECT_EQ(obs.get_ingest_dataid(), odd.text);
        EXPECT_EQ(obs.get_file_filter(), dir.path() + "/ab12cd01*");
        try {
            Dolvan_obs other(env, "ab12cd01", odd.text + "x");
            ADD_FAILURE() << "a data id without a class was accepted";
        } catch (const No_entry<std::string>& e) {
            EXPECT_EQ(e.str(), "Data id not supported");
        }
    }
}

// Every name the rule set accepts goes into the request file as one line,
// exactly as given, and the file's name fits its buffer.
TEST(OddNames, RequestFileKeepsAcceptedNamesOnTheirLine) {
    reliability::Lower_case_dir dir;
    const std::string member = dir.path() + "member.fits";
    write_file(member, "data");
    const std::string out_dir = dir.path();
    for (const Odd_name& odd : odd_names()) {
        if (odd.has_control) continue;
        SCOPED_TRACE(odd.label);
        VAMREQ id = 0;
        VAMREQ_alloc(&id);
        VAMREQ_DATASET dataset = 0;
        VAMREQ_add_dataset(&id, "/data/%s;'x'", odd.text.c_str(), "W'%", &dataset);
        ASSERT_EQ(VAMREQ_add_file_member(&dataset, member.c_str()), VAMREQ_SUCCESS);
        char filename[VAMREQ_FILENAME_SIZE];
        ASSERT_EQ(VAMREQ_create_file(&id, out_dir.c_str(), REQUEST_DATE, filename), VAMREQ_SUCCESS);
        VAMREQ_free(&id);
        std::vector<std::string> lines = lines_of(testsupport::read_file(filename));
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(lines[3], "DATASET_NAME=" + odd.text);
        EXPECT_EQ(lines[4], "ARCHIVE_CLASS=W'%");
        EXPECT_EQ(lines[5], "DIRECTORY=/data/%s;'x'");
        EXPECT_EQ(lines[8], "END_FILE");
        std::string expected_name = STR_lower(odd.text.substr(0, 19));
        EXPECT_NE(std::string(filename).find("_" + expected_name + "_w'%.areq"), std::string::npos) << filename;
        EXPECT_EQ(unlink(filename), 0);
        EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"member.fits"});
    }
}

namespace {

class OddNamesInDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        _db = _dir.file("dolvan.db");
        testsupport::make_database(_db);
        testsupport::use_sqlite_database(_db);
    }
    void TearDown() override { kadb_disconnect(); }

    std::vector<std::string> rows(const std::string& sql) const { return testsupport::query_rows(_db, sql); }

    TempDir _dir;
    std::string _db;
};

// `text` as an SQL literal, for the test's own seed rows.
std::string sql_text(const std::string& text) {
    std::string literal = "'";
    for (char c : text) literal += (c == '\'' ? std::string("''") : std::string(1, c));
    return literal + "'";
}

VAMS_ARCHIVE archive_record(const std::string& name) {
    VAMS_ARCHIVE record;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.dataset_name, name.c_str(), sizeof record.dataset_name - 1);
    std::strcpy(record.archclass, "WFC");
    std::strcpy(record.archdate, "2023318222000");
    std::strcpy(record.reqdate, "2023318222000");
    std::strcpy(record.reqtype, "DISK");
    std::strcpy(record.response, "PENDING");
    std::strcpy(record.path, "p'; --");
    record.file_cnt = 3;
    return record;
}

}  // namespace

// Names that fit the record are stored, found and stamped as values only:
// the statement text never changes with them.
TEST_F(OddNamesInDatabase, NamesThatFitAreStoredAsValues) {
    MsgCapture messages;
    for (const Odd_name& odd : odd_names()) {
        if (odd.text.size() >= sizeof(VAMS_ARCHIVE::dataset_name)) continue;
        SCOPED_TRACE(odd.label);
        testsupport::exec_sql(_db, "delete from vams_archive; delete from qoarchives;");
        testsupport::exec_sql(
            _db, "insert into qoarchives values (" + sql_text(STR_upper(odd.text)) + ", '2023001000000', null, null);");
        ASSERT_EQ(DBM_vams_archive_create(archive_record(odd.text)), 0);
        VAMS_ARCHIVE_CON cursor = 0;
        ASSERT_EQ(DBM_vams_archive_select_init(archive_record(odd.text), &cursor), 0);
        VAMS_ARCHIVE found;
        ASSERT_EQ(DBM_vams_archive_select(&cursor, &found), 0);
        EXPECT_EQ(std::string(found.dataset_name), STR_lower(odd.text));
        EXPECT_EQ(std::string(found.path), "p'; --");
        EXPECT_NE(DBM_vams_archive_select(&cursor, &found), 0);
        DBM_vams_archive_select_end(&cursor);
        EXPECT_EQ(rows("select count(*) from vams_archive"), std::vector<std::string>{"1"});
        EXPECT_EQ(DBM_update_qoarchives(odd.text.c_str(), "2023318222000", 3), 1);
        EXPECT_EQ(rows("select cal_archdate, cal_fcnt from qoarchives"), std::vector<std::string>{"2023318222000|3"});
    }
    EXPECT_FALSE(messages.contains("Database error"));
}

// A name too long for the record is refused before it reaches the database,
// and the qoarchives stamp refuses a 4096-character name through the
// handler; nothing is written.
TEST_F(OddNamesInDatabase, OverlongNamesAreRefusedAndWriteNothing) {
    MsgCapture messages;
    VAMS_ARCHIVE record = archive_record("");
    std::memset(record.dataset_name, 'n', sizeof record.dataset_name);  // no terminator
    EXPECT_EQ(DBM_vams_archive_create(record), DBM_BAD_FIELD);
    const std::string long_name(4096, 'n');
    testsupport::exec_sql(
        _db, "insert into qoarchives values ('" + STR_upper(long_name) + "', '2023001000000', null, null);");
    EXPECT_EQ(DBM_update_qoarchives(long_name.c_str(), "2023318222000", 3), 0);
    EXPECT_EQ(rows("select count(*) from vams_archive"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows("select count(*) from qoarchives where cal_fcnt is not null"), std::vector<std::string>{"0"});
    EXPECT_TRUE(messages.contains("Database error")) << "refusals are reported through the handler";
}
