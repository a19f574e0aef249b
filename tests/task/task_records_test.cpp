// task_records_test.cpp - archive records (vams_archive, archive_files, qoarchives) and association members, in a real
// database of each backend.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db_support.h"
#include "dolvan.h"
#include "task_fixture.h"
#include "test_support.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_test_hooks.h"
#include "vamreq_public.h"

using tasktest::DatasetRun;
using testsupport::MsgCapture;

namespace {

// 2023-11-14 22:13:20 UTC, day 318 of the year.
const long ARCHIVE_TIME = 1700000000;
const char* const ARCHIVE_TEXT_UTC = "2023318221320";
// 2023-11-15 01:00:00 UTC.
const long REQUEST_TIME = 1700010000;
const char* const REQUEST_TEXT_UTC = "2023319010000";

// A world of the test's backend with data id wfc whose files lie in
// <world>/data; members are added to the request directly, each with a given
// modification time.
class RecordsTest : public tasktest::WorldTest {
protected:
    void prepare() override {
        data_dir = world->dir().file("data");
        mkdir(data_dir.c_str(), 0755);
        tasktest::add_wfc_class(*world, data_dir, "<DATASET_NAME>*", false);
    }
    // Adds to the run's current dataset entry the file `name`, made with the
    // modification time `when`.
    void add_member(DatasetRun& run, const std::string& name, long when = ARCHIVE_TIME) const {
        const std::string path = data_dir + "/" + name;
        testsupport::write_file(path, "data");
        tasktest::set_file_time(path, when);
        run.task.add_file_member(path);
    }
    std::vector<std::string> rows(const std::string& sql) const { return world->db().rows(sql); }
    void exec(const std::string& sql) const { world->db().exec(sql); }

    std::string data_dir;
};
INSTANTIATE_TEST_SUITE_P(Backends, RecordsTest, testsupport::all_backends(), testsupport::backend_name);

// A trigger that refuses every insert into `table`, in each backend's own
// form.
std::string refuse_inserts(testsupport::Backend backend, const std::string& table = "vams_archive") {
    if (backend == testsupport::Backend::sqlite)
        return "create trigger refuse before insert on " + table + " begin select raise(abort, 'no'); end;";
    return "create function refuse() returns trigger language plpgsql as $$ begin raise exception 'no'; end $$;"
           "create trigger refuse before insert on " +
           table + " for each row execute function refuse();";
}

const char* const VAMS_ROWS =
    "select dataset_name, archclass, archdate, reqdate, reqtype, response, disk_date, file_cnt, path,"
    " tape_date, saveset, archv_tape, catalog_date from vams_archive";

// The vams_archive row carries the request's dates, count and class, the
// fixed values and the name component of the pipeline path.
TEST_P(RecordsTest, CreateVamsArchiveInsertsTheRecord) {
    world->items.push_back({"ASN.DATASET_DIR", data_dir});
    DatasetRun run(*world, "abc", "asn");
    run.task.create_dataset_entry("CAL");
    add_member(run, "abc.raw", ARCHIVE_TIME - 100);
    add_member(run, "abc.trl");
    EXPECT_EQ(run.task.create_vams_archive(REQUEST_TIME), 0);
    EXPECT_EQ(rows(VAMS_ROWS), std::vector<std::string>{std::string("ABC|ASN|") + ARCHIVE_TEXT_UTC + "|" +
                                                        REQUEST_TEXT_UTC + "|DISK|PENDING| |2|archpath| | | |"});
}

// An equal row present, whatever its file count, means nothing is inserted:
// the warning and result 1.
TEST_P(RecordsTest, EqualRowPresentSkipsTheInsert) {
    DatasetRun run(*world, "abc", "wfc");
    run.task.create_dataset_entry("CAL");
    add_member(run, "abc.raw");
    ASSERT_EQ(run.task.create_vams_archive(REQUEST_TIME), 0);
    add_member(run, "abc.trl");
    MsgCapture capture;
    EXPECT_EQ(run.task.create_vams_archive(REQUEST_TIME), 1);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, "db INSERT to vams_archive will be SKIPPED; row is already present");
    EXPECT_EQ(capture.records()[0].severity, Msg::W);
    EXPECT_EQ(rows("select file_cnt from vams_archive"), std::vector<std::string>{"1"});
    // Another request date is another archive.
    EXPECT_EQ(run.task.create_vams_archive(REQUEST_TIME + 1), 0);
    EXPECT_EQ(rows("select file_cnt from vams_archive order by reqdate"), (std::vector<std::string>{"1", "2"}));
}

// A failed insert gives result 1, not 0.
TEST_P(RecordsTest, FailedInsertGivesOne) {
    DatasetRun run(*world, "abc", "wfc");
    run.task.create_dataset_entry("CAL");
    add_member(run, "abc.raw");
    exec(refuse_inserts(GetParam()));
    EXPECT_EQ(run.task.create_vams_archive(REQUEST_TIME), 1);
}

// An existence test that fails is no "absent": the archive already
// recorded is not recorded a second time, and the failure names the test and
// the database's reason. Cases: the select refused (an injected failure), and
// (SQLite, whose columns hold any length) the recorded row holding a value
// too long for its record field.
TEST_P(RecordsTest, FailedExistenceTestInsertsNothing) {
    const struct {
        const char* label;
        bool sqlite_only;
        const char* damage;  // SQL run on the recorded row, or null
        const char* reason;
    } cases[] = {
        {"select fails", false, nullptr, "injected failure"},
        {"stored value too long", true,
         "update vams_archive set catalog_date = '0123456789012345678901234567890123456789'",
         "does not fit its buffer of 40 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.sqlite_only && GetParam() != testsupport::Backend::sqlite) continue;
        exec("delete from vams_archive");
        DatasetRun run(*world, "abc", "wfc");
        run.task.create_dataset_entry("CAL");
        add_member(run, "abc.raw");
        ASSERT_EQ(run.task.create_vams_archive(REQUEST_TIME), 0);
        if (c.damage) exec(c.damage);
        kadb_inject_failure(c.damage ? 0 : 1);
        std::string text;
        try {
            run.task.create_vams_archive(REQUEST_TIME);
            ADD_FAILURE() << "no exception";
        } catch (const Bad_val<std::string>& e) {
            text = e.str();
        }
        kadb_inject_failure(0);
        EXPECT_EQ(text.rfind("The existence test of the vams_archive row of abc failed: DBM_vams_archive_select: ", 0),
                  0u)
            << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(rows("select count(*) from vams_archive"), std::vector<std::string>{"1"});
    }
}

// The date texts are local times: the same archive date reads differently
// nine hours east of UTC.
TEST_P(RecordsTest, DateTextsUseLocalTime) {
    DatasetRun run(*world, "abc", "wfc");
    run.task.create_dataset_entry("CAL");
    add_member(run, "abc.raw");
    const char* zone = std::getenv("TZ");
    const std::string saved = zone ? zone : "";
    setenv("TZ", "UTC-9", 1);
    tzset();
    const int result = run.task.create_vams_archive(REQUEST_TIME);
    run.task.track_ext();
    if (zone)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rows("select archdate, reqdate from vams_archive"),
              std::vector<std::string>{"2023319071320|2023319100000"});
    EXPECT_EQ(rows("select archdate from archive_files"), std::vector<std::string>{"2023319071320"});
}

// A value that does not fit its record field fails with Bad_val naming the
// field before any statement: nothing is written, nothing is cut.
TEST_P(RecordsTest, OverlongFieldsFailBeforeAnyStatement) {
    const struct {
        const char* label;
        std::string dataset;
        std::string archive_class;
        std::string path_name;
        const char* field;
        bool vams;
    } cases[] = {
        {"dataset name of 24", std::string(24, 'a'), "CAL", tasktest::PATH_NAME, "dataset_name", true},
        {"path name of 10", "abc", "CAL", "/pipe/paths/archpath10.path", "path", true},
        {"dataset name in track_ext", std::string(24, 'a'), "CAL", tasktest::PATH_NAME, "dataset_name", false},
        {"archive class of 4", "abc", "CALX", tasktest::PATH_NAME, "archclass", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DatasetRun run(*world, c.dataset, "wfc", c.archive_class);
        run.task._path = c.path_name;
        run.task.create_dataset_entry("CAL");
        add_member(run, "abc.raw");
        try {
            if (c.vams)
                run.task.create_vams_archive(REQUEST_TIME);
            else
                run.task.track_ext();
            ADD_FAILURE() << "no exception";
        } catch (const Bad_val<std::string>& e) {
            EXPECT_NE(e.str().find(c.field), std::string::npos) << e.str();
            EXPECT_NE(e.str().find(e.arg), std::string::npos) << e.str();
        }
    }
    EXPECT_TRUE(rows("select * from vams_archive").empty());
    EXPECT_TRUE(rows("select * from archive_files").empty());
}

// One archive_files row per extension: a repeated extension replaces its
// row, long extensions are cut to three characters, one character stays one.
TEST_P(RecordsTest, TrackExtRecordsEachExtension) {
    DatasetRun run(*world, "abc", "wfc");
    run.task.create_dataset_entry("CAL");
    for (const char* name : {"abc.raw", "abd.raw", "abc.fitsx", "abc.q"}) add_member(run, name);
    run.task.track_ext();
    run.task.track_ext();
    EXPECT_EQ(rows("select dataset_name, archclass, archdate, file_ext from archive_files order by file_ext"),
              (std::vector<std::string>{std::string("ABC|CAL|") + ARCHIVE_TEXT_UTC + "|FIT",
                                        std::string("ABC|CAL|") + ARCHIVE_TEXT_UTC + "|Q",
                                        std::string("ABC|CAL|") + ARCHIVE_TEXT_UTC + "|RAW"}));
}

// A member without an extension is reported and not recorded, and the rows
// of the dataset's other extensions survive: an empty extension in the
// delete key would have matched them all.
TEST_P(RecordsTest, MemberWithoutExtensionIsSkipped) {
    exec(std::string("insert into archive_files values ('ABC', 'CAL', '") + ARCHIVE_TEXT_UTC + "', 'JIT');");
    DatasetRun run(*world, "abc", "wfc");
    run.task.create_dataset_entry("CAL");
    add_member(run, "abc_noext");
    add_member(run, "abc.raw");
    MsgCapture capture;
    run.task.track_ext();
    EXPECT_EQ(rows("select file_ext from archive_files order by file_ext"), (std::vector<std::string>{"JIT", "RAW"}));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, "Failed to get file ext;" + data_dir + "/abc_noext");
    EXPECT_EQ(capture.records()[0].severity, Msg::E);
}

// Every dataset entry of the request is stamped with the total file count.
TEST_P(RecordsTest, UpdateQoarchivesStampsEveryEntryWithTheTotal) {
    exec(
        "insert into qoarchives (obs_root, proc_strt_tm) values ('ABC', '2023001000000');"
        "insert into qoarchives (obs_root, proc_strt_tm) values ('DEF', '2023002000000');"
        "insert into qoarchives (obs_root, proc_strt_tm) values ('GHI', '2023003000000');");
    DatasetRun run(*world, "abc", "wfc");
    run.task.create_dataset_entry("CAL");
    add_member(run, "abc.raw");
    add_member(run, "abc.trl");
    VAMREQ_DATASET second = 0;
    VAMREQ_add_dataset(&run.task._areq, (data_dir + "/").c_str(), "def", "CAL", &second);
    run.task._set_id = second;
    add_member(run, "def.raw");
    run.task.update_qoarchives();
    EXPECT_EQ(rows("select obs_root, cal_archdate, cal_fcnt from qoarchives order by obs_root"),
              (std::vector<std::string>{std::string("ABC|") + ARCHIVE_TEXT_UTC + "|3",
                                        std::string("DEF|") + ARCHIVE_TEXT_UTC + "|3", "GHI|NULL|NULL"}));
}

// A dataset name read back from the request that does not fit NAME_LENGTH
// fails before any entry is stamped.
TEST_P(RecordsTest, UpdateQoarchivesRefusesOverlongNames) {
    exec("insert into qoarchives (obs_root, proc_strt_tm) values ('ABC', '2023001000000');");
    DatasetRun run(*world, "abc", "wfc");
    run.task.create_dataset_entry("CAL");
    add_member(run, "abc.raw");
    VAMREQ_DATASET second = 0;
    VAMREQ_add_dataset(&run.task._areq, data_dir.c_str(), std::string(NAME_LENGTH, 'd').c_str(), "CAL", &second);
    EXPECT_THROW(run.task.update_qoarchives(), Bad_val<std::string>);
    EXPECT_EQ(rows("select cal_fcnt from qoarchives"), std::vector<std::string>{"NULL"});
}

// A record is added once; the same member under another group or the same
// pair under another data id are other records; a quote is stored unchanged.
TEST_P(RecordsTest, RequestMembersRefuseOnlyTheSameRecord) {
    DatasetRun run(*world, "abc", "wfc");
    run.task.update_request_members("wfc", "grp1", "mem1");
    run.task.update_request_members("wfc", "grp2", "mem1");
    run.task.update_request_members("asn", "grp1", "mem1");
    run.task.update_request_members("wfc", "o'grp", "m' or '1'='1");
    MsgCapture capture;
    EXPECT_EQ(tasktest::no_entry_text([&] { run.task.update_request_members("wfc", "grp1", "mem1"); }),
              "Entry already exists in request members table for, grp1 data id wfc");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, "Request_members already contains records for grp1");
    EXPECT_EQ(capture.records()[0].severity, Msg::E);
    EXPECT_THROW(run.task.update_request_members("wfc", "o'grp", "m' or '1'='1"), No_entry<std::string>);
    EXPECT_EQ(tasktest::sorted(rows("select rqm_data_id, rqm_group_name, rqm_member_name from request_members")),
              (std::vector<std::string>{"asn|grp1|mem1", "wfc|grp1|mem1", "wfc|grp2|mem1", "wfc|o'grp|m' or '1'='1"}));
}

// An insert that adds no row is reported as a failed update.
TEST_P(RecordsTest, RequestMembersInsertWithoutRowFails) {
    DatasetRun run(*world, "abc", "wfc");
    exec(refuse_inserts(GetParam(), "request_members"));
    EXPECT_EQ(tasktest::no_entry_text([&] { run.task.update_request_members("wfc", "grp1", "mem1"); }),
              "Failed to update request members table.");
}

// An existence test that fails is no "absent": the record is not inserted,
// and the failure names the lookup and the database's reason.
TEST_P(RecordsTest, RequestMembersFailedLookupInsertsNothing) {
    DatasetRun run(*world, "abc", "wfc");
    exec("alter table request_members rename to request_members_kept;");
    const std::string text = tasktest::no_entry_text([&] { run.task.update_request_members("wfc", "grp1", "mem1"); });
    EXPECT_EQ(text.rfind("The request_members lookup of grp1 member mem1 failed: dolvan_request_members: ", 0), 0u)
        << text;
    EXPECT_NE(text.find("request_members"), std::string::npos);
}

}  // namespace
