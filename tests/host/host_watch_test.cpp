// host_watch_test.cpp - dolvan as a stage of its pipeline (--watch): datasets
// reach it through their OSFs in its own pipeline path, with the real OSF
// commands and store.
#include "host_fixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <sys/stat.h>

using testsupport::read_file;
using testsupport::write_file;

namespace {

// The pipeline path of the example's task ("dolvan.path" gives "dolvan").
const std::string TASK_PATH = "dolvan";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// The last line of `text`.
std::string last_line(const std::string& text) {
    std::string::size_type end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    std::string::size_type start = text.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

}  // namespace

class Watch_test : public Host_test {
protected:
    void SetUp() override {
        Host_test::SetUp();
        if (IsSkipped()) return;
        add_resource("TASK_STAGE_ID = AR");
        add_resource("TASK_NEXT_STAGE_ID = CL");
        add_resource("POLL_INTERVAL = 0.1");
        std::filesystem::create_directories(at("osf"));
    }

    // Runs an OSF command with the copy's store.
    int osf_command(const std::string& program, const std::vector<std::string>& arguments) {
        std::string command = "TREL_OSF_ROOT=osf exec \"$0\" \"$@\"";
        std::vector<std::string> argv{"sh", "-c", command, program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return wait(start_program(argv, "osf")).status;
    }

    // Puts the dataset into this task's stage, as an upstream stage does.
    void set_waiting(const std::string& dataset, const std::string& data_id) {
        ASSERT_EQ(0, osf_command(OSF_CREATE_PROGRAM, {"-p", TASK_PATH, "-f", dataset, "-t", data_id, "-c", "AR", "-s",
                                                      "w", "-c", "CL", "-s", "_"}))
            << dataset;
    }

    // The status of `stage` in the dataset's OSF of the task's path, or "".
    std::string stage(const std::string& dataset, const std::string& data_id, const std::string& stage_id = "AR") {
        std::istringstream in(read_file(at("osf/" + TASK_PATH + "/" + dataset + "/" + data_id)));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("stage." + stage_id + "=", 0) == 0) return line.substr(stage_id.size() + 7);
        }
        return "";
    }

    // Waits up to 60 s for the stage to show `status`.
    bool wait_for_stage(const std::string& dataset, const std::string& data_id, const std::string& status) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (stage(dataset, data_id) == status) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits up to 60 s for the file `name` of the copy to hold `part`.
    bool wait_for_text(const std::string& name, const std::string& part) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(at(name)).find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // OSF commands of the ingest pipeline whose osf_present first waits
    // until the file "go" exists in the copy (open_gate), for at most a
    // minute, so that a dataset stays in its hand-over until the test has
    // acted.
    void slow_osf_commands() {
        std::filesystem::create_directories(at("slow"));
        write_file(at("slow/osf_present"),
                   "#!/bin/sh\ni=0; while [ ! -e go ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done\n"
                   "exec " OSF_PRESENT_PROGRAM " \"$@\"\n");
        write_file(at("slow/osf_create"), "#!/bin/sh\nexec " OSF_CREATE_PROGRAM " \"$@\"\n");
        chmod(at("slow/osf_present").c_str(), 0755);
        chmod(at("slow/osf_create").c_str(), 0755);
    }

    // Lets the waiting osf_present commands go on.
    void open_gate() { write_file(at("go"), ""); }

    // Starts a watch (its log `output`.log) with ab12cd01 and ab12cd02
    // waiting and osf_present waiting for open_gate, and returns once the
    // first of them is in its hand-over: both are claimed and archived by then.
    int start_in_handover(const std::string& output) {
        slow_osf_commands();
        add_resource("OSF_COMMAND_DIR = slow");
        set_waiting("ab12cd01", "wfc");
        set_waiting("ab12cd02", "wfc");
        int pid = start({"--resource", "dolvan.rsc", "--log", output + ".log", "--watch"}, output);
        EXPECT_TRUE(wait_for_text(output + ".log", "Spawning command: osf_present -p ingest -f ab12cd0"));
        return pid;
    }

    // Both datasets of start_in_handover show `status` in the task's stage.
    void expect_both_stages(const std::string& status) {
        EXPECT_EQ(stage("ab12cd01", "wfc"), status);
        EXPECT_EQ(stage("ab12cd02", "wfc"), status);
    }

    // Both are complete, each archived once with one OSF.
    void expect_both_finished_once() {
        expect_both_stages("c");
        EXPECT_EQ(count("select count(*) from vams_archive"), 2);
        EXPECT_EQ(files_under("osf/ingest").size(), 2u);
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Watch_test, testsupport::all_backends(), testsupport::backend_name);

// Datasets set waiting while dolvan watches are archived and their stage
// marked complete, the next stage waiting; a dataset that fails is marked
// error with its reason in the log and is not tried again; SIGTERM ends the
// watch with status 0.
TEST_P(Watch_test, ArchivesWaitingDatasetsAndMarksTheirStage) {
    int pid = start({"--resource", "dolvan.rsc", "--log", "watch.log", "--watch"}, "watch");
    set_waiting("ab12cd01", "wfc");
    set_waiting("ab12ef00", "asn");
    set_waiting("nosuch", "wfc");
    EXPECT_TRUE(wait_for_stage("ab12cd01", "wfc", "c"));
    EXPECT_TRUE(wait_for_stage("ab12ef00", "asn", "c"));
    EXPECT_TRUE(wait_for_stage("nosuch", "wfc", "e"));
    set_waiting("ab12cd02", "wfc");
    EXPECT_TRUE(wait_for_stage("ab12cd02", "wfc", "c"));
    kill(pid, SIGTERM);
    Host_run result = wait(pid, "watch");
    EXPECT_EQ(result.status, 0) << result.err;

    EXPECT_EQ(stage("ab12cd01", "wfc", "CL"), "w");
    EXPECT_EQ(stage("nosuch", "wfc", "CL"), "_");
    EXPECT_EQ(count("select count(*) from vams_archive"), 3);
    EXPECT_TRUE(testsupport::exists(at("osf/ingest/ab12cd02/wfc")));
    std::string log = read_file(at("watch.log"));
    EXPECT_NE(log.find("nosuch wfc: failed at plan"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "nosuch wfc: failed"), 1u) << log;
    EXPECT_NE(log.find("stage AR set to e"), std::string::npos) << log;
    // No claim is left behind.
    EXPECT_EQ(read_file(at("osf/dolvan/ab12cd01/wfc")).find("claim."), std::string::npos);
}

// SIGHUP loads the reference tables again: an extension made valid while the
// watch runs is archived from then on, without a restart.
TEST_P(Watch_test, SighupPicksUpANewValidExtension) {
    make_datasets(2);
    for (const char* name : {"kd001", "kd002"})
        std::filesystem::copy_file(at("data/ab12cd01/ab12cd01_raw.fits"),
                                   at("data/" + std::string(name) + "/" + name + "_spt.fits"));
    int pid = start({"--resource", "dolvan.rsc", "--log", "watch.log", "--watch"}, "watch");
    set_waiting("kd001", "wfc");
    ASSERT_TRUE(wait_for_stage("kd001", "wfc", "c"));
    exec_sql("update valid_extensions set vae_valid_type = 'T' where vae_extension = 'SPT'");
    kill(pid, SIGHUP);
    ASSERT_TRUE(wait_for_text("watch.log", "loaded again"));
    set_waiting("kd002", "wfc");
    ASSERT_TRUE(wait_for_stage("kd002", "wfc", "c"));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait(pid, "watch").status, 0);
    std::vector<std::string> copies = files_under("ingest");
    EXPECT_EQ(std::count(copies.begin(), copies.end(), "ingest/wfc/kd001_spt.fits"), 0);
    EXPECT_EQ(std::count(copies.begin(), copies.end(), "ingest/wfc/kd002_spt.fits"), 1);
    EXPECT_EQ(count("select file_cnt from vams_archive where dataset_name = 'KD002'"), 4);
}

// SIGTERM in the middle of a hand-over gives the claims back (stage waiting
// again); a restart finishes every dataset once.
TEST_P(Watch_test, HaltGivesClaimsBackAndARestartFinishesThem) {
    // The halt comes while the first OSF test waits, and lands at the next
    // step boundary, before the hand-overs are recorded.
    int pid = start_in_handover("watch");
    ASSERT_FALSE(HasFailure());
    kill(pid, SIGTERM);
    open_gate();
    Host_run halted = wait(pid, "watch");
    EXPECT_EQ(halted.status, 0) << halted.err;
    expect_both_stages("w");
    EXPECT_NE(read_file(at("watch.log")).find("given back"), std::string::npos);

    Host_run rerun = run({"--resource", "dolvan.rsc", "--watch", "--once"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    expect_both_finished_once();
}

// A host killed while it holds claims leaves them in processing; the next
// host finds their holder gone, releases them (and says so) and finishes them.
TEST_P(Watch_test, ClaimsOfAKilledHostAreReleasedAndFinished) {
    int pid = start_in_handover("killed");
    ASSERT_FALSE(HasFailure());
    kill(pid, SIGKILL);
    wait(pid, "killed");
    expect_both_stages("p");
    open_gate();  // the killed host's waiting command ends

    // The next host runs the plain commands (the killed host's sleeping
    // command may still be running from slow/).
    std::string resources = read_file(at("dolvan.rsc"));
    resources.replace(resources.find("OSF_COMMAND_DIR = slow"), 22, "OSF_COMMAND_DIR = " OSF_COMMAND_BUILD_DIR);
    write_file(at("dolvan.rsc"), resources);
    Host_run next = run({"--resource", "dolvan.rsc", "--log", "next.log", "--watch", "--once"});
    EXPECT_EQ(next.status, 0) << next.err;
    std::string log = read_file(at("next.log"));
    EXPECT_EQ(occurrences(log, "its holder is gone"), 2u) << log;
    expect_both_finished_once();
}

// A watch needs its stage; the watch takes no datasets of its own.
TEST_P(Watch_test, UsageAndStartUpErrors) {
    Host_run with_datasets = run({"--resource", "dolvan.rsc", "--watch", "ab12cd01", "wfc"});
    EXPECT_EQ(with_datasets.status, 64);
    EXPECT_NE(with_datasets.err.find("--watch takes its datasets from the pipeline"), std::string::npos);
    Host_run once_alone = run({"--resource", "dolvan.rsc", "--once", "ab12cd01", "wfc"});
    EXPECT_EQ(once_alone.status, 64);
    write_file(at("dolvan.rsc"), [&] {
        std::string text = read_file(at("dolvan.rsc"));
        return text.substr(0, text.find("TASK_STAGE_ID"));
    }());
    Host_run no_stage = run({"--resource", "dolvan.rsc", "--watch"});
    EXPECT_EQ(no_stage.status, 1);
    EXPECT_NE(no_stage.err.find("TASK_STAGE_ID"), std::string::npos) << no_stage.err;
}

// Four watching hosts on one store and one database: each of 200 waiting
// datasets is archived once and marked complete once.
TEST_P(Watch_test, FourHostsArchiveEachWaitingDatasetOnce) {
    const int hosts = 4;
    const int datasets = 200;
    make_datasets(datasets);
    for (int i = 1; i <= datasets; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "kd%03d", i);
        set_waiting(name, "wfc");
    }
    std::vector<int> pids;
    for (int host = 0; host < hosts; ++host) {
        std::string name = "host" + std::to_string(host);
        pids.push_back(start({"--resource", "dolvan.rsc", "--log", name + ".log", "--watch", "--once"}, name));
    }
    std::map<std::string, int> completed;
    for (int host = 0; host < hosts; ++host) {
        std::string name = "host" + std::to_string(host);
        Host_run result = wait(pids[host], name);
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        std::istringstream log(read_file(at(name + ".log")));
        for (std::string line; std::getline(log, line);) {
            std::string::size_type mark = line.find(" wfc: archived; stage AR set to c");
            if (mark == std::string::npos) continue;
            std::string::size_type start = line.rfind(' ', mark - 1);
            ++completed[line.substr(start + 1, mark - start - 1)];
        }
    }
    EXPECT_EQ(completed.size(), static_cast<std::size_t>(datasets));
    for (const auto& entry : completed) EXPECT_EQ(entry.second, 1) << entry.first;
    EXPECT_EQ(count("select count(*) from vams_archive"), datasets);
    EXPECT_EQ(count("select count(distinct dataset_name) from vams_archive"), datasets);
    EXPECT_EQ(files_under("osf/ingest").size(), static_cast<std::size_t>(datasets));
}

// Every end of a watch (SIGTERM, SIGINT, --once) writes the run's summary on
// standard output and as the log's last line, as a batch run does.
TEST_P(Watch_test, EveryEndWritesTheSummary) {
    struct Case {
        const char* what;
        int signal;  // 0: --once
        const char* dataset;
        const char* data_id;
    } cases[] = {{"SIGTERM", SIGTERM, "ab12cd01", "wfc"},
                 {"SIGINT", SIGINT, "ab12cd02", "wfc"},
                 {"--once", 0, "ab12ef00", "asn"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = std::string("end-") + c.what + ".log";
        std::vector<std::string> arguments{"--resource", "dolvan.rsc", "--log", log, "--watch"};
        if (c.signal == 0) arguments.push_back("--once");
        set_waiting(c.dataset, c.data_id);
        int pid = start(arguments, "end");
        if (c.signal != 0) {
            ASSERT_TRUE(wait_for_stage(c.dataset, c.data_id, "c"));
            kill(pid, c.signal);
        }
        Host_run result = wait(pid, "end");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.rfind("archived 1, already archived 0, failed 0, files ", 0), 0u) << result.out;
        std::string last = last_line(read_file(at(log)));
        EXPECT_NE(last.find("Summary: archived 1, already archived 0, failed 0"), std::string::npos) << last;
    }
}

// While it runs, a watch writes what it has done so far every
// SUMMARY_INTERVAL, in the log and on standard output.
TEST_P(Watch_test, WritesASummaryLineAtItsInterval) {
    add_resource("SUMMARY_INTERVAL = 0.2");
    int pid = start({"--resource", "dolvan.rsc", "--log", "watch.log", "--watch"}, "watch");
    set_waiting("ab12cd01", "wfc");
    ASSERT_TRUE(wait_for_stage("ab12cd01", "wfc", "c"));
    EXPECT_TRUE(wait_for_text("watch.log", "Summary so far: archived 1, already archived 0, failed 0"));
    kill(pid, SIGTERM);
    Host_run result = wait(pid, "watch");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Summary so far: archived"), std::string::npos) << result.out;
}

// An OSF written by hand (not through the commands, so not in the store's
// index) is found by the sweep; a dataset set waiting while a sweep runs is
// claimed by the polls that go on meanwhile. With OSF_SWEEP_INTERVAL 0 a
// sweep starts before every poll.
TEST_P(Watch_test, SweepFindsAHandWrittenOsfAndPollsGoOnDuringIt) {
    add_resource("OSF_SWEEP_INTERVAL = 0");
    for (int i = 0; i < 200; ++i) {
        const std::string dataset = at("osf/" + TASK_PATH + "/done" + std::to_string(i));
        std::filesystem::create_directories(dataset);
        write_file(dataset + "/wfc", "path=dolvan\ndataset=done\ndata_id=wfc\nstage.AR=c\n");
    }
    std::filesystem::create_directories(at("osf/" + TASK_PATH + "/ab12cd01"));
    write_file(at("osf/" + TASK_PATH + "/ab12cd01/wfc"),
               "path=dolvan\ndataset=ab12cd01\ndata_id=wfc\nstage.AR=w\nstage.CL=_\n");
    int pid = start({"--resource", "dolvan.rsc", "--log", "watch.log", "--watch"}, "watch");
    EXPECT_TRUE(wait_for_stage("ab12cd01", "wfc", "c"));
    set_waiting("ab12cd02", "wfc");
    EXPECT_TRUE(wait_for_stage("ab12cd02", "wfc", "c"));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait(pid, "watch").status, 0);

    std::string log = read_file(at("watch.log"));
    std::string::size_type archived = log.find("ab12cd02 wfc: archived");
    ASSERT_NE(archived, std::string::npos) << log;
    std::string::size_type sweeping = log.rfind("Sweeping the OSF index of pipeline dolvan", archived);
    ASSERT_NE(sweeping, std::string::npos) << log;
    EXPECT_EQ(log.substr(sweeping, archived - sweeping).find("Swept the OSF index"), std::string::npos) << log;
    EXPECT_NE(log.find("Swept the OSF index of pipeline dolvan: 201 OSFs read, 1 entries made, 0 removed"),
              std::string::npos)
        << log;
    EXPECT_EQ(count("select count(*) from vams_archive"), 2);
}

// A store made before its index (its OSFs written without entries): the
// first watch sweeps it, and with --once finishes that sweep and takes what
// it found waiting before it ends.
TEST_P(Watch_test, OnceOnAStoreWithoutIndexTakesWhatWaits) {
    for (const char* dataset : {"ab12cd01", "ab12cd02"}) {
        std::filesystem::create_directories(at("osf/" + TASK_PATH + "/" + dataset));
        write_file(at("osf/" + TASK_PATH + "/" + dataset + "/wfc"),
                   "path=dolvan\ndataset=" + std::string(dataset) + "\ndata_id=wfc\nstage.AR=w\nstage.CL=_\n");
    }
    Host_run result = run({"--resource", "dolvan.rsc", "--watch", "--once"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(stage("ab12cd01", "wfc"), "c");
    EXPECT_EQ(stage("ab12cd02", "wfc"), "c");
    EXPECT_EQ(result.out.rfind("archived 2, ", 0), 0u) << result.out;
    // Swept a moment ago: the next watch does not sweep again.
    write_file(at("osf/" + TASK_PATH + "/ab12cd01/wfc"),
               "path=dolvan\ndataset=ab12cd01\ndata_id=wfc\nstage.AR=w\nstage.CL=_\n");
    Host_run next = run({"--resource", "dolvan.rsc", "--watch", "--once"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(stage("ab12cd01", "wfc"), "w");
}
