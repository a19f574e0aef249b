// vams_archive_test.cpp - record access to vams_archive against a real database of each backend.
#include "dbm_vams_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dbm_fixture.h"
#include "trel_kadb.h"

namespace {

const char* const columns =
    "dataset_name, archclass, archdate, reqdate, reqtype, response, disk_date, file_cnt, path, tape_date, "
    "saveset, archv_tape, catalog_date";

class VamsArchive : public Dbm_database {
protected:
    std::string seed() const override {
        return std::string("insert into vams_archive (") + columns +
               ") values "
               "('N8X01', 'HSP', '2023100101010', '2023100101011', 'DISK', 'PENDING', ' ', 5, 'arch', ' ', ' ', "
               "' ', ''),"
               "('N8X01', 'HSP', '2023100101010', '2023100101011', ' ', 'PENDING', ' ', 7, 'arch', ' ', ' ', ' ', "
               "''),"
               "('N8X02', 'CAL', '2023200101010', '2023200101011', 'DISK', 'DONE', ' ', 5, 'arch', ' ', ' ', ' ', "
               "''),"
               "('N8X03', 'CAL', '2023300101010', '2023300101011', 'TAPE', 'DONE', ' ', 9, 'arch', ' ', ' ', ' ', "
               "'');";
    }

    // Every row the key selects, as "name|reqtype|file_cnt", in fetch order.
    std::vector<std::string> select_rows(const VAMS_ARCHIVE& key) {
        VAMS_ARCHIVE_CON con = 0;
        EXPECT_EQ(DBM_vams_archive_select_init(key, &con), 0);
        EXPECT_NE(con, 0);
        std::vector<std::string> found;
        VAMS_ARCHIVE row;
        while (DBM_vams_archive_select(&con, &row) == 0)
            found.push_back(std::string(row.dataset_name) + "|" + row.reqtype + "|" + std::to_string(row.file_cnt));
        DBM_vams_archive_select_end(&con);
        EXPECT_EQ(con, 0);
        return found;
    }

    std::vector<std::string> table_rows() {
        return sorted(rows("select dataset_name, reqtype, response, file_cnt from vams_archive"));
    }
};

VAMS_ARCHIVE empty_record() {
    VAMS_ARCHIVE record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// A record as the archive task fills it.
VAMS_ARCHIVE full_record(const char* name) {
    VAMS_ARCHIVE record = empty_record();
    set_field(record.dataset_name, name);
    set_field(record.archclass, "HSP");
    set_field(record.archdate, "2024001120000");
    set_field(record.reqdate, "2024001130000");
    set_field(record.reqtype, "DISK");
    set_field(record.response, "PENDING");
    set_field(record.disk_date, " ");
    record.file_cnt = 4;
    set_field(record.path, "arch");
    set_field(record.tape_date, " ");
    set_field(record.saveset, " ");
    set_field(record.archv_tape, " ");
    record.file_cnt_present = 1;
    return record;
}

struct Key_case {
    const char* what;
    std::function<void(VAMS_ARCHIVE&)> fill;
    std::vector<std::string> expected;
};

// A key selects exactly the rows equal to each of its non-empty fields; a
// blank is a value, the name is matched in upper case and comes back in
// lower case, and file_cnt takes part only with its flag.
TEST_P(VamsArchive, SelectsByExample) {
    const Key_case cases[] = {
        {"reqtype of one blank", [](VAMS_ARCHIVE& k) { set_field(k.reqtype, " "); }, {"n8x01| |7"}},
        {"lower-case dataset name", [](VAMS_ARCHIVE& k) { set_field(k.dataset_name, "n8x02"); }, {"n8x02|DISK|5"}},
        {"count without its flag is ignored",
         [](VAMS_ARCHIVE& k) {
             set_field(k.dataset_name, "N8X01");
             k.file_cnt = 99;
         },
         {"n8x01|DISK|5", "n8x01| |7"}},
        {"count with its flag",
         [](VAMS_ARCHIVE& k) {
             k.file_cnt = 5;
             k.file_cnt_present = 1;
         },
         {"n8x01|DISK|5", "n8x02|DISK|5"}},
        {"count zero with its flag",
         [](VAMS_ARCHIVE& k) {
             set_field(k.dataset_name, "N8X03");
             k.file_cnt_present = 1;
         },
         {}},
        {"several fields all hold",
         [](VAMS_ARCHIVE& k) {
             set_field(k.archclass, "CAL");
             set_field(k.reqtype, "TAPE");
         },
         {"n8x03|TAPE|9"}},
        {"exact equality, no pattern", [](VAMS_ARCHIVE& k) { set_field(k.dataset_name, "N8X0%"); }, {}},
        {"no condition selects every row",
         [](VAMS_ARCHIVE&) {},
         {"n8x01|DISK|5", "n8x01| |7", "n8x02|DISK|5", "n8x03|TAPE|9"}},
    };
    for (const Key_case& c : cases) {
        SCOPED_TRACE(c.what);
        VAMS_ARCHIVE key = empty_record();
        c.fill(key);
        EXPECT_EQ(select_rows(key), c.expected);
    }
}

// A fetched row carries all thirteen columns; the flag is always clear, and
// a fetch past the last row reports non-zero.
TEST_P(VamsArchive, SelectDeliversWholeRow) {
    VAMS_ARCHIVE key = empty_record();
    set_field(key.dataset_name, "n8x03");
    VAMS_ARCHIVE_CON con = 0;
    ASSERT_EQ(DBM_vams_archive_select_init(key, &con), 0);
    VAMS_ARCHIVE row;
    std::memset(&row, 0x7f, sizeof row);
    ASSERT_EQ(DBM_vams_archive_select(&con, &row), 0);
    EXPECT_STREQ(row.dataset_name, "n8x03");
    EXPECT_STREQ(row.archclass, "CAL");
    EXPECT_STREQ(row.archdate, "2023300101010");
    EXPECT_STREQ(row.reqdate, "2023300101011");
    EXPECT_STREQ(row.reqtype, "TAPE");
    EXPECT_STREQ(row.response, "DONE");
    EXPECT_STREQ(row.disk_date, " ");
    EXPECT_EQ(row.file_cnt, 9);
    EXPECT_STREQ(row.path, "arch");
    EXPECT_STREQ(row.tape_date, " ");
    EXPECT_STREQ(row.saveset, " ");
    EXPECT_STREQ(row.archv_tape, " ");
    EXPECT_STREQ(row.catalog_date, "");
    EXPECT_EQ(row.file_cnt_present, 0);
    EXPECT_NE(DBM_vams_archive_select(&con, &row), 0);
    DBM_vams_archive_select_end(&con);
    EXPECT_EQ(con, 0);
}

// A stored value longer than its record field is never written past the
// field: the fetch fails, names the column, and delivers no row.
TEST_P(VamsArchive, SelectRefusesOverlongStoredValue) {
    // A server database holds no value longer than its column: widen the
    // column there, as a database of a wider schema would be.
    if (GetParam() == testsupport::Backend::postgresql)
        exec("alter table vams_archive alter column archclass type varchar(20)");
    exec(std::string("insert into vams_archive (") + columns +
         ") values ('LONG1', 'ABCDEFG', 'd', 'r', 'DISK', 'PENDING', ' ', 1, 'p', ' ', ' ', ' ', '')");
    testsupport::MsgCapture messages;
    VAMS_ARCHIVE key = empty_record();
    set_field(key.dataset_name, "LONG1");
    VAMS_ARCHIVE_CON con = 0;
    DBM_vams_archive_select_init(key, &con);
    VAMS_ARCHIVE row;
    std::memset(&row, 0x7f, sizeof row);
    EXPECT_NE(DBM_vams_archive_select(&con, &row), 0);
    DBM_vams_archive_select_end(&con);
    EXPECT_TRUE(messages.contains("archclass"));
    EXPECT_STREQ(row.dataset_name, "");
    EXPECT_STREQ(row.archclass, "");
}

// Insert stores the name in upper case, empty fields as empty texts (not
// null) and the count even when its flag is clear.
TEST_P(VamsArchive, CreateStoresEveryColumn) {
    VAMS_ARCHIVE record = full_record("n9y01");
    record.file_cnt_present = 0;
    EXPECT_EQ(DBM_vams_archive_create(record), 0);
    EXPECT_EQ(rows(std::string("select ") + columns + " from vams_archive where dataset_name = 'N9Y01'"),
              std::vector<std::string>{"N9Y01|HSP|2024001120000|2024001130000|DISK|PENDING| |4|arch| | | |"});
    EXPECT_EQ(rows("select count(*) from vams_archive where catalog_date is null"), std::vector<std::string>{"0"});
}

// Values with quotes, semicolons and percent signs are stored and matched
// unchanged and never alter a statement.
TEST_P(VamsArchive, ValuesWithQuotesStayValues) {
    VAMS_ARCHIVE record = full_record("o'b;\"x%");
    set_field(record.catalog_date, "'); delete from vams_archive; --");
    ASSERT_EQ(DBM_vams_archive_create(record), 0);
    EXPECT_EQ(rows("select count(*) from vams_archive"), std::vector<std::string>{"5"});
    EXPECT_EQ(rows("select catalog_date from vams_archive where dataset_name = 'O''B;\"X%'"),
              std::vector<std::string>{"'); delete from vams_archive; --"});

    VAMS_ARCHIVE key = empty_record();
    set_field(key.dataset_name, "o'b;\"x%");
    EXPECT_EQ(select_rows(key), std::vector<std::string>{"o'b;\"x%|DISK|4"});

    VAMS_ARCHIVE value = empty_record();
    set_field(value.response, "x' or '1");
    int updated = -1;
    DBM_vams_archive_update(key, value, &updated);
    EXPECT_EQ(updated, 1);
    int deleted = -1;
    DBM_vams_archive_delete(key, &deleted);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(rows("select count(*) from vams_archive"), std::vector<std::string>{"4"});
}

struct Change_case {
    const char* what;
    std::function<void(VAMS_ARCHIVE&)> key;
    int expected_count;
    std::vector<std::string> remaining;
};

// Delete removes exactly the rows matching the key; a key without any
// condition touches nothing and reports 0.
TEST_P(VamsArchive, DeletesByExample) {
    const Change_case cases[] = {
        {"all-empty key, count without flag",
         [](VAMS_ARCHIVE& k) { k.file_cnt = 5; },
         0,
         {"N8X01|DISK|PENDING|5", "N8X01| |PENDING|7", "N8X02|DISK|DONE|5", "N8X03|TAPE|DONE|9"}},
        {"lower-case name and count",
         [](VAMS_ARCHIVE& k) {
             set_field(k.dataset_name, "n8x01");
             k.file_cnt = 7;
             k.file_cnt_present = 1;
         },
         1,
         {"N8X01|DISK|PENDING|5", "N8X02|DISK|DONE|5", "N8X03|TAPE|DONE|9"}},
        {"count alone",
         [](VAMS_ARCHIVE& k) {
             k.file_cnt = 5;
             k.file_cnt_present = 1;
         },
         2,
         {"N8X01| |PENDING|7", "N8X03|TAPE|DONE|9"}},
        {"no row matches",
         [](VAMS_ARCHIVE& k) { set_field(k.response, "LOST"); },
         0,
         {"N8X01|DISK|PENDING|5", "N8X01| |PENDING|7", "N8X02|DISK|DONE|5", "N8X03|TAPE|DONE|9"}},
    };
    for (const Change_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_database();
        VAMS_ARCHIVE key = empty_record();
        c.key(key);
        int deleted = -1;
        int status = DBM_vams_archive_delete(key, &deleted);
        EXPECT_EQ(deleted, c.expected_count);
        EXPECT_EQ(status, KADB_NO_MORE);
        EXPECT_EQ(table_rows(), sorted(c.remaining));
    }
}

struct Update_case {
    const char* what;
    std::function<void(VAMS_ARCHIVE&)> spec;
    std::function<void(VAMS_ARCHIVE&)> value;
    int expected_count;
    std::vector<std::string> after;
};

// Update assigns the non-empty fields of the value (name in upper case) and
// the count with its flag to the rows matching the key; no key condition or
// nothing to assign changes nothing.
TEST_P(VamsArchive, UpdatesByExample) {
    const std::vector<std::string> unchanged = {"N8X01|DISK|PENDING|5", "N8X01| |PENDING|7", "N8X02|DISK|DONE|5",
                                                "N8X03|TAPE|DONE|9"};
    const Update_case cases[] = {
        {"all-empty key", [](VAMS_ARCHIVE&) {},
         [](VAMS_ARCHIVE& v) {
             set_field(v.response, "DONE");
             v.file_cnt_present = 1;
         },
         0, unchanged},
        {"count alone",
         [](VAMS_ARCHIVE& k) { set_field(k.dataset_name, "n8x01"); },
         [](VAMS_ARCHIVE& v) {
             v.file_cnt = 12;
             v.file_cnt_present = 1;
         },
         2,
         {"N8X01|DISK|PENDING|12", "N8X01| |PENDING|12", "N8X02|DISK|DONE|5", "N8X03|TAPE|DONE|9"}},
        {"text fields, count without flag kept",
         [](VAMS_ARCHIVE& k) {
             k.file_cnt = 5;
             k.file_cnt_present = 1;
         },
         [](VAMS_ARCHIVE& v) {
             set_field(v.dataset_name, "n8x09");
             set_field(v.reqtype, " ");
             v.file_cnt = 77;
         },
         2,
         {"N8X09| |PENDING|5", "N8X01| |PENDING|7", "N8X09| |DONE|5", "N8X03|TAPE|DONE|9"}},
        {"nothing to assign", [](VAMS_ARCHIVE& k) { set_field(k.dataset_name, "N8X03"); }, [](VAMS_ARCHIVE&) {}, 0,
         unchanged},
    };
    for (const Update_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_database();
        VAMS_ARCHIVE spec = empty_record();
        VAMS_ARCHIVE value = empty_record();
        c.spec(spec);
        c.value(value);
        int updated = -1;
        EXPECT_EQ(DBM_vams_archive_update(spec, value, &updated), KADB_NO_MORE);
        EXPECT_EQ(updated, c.expected_count);
        EXPECT_EQ(table_rows(), sorted(c.after));
    }
}

// A record whose text field has no terminator is refused: nothing reaches
// the table, the handler names the field, a cursor still has to be ended.
TEST_P(VamsArchive, RefusesUnterminatedField) {
    testsupport::MsgCapture messages;
    VAMS_ARCHIVE record = full_record("N9Y02");
    std::memset(record.reqtype, 'X', sizeof record.reqtype);
    EXPECT_EQ(DBM_vams_archive_create(record), DBM_BAD_FIELD);
    EXPECT_TRUE(messages.contains("reqtype"));
    EXPECT_TRUE(messages.contains("DBM_vams_archive_create"));
    EXPECT_EQ(rows("select count(*) from vams_archive"), std::vector<std::string>{"4"});

    int count = -1;
    EXPECT_EQ(DBM_vams_archive_delete(record, &count), DBM_BAD_FIELD);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(DBM_vams_archive_update(full_record("N8X01"), record, &count), DBM_BAD_FIELD);
    EXPECT_EQ(count, 0);

    VAMS_ARCHIVE_CON con = 0;
    EXPECT_EQ(DBM_vams_archive_select_init(record, &con), DBM_BAD_FIELD);
    EXPECT_NE(con, 0);
    VAMS_ARCHIVE row;
    EXPECT_NE(DBM_vams_archive_select(&con, &row), 0);
    DBM_vams_archive_select_end(&con);
    EXPECT_EQ(con, 0);
    EXPECT_EQ(table_rows().size(), 4u);
}

// The copy carries every field and the count but never the flag.
TEST(VamsArchiveRecord, CopyClearsFlag) {
    VAMS_ARCHIVE src = full_record("N8X01");
    set_field(src.catalog_date, "2024001");
    VAMS_ARCHIVE dst;
    std::memset(&dst, 0x7f, sizeof dst);
    DBM_vams_archive_copy(src, &dst);
    EXPECT_EQ(dst.file_cnt_present, 0);
    EXPECT_EQ(dst.file_cnt, 4);
    // Every byte beyond each text's terminator is cleared as well.
    VAMS_ARCHIVE expected = empty_record();
    set_field(expected.dataset_name, "N8X01");
    set_field(expected.archclass, "HSP");
    set_field(expected.archdate, "2024001120000");
    set_field(expected.reqdate, "2024001130000");
    set_field(expected.reqtype, "DISK");
    set_field(expected.response, "PENDING");
    set_field(expected.disk_date, " ");
    expected.file_cnt = 4;
    set_field(expected.path, "arch");
    set_field(expected.tape_date, " ");
    set_field(expected.saveset, " ");
    set_field(expected.archv_tape, " ");
    set_field(expected.catalog_date, "2024001");
    EXPECT_EQ(std::memcmp(&dst, &expected, sizeof dst), 0);
}

// The printout is one line in the fixed format, the flag not shown.
TEST(VamsArchiveRecord, DumpPrintsOneLine) {
    VAMS_ARCHIVE record = full_record("N8X01");
    record.file_cnt = -3;
    testing::internal::CaptureStdout();
    DBM_vams_archive_dump(record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "VAMS_ARCHIVE req: N8X01, HSP, 2024001120000, 2024001130000, DISK, PENDING,  , -3, arch,  ,  ,  , |\n");
}

// Sets TZ for the test's lifetime: a zone with daylight saving, so that the
// conversions are seen to use local time.
class Local_zone {
public:
    explicit Local_zone(const char* zone) {
        const char* old = std::getenv("TZ");
        _had = old != nullptr;
        if (_had) _old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~Local_zone() {
        if (_had)
            setenv("TZ", _old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool _had = false;
    std::string _old;
};

const char* const dst_zone = "EST5EDT,M3.2.0,M11.1.0";

// Local 2024-07-04 13:05:09 in the daylight-saving zone (UTC-4).
const time_t summer_time = 1720112709;

// The date text is the local time in 13 digits; every call returns the one
// static buffer, holding the latest result.
TEST(VamsArchiveDates, CharTFormatsLocalTime) {
    Local_zone zone(dst_zone);
    char* first = DBM_vams_archive_char_t(summer_time);
    EXPECT_STREQ(first, "2024186130509");
    EXPECT_EQ(std::strlen(first), 13u);
    char* second = DBM_vams_archive_char_t(0);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "1969365190000");
}

// The 11-digit text with a two-digit year reads back as the same local
// time; the 13-digit text's century digits are read as the year.
TEST(VamsArchiveDates, TimeTReadsTwoDigitYear) {
    Local_zone zone(dst_zone);
    EXPECT_EQ(DBM_vams_archive_time_t("24186130509"), summer_time);
    const time_t winter = 1704113106;  // 2024-01-01 07:45:06 local (UTC-5)
    std::string text = DBM_vams_archive_char_t(winter);
    EXPECT_EQ(DBM_vams_archive_time_t(text.substr(2).c_str()), winter);
    EXPECT_EQ(DBM_vams_archive_time_t("99365235959"), 946702799);  // 1999-12-31 23:59:59 EST

    // "2024001120000" (2024-01-01 12:00:00) reads as year 20, day 240,
    // 01:12:00: 2020-08-27 01:12:00 EDT.
    const time_t new_year_noon = 1704128400;
    EXPECT_EQ(DBM_vams_archive_time_t(DBM_vams_archive_char_t(new_year_noon)), 1598505120);
}

// Texts that hold no date give the error value instead of a made-up time.
TEST(VamsArchiveDates, TimeTRejectsNonDates) {
    Local_zone zone(dst_zone);
    for (const char* text : {"", "abc", "24000130509", "-1186130509"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DBM_vams_archive_time_t(text), static_cast<time_t>(-1));
    }
    EXPECT_EQ(DBM_vams_archive_time_t(nullptr), static_cast<time_t>(-1));
}

INSTANTIATE_TEST_SUITE_P(Backends, VamsArchive, testsupport::all_backends(), testsupport::backend_name);

}  // namespace
