// gather_test.cpp - gathering a dataset's files from real directories: which
// files are kept, the walk over the allowed extensions, order and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "rules_fixture.h"
#include "trel_exceptions.h"

using rulestest::Items;
using rulestest::labelled;
using rulestest::make_rules;
using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

using Gathered = std::map<std::string, std::string>;

// A dataset directory "in" in a fresh temporary directory, searched with the
// pattern "<DATASET_NAME>*" unless a test says otherwise.
class DolvanObsGather : public ::testing::Test {
protected:
    DolvanObsGather() : in(dir.file("in")) { EXPECT_EQ(mkdir(in.c_str(), 0755), 0); }

    void add_files(const std::vector<std::string>& names) {
        for (const std::string& name : names) testsupport::write_file(path(name), "data\n");
    }
    std::string path(const std::string& name) const { return in + "/" + name; }
    std::unique_ptr<Dolvan_obs> rules(const std::string& name = "ab12cd", Items extra = {}) {
        extra.push_back({"DATASET_DIR", in});
        extra.push_back({"DATASET_FILTER", "<DATASET_NAME>*"});
        return make_rules(dir, extra, name);
    }
    std::string filter() const { return in + "/ab12cd*"; }

    TempDir dir;
    std::string in;
};

const std::string DEBUG = "DEBUG|DEBUG|";

}  // namespace

// Files of the dataset whose extension is listed (in any case) are kept with
// their upper-case extension; other extensions and other datasets are not.
TEST_F(DolvanObsGather, KeepsFilesWithAllowedExtensions) {
    add_files({"ab12cd_raw.fits", "ab12cd_flt.fits", "ab12cd_jif.fits", "ab12cd.trl", "other_raw.fits"});
    MsgCapture capture;
    const Gathered gathered = rules()->gather_files({"raw", "Flt", "TRL", "xyz"});

    const Gathered expected = {
        {path("ab12cd.trl"), "TRL"}, {path("ab12cd_flt.fits"), "FLT"}, {path("ab12cd_raw.fits"), "RAW"}};
    EXPECT_EQ(gathered, expected);
    EXPECT_TRUE(capture.has(path("ab12cd_jif.fits") + " NOT an allowed member"));
    EXPECT_TRUE(capture.has(path("ab12cd_raw.fits") + " IS  an allowed member"));
    EXPECT_FALSE(capture.contains("other_raw"));
}

// The exact log of one file for several lists: an exact entry ends the walk,
// "*" lets it go on, and a file is kept once however many entries allow it.
TEST_F(DolvanObsGather, WalkOverAllowedExtensions) {
    struct Case {
        std::vector<std::string> allowed;
        std::vector<std::string> walk;
        bool kept;
    };
    const Case cases[] = {
        {{"*", "RAW"}, {"wildcard match ", "RAW is valid "}, true},
        {{"RAW", "*"}, {"RAW is valid "}, true},
        {{"*", "XYZ", "*"}, {"wildcard match ", "wildcard match "}, true},
        {{"raw"}, {"RAW is valid "}, true},
        {{"Raw", "raw"}, {"RAW is valid "}, true},
        {{"RAWX", "RA", "**"}, {}, false},
        {{}, {}, false},
    };
    add_files({"ab12cd_raw.fits"});
    auto rule_set = rules();
    const std::string file = path("ab12cd_raw.fits");
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& entry : c.allowed) trace += "[" + entry + "]";
        SCOPED_TRACE(trace);
        MsgCapture capture;
        const Gathered gathered = rule_set->gather_files(c.allowed);

        std::vector<std::string> expected = {DEBUG + "Filter is " + filter() + ", status is 0",
                                             DEBUG + "Filter is " + filter(),
                                             DEBUG + "Filename is " + file + ", ext is RAW"};
        for (const std::string& line : c.walk) expected.push_back(DEBUG + line);
        expected.push_back(DEBUG + file + (c.kept ? " IS  an allowed member" : " NOT an allowed member"));
        EXPECT_EQ(labelled(capture), expected);
        EXPECT_EQ(gathered, (c.kept ? Gathered{{file, "RAW"}} : Gathered{}));
    }
}

// An empty extension passes only through "*" or an empty entry.
TEST_F(DolvanObsGather, EmptyExtension) {
    struct Case {
        std::vector<std::string> allowed;
        bool kept;
    };
    const Case cases[] = {{{"RAW"}, false}, {{"*"}, true}, {{""}, true}, {{}, false}, {{"FITS", ""}, true}};
    add_files({"ab12cd_.fits"});
    auto rule_set = rules();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowed.empty() ? "empty list" : "[" + c.allowed.front() + "]...");
        const Gathered gathered = rule_set->gather_files(c.allowed);
        EXPECT_EQ(gathered, (c.kept ? Gathered{{path("ab12cd_.fits"), ""}} : Gathered{}));
    }
}

// Paths are stored as the search returned them and ordered byte by byte, so
// upper-case names come before "_" and lower-case names.
TEST_F(DolvanObsGather, ByteOrderOfPaths) {
    add_files({"ab12cdz_raw.fits", "ab12cdZ_raw.fits", "ab12cd_raw.fits", "ab12cdB_raw.fits", "ab12cda_raw.fits"});
    const Gathered gathered = rules()->gather_files({"*"});
    std::vector<std::string> order;
    for (const auto& file : gathered) order.push_back(file.first);
    EXPECT_EQ(order,
              (std::vector<std::string>{path("ab12cdB_raw.fits"), path("ab12cdZ_raw.fits"), path("ab12cd_raw.fits"),
                                        path("ab12cda_raw.fits"), path("ab12cdz_raw.fits")}));
}

// One ill-formed name fails the whole gathering with the extraction's failure
// and stops the search there: later files are not looked at.
TEST_F(DolvanObsGather, IllFormedNameFailsTheDataset) {
    add_files({"ab12cd_raw.fits", "ab12cdx", "ab12cdy_raw.fits"});
    auto rule_set = rules();
    MsgCapture capture;
    try {
        rule_set->gather_files({"*"});
        FAIL() << "ill-formed name accepted";
    } catch (const Bad_val<std::string>& failure) {
        EXPECT_EQ(failure.str(), "Could not extract extract extension from " + path("ab12cdx"));
    }
    EXPECT_TRUE(capture.has("Error finding delimeters for .ext"));
    EXPECT_FALSE(capture.contains("ab12cdy"));

    // The rule set is unchanged and gathers again once the name is gone.
    ASSERT_EQ(unlink(path("ab12cdx").c_str()), 0);
    EXPECT_EQ(rule_set->gather_files({"RAW"}).size(), 2u);
}

// A dataset directory that does not exist holds no files.
TEST_F(DolvanObsGather, MissingDirectoryGathersNothing) {
    auto rule_set = make_rules(dir, {{"DATASET_DIR", dir.file("absent")}, {"DATASET_FILTER", "<DATASET_NAME>*"}});
    MsgCapture capture;
    EXPECT_TRUE(rule_set->gather_files({"*"}).empty());
    EXPECT_TRUE(capture.has("Filter is " + dir.file("absent") + "/ab12cd*, status is 0"));
}

// A search that cannot start (a directory that loops onto itself) fails with
// the status logged first.
TEST_F(DolvanObsGather, SearchThatCannotStart) {
    const std::string loop = dir.file("loop");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    auto rule_set = make_rules(dir, {{"DATASET_DIR", loop}, {"DATASET_FILTER", "<DATASET_NAME>*"}});
    MsgCapture capture;
    try {
        rule_set->gather_files({"*"});
        FAIL() << "search started in a looping directory";
    } catch (const Bad_val<std::string>& failure) {
        EXPECT_EQ(failure.str(), "Error creating OSFILE context");
        EXPECT_EQ(failure.arg, "");
    }
    const std::vector<std::string> log = labelled(capture);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(DEBUG + "Filter is " + loop + "/ab12cd*, status is ", 0), 0u) << log[0];
    EXPECT_NE(log[0], DEBUG + "Filter is " + loop + "/ab12cd*, status is 0");
}

// An absent location key fails before any search is made.
TEST_F(DolvanObsGather, AbsentLocationKey) {
    auto rule_set = make_rules(dir, {{"DATASET_FILTER", "<DATASET_NAME>*"}});
    MsgCapture capture;
    EXPECT_THROW(rule_set->gather_files({"*"}), No_entry<std::string>);
    EXPECT_FALSE(capture.contains("Filter is"));
}

// Blanks and glob characters of the dataset name match only themselves.
TEST_F(DolvanObsGather, NameMatchesLiterally) {
    add_files({"ab 12[x]*_raw.fits", "ab 12x_raw.fits", "ab 12[x]abc_raw.fits", "ab 12[x]?_raw.fits"});
    EXPECT_EQ(rules("ab 12[x]*")->gather_files({"RAW"}), (Gathered{{path("ab 12[x]*_raw.fits"), "RAW"}}));
    EXPECT_EQ(rules("ab 12x")->gather_files({"RAW"}), (Gathered{{path("ab 12x_raw.fits"), "RAW"}}));
}

// With the placeholder in the directory part only that dataset's directory is
// searched.
TEST_F(DolvanObsGather, PlaceholderInDirectory) {
    for (const char* sub : {"/ab12cd", "/other"}) {
        ASSERT_EQ(mkdir((in + sub).c_str(), 0755), 0);
        testsupport::write_file(in + sub + "/x_raw.fits", "data\n");
    }
    auto rule_set = make_rules(dir, {{"DATASET_DIR", in + "/<DATASET_NAME>"}, {"DATASET_FILTER", "*.fits"}});
    EXPECT_EQ(rule_set->gather_files({"RAW"}), (Gathered{{in + "/ab12cd/x_raw.fits", "RAW"}}));
}
