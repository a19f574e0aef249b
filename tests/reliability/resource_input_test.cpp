// resource_input_test.cpp - bad resource files: garbage, missing "=",
// repeated items and very long values, from the parser to the rule set that
// reads them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

#include "dolvan_obs.h"
#include "reliability_support.h"
#include "test_support.h"
#include "trel_env.h"
#include "trel_exceptions.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Bad_file_case {
    const char* label;
    std::string content;
    const char* line;  // the line the error must name
    const char* reason;  // a part of the error text
};

}  // namespace

// Each kind of bad line fails the construction with an error naming the file,
// the line and what is wrong with it.
TEST(ResourceFile, RefusesBadLinesNamingFileAndLine) {
    const Bad_file_case cases[] = {
        {"missing equals sign", "MISSION = DEMO\nLOG_DIR logs\n", "line 2", "not an item of the form NAME = value"},
        {"binary garbage", std::string("\x89PNG\r\n\x1a\n\x00\x01\xfe", 11), "line 1", "not an item"},
        {"garbage after good items", "A = 1\n\x01\x02\x03\n", "line 2", "not an item"},
        {"repeated item", "A = 1\nB = 2\nA = 3\n", "line 3", "item A given twice (first on line 1)"},
        {"repeated item, other spacing", "A=1\n  A   =   1\n", "line 2", "given twice"},
        {"unclosed quote", "A = \"open\n", "line 1", "does not end with a double quote"},
        {"no name", " = value\n", "line 1", ""},
    };
    TempDir dir;
    for (const Bad_file_case& bad : cases) {
        SCOPED_TRACE(bad.label);
        const std::string path = dir.file("bad.rsc");
        write_file(path, bad.content);
        try {
            Trel_env env(path, "");
            ADD_FAILURE() << "accepted";
        } catch (const Bad_val<std::string>& e) {
            EXPECT_EQ(e.arg, path);
            EXPECT_NE(e.str().find("Resource file " + path + ", " + bad.line), std::string::npos) << e.str();
            EXPECT_NE(e.str().find(bad.reason), std::string::npos) << e.str();
        }
    }
}

// A missing file is refused with the system's reason.
TEST(ResourceFile, RefusesMissingFileWithReason) {
    TempDir dir;
    const std::string path = dir.file("absent.rsc");
    try {
        Trel_env env(path, "");
        ADD_FAILURE() << "accepted";
    } catch (const Bad_val<std::string>& e) {
        EXPECT_EQ(e.str(), "Cannot read resource file " + path + ": No such file or directory");
    }
}

// Values and names far beyond any buffer of the task come back whole.
TEST(ResourceFile, KeepsVeryLongValuesWhole) {
    TempDir dir;
    const std::string value(1 << 20, 'v');
    const std::string name(100000, 'N');
    const std::string path = dir.file("long.rsc");
    write_file(path, "LONG = " + value + "\n" + name + " = x\nQUOTED = \" " + value + " \"\nLAST = no final line feed");
    Trel_env env(path, "");
    EXPECT_EQ(env.get_res_item("LONG"), value);
    EXPECT_EQ(env.get_res_item(name), "x");
    EXPECT_EQ(env.get_res_item("QUOTED"), " " + value + " ");
    EXPECT_EQ(env.get_res_item("LAST"), "no final line feed");
}

// A dataset directory longer than a path buffer reaches the rule set whole;
// the search over it finds nothing and writes past no buffer.
TEST(ResourceFile, OverlongDatasetDirectoryFindsNothing) {
    TempDir dir;
    const std::string long_dir = dir.path() + "/" + std::string(5000, 'd');
    const std::string path = dir.file("rules.rsc");
    write_file(path, "WFC.DATASET_DIR = " + long_dir + "\nWFC.DATASET_FILTER = <DATASET_NAME>*\n");
    Trel_env env(path, "");
    testsupport::MsgCapture messages;
    Dolvan_obs obs(env, "ab12cd01", "wfc");
    EXPECT_EQ(obs.get_file_filter(), long_dir + "/ab12cd01*");
    try {
        EXPECT_TRUE(obs.gather_files({"*"}).empty());
    } catch (const Bad_val<std::string>& e) {
        EXPECT_EQ(e.str(), "Error creating OSFILE context");
    }
}

// Control characters and blanks in a rule value arrive as written: the rule
// set does not trim or interpret them (a directory that does not start with
// "/" is relative to the current one).
TEST(ResourceFile, RuleValuesKeepOddCharacters) {
    TempDir dir;
    const std::string path = dir.file("rules.rsc");
    write_file(path,
               "WFC.DATASET_DIR = \" /d i r; '%s' \"\nWFC.DATASET_FILTER = <DATASET_NAME>\\x\nWFC.INGEST_DATA_ID = "
               "w\xc3\xa9\n");
    Trel_env env(path, "");
    testsupport::MsgCapture messages;
    Dolvan_obs obs(env, "ab12cd01", "wfc");
    char* current = getcwd(nullptr, 0);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(obs.get_file_filter(), std::string(current) + "/ /d i r; '%s' /ab12cd01\\x");
    free(current);
    EXPECT_EQ(obs.get_ingest_dataid(), "w\xc3\xa9");
}
