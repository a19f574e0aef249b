// kadb_test.cpp - statements through the database layer: binding, results,
// record counts, failure reporting and how the database is found, on each
// backend.
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_support.h"
#include "kadb_fixture.h"
#include "trel_env.h"

using testsupport::MsgCapture;

namespace {

// Inserts one request_members row through the layer with bound parameters.
int insert_member(const char* data_id, const char* group, const char* member) {
    tkadb_query_setup(1, "insert_member", 2, 2, "DSQUERY", "TREL_DB", nullptr);
    kadb_string_param(1, "data_id", data_id);
    kadb_string_param(1, "group", group);
    kadb_string_param(1, "member", member);
    kadb_query(1, "insert into request_members (rqm_data_id, rqm_group_name, rqm_member_name) ");
    kadb_query(1, "values (@data_id, @group, @member)");
    int status = tkadb_get_exec(1);
    kadb_close_query(1);
    return status;
}

}  // namespace

// Values with quotes and SQL in them travel as parameters and are stored
// exactly as given, in the statement's table and no other.
TEST_P(KadbTest, BoundStringsAreStoredUnchanged) {
    seed("create table y (a text); insert into y values ('kept');");
    const char* values[] = {"O'Brien \"the\" member", "x'); DROP TABLE y;--", "", "  blanks  ", "%_\\"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(0, insert_member("wfpc2", "GROUP1", value));
    }
    EXPECT_EQ((std::vector<std::string>{"", "  blanks  ", "%_\\", "O'Brien \"the\" member", "x'); DROP TABLE y;--"}),
              rows("select rqm_member_name from request_members order by rqm_member_name"));
    EXPECT_EQ(std::vector<std::string>{"kept"}, rows("select a from y"));

    // And a select finds them by the same bound values.
    char group[64] = "";
    setup();
    kadb_bind_string(1, "rqm_group_name", group, sizeof group);
    kadb_string_param(1, "member", "x'); DROP TABLE y;--");
    kadb_query(1, "select rqm_group_name from request_members where rqm_member_name = @member");
    EXPECT_EQ(0, tkadb_get_exec(1));
    EXPECT_STREQ("GROUP1", group);
    EXPECT_EQ(KADB_NO_MORE, tkadb_get_exec(1));
    EXPECT_TRUE(calls.empty());
}

// Int parameters and int results keep their value, sign and range; a
// parameter used twice in the text is bound once.
TEST_P(KadbTest, IntParametersAndResults) {
    const int values[] = {0, -7, 2147483647, -2147483647 - 1};
    for (int value : values) {
        SCOPED_TRACE(value);
        setup();
        kadb_int_param(1, "count", value);
        kadb_string_param(1, "root", "N1");
        kadb_query(1, "insert into qoarchives (obs_root, proc_strt_tm, cal_fcnt) values (@root, @root, @count)");
        ASSERT_EQ(0, tkadb_get_exec(1));
        kadb_close_query(1);

        int read = 12345;
        setup();
        kadb_bind_int(1, "cal_fcnt", &read);
        kadb_int_param(1, "count", value);
        kadb_query(1, "select cal_fcnt from qoarchives where cal_fcnt = @count and @count = cal_fcnt");
        ASSERT_EQ(0, tkadb_get_exec(1));
        EXPECT_EQ(value, read);
        kadb_close_query(1);
    }
    EXPECT_EQ(std::vector<std::string>{"4"}, rows("select count(*) from qoarchives where proc_strt_tm = 'N1'"));
}

// The record count: rows changed by insert, update and delete, rows
// delivered by a select, readable after the close.
TEST_P(KadbTest, RecordCounts) {
    struct Case {
        const char* sql;
        int count;
    };
    const Case cases[] = {
        {"insert into archive_files values ('A', 'CAL', '2026001000000', 'FIT')", 1},
        {"insert into archive_files select dataset_name, archclass, archdate, 'TRL' from archive_files", 1},
        {"insert into archive_files select 'B', archclass, archdate, file_ext from archive_files", 2},
        {"update archive_files set archclass = 'RAW' where dataset_name = 'B'", 2},
        {"update archive_files set archclass = 'RAW' where dataset_name = 'none'", 0},
        {"delete from archive_files where file_ext like 'f%'", 2},
        {"create table extra (a text)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        int count = -1;
        EXPECT_EQ(0, run(c.sql, &count));
        EXPECT_EQ(c.count, count);
    }

    char name[24];
    setup();
    kadb_bind_string(1, "dataset_name", name, sizeof name);
    kadb_query(1, "select dataset_name from archive_files");
    EXPECT_EQ(0, kadb_record_count(1));
    int delivered = 0;
    while (tkadb_get_exec(1) == 0) {
        ++delivered;
        EXPECT_EQ(delivered, kadb_record_count(1));
    }
    EXPECT_EQ(2, delivered);
    kadb_close_query(1);
    EXPECT_EQ(2, kadb_record_count(1));
    setup();
    EXPECT_EQ(0, kadb_record_count(1)) << "a new setup starts the count again";
}

// A statement without rows delivers its one result, then no more; a select
// without rows has none from the start; past the end it stays so.
TEST_P(KadbTest, ResultsOfTheFirstAndLaterCalls) {
    setup();
    kadb_query(1, "delete from vams_archive");
    EXPECT_EQ(0, tkadb_get_exec(1));
    EXPECT_EQ(KADB_NO_MORE, tkadb_get_exec(1));
    EXPECT_EQ(KADB_NO_MORE, tkadb_get_exec(1));

    char name[24];
    setup();
    kadb_bind_string(1, "dataset_name", name, sizeof name);
    kadb_query(1, "select dataset_name from vams_archive");
    EXPECT_EQ(KADB_NO_MORE, tkadb_get_exec(1));
    EXPECT_EQ(KADB_NO_MORE, tkadb_get_exec(1));
    EXPECT_EQ(0, kadb_record_count(1));
    EXPECT_TRUE(calls.empty());
}

// The same statement text run again, as the records of every dataset are:
// on two slots at once, after a failed run, after a select left with rows
// unread, and after another connection changed the table under it. Each run
// sees its own values and today's table.
TEST_P(KadbTest, StatementsRunAgainKeepTheirMeaning) {
    seed("create table y (a text); insert into y values ('one'), ('two');");
    const char* select = "select a from y where a >= @from order by a";
    char first[16] = "", second[16] = "";
    auto start_select = [&](int slot, char* into, const char* from) {
        ASSERT_EQ(0, tkadb_query_setup(slot, "again", 1, 2, "DSQUERY", "TREL_DB", record));
        kadb_bind_string(slot, "a", into, 16);
        kadb_string_param(slot, "from", from);
        kadb_query(slot, select);
    };
    // Two slots run the same text side by side, each with its own value.
    start_select(1, first, "one");
    start_select(2, second, "two");
    EXPECT_EQ(0, tkadb_get_exec(1));
    EXPECT_EQ(0, tkadb_get_exec(2));
    EXPECT_STREQ("one", first);
    EXPECT_STREQ("two", second);
    EXPECT_EQ(KADB_NO_MORE, tkadb_get_exec(2));
    kadb_close_query(1);  // a row of slot 1 left unread
    kadb_close_query(2);

    // A run that fails (a duplicate member) leaves the text usable.
    EXPECT_EQ(0, insert_member("wfpc2", "G", "M1"));
    EXPECT_NE(0, insert_member("wfpc2", "G", "M1"));
    calls.clear();
    EXPECT_EQ(0, insert_member("wfpc2", "G", "M2"));
    EXPECT_EQ(2u, rows("select rqm_member_name from request_members").size());

    // Another connection rebuilds the table with another column order.
    seed("drop table y; create table y (b text, a text); insert into y values ('x', 'three');");
    start_select(1, first, "");
    EXPECT_EQ(0, tkadb_get_exec(1));
    EXPECT_STREQ("three", first);
    EXPECT_EQ(KADB_NO_MORE, tkadb_get_exec(1));
    kadb_close_query(1);
    EXPECT_TRUE(calls.empty());
}

// Pieces given with kadb_query form one statement, joined as they come: the
// eight-piece qoarchives update stamps the latest record before the date.
TEST_P(KadbTest, PiecesAreJoinedIntoOneStatement) {
    seed(
        "insert into qoarchives (obs_root, proc_strt_tm) values ('U2AB0101T', '2026001000000'),"
        " ('U2AB0101T', '2026002000000'), ('U2AB0101T', '2026003000000'), ('OTHER', '2026002000000');");
    const char* pieces[] = {"update qoarchives ",
                            "set cal_archdate = @vams_archdate, ",
                            "cal_fcnt = @cal_fcnt ",
                            "where obs_root= @obs_root and ",
                            "proc_strt_tm =  ",
                            "(select max(proc_strt_tm) from qoarchives where",
                            " proc_strt_tm < @vams_archdate and ",
                            " obs_root = @obs_root) "};
    setup("DBM_update_qoarchives");
    kadb_string_param(1, "obs_root", "U2AB0101T");
    kadb_string_param(1, "vams_archdate", "2026002120000");
    kadb_int_param(1, "cal_fcnt", 5);
    for (const char* piece : pieces) EXPECT_EQ(0, kadb_query(1, piece));
    EXPECT_EQ(0, tkadb_get_exec(1));
    EXPECT_EQ(1, kadb_record_count(1));
    kadb_close_query(1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ((std::vector<std::string>{"U2AB0101T|2026001000000|NULL|NULL", "U2AB0101T|2026002000000|2026002120000|5",
                                        "U2AB0101T|2026003000000|NULL|NULL", "OTHER|2026002000000|NULL|NULL"}),
              rows("select * from qoarchives order by obs_root desc, proc_strt_tm"));
}

// A null column arrives as an empty text or 0, whatever the buffers held.
TEST_P(KadbTest, NullColumnsArriveEmpty) {
    seed("insert into qoarchives (obs_root, proc_strt_tm) values ('N', '1');");
    char date[21] = "left over";
    int count = 99;
    setup();
    kadb_bind_string(1, "cal_archdate", date, sizeof date);
    kadb_bind_int(1, "cal_fcnt", &count);
    kadb_query(1, "select cal_archdate, cal_fcnt from qoarchives");
    ASSERT_EQ(0, tkadb_get_exec(1));
    EXPECT_STREQ("", date);
    EXPECT_EQ(0, count);
}

// Result columns are found by name whatever their order in the select or
// the letter case of the name.
TEST_P(KadbTest, ResultColumnsAreFoundByName) {
    seed("insert into archive_class_map values ('wfpc2', 'CAL', 'ASN');");
    char data_id[16], archive_class[4], asn_class[4];
    setup();
    kadb_bind_string(1, "acm_data_id", data_id, sizeof data_id);
    kadb_bind_string(1, "ACM_ARCHIVE_CLASS", archive_class, sizeof archive_class);
    kadb_bind_string(1, "asn", asn_class, 0);
    kadb_query(1, "select acm_asn_class as asn, acm_archive_class, acm_data_id from archive_class_map");
    ASSERT_EQ(0, tkadb_get_exec(1));
    EXPECT_STREQ("wfpc2", data_id);
    EXPECT_STREQ("CAL", archive_class);
    EXPECT_STREQ("ASN", asn_class);
}

// A value that does not fit its buffer fails the row, through the handler,
// and nothing is written past the buffer or cut short; width 0 is 4096 bytes.
TEST_P(KadbTest, ValueLongerThanItsWidthFailsTheRow) {
    seed(
        "create table widths (name varchar(64), date varchar(64));"
        "insert into widths values ('ABC', '1');"
        "insert into widths values ('ABCD', '2');");
    struct Guarded {
        char field[4];
        char guard[8];
    } row;
    std::memset(&row, '#', sizeof row);
    char date[21];
    setup("width_test");
    kadb_bind_string(1, "name", row.field, sizeof row.field);
    kadb_bind_string(1, "date", date, sizeof date);
    kadb_query(1, "select name, date from widths order by date");
    ASSERT_EQ(0, tkadb_get_exec(1));
    EXPECT_STREQ("ABC", row.field);
    EXPECT_STREQ("1", date);
    EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
    EXPECT_STREQ("ABC", row.field) << "a failed row writes none of its values";
    EXPECT_STREQ("1", date);
    EXPECT_EQ(std::string(8, '#'), std::string(row.guard, 8));
    EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1)) << "a failed statement stays failed";
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("width_test", calls[0].query_name);
    EXPECT_EQ("the value of column 'name' has 4 characters and does not fit its buffer of 4 bytes", calls[0].message);
    EXPECT_EQ(1, kadb_record_count(1));
    kadb_close_query(1);

    struct Case {
        size_t length;
        int status;
    };
    for (Case c : {Case{4095, 0}, Case{4096, KADB_FAILED}}) {
        SCOPED_TRACE(c.length);
        std::vector<char> buffer(4096 + 16, '#');
        const std::string value(c.length, 'x');
        setup();
        kadb_bind_string(1, "v", buffer.data(), 0);
        kadb_string_param(1, "value", value.c_str());
        kadb_query(1, "select cast(@value as varchar(5000)) as v");
        EXPECT_EQ(c.status, tkadb_get_exec(1));
        EXPECT_EQ(std::string(16, '#'), std::string(buffer.end() - 16, buffer.end()));
        if (c.status == 0) {
            EXPECT_EQ(value, std::string(buffer.data()));
        }
    }
}

// Failures to connect, prepare or run reach the handler with the database's
// own text and the query name, come back as KADB_FAILED and stay in
// kadb_last_error; the platform handler logs them at Msg::E.
TEST_P(KadbTest, FailuresReachTheHandlerWithTheDatabaseText) {
    testsupport::write_file(_dir.file("garbage.db"), std::string(4096, 'g'));
    struct Case {
        const char* name;
        const char* sqlite_database;  // "" keeps the test database, null skips the case
        const char* postgresql_database;  // the same on PostgreSQL
        const char* sql;
        const char* sqlite_text;  // part of the handler's message
        const char* postgresql_text;
    };
    const std::string missing = _dir.file("missing.db");
    const std::string garbage = _dir.file("garbage.db");
    const Case cases[] = {
        {"bad_sql", "", "", "selec 1", "near \"selec\": syntax error", "syntax error at or near \"selec\""},
        {"missing_table", "", "", "select x from nope", "no such table: nope", "relation \"nope\" does not exist"},
        {"missing_column", "", "", "select nope from vams_archive", "no such column: nope",
         "column \"nope\" does not exist"},
        {"two_statements", "", "", "select 1 as x; drop table vams_archive", "more than one statement",
         "more than one statement"},
        {"no_text", "", "", "", "no statement text", "no statement text"},
        {"unbound_parameter", "", "", "select @nothing as x", "parameter @nothing has no value",
         "parameter @nothing has no value"},
        {"unbound_like_parameter", "", "", "select 1 as x where 'a' like @pattern", "parameter @pattern has no value",
         "parameter @pattern has no value"},
        {"unbound_column", "", "", "select 1 as y", "the result has no column 'x'", "the result has no column 'x'"},
        {"not_an_int", "", "", "select 'abc' as x", "value 'abc' is not an integer", "value 'abc' is not an integer"},
        {"missing_database", missing.c_str(), "dolvan_no_such_database", "select 1 as x",
         "unable to open database file", "database \"dolvan_no_such_database\" does not exist"},
        {"not_a_database", garbage.c_str(), nullptr, "select 1 as x", "file is not a database", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* database = per_backend(c.sqlite_database, c.postgresql_database);
        if (database == nullptr) continue;
        calls.clear();
        if (*database) setenv("TREL_DB", database, 1);
        kadb_disconnect();
        MsgCapture capture;
        int value = 0;
        ASSERT_EQ(0, tkadb_query_setup(1, c.name, 1, 2, "DSQUERY", "TREL_DB", trel_kadb_error_handler));
        kadb_bind_int(1, "x", &value);
        kadb_query(1, c.sql);
        EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
        EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
        kadb_close_query(1);
        ASSERT_EQ(1u, capture.records().size());
        const Msg_record& logged = capture.records()[0];
        EXPECT_EQ(Msg::E, logged.severity);
        EXPECT_EQ(0u, logged.text.find(std::string("Database error in ") + c.name + ": ")) << logged.text;
        EXPECT_NE(std::string::npos, logged.text.find(per_backend(c.sqlite_text, c.postgresql_text))) << logged.text;
        EXPECT_EQ(logged.text.substr(std::strlen("Database error in ")), kadb_last_error());
        if (*database) {
            EXPECT_NE(std::string::npos, logged.text.find(database)) << "names the database: " << logged.text;
            _database->use();
        }
    }
    EXPECT_FALSE(testsupport::exists(missing)) << "a missing database is never created";
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from vams_archive"));
}

// Without a handler a failure is only a status and the kept text.
TEST_P(KadbTest, FailureWithoutHandlerLogsNothing) {
    MsgCapture capture;
    tkadb_query_setup(1, "quiet", 1, 2, "DSQUERY", "TREL_DB", nullptr);
    kadb_query(1, "select x from nope");
    EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(std::string("quiet: ") + per_backend("no such table: nope", "relation \"nope\" does not exist"),
              kadb_last_error());
}

// Misuse of the calls fails clearly instead of crashing or running a
// statement other than the one asked for.
TEST_P(KadbTest, MisusedCallsFail) {
    char buffer[8];
    EXPECT_EQ(KADB_FAILED, tkadb_query_setup(0, "q", 1, 2, "DSQUERY", "TREL_DB", nullptr));
    EXPECT_NE(std::string::npos, std::string(kadb_last_error()).find("slot 0 is not a query slot"));
    EXPECT_EQ(KADB_FAILED, tkadb_query_setup(KADB_MAX_SLOTS + 1, "q", 1, 2, "DSQUERY", "TREL_DB", nullptr));
    EXPECT_EQ(KADB_FAILED, kadb_query(3, "select 1"));
    EXPECT_NE(std::string::npos, std::string(kadb_last_error()).find("slot 3 has no statement"));
    EXPECT_EQ(KADB_FAILED, tkadb_get_exec(3));
    EXPECT_EQ(0, kadb_close_query(3)) << "closing a free slot is harmless";

    // A bad binding or parameter fails its call and the run, through the handler.
    struct Case {
        const char* name;
        int (*bad_call)(char*);
        const char* text;
    };
    const Case cases[] = {
        {"null_buffer", [](char*) { return kadb_bind_string(1, "x", nullptr, 8); }, "no buffer for column 'x'"},
        {"negative_width", [](char* b) { return kadb_bind_string(1, "x", b, -1); }, "negative width -1"},
        {"null_int", [](char*) { return kadb_bind_int(1, "x", nullptr); }, "no int for column 'x'"},
        {"null_value", [](char*) { return kadb_string_param(1, "p", nullptr); }, "no value for parameter @p"},
        {"null_text", [](char*) { return kadb_query(1, nullptr); }, "kadb_query without a text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        setup(c.name);
        EXPECT_EQ(KADB_FAILED, c.bad_call(buffer));
        kadb_query(1, "select 1");
        EXPECT_EQ(KADB_FAILED, tkadb_get_exec(1));
        ASSERT_EQ(1u, calls.size());
        EXPECT_NE(std::string::npos, calls[0].message.find(c.text)) << calls[0].message;
    }

    // Nothing may be added once the statement runs.
    setup();
    kadb_query(1, "select 1 as x union all select 2");
    ASSERT_EQ(0, tkadb_get_exec(1));
    EXPECT_EQ(KADB_FAILED, kadb_query(1, " union all select 3"));
    EXPECT_EQ(KADB_FAILED, kadb_string_param(1, "p", "v"));
}

// A new setup ends the statement left on the slot; slots are independent.
TEST_P(KadbTest, SetupEndsTheStatementLeftOnTheSlot) {
    seed("insert into archive_files values ('A', 'C', '1', 'E'), ('B', 'C', '2', 'E');");
    char first[24], second[24];
    setup();
    kadb_bind_string(1, "dataset_name", first, sizeof first);
    kadb_query(1, "select dataset_name from archive_files order by dataset_name");
    ASSERT_EQ(0, tkadb_get_exec(1));
    ASSERT_EQ(0, tkadb_query_setup(2, "other", 1, 2, "DSQUERY", "TREL_DB", record));
    kadb_bind_string(2, "dataset_name", second, sizeof second);
    kadb_query(2, "select dataset_name from archive_files order by dataset_name desc");
    ASSERT_EQ(0, tkadb_get_exec(2));
    EXPECT_STREQ("A", first);
    EXPECT_STREQ("B", second);
    kadb_close_query(2);

    setup();
    EXPECT_EQ(0, run("delete from archive_files")) << "the abandoned select holds nothing";
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("select count(*) from archive_files"));
}

// request_members never holds the same record twice, whoever inserts it.
TEST_P(KadbTest, RequestMembersAreUnique) {
    EXPECT_EQ(0, insert_member("wfpc2", "G1", "M1"));
    EXPECT_EQ(0, insert_member("wfpc2", "G2", "M1"));
    EXPECT_EQ(0, insert_member("acs", "G1", "M1"));
    EXPECT_EQ(KADB_FAILED, insert_member("wfpc2", "G1", "M1"));
    EXPECT_NE(std::string::npos,
              std::string(kadb_last_error())
                  .find(per_backend("UNIQUE constraint failed", "duplicate key value violates unique constraint")))
        << kadb_last_error();
    EXPECT_EQ(std::vector<std::string>{"3"}, rows("select count(*) from request_members"));
}

// The text of `sql` run with the string parameters `names`/`values` as the
// one value of its one row and column "v", or "FAILED: <text>".
std::string select_text(const std::string& sql, const std::vector<std::pair<const char*, const char*>>& params) {
    char value[256] = "";
    tkadb_query_setup(1, "select_text", 1, 2, "DSQUERY", "TREL_DB", nullptr);
    kadb_bind_string(1, "v", value, sizeof value);
    for (const auto& param : params) kadb_string_param(1, param.first, param.second);
    kadb_query(1, sql.c_str());
    int status = tkadb_get_exec(1);
    kadb_close_query(1);
    return status == 0 ? std::string(value) : std::string("FAILED: ") + kadb_last_error();
}

// An at sign inside a quoted text, a quoted name or a comment is no
// parameter; a parameter next to quoted texts and used twice gets its value
// at every place.
TEST_P(KadbTest, AtSignsOutsideParametersStayText) {
    struct Case {
        const char* sql;
        const char* expected;
    };
    const Case cases[] = {
        {"select '@x' as v", "@x"},
        {"select 'it''s @x' as v", "it's @x"},
        {"select '@x' || @x || '@x' as v", "@xA@x"},
        {"select @x || @x as v", "AA"},
        {"select @x||@y as v", "AB"},
        {"select \"@x\" as v from (select 'q' as \"@x\") as t", "q"},
        {"select 'c' as v -- @nothing", "c"},
        {"select /* @nothing */ 'd' as v", "d"},
        {"select 'e' as v;", "e"},
    };
    // The server's own forms of quoted text.
    const Case postgresql_cases[] = {
        {"select E'\\'@x' || @x as v", "'@xA"},        {"select e'\\\\' || @x as v", "\\A"},
        {"select $$it's @x$$ || @x as v", "it's @xA"}, {"select $q$@x$q$ as v", "@x"},
        {"select abs(@ -2) || @x as v", "2A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(c.expected, select_text(c.sql, {{"x", "A"}, {"y", "B"}}));
    }
    if (on_sqlite()) return;
    for (const Case& c : postgresql_cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(c.expected, select_text(c.sql, {{"x", "A"}}));
    }
}

// LIKE ignores ASCII letter case on every backend, and knows no escape
// character: archive file rows stored upper case are deleted by a lower-case
// key, and a backslash in a key is a backslash.
TEST_P(KadbTest, LikeIgnoresLetterCase) {
    seed(
        "insert into archive_files values ('U2AB0101T', 'CAL', '1', 'FIT'), ('U2AB0101T', 'CAL', '1', 'TRL'),"
        " ('U2AB0102T', 'CAL', '1', 'FIT'), ('A\\B', 'CAL', '1', 'FIT'), ('AXB', 'CAL', '1', 'FIT'),"
        " ('A%B', 'CAL', '1', 'FIT');");
    struct Case {
        const char* dataset;
        const char* extension;
        int deleted;
    };
    const Case cases[] = {
        {"u2ab0101t", "%", 2}, {"U2AB0101T", "fit", 1}, {"u2Ab%", "Fit", 2}, {"u2ab0101", "%", 0},
        {"a\\b", "%", 1},      {"a_b", "%", 3},         {"a\\%b", "%", 1},   {"a%b", "fit", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dataset) + " " + c.extension);
        ASSERT_EQ(0, kadb_begin());
        setup("DBM_archive_files_delete");
        kadb_string_param(1, "k_dataset_name", c.dataset);
        kadb_string_param(1, "k_file_ext", c.extension);
        kadb_query(1,
                   "delete from archive_files where dataset_name like @k_dataset_name and file_ext like @k_file_ext");
        EXPECT_EQ(0, tkadb_get_exec(1));
        kadb_close_query(1);
        EXPECT_EQ(c.deleted, kadb_record_count(1));
        ASSERT_EQ(0, kadb_rollback());
    }
    int count = -1;
    EXPECT_EQ(0, run("delete from archive_files where dataset_name like 'a!%b' escape '!'", &count));
    EXPECT_EQ(1, count) << "an escape character given is kept";
    EXPECT_EQ(0, run("delete from archive_files where file_ext LIKE 'trl' or dataset_name not like 'u%'", &count));
    EXPECT_EQ(3, count);
    EXPECT_TRUE(calls.empty());
}

// The database items: the process environment wins, the resource file handed
// over with kadb_set_env serves when the environment lacks an item.
class KadbItemsTest : public KadbTest {
protected:
    void SetUp() override {
        KadbTest::SetUp();
        unsetenv("DSQUERY");
        unsetenv("TREL_DB");
        kadb_disconnect();
    }
    void TearDown() override {
        KadbTest::TearDown();
        unsetenv("DSQUERY");
        unsetenv("TREL_DB");
    }
    // The status of a one-row select through the layer, and its value in `name`.
    int probe(std::string& name) {
        char buffer[64] = "";
        tkadb_query_setup(1, "probe", 1, 2, "DSQUERY", "TREL_DB", record);
        kadb_bind_string(1, "n", buffer, sizeof buffer);
        kadb_query(1, "select acm_data_id as n from archive_class_map");
        int status = tkadb_get_exec(1);
        kadb_close_query(1);
        kadb_disconnect();
        name = buffer;
        return status;
    }
};

// The items of a database server (its password): PostgreSQL alone.
class KadbItemsPgTest : public KadbItemsTest {};

// With DSQUERY and TREL_DB both in the resource file, then TREL_DB from the
// environment: on PostgreSQL TREL_DB names the database on the server of the
// URI, in place of the one the URI names.
TEST_P(KadbItemsTest, EnvironmentFirstThenResourceFile) {
    testsupport::Test_database other(GetParam(), _dir.path(),
                                     "insert into archive_class_map values ('other', 'X', '');");
    seed("insert into archive_class_map values ('main', 'X', '');");
    const std::string resource = _dir.file("task.res");
    testsupport::write_file(resource, _database->resource_items());
    Trel_env env(resource, "");
    kadb_set_env(&env);

    std::string name;
    EXPECT_EQ(0, probe(name));
    EXPECT_EQ("main", name) << "both items from the resource file";

    setenv("TREL_DB", other.name().c_str(), 1);
    EXPECT_EQ(0, probe(name));
    EXPECT_EQ("other", name) << "TREL_DB from the environment, DSQUERY from the file";

    setenv("TREL_DB", "", 1);
    EXPECT_EQ(0, probe(name));
    EXPECT_EQ("main", name) << "an empty variable counts as unset";
    EXPECT_TRUE(calls.empty());
}

// A database that cannot be named or reached fails with a text saying which
// item is missing or wrong; a connection URI's password never shows, neither
// in the user information nor as a query parameter, not even where the
// client library quotes the part of the URI it cannot read.
TEST_P(KadbItemsTest, UnresolvedOrUnknownServerFails) {
    const std::string resource = _dir.file("task.res");
    testsupport::write_file(resource, "MISSION = test\n");
    Trel_env env(resource, "");
    struct Case {
        const char* name;
        const char* server;  // null: not in the environment
        const Trel_env* env;
        std::string text;
    };
    const Case cases[] = {
        {"no_env", nullptr, nullptr,
         "database item DSQUERY is not set in the process environment, and no resource file was handed"},
        {"not_in_file", nullptr, &env,
         "database item DSQUERY is set neither in the process environment nor in the resource file " + resource},
        {"unknown", "oracle", nullptr, "unknown database server 'oracle' in DSQUERY"},
        {"no_server", "postgresql://user:secret@/db?host=/nonexistent-dir", nullptr,
         "cannot connect to PostgreSQL database 'kadb_items_db': connection to server on socket "
         "\"/nonexistent-dir/.s.PGSQL.5432\" failed"},
        {"password_parameter", "postgres:///db?host=/nonexistent-dir&password=secret", nullptr,
         "cannot connect to PostgreSQL database 'kadb_items_db'"},
        {"escaped_password", "postgresql://user:secret%2F%40@/db?host=/nonexistent-dir", nullptr,
         "cannot connect to PostgreSQL database 'kadb_items_db': connection to server on socket"},
        {"quoted_password", "postgresql://user:secret%zz@/db", nullptr,
         "cannot connect to PostgreSQL database 'kadb_items_db': cannot read the connection URI: invalid "
         "percent-encoded token in the password of the URI"},
        {"other_uri", "mysql://user:secret@host/db", nullptr, "unknown database server 'mysql://...'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        if (c.server) setenv("DSQUERY", c.server, 1);
        setenv("TREL_DB", "kadb_items_db", 1);
        kadb_set_env(c.env);
        std::string name;
        EXPECT_EQ(KADB_FAILED, probe(name));
        ASSERT_EQ(1u, calls.size());
        EXPECT_NE(std::string::npos, calls[0].message.find(c.text)) << calls[0].message;
        EXPECT_EQ(std::string::npos, calls[0].message.find("secret")) << calls[0].message;
        unsetenv("DSQUERY");
    }
}

// A server that answers, refusing a database, does not show a password given
// in the URI either.
TEST_P(KadbItemsPgTest, PasswordNeverShowsInTheServersAnswer) {
    std::string server = _database->server();
    server += (server.find('?') == std::string::npos ? "?" : "&") + std::string("password=pw-secret-pw");
    setenv("DSQUERY", server.c_str(), 1);
    setenv("TREL_DB", "dolvan_no_such_database", 1);
    testsupport::MsgCapture capture;
    std::string name;
    EXPECT_EQ(KADB_FAILED, probe(name));
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(std::string::npos, calls[0].message.find("dolvan_no_such_database")) << calls[0].message;
    EXPECT_EQ(std::string::npos, calls[0].message.find("secret")) << calls[0].message;
    EXPECT_EQ(std::string::npos, std::string(kadb_last_error()).find("secret"));
    for (const std::string& text : capture.texts()) EXPECT_EQ(std::string::npos, text.find("secret")) << text;
}

// The connection is kept: a statement after TREL_DB changed still reaches
// the first database until kadb_disconnect.
TEST_P(KadbItemsTest, OneConnectionKeptUntilDisconnect) {
    setenv("DSQUERY", on_sqlite() ? "SQLite" : _database->server().c_str(), 1);
    setenv("TREL_DB", _database->name().c_str(), 1);
    EXPECT_EQ(0, run("insert into archive_class_map values ('kept', 'X', '')"));
    const std::string elsewhere = on_sqlite() ? _dir.file("elsewhere.sqlite") : "dolvan_no_such_database";
    setenv("TREL_DB", elsewhere.c_str(), 1);
    EXPECT_EQ(0, run("insert into archive_class_map values ('kept', 'X', '')"));
    EXPECT_EQ(std::vector<std::string>{"2"}, rows("select count(*) from archive_class_map"));
    kadb_disconnect();
    EXPECT_EQ(KADB_FAILED, run("insert into archive_class_map values ('kept', 'X', '')"));
}

INSTANTIATE_TEST_SUITE_P(Backends, KadbItemsTest, testsupport::all_backends(), testsupport::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, KadbItemsPgTest, ::testing::Values(testsupport::Backend::postgresql),
                         testsupport::backend_name);
