// trel_env_test.cpp - reading resource files and looking items up.
#include "trel_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.h"
#include "trel_exceptions.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Item_case {
    const char* content;
    const char* name;
    const char* value;
};

// What each accepted line form yields.
const Item_case item_cases[] = {
    {"MISSION = HST\n", "MISSION", "HST"},
    {"   MISSION\t=\t HST  \t\n", "MISSION", "HST"},  // blanks around name and value
    {"MISSION=HST", "MISSION", "HST"},  // no blanks, no final line break
    {"DIR = \"  two blanks \"\n", "DIR", "  two blanks "},  // quotes keep the inner text
    {"DIR = \"\"\n", "DIR", ""},
    {"EMPTY =\n", "EMPTY", ""},
    {"FILTER = *.fits # not a comment\n", "FILTER", "*.fits # not a comment"},
    {"QUERY = a=b\n", "QUERY", "a=b"},  // only the first "=" separates
    {"SAY = say \"hi\"\n", "SAY", "say \"hi\""},  // quotes inside a value stay
    {"MISSION = HST\r\n", "MISSION", "HST"},  // CRLF line ends
    {"# comment\n! comment\n   # indented comment\n\n   \nMISSION = HST\n", "MISSION", "HST"},
    {"ABC.RENAME_FILES = Y\n", "ABC.RENAME_FILES", "Y"},
};

struct Error_case {
    const char* content;
    const char* expected_part;  // part of the message after the file name
};

// Lines the reader refuses, each reported with its line number.
const Error_case error_cases[] = {
    {"MISSION HST\n", ", line 1: not an item of the form NAME = value: MISSION HST"},
    {"# fine\nA = 1\n= value\n", ", line 3: not an item"},
    {"TWO WORDS = value\n", ", line 1: not an item"},
    {"A = 1\nB = 2\nA = 3\n", ", line 3: item A given twice (first on line 1)"},
    {"A = \"open\n", ", line 1: quoted value does not end with a double quote"},
    {"A = \"\n", ", line 1: quoted value does not end with a double quote"},
    {"A = \"x\" y\n", ", line 1: quoted value"},
};

}  // namespace

// Every accepted form of a line gives the expected name and value.
TEST(TrelEnv, ParsesItemForms) {
    TempDir dir;
    for (const Item_case& c : item_cases) {
        SCOPED_TRACE(c.content);
        write_file(dir.file("task.rsc"), c.content);
        Trel_env env(dir.file("task.rsc"), "");
        EXPECT_EQ(env.get_res_item(c.name), c.value);
        EXPECT_EQ(env.get_res_item(std::string(c.name)), c.value);
    }
}

// A bad line fails the construction with a Bad_val naming the file and the line.
TEST(TrelEnv, RejectsBadLines) {
    TempDir dir;
    const std::string file = dir.file("task.rsc");
    for (const Error_case& c : error_cases) {
        SCOPED_TRACE(c.content);
        write_file(file, c.content);
        try {
            Trel_env env(file, "");
            ADD_FAILURE() << "construction succeeded";
        } catch (const Bad_val<std::string>& error) {
            EXPECT_NE(error.str().find("Resource file " + file + c.expected_part), std::string::npos) << error.str();
        }
    }
}

// A file that is missing, or a directory, cannot be read: the error names it and why.
TEST(TrelEnv, RejectsUnreadableFiles) {
    TempDir dir;
    struct {
        std::string path;
        const char* reason;
    } cases[] = {{dir.file("missing.rsc"), "No such file or directory"}, {dir.path(), "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            Trel_env env(c.path, "");
            ADD_FAILURE() << "construction succeeded";
        } catch (const Bad_val<std::string>& error) {
            EXPECT_NE(error.str().find(c.path), std::string::npos) << error.str();
            EXPECT_NE(error.str().find(c.reason), std::string::npos) << error.str();
        }
    }
}

// A missing item throws No_entry whose entry is the name and whose text names
// the item and the file; names are case-sensitive.
TEST(TrelEnv, MissingItemNamesItAndFile) {
    TempDir dir;
    write_file(dir.file("task.rsc"), "Mission = lower\nMISSION = upper\n");
    Trel_env env(dir.file("task.rsc"), "");
    EXPECT_EQ(env.get_res_item("Mission"), "lower");
    EXPECT_EQ(env.get_res_item("MISSION"), "upper");
    EXPECT_FALSE(env.has_res_item("mission"));
    try {
        env.get_res_item("mission");
        ADD_FAILURE() << "no exception";
    } catch (const No_entry<std::string>& error) {
        EXPECT_EQ(error.arg, "mission");
        EXPECT_EQ(error.str(), "Resource item mission not found in " + dir.file("task.rsc"));
    }
    EXPECT_THROW(env.get_res_item(static_cast<const char*>(nullptr)), No_entry<std::string>);
}

// A class gives the items under its prefix keyed by the rest of their names,
// and nothing from a longer neighbour prefix.
TEST(TrelEnv, ResourceClass) {
    TempDir dir;
    write_file(dir.file("task.rsc"),
               "ABC.RENAME_FILES = Y\nABC.DATASET_DIR = /data/abc\nABCD.RENAME_FILES = N\nAB = x\nMISSION = HST\n");
    Trel_env env(dir.file("task.rsc"), "");
    std::map<std::string, std::string> items{{"KEPT", "before"}};
    env.get_res_class("ABC.", items);
    std::map<std::string, std::string> expected{
        {"KEPT", "before"}, {"RENAME_FILES", "Y"}, {"DATASET_DIR", "/data/abc"}};
    EXPECT_EQ(items, expected);

    try {
        env.get_res_class("XYZ.", items);
        ADD_FAILURE() << "no exception";
    } catch (const No_entry<std::string>& error) {
        EXPECT_EQ(error.arg, "XYZ.");
        EXPECT_NE(error.str().find("XYZ."), std::string::npos);
    }
    EXPECT_THROW(env.get_res_class("abc.", items), No_entry<std::string>);
}

// The pipeline path is returned as given; an environment without one throws.
TEST(TrelEnv, PathName) {
    TempDir dir;
    write_file(dir.file("task.rsc"), "A = 1\n");
    EXPECT_EQ(Trel_env(dir.file("task.rsc"), "/pipe/arch.path").get_path_name(), "/pipe/arch.path");
    EXPECT_THROW(Trel_env(dir.file("task.rsc"), "").get_path_name(), No_entry<std::string>);
}

// set_res_item adds an item or replaces a value in memory; the file is unchanged.
TEST(TrelEnv, SetItemInMemory) {
    TempDir dir;
    write_file(dir.file("task.rsc"), "A = 1\n");
    Trel_env env(dir.file("task.rsc"), "");
    env.set_res_item("DATASET", "o8ba01010");
    env.set_res_item("A", "2");
    EXPECT_EQ(env.get_res_item("DATASET"), "o8ba01010");
    EXPECT_EQ(env.get_res_item("A"), "2");
    EXPECT_EQ(testsupport::read_file(dir.file("task.rsc")), "A = 1\n");
}
