// osf_index_test.cpp - the OSF store's index of waiting and processing OSFs:
// kept true by the OSF commands, checked against the OSFs when listed, and
// mended by the full sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "osf_index.h"
#include "proc_test_support.h"
#include "test_support.h"
#include "trel_osf.h"

using proctest::run;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

class OsfIndex : public ::testing::Test {
protected:
    void SetUp() override { setenv("TREL_OSF_ROOT", root.path().c_str(), 1); }
    void TearDown() override { unsetenv("TREL_OSF_ROOT"); }

    // Runs an OSF command; its exit status.
    int command(const char* program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        EXPECT_EQ(0, run(argv, &status));
        return status;
    }

    void create(const std::string& dataset, const std::vector<std::string>& stages) {
        std::vector<std::string> args{"-p", "arch", "-f", dataset, "-t", "wfc"};
        args.insert(args.end(), stages.begin(), stages.end());
        ASSERT_EQ(0, command(OSF_CREATE_PROGRAM, args)) << dataset;
    }

    // The entries of the index of path "arch", as "<stage>/<status>/<data id>/<dataset>".
    std::vector<std::string> entries() const {
        std::vector<std::string> found;
        const fs::path index = root.file("arch/.index");
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(index, ignored)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                found.push_back(fs::relative(entry.path(), index).string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // "<dataset> <status>" of each OSF that the index gives for stage `stage`.
    std::vector<std::string> listed(const std::string& stage = "AR") const {
        std::vector<Osf_entry> found;
        std::string error;
        EXPECT_TRUE(OSF_list_stage_statuses("arch", stage, {"w", "p"}, found, error)) << error;
        std::vector<std::string> names;
        for (const Osf_entry& entry : found) names.push_back(entry.dataset + " " + entry.status);
        return names;
    }

    // The same read from every OSF, in the same order.
    std::vector<std::string> read_from_every_osf(const std::string& stage = "AR") const {
        std::vector<Osf_entry> found;
        std::string error;
        EXPECT_TRUE(OSF_list_stage("arch", stage, found, error)) << error;
        std::vector<std::string> names;
        for (const char* status : {"w", "p"}) {
            for (const Osf_entry& entry : found) {
                if (entry.status == status) names.push_back(entry.dataset + " " + entry.status);
            }
        }
        return names;
    }

    // Runs a sweep of "arch" (due at once) to its end; what it did.
    Osf_sweep::Counts sweep() {
        Osf_sweep sweeper;
        std::string error;
        EXPECT_EQ(sweeper.start("arch", 0, error), 1) << error;
        while (sweeper.running()) {
            EXPECT_GE(sweeper.step(std::chrono::steady_clock::now(), error), 0) << error;
        }
        return sweeper.counts();
    }

    TempDir root;
};

}  // namespace

// After each command the index holds exactly the waiting and processing
// stages of the OSFs, and a listing through it agrees with one that reads
// every OSF.
TEST_F(OsfIndex, EachCommandKeepsTheIndexTrue) {
    struct Step {
        const char* what;
        const char* program;
        std::vector<std::string> args;  // after -p arch -f D1 -t wfc
        int status;
        std::vector<std::string> entries;
    } steps[] = {
        {"created waiting", OSF_CREATE_PROGRAM, {"-c", "AR", "-s", "w", "-c", "a/b", "-s", "_"}, 0, {"AR/w/wfc/D1"}},
        {"claimed", OSF_UPDATE_PROGRAM, {"-c", "AR", "-s", "p", "-w", "AR=w", "-k", "h 1 2"}, 0, {"AR/p/wfc/D1"}},
        {"condition fails", OSF_UPDATE_PROGRAM, {"-c", "AR", "-s", "c", "-w", "AR=w"}, 3, {"AR/p/wfc/D1"}},
        {"completed, next stage waiting",
         OSF_UPDATE_PROGRAM,
         {"-c", "AR", "-s", "c", "-c", "a/b", "-s", "w", "-w", "AR=p", "-m", "h 1 2"},
         0,
         {"a%2Fb/w/wfc/D1"}},
        {"a stage added", OSF_UPDATE_PROGRAM, {"-c", ".x", "-s", "p"}, 0, {"%2Ex/p/wfc/D1", "a%2Fb/w/wfc/D1"}},
        {"all done", OSF_UPDATE_PROGRAM, {"-c", ".x", "-s", "c", "-c", "a/b", "-s", "e"}, 0, {}},
        {"set waiting again", OSF_UPDATE_PROGRAM, {"-c", "AR", "-s", "w"}, 0, {"AR/w/wfc/D1"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<std::string> args{"-p", "arch", "-f", "D1", "-t", "wfc"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        EXPECT_EQ(command(step.program, args), step.status);
        EXPECT_EQ(entries(), step.entries);
        for (const char* stage : {"AR", "a/b", ".x"}) EXPECT_EQ(listed(stage), read_from_every_osf(stage)) << stage;
    }
}

// A listing reads each entry's OSF: an entry that its OSF does not bear out
// (the OSF gone, or showing another status, as a crash before an update's
// rename leaves it) is not listed and is removed; the holder of a claim is
// read from the OSF.
TEST_F(OsfIndex, ListingChecksEachEntryAgainstItsOsf) {
    create("D1", {"-c", "AR", "-s", "w"});
    create("D2", {"-c", "AR", "-s", "c"});
    create("D3", {"-c", "AR", "-s", "w"});
    ASSERT_EQ(0,
              command(OSF_UPDATE_PROGRAM, {"-p", "arch", "-f", "D3", "-t", "wfc", "-c", "AR", "-s", "p", "-k", "h"}));
    testsupport::write_file(root.file("arch/.index/AR/w/wfc/D2"), "");  // D2 is complete
    fs::remove_all(root.file("arch/D1"));  // D1 removed, as a cleanup does
    std::vector<Osf_entry> found;
    std::string error;
    ASSERT_TRUE(OSF_list_stage_statuses("arch", "AR", {"w", "p"}, found, error)) << error;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].dataset, "D3");
    EXPECT_EQ(found[0].holder, "h");
    EXPECT_EQ(entries(), std::vector<std::string>{"AR/p/wfc/D3"});
}

// What the commands cannot keep true the sweep mends: an OSF written by hand,
// a crash after a creation's OSF and before its entry, and a crash after an
// update's new file and before its old entry's removal. It runs only when
// due, and only one at a time.
TEST_F(OsfIndex, SweepMendsTheIndex) {
    create("D1", {"-c", "AR", "-s", "w"});
    create("D2", {"-c", "AR", "-s", "w"});
    create("D3", {"-c", "AR", "-s", "c", "-c", "IN", "-s", "_"});
    fs::create_directories(root.file("arch/D4"));
    testsupport::write_file(root.file("arch/D4/wfc"), "path=arch\ndataset=D4\ndata_id=wfc\nstage.IN=p\n");
    fs::remove(root.file("arch/.index/AR/w/wfc/D2"));  // the crash after D2's creation
    fs::create_directories(root.file("arch/.index/IN/p/wfc"));
    testsupport::write_file(root.file("arch/.index/IN/p/wfc/D3"), "");  // the crash before D3's removal
    fs::create_directories(root.file("arch/.index/IN/w/asn"));
    testsupport::write_file(root.file("arch/.index/IN/w/asn/D9"), "");  // an OSF removed by hand
    EXPECT_EQ(listed(), std::vector<std::string>{"D1 w"});  // D2 is missed until the sweep

    Osf_sweep::Counts counts = sweep();
    EXPECT_EQ(counts.osfs_read, 4);
    EXPECT_EQ(counts.entries_made, 2);
    EXPECT_EQ(counts.entries_removed, 2);
    EXPECT_EQ(entries(), (std::vector<std::string>{"AR/w/wfc/D1", "AR/w/wfc/D2", "IN/p/wfc/D4"}));
    EXPECT_EQ(listed(), read_from_every_osf());
    EXPECT_EQ(listed("IN"), std::vector<std::string>{"D4 p"});

    Osf_sweep second, third;
    std::string error;
    EXPECT_EQ(second.start("arch", 3600, error), 0) << "swept a moment ago";
    EXPECT_EQ(second.start("arch", 0, error), 1) << error;
    EXPECT_EQ(third.start("arch", 0, error), 0) << "another sweep runs";
    EXPECT_EQ(second.path(), "arch");
}

// A sweep of a path without any OSF has nothing to do; a bad path is an error.
TEST_F(OsfIndex, SweepOfAnEmptyOrBadPath) {
    Osf_sweep sweeper;
    std::string error;
    EXPECT_EQ(sweeper.start("nothing", 0, error), 0) << error;
    EXPECT_FALSE(sweeper.running());
    EXPECT_EQ(sweeper.start("../x", 0, error), -1);
    EXPECT_NE(error.find("../x"), std::string::npos) << error;
}

// The index directory's name is no dataset's: the commands refuse it.
TEST_F(OsfIndex, DatasetNamedLikeTheIndexIsRefused) {
    EXPECT_EQ(command(OSF_CREATE_PROGRAM, {"-p", "arch", "-f", ".index", "-t", "wfc", "-c", "AR", "-s", "w"}), 1);
    EXPECT_EQ(command(OSF_UPDATE_PROGRAM, {"-p", "arch", "-f", ".index", "-t", "wfc", "-c", "AR", "-s", "w"}), 1);
}

// Stage ids and statuses become one plain directory name each, and back.
TEST(OsfIndexNames, EncodeAndDecode) {
    struct Case {
        const char* value;
        const char* name;
    } cases[] = {{"AR", "AR"}, {"a/b", "a%2Fb"}, {"50%", "50%25"}, {".x", "%2Ex"}, {"..", "%2E."}, {"x.y", "x.y"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(osf::encode_name(c.value), c.name);
        std::string back;
        EXPECT_TRUE(osf::decode_name(c.name, back));
        EXPECT_EQ(back, c.value);
    }
    for (const char* bad : {"", "a/b", ".x", "%2", "%G0", "%2f"}) {
        std::string back;
        EXPECT_FALSE(osf::decode_name(bad, back)) << bad;
    }
}
