// host_batch_test.cpp - dolvan on batches: failures among good datasets, kills, halts, hung commands.
#include "host_fixture.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The files of `files` that are not hidden: a kill may leave the hidden
// temporary of an interrupted write, never a partial file under a real name.
std::vector<std::string> whole_files(const std::vector<std::string>& files) {
    std::vector<std::string> whole;
    for (const std::string& file : files) {
        if (std::filesystem::path(file).filename().string()[0] != '.') whole.push_back(file);
    }
    return whole;
}

int lines_in(const std::string& path) { return static_cast<int>(lines_of(read_file(path)).size()); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Host_test, testsupport::all_backends(), testsupport::backend_name);

// One bad dataset among good ones: exit 2, the others archived, the failures
// named with their step and written as a list that --list takes back.
TEST_P(Host_test, BatchWithBadDatasetsArchivesTheOthers) {
    write_file(at("batch.list"), "# a batch\nab12cd01 wfc\nnosuch wfc\n\nab12cd02 wfc\nab12ef00 xyz\nab12ef00 asn\n");
    Host_run result =
        run({"--resource", "dolvan.rsc", "--list", "batch.list", "--failed", "failed.list", "--report", "run.jsonl"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.out.find("archived 3, already archived 0, failed 2"), std::string::npos) << result.out;
    EXPECT_EQ(rows("select dataset_name from vams_archive order by 1"),
              (std::vector<std::string>{"AB12CD01", "AB12CD02", "AB12EF00"}));
    EXPECT_EQ(read_file(at("failed.list")),
              "# failed at plan: the dataset directory " + at("data/nosuch") +
                  " does not exist (DATASET_DIR of data id wfc)\n"
                  "nosuch wfc\n"
                  "# failed at rules: data id xyz has no rules: no resource class XYZ.* in the resource file "
                  "dolvan.rsc\n"
                  "ab12ef00 xyz\n");
    EXPECT_NE(result.err.find("ERROR [nosuch wfc] failed at plan: the dataset directory " + at("data/nosuch") +
                              " does not exist (DATASET_DIR of data id wfc); 0 members, 0 bytes, "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("ERROR [ab12ef00 xyz] failed at rules: data id xyz has no rules: no resource class "
                              "XYZ.* in the resource file dolvan.rsc; 0 members"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(lines_in(at("run.jsonl")), 5);

    // The failed list runs again as it is: the same two fail, nothing else moves.
    Host_run rerun = run({"--resource", "dolvan.rsc", "--list", "failed.list"});
    EXPECT_EQ(rerun.status, 2);
    EXPECT_EQ(count("select count(*) from vams_archive"), 3);
}

// Datasets named as arguments run before those of the list, all in one
// run, and the list of what failed keeps that order.
TEST_P(Host_test, ArgumentPairsRunBeforeTheListedDatasets) {
    write_file(at("batch.list"), "ab12cd01 wfc\nnosuch2 wfc\n");
    Host_run result =
        run({"--resource", "dolvan.rsc", "nosuch1", "wfc", "--list", "batch.list", "--failed", "failed.list"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.out.find("archived 1, already archived 0, failed 2"), std::string::npos) << result.out;
    std::vector<std::string> listed;
    for (const std::string& line : lines_of(read_file(at("failed.list"))))
        if (line.empty() || line[0] != '#') listed.push_back(line);
    EXPECT_EQ(listed, (std::vector<std::string>{"nosuch1 wfc", "nosuch2 wfc"}));
}

// A batch killed (SIGKILL) in the middle and run again: every dataset is
// archived once, its copies whole and identical to their sources.
TEST_P(Host_test, KilledBatchIsCompletedByRerunWithoutDuplicates) {
    const int datasets = 40;
    write_file(at("batch.list"), make_datasets(datasets));
    int pid = start({"--resource", "dolvan.rsc", "--list", "batch.list", "--report", "first.jsonl"});
    wait_for_lines(at("first.jsonl"), 5);
    kill(pid, SIGKILL);
    Host_run killed = wait(pid);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << "the batch ended before the kill: " << killed.out;

    Host_run rerun = run({"--resource", "dolvan.rsc", "--list", "batch.list"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(count("select count(*) from vams_archive"), datasets);
    EXPECT_EQ(count("select count(*) from (select dataset_name from vams_archive group by dataset_name "
                    "having count(*) > 1) as doubled"),
              0);
    EXPECT_EQ(count("select count(*) from archive_files"), datasets);  // one extension row each
    EXPECT_EQ(whole_files(files_under("requests")).size(), static_cast<std::size_t>(datasets));
    std::vector<std::string> copies = whole_files(files_under("ingest"));
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(3 * datasets));
    for (const std::string& copy : copies) {
        std::string name = std::filesystem::path(copy).filename().string();
        std::string dataset = name.substr(0, 5);
        std::string source = at("data/" + dataset + "/" + name);
        EXPECT_TRUE(same_content(at(copy), source)) << copy;
    }
    EXPECT_EQ(whole_files(files_under("osf")).size(), static_cast<std::size_t>(datasets));
}

// SIGTERM is the task's halt event: the process ends with exit status 0, and
// the rerun completes the batch.
TEST_P(Host_test, HaltEndsTheRunWithStatusZero) {
    const int datasets = 40;
    write_file(at("batch.list"), make_datasets(datasets));
    int pid = start({"--resource", "dolvan.rsc", "--list", "batch.list", "--report", "first.jsonl"});
    wait_for_lines(at("first.jsonl"), 3);
    kill(pid, SIGTERM);
    Host_run halted = wait(pid);
    EXPECT_EQ(halted.status, 0) << halted.err;
    EXPECT_LT(lines_in(at("first.jsonl")), datasets);

    ASSERT_EQ(run({"--resource", "dolvan.rsc", "--list", "batch.list"}).status, 0);
    EXPECT_EQ(count("select count(*) from vams_archive"), datasets);
    EXPECT_EQ(files_under("osf").size(), static_cast<std::size_t>(datasets));
}

// An OSF command that hangs is ended after OSF_TIMEOUT seconds (long enough
// for the quick commands to end on a loaded machine), one that is killed
// ends at once: either is a command that failed (never one that could
// not start), its step fails with a text saying how it ended, and the batch
// goes on with the next dataset. Either command may hang: osf_create after
// osf_present found no OSF, or osf_present itself.
TEST_P(Host_test, HungOsfCommandFailsItsStepInTime) {
    struct Case {
        const char* present;
        const char* create;
        const char* error;
    };
    const Case cases[] = {
        {"exit 56", "exec sleep 30",
         "failed at osf: osf_create timed out after 2 s and was killed with its process group for ab12cd01 "
         "(data id wfc)"},
        {"exec sleep 30", "exit 2",
         "failed at osf: OSF_test on INGEST pipe: ingest failed. (osf_present timed out after 2 s and was killed "
         "with its process group)"},
        {"exit 56", "kill -9 $$", "failed at osf: osf_create was killed by signal 9 (Killed) for ab12cd01"},
    };
    add_resource("OSF_COMMAND_DIR = hung");
    add_resource("WFC.OSF_TIMEOUT = 2");
    std::filesystem::create_directories(at("hung"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        write_file(at("hung/osf_present"), std::string("#!/bin/sh\n") + c.present + "\n");
        write_file(at("hung/osf_create"), std::string("#!/bin/sh\n") + c.create + "\n");
        chmod(at("hung/osf_present").c_str(), 0755);
        chmod(at("hung/osf_create").c_str(), 0755);

        auto begin = std::chrono::steady_clock::now();
        Host_run result = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc", "ab12cd02", "wfc"});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_LT(seconds, 20.0);
        EXPECT_NE(result.err.find(std::string("[ab12cd01 wfc] ") + c.error), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("[ab12cd02 wfc] failed at osf"), std::string::npos);
        EXPECT_EQ(result.err.find("Error spawning"), std::string::npos) << result.err;
        // Everything before the OSF is in place for the rerun.
        EXPECT_EQ(count("select count(*) from vams_archive"), 2);
        EXPECT_EQ(files_under("ingest").size(), 6u);
    }
}

// The OSF commands of one hand-over batch run side by side, and only once
// the batch's copies are in place: each osf_create finds its dataset's
// copies there, and waits (up to 20 s) until another creation has started:
// commands run one after the other would fail that wait.
TEST_P(Host_test, OsfCommandsOfABatchRunSideBySideAfterTheCopies) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) DOLVAN_CANNOT_RUN("one processor: the commands run one at a time");
    const int datasets = 8;
    write_file(at("batch.list"), make_datasets(datasets));
    add_resource("OSF_COMMAND_DIR = paced");
    std::filesystem::create_directories(at("paced/started"));
    write_file(at("paced/osf_present"), std::string("#!/bin/sh\nexec ") + OSF_PRESENT_PROGRAM + " \"$@\"\n");
    write_file(at("paced/osf_create"),
               std::string("#!/bin/sh\n"
                           "for f in raw flt trl; do [ -f ingest/wfc/$4_$f.fits ] || exit 9; done\n"
                           "touch paced/started/$4\n"
                           "i=0\n"
                           "while [ $(ls paced/started | wc -l) -lt 2 ]; do\n"
                           "  i=$((i + 1)); [ $i -le 200 ] || exit 8; sleep 0.1\n"
                           "done\n"
                           "exec ") +
                   OSF_CREATE_PROGRAM + " \"$@\"\n");
    chmod(at("paced/osf_present").c_str(), 0755);
    chmod(at("paced/osf_create").c_str(), 0755);
    Host_run result = run({"--resource", "dolvan.rsc", "--list", "batch.list"});
    EXPECT_EQ(result.status, 0) << "the OSF commands ran one after the other, or before the copies: " << result.err;
    EXPECT_EQ(whole_files(files_under("osf")).size(), static_cast<std::size_t>(datasets));
}

// A timed-out OSF command is ended with its whole process group: a wrapper
// script's own child does not outlive it holding dolvan's standard error
// open, so "dolvan ... 2>&1 | cat" ends as soon as dolvan does.
TEST_P(Host_test, TimedOutOsfCommandEndsWithItsChildren) {
    add_resource("OSF_COMMAND_DIR = wrapped");
    add_resource("WFC.OSF_TIMEOUT = 2");
    std::filesystem::create_directories(at("wrapped"));
    write_file(at("wrapped/osf_present"), "#!/bin/sh\nexit 56\n");
    write_file(at("wrapped/osf_create"), "#!/bin/sh\nsleep 30 &\nsleep 30\n");
    chmod(at("wrapped/osf_present").c_str(), 0755);
    chmod(at("wrapped/osf_create").c_str(), 0755);
    auto begin = std::chrono::steady_clock::now();
    Host_run result = wait(start_program(
        {"sh", "-c", std::string(DOLVAN_EXE) + " --resource dolvan.rsc ab12cd01 wfc 2>&1 | cat; exit 0"}));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 15.0) << "the pipe stayed open after dolvan ended";
    EXPECT_NE(result.out.find("osf_create timed out after 2 s"), std::string::npos) << result.out;
}

// Ctrl-C at the terminal (SIGINT to dolvan's process group) is dolvan's to
// handle: the OSF command running then does not receive it and completes;
// dolvan halts with status 0 at its next step boundary, no OSF failure told.
// The command goes on only once the interrupt has been sent, so it is
// running when the interrupt comes.
TEST_P(Host_test, TerminalInterruptSparesTheOsfCommand) {
    add_resource("OSF_COMMAND_DIR = slow");
    std::filesystem::create_directories(at("slow"));
    write_file(at("slow/osf_present"), "#!/bin/sh\nexit 56\n");
    write_file(at("slow/osf_create"),
               "#!/bin/sh\n: > started\n"
               "i=0; while [ ! -e interrupted ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done\n"
               "mkdir -p osf/ingest/$4\n"
               ": > osf/ingest/$4/$6\n");
    chmod(at("slow/osf_present").c_str(), 0755);
    chmod(at("slow/osf_create").c_str(), 0755);
    // dolvan leads a process group of its own, as a shell's foreground job does.
    int pid = start_program({"setsid", DOLVAN_EXE, "--resource", "dolvan.rsc", "ab12cd01", "wfc"});
    for (int i = 0; i < 12000 && !exists(at("started")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(exists(at("started")));
    kill(-pid, SIGINT);
    write_file(at("interrupted"), "");
    Host_run halted = wait(pid);
    EXPECT_EQ(halted.status, 0) << halted.err;
    EXPECT_EQ(halted.err.find("failed at osf"), std::string::npos) << halted.err;
    EXPECT_TRUE(exists(at("osf/ingest/ab12cd01/wfc"))) << "the OSF command was interrupted";
}

// On a terminal a run of several datasets shows a progress line (done/total,
// the dataset in hand, failures so far, bytes copied, rate and time left)
// before its summary.
TEST_P(Host_test, ProgressLineOnATerminal) {
    std::string command = std::string(DOLVAN_EXE) + " --resource dolvan.rsc ab12cd01 wfc nosuch wfc ab12ef00 asn";
    Host_run result = wait(start_program({"script", "-q", "-e", "-c", command, "terminal.log"}));
    EXPECT_EQ(result.status, 2) << result.err;
    std::string terminal = read_file(at("terminal.log"));
    for (const char* part : {"[0/3] ab12cd01  failures 0  0 B", "[1/3] nosuch  failures 0  20.2 kB  ",
                             "[2/3] ab12ef00  failures 1  20.2 kB  ", "datasets/s  0:0", " left",
                             "archived 2, already archived 0, failed 1"})
        EXPECT_NE(terminal.find(part), std::string::npos) << part << " in " << terminal;
}

// Without an OSF root anywhere the host stops before the first dataset.
TEST_P(Host_test, MissingOsfRootIsAStartUpFailure) {
    std::string resources = read_file(at("dolvan.rsc"));
    std::string::size_type item = resources.find("TREL_OSF_ROOT        = osf");
    ASSERT_NE(item, std::string::npos);
    resources.replace(item, 1, "!");
    write_file(at("dolvan.rsc"), resources);
    Host_run result = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("TREL_OSF_ROOT (the OSF root directory) is set neither"), std::string::npos)
        << result.err;
    EXPECT_EQ(count("select count(*) from vams_archive"), 0);
}
