// osf_command_test.cpp - the osf_present and osf_create commands, run as the
// task runs them: as child processes judged by their exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_test_support.h"
#include "test_support.h"
#include "trel_sys.h"

using proctest::run;
using testsupport::TempDir;

namespace {

// Points the commands at a fresh OSF root for one test.
class OsfCommands : public ::testing::Test {
protected:
    void SetUp() override { setenv("TREL_OSF_ROOT", root.path().c_str(), 1); }
    void TearDown() override { unsetenv("TREL_OSF_ROOT"); }

    int present(const std::string& path, const std::string& dataset, const std::string& id) {
        int status = -1;
        EXPECT_EQ(0, run({OSF_PRESENT_PROGRAM, "-p", path, "-f", dataset, "-t", id}, &status));
        return status;
    }
    int create(const std::vector<std::string>& args) {
        std::vector<std::string> command = {OSF_CREATE_PROGRAM};
        command.insert(command.end(), args.begin(), args.end());
        int status = -1;
        EXPECT_EQ(0, run(command, &status));
        return status;
    }

    TempDir root;
};

const std::vector<std::string> full_create = {"-p", "ingest", "-f", "O8X201010", "-t", "stis", "-c",
                                              "DA", "-s",     "w",  "-c",        "CA", "-s",   "_"};

}  // namespace

// Absent (56) until created (0), present (55) afterwards; the OSF file holds
// the keys and the stage/status pairs in their order.
TEST_F(OsfCommands, CreateThenPresent) {
    EXPECT_EQ(56, present("ingest", "O8X201010", "stis"));
    EXPECT_EQ(0, create(full_create));
    EXPECT_EQ(55, present("ingest", "O8X201010", "stis"));
    EXPECT_EQ(56, present("ingest", "O8X201010", "acs"));
    EXPECT_EQ(56, present("other", "O8X201010", "stis"));
    EXPECT_EQ("path=ingest\ndataset=O8X201010\ndata_id=stis\nstage.DA=w\nstage.CA=_\n",
              testsupport::read_file(root.file("ingest/O8X201010/stis")));
}

// Creating an OSF that exists fails (status 2) and leaves it unchanged.
TEST_F(OsfCommands, SecondCreateKeepsFirst) {
    ASSERT_EQ(0, create(full_create));
    EXPECT_EQ(2, create({"-p", "ingest", "-f", "O8X201010", "-t", "stis", "-c", "DA", "-s", "c"}));
    EXPECT_NE(std::string::npos, testsupport::read_file(root.file("ingest/O8X201010/stis")).find("stage.DA=w\n"));
    EXPECT_EQ(std::vector<std::string>{"stis"}, testsupport::list_dir(root.file("ingest/O8X201010")));
}

// A creator killed while it wrote leaves its temporary: the next creator of
// the same OSF takes it over, so nothing is left but the OSF. A temporary
// that a live creator holds is left to it.
TEST_F(OsfCommands, KilledCreatorsTemporaryIsTakenOver) {
    std::string dir = root.file("ingest/O8X201010");
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    testsupport::write_file(dir + "/.stis.part", "half an OSF of a killed creator");
    EXPECT_EQ(0, create(full_create));
    EXPECT_EQ(std::vector<std::string>{"stis"}, testsupport::list_dir(dir));
    EXPECT_EQ("path=ingest\ndataset=O8X201010\ndata_id=stis\nstage.DA=w\nstage.CA=_\n",
              testsupport::read_file(dir + "/stis"));

    std::string held = dir + "/.acs.part";
    int fd = open(held.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    EXPECT_EQ(0, create({"-p", "ingest", "-f", "O8X201010", "-t", "acs"}));
    EXPECT_EQ((std::vector<std::string>{".acs.part", "acs", "stis"}), testsupport::list_dir(dir));
    close(fd);
}

// The OSF file follows the umask, as the request files and the copies do, so
// that an ingest account of the same group can read it.
TEST_F(OsfCommands, OsfFileFollowsTheUmask) {
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(077)}) {
        SCOPED_TRACE(mask);
        std::string dataset = "MASK" + std::to_string(mask);
        mode_t previous = umask(mask);
        EXPECT_EQ(0, create({"-p", "ingest", "-f", dataset, "-t", "id"}));
        umask(previous);
        struct stat status;
        ASSERT_EQ(0, stat(root.file("ingest/" + dataset + "/id").c_str(), &status));
        EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);
    }
}

// Of many concurrent creations of one OSF exactly one succeeds.
TEST_F(OsfCommands, ConcurrentCreatesOneWins) {
    const int count = 16;
    std::vector<std::vector<std::string>> creators;
    for (int i = 0; i < count; ++i)
        creators.push_back(
            {OSF_CREATE_PROGRAM, "-p", "ingest", "-f", "RACE", "-t", "id", "-c", "DA", "-s", std::to_string(i)});
    std::vector<int> statuses = proctest::run_together(creators);
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 0));
    EXPECT_EQ(count - 1, std::count(statuses.begin(), statuses.end(), 2));
    EXPECT_EQ(std::vector<std::string>{"id"}, testsupport::list_dir(root.file("ingest/RACE")));
}

// Names that could leave the store or name no single entry, and malformed
// command lines, are refused with status 1 and create nothing.
TEST_F(OsfCommands, RefusesBadArguments) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"empty dataset", {"-p", "ingest", "-f", "", "-t", "id"}},
        {"slash in dataset", {"-p", "ingest", "-f", "../x", "-t", "id"}},
        {"dot-dot path", {"-p", "..", "-f", "D", "-t", "id"}},
        {"slash in id", {"-p", "ingest", "-f", "D", "-t", "a/b"}},
        {"newline in dataset", {"-p", "ingest", "-f", "D\nE", "-t", "id"}},
        {"missing id", {"-p", "ingest", "-f", "D"}},
        {"option without value", {"-p", "ingest", "-f", "D", "-t"}},
        {"status without stage", {"-p", "ingest", "-f", "D", "-t", "id", "-s", "w"}},
        {"stage without status", {"-p", "ingest", "-f", "D", "-t", "id", "-c", "DA"}},
        {"repeated key", {"-p", "ingest", "-p", "other", "-f", "D", "-t", "id"}},
        {"unknown option", {"-p", "ingest", "-f", "D", "-t", "id", "-x", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(1, create(c.args));
    }
    EXPECT_TRUE(testsupport::list_dir(root.path()).empty());
    EXPECT_EQ(1, present("ingest", "a/b", "id"));
}

// Without an OSF root (unset, or not a directory) both commands fail with 1.
TEST_F(OsfCommands, RootMustBeSet) {
    unsetenv("TREL_OSF_ROOT");
    EXPECT_EQ(1, present("ingest", "D", "id"));
    EXPECT_EQ(1, create({"-p", "ingest", "-f", "D", "-t", "id"}));
    setenv("TREL_OSF_ROOT", root.file("missing").c_str(), 1);
    EXPECT_EQ(1, present("ingest", "D", "id"));
    EXPECT_EQ(1, create({"-p", "ingest", "-f", "D", "-t", "id"}));
}

// A dataset name with blanks and shell characters is one OSF of that name.
TEST_F(OsfCommands, ShellCharactersAreLiteral) {
    std::string dataset = "my data; $(touch pwned) *";
    EXPECT_EQ(0, create({"-p", "ingest", "-f", dataset, "-t", "id"}));
    EXPECT_EQ(55, present("ingest", dataset, "id"));
    EXPECT_TRUE(testsupport::exists(root.file("ingest/" + dataset + "/id")));
    EXPECT_FALSE(testsupport::exists("pwned"));
}
