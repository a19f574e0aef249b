// osf_update_test.cpp - the osf_update command: conditional stage changes of
// an OSF, run as child processes and judged by their exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_test_support.h"
#include "test_support.h"
#include "trel_osf.h"

using proctest::run;
using testsupport::TempDir;

namespace {

class OsfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TREL_OSF_ROOT", root.path().c_str(), 1);
        int status = -1;
        ASSERT_EQ(0, run({OSF_CREATE_PROGRAM, "-p", "arch", "-f", "D1", "-t", "wfc", "-c", "AR", "-s", "w", "-c", "IN",
                          "-s", "_"},
                         &status));
        ASSERT_EQ(0, status);
    }
    void TearDown() override { unsetenv("TREL_OSF_ROOT"); }

    int update(const std::vector<std::string>& args) {
        std::vector<std::string> command = {OSF_UPDATE_PROGRAM, "-p", "arch", "-f", "D1", "-t", "wfc"};
        command.insert(command.end(), args.begin(), args.end());
        int status = -1;
        EXPECT_EQ(0, run(command, &status));
        return status;
    }
    std::string osf() { return testsupport::read_file(root.file("arch/D1/wfc")); }

    TempDir root;
};

}  // namespace

// Each row: the arguments after the keys, the exit status, the OSF file after.
TEST_F(OsfUpdate, StatusesAndResults) {
    const std::string keys = "path=arch\ndataset=D1\ndata_id=wfc\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string after;
    } cases[] = {
        {"plain set", {"-c", "AR", "-s", "p"}, 0, keys + "stage.AR=p\nstage.IN=_\n"},
        {"condition holds, claim recorded",
         {"-c", "AR", "-s", "p", "-w", "AR=p", "-k", "host1 42 1700000000"},
         0,
         keys + "stage.AR=p\nstage.IN=_\nclaim.AR=host1 42 1700000000\n"},
        {"condition fails",
         {"-c", "AR", "-s", "c", "-w", "AR=w"},
         3,
         keys + "stage.AR=p\nstage.IN=_\nclaim.AR=host1 42 1700000000\n"},
        {"claim does not match",
         {"-c", "AR", "-s", "c", "-w", "AR=p", "-m", "host2 1 1"},
         3,
         keys + "stage.AR=p\nstage.IN=_\nclaim.AR=host1 42 1700000000\n"},
        {"claim matches, claim cleared, next stage waiting",
         {"-c", "AR", "-s", "c", "-c", "IN", "-s", "w", "-w", "AR=p", "-m", "host1 42 1700000000"},
         0,
         keys + "stage.AR=c\nstage.IN=w\n"},
        {"new stage appended", {"-c", "QA", "-s", "w"}, 0, keys + "stage.AR=c\nstage.IN=w\nstage.QA=w\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, update(c.args));
        EXPECT_EQ(c.after, osf());
    }
}

// An absent OSF is 56; bad arguments are 1 and change nothing.
TEST_F(OsfUpdate, AbsentAndRefusals) {
    int status = -1;
    ASSERT_EQ(0, run({OSF_UPDATE_PROGRAM, "-p", "arch", "-f", "NONE", "-t", "wfc", "-c", "AR", "-s", "p"}, &status));
    EXPECT_EQ(56, status);
    ASSERT_EQ(0, run({OSF_UPDATE_PROGRAM, "-p", "arch", "-f", "D1", "-t", "acs", "-c", "AR", "-s", "p"}, &status));
    EXPECT_EQ(56, status);
    std::string before = osf();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no stage to set", {}},
        {"condition without =", {"-c", "AR", "-s", "p", "-w", "AR"}},
        {"condition with empty status", {"-c", "AR", "-s", "p", "-w", "AR="}},
        {"control character in holder", {"-c", "AR", "-s", "p", "-k", "a\nb"}},
        {"claim given twice", {"-c", "AR", "-s", "p", "-k", "a", "-k", "b"}},
        {"stage id with =", {"-c", "A=R", "-s", "p"}},
        {"unknown option", {"-c", "AR", "-s", "p", "-x", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(1, update(c.args));
    }
    EXPECT_EQ(before, osf());
    ASSERT_EQ(0, run({OSF_UPDATE_PROGRAM, "-p", "..", "-f", "D1", "-t", "wfc", "-c", "AR", "-s", "p"}, &status));
    EXPECT_EQ(1, status);
}

// Of many hosts claiming one waiting stage at once exactly one wins, and the
// file is whole afterwards.
TEST_F(OsfUpdate, ConcurrentClaimsOneWins) {
    const int count = 16;
    std::vector<std::vector<std::string>> claimers;
    for (int i = 0; i < count; ++i)
        claimers.push_back({OSF_UPDATE_PROGRAM, "-p", "arch", "-f", "D1", "-t", "wfc", "-c", "AR", "-s", "p", "-w",
                            "AR=w", "-k", "host " + std::to_string(i)});
    std::vector<int> statuses = proctest::run_together(claimers);
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 0));
    EXPECT_EQ(count - 1, std::count(statuses.begin(), statuses.end(), 3));
    std::string content = osf();
    EXPECT_EQ(0u, content.find("path=arch\ndataset=D1\ndata_id=wfc\nstage.AR=p\nstage.IN=_\nclaim.AR=host "));
    // The update lock stays (removing a lock file races with its next taker),
    // and so does the file the OSF was before, for the next update to write
    // over; nothing else is left.
    EXPECT_EQ((std::vector<std::string>{".wfc.lock", ".wfc.update", "wfc"}),
              testsupport::list_dir(root.file("arch/D1")));
}

// Two writers changing the same OSFs in one call each, listed in opposite
// orders, never wait for each other in a circle: both finish, every change
// made whole.
TEST_F(OsfUpdate, BatchesInOppositeOrdersDoNotDeadlock) {
    const int count = 12;
    std::vector<Osf_change> forward;
    for (int i = 0; i < count; ++i) {
        std::string dataset = "B" + std::to_string(100 + i);
        int status = -1;
        ASSERT_EQ(0,
                  run({OSF_CREATE_PROGRAM, "-p", "arch", "-f", dataset, "-t", "wfc", "-c", "AR", "-s", "w"}, &status));
        Osf_change change;
        change.path = "arch";
        change.dataset = dataset;
        change.data_id = "wfc";
        forward.push_back(change);
    }
    // Each writer reports every round it completes on a pipe of its own: a
    // deadlock is a minute in which neither completes one, however slowly a
    // busy disk lets the rounds go.
    std::vector<pid_t> writers;
    std::vector<struct pollfd> progress;
    for (int writer = 0; writer < 2; ++writer) {
        int round_done[2];
        ASSERT_EQ(0, pipe(round_done));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(round_done[0]);
            std::vector<Osf_change> changes = forward;
            if (writer == 1) std::reverse(changes.begin(), changes.end());
            for (Osf_change& change : changes) change.set = {{"AR", writer == 0 ? "a" : "b"}};
            for (int round = 0; round < 200; ++round) {
                std::vector<int> statuses;
                std::vector<std::string> errors;
                OSF_update_many(changes, statuses, errors);
                for (int status : statuses) {
                    if (status != OSF_UPDATED) _exit(1);
                }
                if (write(round_done[1], "r", 1) != 1) _exit(2);
            }
            _exit(0);
        }
        close(round_done[1]);
        writers.push_back(child);
        progress.push_back({round_done[0], POLLIN, 0});
    }
    for (std::size_t open_pipes = progress.size(); open_pipes > 0;) {
        if (poll(progress.data(), progress.size(), 60000) <= 0) {
            for (pid_t writer : writers) kill(writer, SIGKILL);
            for (const struct pollfd& pipe_end : progress) close(pipe_end.fd);
            for (pid_t writer : writers) waitpid(writer, nullptr, 0);
            FAIL() << "the two writers deadlocked: neither completed a round for a minute";
        }
        for (struct pollfd& pipe_end : progress) {
            if (pipe_end.revents == 0) continue;
            char rounds[64];
            if (read(pipe_end.fd, rounds, sizeof rounds) > 0) continue;
            close(pipe_end.fd);
            pipe_end.fd = -1;  // poll skips it from now on
            --open_pipes;
        }
    }
    for (pid_t writer : writers) {
        int wait_status = 0;
        ASSERT_EQ(writer, waitpid(writer, &wait_status, 0));
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    }
    for (const Osf_change& change : forward) {
        std::string content = testsupport::read_file(root.file("arch/" + change.dataset + "/wfc"));
        EXPECT_TRUE(content.find("stage.AR=a\n") != std::string::npos ||
                    content.find("stage.AR=b\n") != std::string::npos)
            << content;
    }
}

// An OSF created with the directory entry's flush left to the caller
// (TREL_OSF_DEFER_ENTRY_SYNC=1) is the same OSF; the caller's flush of the
// store covers the directories of several OSFs, and names the one it cannot
// flush.
TEST_F(OsfUpdate, CreatedWithTheEntryFlushLeftToTheCaller) {
    setenv(OSF_DEFER_ENTRY_SYNC_VARIABLE, "1", 1);
    int status = -1;
    ASSERT_EQ(0, run({OSF_CREATE_PROGRAM, "-p", "arch", "-f", "D2", "-t", "wfc", "-c", "AR", "-s", "w", "-c", "IN",
                      "-s", "_"},
                     &status));
    unsetenv(OSF_DEFER_ENTRY_SYNC_VARIABLE);
    ASSERT_EQ(0, status);
    EXPECT_EQ(testsupport::read_file(root.file("arch/D1/wfc")).substr(std::string("path=arch\ndataset=D1").size()),
              testsupport::read_file(root.file("arch/D2/wfc")).substr(std::string("path=arch\ndataset=D2").size()));

    std::string error;
    EXPECT_TRUE(OSF_sync_store("arch", {"D1", "D2"}, error)) << error;
    EXPECT_FALSE(OSF_sync_store("arch", {"D1", "NONE"}, error));
    EXPECT_NE(error.find("cannot flush the OSF directory " + root.path() + "/arch/NONE"), std::string::npos) << error;
}

// An update writes its new file over the temporary that the last update
// left (the OSF before it): whatever that file holds, also the longer
// remains of a writer that died, the OSF afterwards is exactly the new one.
TEST_F(OsfUpdate, LeftTemporaryIsWrittenOverWhole) {
    testsupport::write_file(root.file("arch/D1/.wfc.update"), std::string(5000, 'x') + "\nstage.AR=e\n");
    ASSERT_EQ(0, update({"-c", "AR", "-s", "p", "-w", "AR=w"}));
    EXPECT_EQ("path=arch\ndataset=D1\ndata_id=wfc\nstage.AR=p\nstage.IN=_\n", osf());
    ASSERT_EQ(0, update({"-c", "AR", "-s", "c"}));
    EXPECT_EQ("path=arch\ndataset=D1\ndata_id=wfc\nstage.AR=c\nstage.IN=_\n", osf());
}

// A reader sees each OSF whole while another process updates it over and
// over (the claim alternating between a long and a short holder, so that
// the file's length changes with each update): the name never goes missing
// while the files are exchanged, and no read fails or mixes two versions.
TEST_F(OsfUpdate, ReadersSeeWholeFilesWhileAnotherProcessUpdates) {
    const std::string long_holder(900, 'h');
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 400; ++i) {
            Osf_change change;
            change.path = "arch";
            change.dataset = "D1";
            change.data_id = "wfc";
            change.set = {{"AR", i % 2 == 0 ? "p" : "w"}};
            change.record_holder = true;
            change.holder = i % 2 == 0 ? long_holder : "s";
            std::string error;
            if (OSF_update(change, error) != OSF_UPDATED) _exit(1);
        }
        _exit(0);
    }
    int reads = 0, torn = 0;
    std::string first_error;
    for (;;) {
        int status = 0;
        bool done = waitpid(writer, &status, WNOHANG) == writer;
        std::vector<std::pair<std::string, std::string>> stages;
        std::string error;
        int found = OSF_read_stages("arch", "D1", "wfc", stages, error);
        ++reads;
        bool whole =
            found == 1 && stages.size() == 2 && stages[1] == std::make_pair(std::string("IN"), std::string("_"));
        if (!whole) {
            ++torn;
            if (first_error.empty()) first_error = error.empty() ? "unexpected stages" : error;
        }
        if (done) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
            break;
        }
    }
    EXPECT_EQ(0, torn) << torn << " of " << reads << " reads saw no whole OSF, the first: " << first_error;
}
