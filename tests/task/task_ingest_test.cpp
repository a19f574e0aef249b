// task_ingest_test.cpp - the ingest hand-off: copies into the ingest tree and the two OSF commands as real child processes.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db_support.h"
#include "dolvan.h"
#include "task_fixture.h"
#include "test_support.h"
#include "trel_exceptions.h"
#include "trel_sys.h"
#include "vamreq_public.h"

using tasktest::DatasetRun;
using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

// A world of the test's backend with data id wfc (files in <world>/data)
// and a started task whose request holds one dataset entry.
class IngestTest : public tasktest::WorldTest {
protected:
    void prepare() override {
        data_dir = world->dir().file("data");
        mkdir(data_dir.c_str(), 0755);
        tasktest::add_wfc_class(*world, data_dir, "<DATASET_NAME>*", false);
    }
    // Makes the members `names` (content: the name) in the run's entry.
    void add_members(DatasetRun& run, const std::vector<std::string>& names) const {
        run.task.create_dataset_entry("CAL");
        for (const std::string& name : names) {
            testsupport::write_file(data(name), name);
            run.task.add_file_member(data(name));
        }
    }
    std::string data(const std::string& name) const { return data_dir + "/" + name; }
    std::string ingest(const std::string& sub) const { return world->ingest_root() + "/" + sub; }

    std::string data_dir;
};
INSTANTIATE_TEST_SUITE_P(Backends, IngestTest, testsupport::all_backends(), testsupport::backend_name);

// The member list runs entry by entry, each entry's files in addition order.
TEST_P(IngestTest, ListOfFilesFollowsTheRequest) {
    DatasetRun run(*world, "abc", "wfc");
    add_members(run, {"abc.trl", "abc.raw"});
    VAMREQ_DATASET second = 0;
    VAMREQ_add_dataset(&run.task._areq, (data_dir + "/").c_str(), "abd", "CAL", &second);
    run.task._set_id = second;
    testsupport::write_file(data("abd.raw"), "x");
    run.task.add_file_member(data("abd.raw"));
    EXPECT_EQ(run.task.get_list_of_files(),
              (std::vector<std::string>{data("abc.trl"), data("abc.raw"), data("abd.raw")}));
}

// Members go to the lower-cased archive class's directory; with copy_asn
// only the first goes to the association table directory, also when it is
// the only member.
TEST_P(IngestTest, CopiesGoToTheirSubdirectories) {
    const struct {
        const char* label;
        std::vector<std::string> members;
        bool copy_asn;
        std::vector<std::string> asn_files;
        std::vector<std::string> cal_files;
    } cases[] = {
        {"several, asn", {"abc_asn.fits", "abc.raw", "abc.trl"}, true, {"abc_asn.fits"}, {"abc.raw", "abc.trl"}},
        {"one, asn", {"abc_asn.fits"}, true, {"abc_asn.fits"}, {}},
        {"several, no asn", {"abc_asn.fits", "abc.raw"}, false, {}, {"abc.raw", "abc_asn.fits"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TempDir ingest_root;
        DatasetRun run(*world, "abc", "wfc");
        run.task._ingest_path_root = ingest_root.path();
        add_members(run, c.members);
        MsgCapture capture;
        run.task.copy_to_ingest_path(c.copy_asn);
        EXPECT_EQ(testsupport::list_dir(ingest_root.path() + "/asn"), c.asn_files);
        EXPECT_EQ(testsupport::list_dir(ingest_root.path() + "/cal"), c.cal_files);
        for (const std::string& name : c.cal_files)
            EXPECT_EQ(testsupport::read_file(ingest_root.path() + "/cal/" + name), name);
        const std::string first_dir = c.copy_asn ? "/asn/" : "/cal/";
        EXPECT_TRUE(capture.has("Copy " + data(c.members[0]) + " to " + ingest_root.path() + first_dir + c.members[0]));
    }
}

// A copy that fails stops the hand-off: files before it stay copied, later
// files are not copied, and nothing is left under the failed destination,
// also when the copy fails after it has begun (a directory cannot be read).
TEST_P(IngestTest, FailedCopyStopsAndLeavesNoPartialFile) {
    const struct {
        const char* label;
        bool directory;
    } cases[] = {{"source removed", false}, {"source is a directory", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TempDir ingest_root;
        DatasetRun run(*world, "abc", "wfc");
        run.task._ingest_path_root = ingest_root.path();
        add_members(run, {"abc.raw", "abc.spt", "abc.trl"});
        ASSERT_EQ(std::remove(data("abc.spt").c_str()), 0);
        if (c.directory) {
            ASSERT_EQ(mkdir(data("abc.spt").c_str(), 0755), 0);
        }
        MsgCapture capture;
        EXPECT_EQ(tasktest::no_entry_text([&] { run.task.copy_to_ingest_path(false); }), "Error status on file copy");
        EXPECT_EQ(testsupport::list_dir(ingest_root.path() + "/cal"), std::vector<std::string>{"abc.raw"});
        EXPECT_TRUE(
            capture.has("Error copying file " + data("abc.spt") + ", to " + ingest_root.path() + "/cal/abc.spt"));
        std::remove(data("abc.spt").c_str());
    }
}

// An ingest directory that cannot be made is not reported by itself: the
// copy into it fails and is reported.
TEST_P(IngestTest, DirectoryThatCannotBeMadeFailsTheCopy) {
    DatasetRun run(*world, "abc", "wfc");
    testsupport::write_file(world->dir().file("plain_file"), "in the way");
    run.task._ingest_path_root = world->dir().file("plain_file");
    add_members(run, {"abc.raw"});
    MsgCapture capture;
    EXPECT_EQ(tasktest::no_entry_text([&] { run.task.copy_to_ingest_path(false); }), "Error status on file copy");
    EXPECT_TRUE(capture.has("Error copying file " + data("abc.raw") + ", to " + world->dir().file("plain_file") +
                            "/cal/abc.raw"));
}

// Stand-ins for the two OSF commands: shell scripts first on PATH that record
// their arguments (NUL-separated) and exit with a chosen status.
class OsfCommandTest : public IngestTest {
protected:
    OsfCommandTest() {
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
    }
    ~OsfCommandTest() override { setenv("PATH", saved_path.c_str(), 1); }
    void prepare() override {
        IngestTest::prepare();
        bin_dir = world->dir().file("bin");
        mkdir(bin_dir.c_str(), 0755);
        setenv("PATH", (bin_dir + ":" + saved_path).c_str(), 1);
    }

    // Installs command `name` that exits with `status`, kills itself when
    // `status` is KILLS_ITSELF, or hangs when it is HANGS.
    static const int KILLS_ITSELF = -1;
    static const int HANGS = -2;
    void install(const std::string& name, int status) const {
        const std::string script = bin_dir + "/" + name;
        const std::string ending = status == KILLS_ITSELF ? "kill -9 $$\n"
                                   : status == HANGS      ? "exec sleep 30\n"
                                                          : "exit " + std::to_string(status) + "\n";
        testsupport::write_file(script,
                                "#!/bin/sh\n: > \"$0.args\"\nfor arg in \"$@\"; do printf '%s\\0' \"$arg\" >> "
                                "\"$0.args\"; done\n" +
                                    ending);
        chmod(script.c_str(), 0755);
    }
    // The arguments command `name` received.
    std::vector<std::string> arguments(const std::string& name) const {
        const std::string recorded = testsupport::read_file(bin_dir + "/" + name + ".args");
        std::vector<std::string> args;
        std::size_t start = 0;
        for (std::size_t end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(recorded.substr(start, end - start));
        return args;
    }

    std::string bin_dir;
    std::string saved_path;
};
INSTANTIATE_TEST_SUITE_P(Backends, OsfCommandTest, testsupport::all_backends(), testsupport::backend_name);

const char* const AWKWARD_NAME = "ab c;$(touch pwned)'\"*|&";

// osf_present: 55 is a duplicate, 56 none; any other status, 0 included, or
// a child killed by a signal is a failed test. The values arrive unchanged,
// one argument each.
TEST_P(OsfCommandTest, OsfPresentStatuses) {
    const struct {
        int status;
        bool fails;
        bool duplicate;
    } cases[] = {{55, false, true}, {56, false, false}, {0, true, false}, {3, true, false}, {-1, true, false}};
    DatasetRun run(*world, "abc", "wfc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        install("osf_present", c.status);
        MsgCapture capture;
        try {
            EXPECT_EQ(run.task.is_duplicate_INGEST_OSF(AWKWARD_NAME, "w f"), c.duplicate);
            EXPECT_FALSE(c.fails);
        } catch (const Bad_val<std::string>& e) {
            EXPECT_TRUE(c.fails);
            EXPECT_EQ(e.str(), "OSF_test on INGEST pipe: ingest_path failed. ");
        }
        EXPECT_EQ(arguments("osf_present"),
                  (std::vector<std::string>{"-p", "ingest_path", "-f", AWKWARD_NAME, "-t", "w f"}));
        EXPECT_EQ(capture.records()[0].text,
                  std::string("Spawning command: osf_present -p ingest_path -f ") + AWKWARD_NAME + " -t w f");
        EXPECT_EQ(capture.has("Duplicate:OSF for this dataset already in INGEST pipe"), c.duplicate);
    }
    EXPECT_FALSE(testsupport::exists("pwned"));
}

// osf_create gets the seven option pairs in order; status 0 is true, any
// other status false without a message.
TEST_P(OsfCommandTest, OsfCreateStatuses) {
    DatasetRun run(*world, "abc", "wfc");
    for (const int status : {0, 3}) {
        SCOPED_TRACE(status);
        install("osf_create", status);
        MsgCapture capture;
        EXPECT_EQ(run.task.create_INGEST_OSF(AWKWARD_NAME, "wfc"), status == 0);
        EXPECT_TRUE(capture.texts().empty());
        EXPECT_EQ(arguments("osf_create"),
                  (std::vector<std::string>{"-p", "ingest_path", "-f", AWKWARD_NAME, "-t", "wfc", "-c", "IN", "-s", "w",
                                            "-c", "CP", "-s", "c"}));
    }
}

// A started command that is killed or runs past the time limit is a command
// that failed, not one that could not start: the test throws Bad_val and the
// creation answers false, each after a message saying how the command ended.
// The limit leaves a command that kills itself ample time to do so on a
// loaded machine.
TEST_P(OsfCommandTest, KilledOrTimedOutCommandIsAFailedCommand) {
    DatasetRun run(*world, "abc", "wfc");
    const struct {
        int behaviour;
        const char* how;
    } cases[] = {{KILLS_ITSELF, "was killed by signal 9"}, {HANGS, "timed out after 1.5 s and was killed"}};
    SYS_set_spawn_timeout(1.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        install("osf_present", c.behaviour);
        install("osf_create", c.behaviour);
        MsgCapture capture;
        EXPECT_THROW(run.task.is_duplicate_INGEST_OSF("abc", "wfc"), Bad_val<std::string>);
        EXPECT_FALSE(run.task.create_INGEST_OSF("abc", "wfc"));
        EXPECT_TRUE(capture.contains(std::string("Command osf_present -p ingest_path -f abc -t wfc ") + c.how));
        EXPECT_TRUE(capture.contains(
            std::string("Command osf_create -p ingest_path -f abc -t wfc -c IN -s w -c CP -s c ") + c.how));
        for (const std::string& text : capture.texts()) EXPECT_EQ(text.find("Error spawning"), std::string::npos);
    }
    SYS_set_spawn_timeout(0);
}

// A command that cannot be started is reported with its command line; the
// test throws Bad_val, the creation No_entry.
TEST_P(OsfCommandTest, CommandThatCannotStartThrows) {
    DatasetRun run(*world, "abc", "wfc");
    const TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    MsgCapture capture;
    EXPECT_THROW(run.task.is_duplicate_INGEST_OSF("abc", "wfc"), Bad_val<std::string>);
    EXPECT_TRUE(capture.has("Error spawning command: osf_present -p ingest_path -f abc -t wfc"));
    EXPECT_EQ(tasktest::no_entry_text([&] { run.task.create_INGEST_OSF("abc", "wfc"); }),
              "OSF_create on INGEST pipe: ingest_path failed. ");
    EXPECT_TRUE(capture.has("Error spawning command: osf_create -p ingest_path -f abc -t wfc -c IN -s w -c CP -s c"));
}

// With the platform's own commands: an OSF created for an awkward name is
// then found present.
TEST_P(IngestTest, PlatformCommandsCreateThenFindTheOsf) {
    const char* path = std::getenv("PATH");
    const std::string saved_path = path ? path : "";
    setenv("PATH", (std::string(DOLVAN_OSF_COMMANDS_DIR) + ":" + saved_path).c_str(), 1);
    const TempDir osf_root;
    setenv("TREL_OSF_ROOT", osf_root.path().c_str(), 1);
    DatasetRun run(*world, "abc", "wfc");
    const std::string name = "ab c;$(x)'*";
    const bool absent = !run.task.is_duplicate_INGEST_OSF(name, "wfc");
    const bool created = run.task.create_INGEST_OSF(name, "wfc");
    const bool present = run.task.is_duplicate_INGEST_OSF(name, "wfc");
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("TREL_OSF_ROOT");
    EXPECT_TRUE(absent);
    EXPECT_TRUE(created);
    EXPECT_TRUE(present);
}

}  // namespace
