// task_driver_steps_test.cpp - the driver names each step as it starts it (Dolvan_run_options::step_started)
// and decides a dataset's state before any step acts (dolvan_dataset_state), on a real database, real files
// and the platform's own OSF commands.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dolvan_driver.h"
#include "task_fixture.h"
#include "test_support.h"

using tasktest::DatasetRun;
using testsupport::TempDir;

namespace {

// A world with data id wfc (files in <world>/data), request files in <world>/requests (a relative name, since
// request directories must be in lower case: the test runs in the world's directory), and the platform's OSF
// commands on PATH with a store of their own.
class DriverStepsTest : public tasktest::WorldTest {
protected:
    void prepare() override {
        data_dir = world->dir().file("data");
        mkdir(data_dir.c_str(), 0755);
        tasktest::add_wfc_class(*world, data_dir, "<DATASET_NAME>*", false);
        world->items.push_back({"INGEST_DATA_DIR", "requests"});
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        saved_dir = here;
        ASSERT_EQ(chdir(world->dir().path().c_str()), 0);
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        setenv("PATH", (std::string(DOLVAN_OSF_COMMANDS_DIR) + ":" + saved_path).c_str(), 1);
        setenv("TREL_OSF_ROOT", osf_root.path().c_str(), 1);
        world->db().exec("insert into qoarchives values ('ABC', '2020001000000', NULL, NULL)");
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("TREL_OSF_ROOT");
        if (!saved_dir.empty()) {
            EXPECT_EQ(chdir(saved_dir.c_str()), 0);
        }
        tasktest::WorldTest::TearDown();
    }
    // Runs dataset `dataset` with `options`, recording the steps step_started is given.
    Dolvan_run_result run_dataset(const std::string& dataset, Dolvan_run_options options) {
        DatasetRun run(*world, dataset, "wfc");
        // The driver prepares the task itself: it takes it without a request.
        VAMREQ_free(&run.task._areq);
        options.step_started = [this](Dolvan_step step) { started.push_back(step); };
        return dolvan_archive_dataset(run.task, run.env, dataset, "wfc", options);
    }

    std::string data_dir;
    std::string saved_path;
    std::string saved_dir;
    TempDir osf_root;
    std::vector<Dolvan_step> started;
};
INSTANTIATE_TEST_SUITE_P(Backends, DriverStepsTest, testsupport::all_backends(), testsupport::backend_name);

// The names of `steps`, for a failure's message.
std::string names_of(const std::vector<Dolvan_step>& steps) {
    std::string names;
    for (Dolvan_step step : steps) names += std::string(names.empty() ? "" : ", ") + dolvan_step_name(step);
    return "[" + names + "]";
}

// True when `steps` holds `in_order` as a subsequence.
bool holds_in_order(const std::vector<Dolvan_step>& steps, const std::vector<Dolvan_step>& in_order) {
    auto next = steps.begin();
    for (Dolvan_step step : in_order) {
        next = std::find(next, steps.end(), step);
        if (next == steps.end()) return false;
        ++next;
    }
    return true;
}

// An archived dataset starts the steps of the header in their order through its hand-over, the flush of the
// copies as its own step, each step once; every step has a name of its own.
TEST_P(DriverStepsTest, ArchivedDatasetNamesEveryStepInOrder) {
    testsupport::write_file(data_dir + "/abc_raw.fits", "member");
    Dolvan_run_result result = run_dataset("abc", Dolvan_run_options());
    ASSERT_EQ(result.outcome, Dolvan_outcome::archived) << dolvan_result_text(result);
    const std::vector<Dolvan_step> in_order = {
        Dolvan_step::rules,    Dolvan_step::plan,        Dolvan_step::state,   Dolvan_step::lock,
        Dolvan_step::assembly, Dolvan_step::association, Dolvan_step::records, Dolvan_step::request_file,
        Dolvan_step::copies,   Dolvan_step::flush,       Dolvan_step::osf,     Dolvan_step::hand_over};
    EXPECT_EQ(started, in_order) << names_of(started);
    std::vector<std::string> names;
    for (Dolvan_step step : in_order) names.push_back(dolvan_step_name(step));
    EXPECT_EQ(names, (std::vector<std::string>{"rules", "plan", "state", "lock", "assembly", "association", "records",
                                               "request file", "copies", "flush", "osf", "hand-over"}));
    EXPECT_STREQ(dolvan_step_name(Dolvan_step::none), "");
}

// A failed dataset's last started step is the step its result names; a deferred hand-over starts its flush and
// OSF only when it is finished.
TEST_P(DriverStepsTest, FailedAndDeferredDatasetsStopWhereTheyStop) {
    Dolvan_run_result failed = run_dataset("abc", Dolvan_run_options());  // no member files
    ASSERT_EQ(failed.outcome, Dolvan_outcome::failed);
    EXPECT_EQ(started.back(), failed.failed_step);

    testsupport::write_file(data_dir + "/abc_raw.fits", "member");
    started.clear();
    Dolvan_run_options deferred;
    deferred.defer_handover = true;
    DatasetRun run(*world, "abc", "wfc");
    VAMREQ_free(&run.task._areq);
    deferred.step_started = [this](Dolvan_step step) { started.push_back(step); };
    std::vector<Dolvan_run_result> results{dolvan_archive_dataset(run.task, run.env, "abc", "wfc", deferred)};
    ASSERT_TRUE(results[0].handover_pending) << dolvan_result_text(results[0]);
    EXPECT_EQ(started.back(), Dolvan_step::copies);
    started.clear();
    dolvan_finish_handover(run.task, results, deferred);
    EXPECT_EQ(results[0].outcome, Dolvan_outcome::archived) << dolvan_result_text(results[0]);
    EXPECT_TRUE(holds_in_order(started, {Dolvan_step::flush, Dolvan_step::osf, Dolvan_step::hand_over}))
        << names_of(started);
    EXPECT_EQ(std::count(started.begin(), started.end(), Dolvan_step::copies), 0);
}

// The state rests on the plan and the records, and deciding it does nothing: new (no row, no request file, no
// OSF made by asking), handed over once archived, unfinished once its hand-over record is gone, handed over
// again once the archive has answered the row, new once the files changed; undecided, with the step, when
// the plan fails.
TEST_P(DriverStepsTest, DatasetStateRestsOnThePlanAndTheRecords) {
    const std::string raw = data_dir + "/abc_raw.fits";
    testsupport::write_file(raw, "member");
    tasktest::set_file_time(raw, 1700000000);
    DatasetRun run(*world, "abc", "wfc");
    VAMREQ_free(&run.task._areq);
    auto state = [&] { return dolvan_dataset_state(run.task, run.env, "abc", "wfc"); };

    Dolvan_state_report fresh = state();
    EXPECT_EQ(fresh.state, Dolvan_state::new_archive) << fresh.error;
    EXPECT_FALSE(fresh.recorded);
    ASSERT_EQ(fresh.members.size(), 1u);
    EXPECT_EQ(fresh.members[0].source, raw);
    EXPECT_EQ(fresh.request_file.rfind("requests/", 0), 0u) << fresh.request_file;
    EXPECT_NE(fresh.basis.find("no vams_archive row of abc"), std::string::npos) << fresh.basis;
    EXPECT_FALSE(testsupport::exists(world->dir().file("requests")));
    EXPECT_TRUE(testsupport::list_dir(osf_root.path()).empty());
    EXPECT_EQ(world->db().rows("select count(*) from vams_archive"), std::vector<std::string>{"0"});

    Dolvan_run_result archived = run_dataset("abc", Dolvan_run_options());
    ASSERT_EQ(archived.outcome, Dolvan_outcome::archived) << dolvan_result_text(archived);
    Dolvan_state_report done = state();
    EXPECT_EQ(done.state, Dolvan_state::handed_over) << done.error;
    EXPECT_TRUE(done.handover_recorded);
    EXPECT_EQ(done.osf, "created");
    EXPECT_EQ(done.archdate, archived.archdate);
    EXPECT_EQ(done.reqdate, archived.reqdate);
    EXPECT_EQ(done.request_file, archived.request_file);

    world->db().exec("delete from dolvan_handovers");
    Dolvan_state_report cut_short = state();
    EXPECT_EQ(cut_short.state, Dolvan_state::unfinished);
    EXPECT_NE(cut_short.basis.find("PENDING, its hand-over not recorded"), std::string::npos) << cut_short.basis;

    world->db().exec("update vams_archive set response = 'COMPLETE'");
    Dolvan_state_report answered = state();
    EXPECT_EQ(answered.state, Dolvan_state::handed_over);
    EXPECT_EQ(answered.response, "COMPLETE");

    tasktest::set_file_time(raw, 1700003600);
    EXPECT_EQ(state().state, Dolvan_state::new_archive);

    std::remove(raw.c_str());
    Dolvan_state_report nothing = state();
    EXPECT_EQ(nothing.state, Dolvan_state::undecided);
    EXPECT_EQ(nothing.failed_step, Dolvan_step::plan);
    EXPECT_FALSE(nothing.error.empty());
}

}  // namespace

// A member that cannot be read fails a dataset that is to be archived at its plan, in a dry run as in a real
// one, before its trailer is converted or anything is recorded. Once the dataset is archived, a member that has
// become unreadable is not read again: the rerun finds the dataset handed over and logs no error. Run as an
// ordinary user, whom the file's mode binds.
TEST_P(DriverStepsTest, UnreadableMemberFailsThePlanOnlyOfADatasetToArchive) {
    for (auto& item : world->items)
        if (item.first == "WFC.CONVERT_ASCII") item.second = "Y";
    const std::string raw = data_dir + "/abc_raw.fits";
    const std::string converted = data_dir + "/abc_trl.fits";
    testsupport::write_file(data_dir + "/abc.trl", "calibration ended\n");
    testsupport::write_file(raw, "member");
    ASSERT_EQ(chmod(raw.c_str(), 0), 0);
    testsupport::run_unprivileged({world->dir().path(), osf_root.path()}, [&] {
        for (bool dry_run : {true, false}) {
            SCOPED_TRACE(dry_run ? "dry run" : "archive");
            Dolvan_run_options options;
            options.dry_run = dry_run;
            Dolvan_run_result result = run_dataset("abc", options);
            EXPECT_EQ(result.outcome, Dolvan_outcome::failed);
            EXPECT_EQ(result.failed_step, Dolvan_step::plan);
            EXPECT_EQ(result.error, "Cannot read member file " + raw + ": Permission denied");
            EXPECT_FALSE(testsupport::exists(converted));
        }
    });
    EXPECT_EQ(world->db().rows("select count(*) from vams_archive"), std::vector<std::string>{"0"});

    ASSERT_EQ(chmod(raw.c_str(), 0644), 0);
    Dolvan_run_result archived = run_dataset("abc", Dolvan_run_options());
    ASSERT_EQ(archived.outcome, Dolvan_outcome::archived) << dolvan_result_text(archived);
    ASSERT_EQ(chmod(raw.c_str(), 0), 0);
    testsupport::run_unprivileged({world->dir().path(), osf_root.path()}, [&] {
        testsupport::MsgCapture capture;
        Dolvan_run_result again = run_dataset("abc", Dolvan_run_options());
        EXPECT_EQ(again.outcome, Dolvan_outcome::already_archived) << dolvan_result_text(again);
        EXPECT_EQ(again.state, Dolvan_state::handed_over);
        for (const Msg_record& record : capture.records()) EXPECT_NE(record.severity, Msg::E) << record.text;
    });
}

// A failure that the system caused names the system's reason in the driver's
// line and result, after the step's own fixed text: a member that is a
// dangling link, an ingest directory that a file stands in the way of (the
// reason is the making of the directory's, not the copy's).
TEST_P(DriverStepsTest, FailureLinesNameTheSystemsReason) {
    struct Case {
        const char* label;
        std::function<void()> make_fault;
        Dolvan_step step;
        std::string error;
    };
    const std::string link = data_dir + "/abc_raw.fits";
    const Case cases[] = {
        {"dangling member link", [&] { ASSERT_EQ(symlink("no_such_target", link.c_str()), 0); }, Dolvan_step::plan,
         "Error adding" + link + ": No such file or directory"},
        {"file where the ingest directory goes",
         [&] {
             testsupport::write_file(link, "member");
             testsupport::write_file(world->dir().file("ingest/cal"), "in the way");
         },
         Dolvan_step::copies,
         "Error status on file copy: cannot make directory " + world->dir().file("ingest/cal/") + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(link.c_str());
        std::remove(world->dir().file("ingest/cal").c_str());
        c.make_fault();
        testsupport::MsgCapture capture;
        Dolvan_run_result result = run_dataset("abc", Dolvan_run_options());
        EXPECT_EQ(result.outcome, Dolvan_outcome::failed);
        EXPECT_EQ(result.failed_step, c.step);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(capture.contains("failed at " + std::string(dolvan_step_name(c.step)) + ": " + c.error + ";"));
    }
}

// Only the first member makes a dataset an association; a later member that
// matches INGEST_TABLE_FILTER is archived as a plain member, with a warning
// naming it, in a dry run as in a real one.
TEST_P(DriverStepsTest, LaterMemberMatchingTheTableFilterIsNamed) {
    for (auto& item : world->items)
        if (item.first == "INGEST_TABLE_FILTER") item.second = "*_raw.fits";
    testsupport::write_file(data_dir + "/abc.trl", "trailer");
    testsupport::write_file(data_dir + "/abc_raw.fits", "member");
    const std::string warning = "Member " + data_dir +
                                "/abc_raw.fits of abc matches INGEST_TABLE_FILTER \"*_raw.fits\"" +
                                " but is not the first member (" + data_dir + "/abc.trl): only the first member" +
                                " makes a dataset an association, so it is archived as a plain member";
    for (bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "archive");
        Dolvan_run_options options;
        options.dry_run = dry_run;
        testsupport::MsgCapture capture;
        Dolvan_run_result result = run_dataset("abc", options);
        EXPECT_NE(result.outcome, Dolvan_outcome::failed) << result.error;
        EXPECT_TRUE(capture.has(warning));
        ASSERT_EQ(result.members.size(), 2u);
        EXPECT_EQ(result.members[1].destination, world->dir().file("ingest/cal/abc_raw.fits"));
    }
}
