// rule_set_test.cpp - building a rule set from its resource class, lookups and
// the file filter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rules_fixture.h"
#include "trel_env.h"
#include "trel_exceptions.h"

using rulestest::Items;
using rulestest::labelled;
using rulestest::make_rules;
using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

const Items LOCATION = {{"DATASET_DIR", "/store/in"}, {"DATASET_FILTER", "<DATASET_NAME>*"}};

Items with_location(Items items) {
    items.insert(items.begin(), LOCATION.begin(), LOCATION.end());
    return items;
}

}  // namespace

// A class without optional keys gives every default, one debug line per
// absent key in construction order, and the closing empty message; the data
// id is looked up in upper case but kept as given.
TEST(DolvanObsConstruction, DefaultsWhenOptionalKeysAbsent) {
    TempDir dir;
    MsgCapture capture;
    auto rules = make_rules(dir, LOCATION, "ab12cd", "ab");

    const std::string absent = "DEBUG|DEBUG|For data_id ab, found NO keyword ";
    const std::vector<std::string> expected = {absent + "RENAME_FILES",
                                               absent + "REMOVE_DANGLE",
                                               absent + "CONVERT_ASCII",
                                               absent + "ASCII_TRAILER_EXTENSION",
                                               absent + "FITS_TRAILER_EXTENSION",
                                               absent + "NUMBER_EXT_DELIMETER",
                                               absent + "EMBEDDED_EXT",
                                               absent + "INGEST_DATA_ID",
                                               "INFO||\n"};
    EXPECT_EQ(labelled(capture), expected);

    EXPECT_EQ(rules->get_name(), "ab12cd");
    EXPECT_EQ(rules->get_data_id(), "ab");
    EXPECT_FALSE(rules->do_FITS_conversion());
    EXPECT_EQ(rules->get_tra_extension(), "tra");
    EXPECT_EQ(rules->get_trl_extension(), "trl");
    EXPECT_EQ(rules->get_ingest_dataid(), "ab");
    // Number delimeter 1, no embedded extension, no dangle removal:
    EXPECT_EQ(rules->extract_extension("/in/ab12cd_flt_raw.fits"), "RAW");
    EXPECT_EQ(rules->extract_extension("/in/ab12cd_log.raw_0042"), "RAW_0042");
    // No renaming, no dangle cut:
    EXPECT_EQ(rules->get_destination_name("/in/ab12cd_x.trl"), "ab12cd_x.trl");
}

// Every optional key present is read into its rule, and no key is reported
// absent.
TEST(DolvanObsConstruction, ReadsEveryOptionalKey) {
    TempDir dir;
    MsgCapture capture;
    auto rules = make_rules(dir, with_location({{"RENAME_FILES", "yes"},
                                                {"REMOVE_DANGLE", "Y"},
                                                {"CONVERT_ASCII", "y"},
                                                {"ASCII_TRAILER_EXTENSION", "txt"},
                                                {"FITS_TRAILER_EXTENSION", " fit "},
                                                {"NUMBER_EXT_DELIMETER", "2"},
                                                {"EMBEDDED_EXT", "YES"},
                                                {"INGEST_DATA_ID", "abx"}}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"\n"}) << "a present key was reported absent";

    EXPECT_TRUE(rules->do_FITS_conversion());
    EXPECT_EQ(rules->get_tra_extension(), "txt");
    EXPECT_EQ(rules->get_trl_extension(), " fit ");
    EXPECT_EQ(rules->get_ingest_dataid(), "abx");
    EXPECT_EQ(rules->extract_extension("/in/ab12cd_flt_log.txt"), "FLT_LOG");
    EXPECT_EQ(rules->get_destination_name("/in/ab12cd.trl"), "ab12cd_trl.fits");
}

// A flag is true exactly when its value starts with Y or y.
TEST(DolvanObsConstruction, FlagValues) {
    struct Case {
        const char* value;
        bool set;
    };
    const Case cases[] = {{"yes", true},   {"Y", true},  {"y", true},   {"YES", true}, {"Yoghurt", true},
                          {"true", false}, {"N", false}, {"no", false}, {"", false},   {" yes", false}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("CONVERT_ASCII = \"") + c.value + "\"");
        auto rules = make_rules(dir, with_location({{"CONVERT_ASCII", c.value}}));
        EXPECT_EQ(rules->do_FITS_conversion(), c.set);
    }
}

// NUMBER_EXT_DELIMETER reads its leading integer like atoi; a huge value is
// held to int instead of overflowing, and a value of 0 or less gives an empty
// extension.
TEST(DolvanObsConstruction, NumberDelimeterValues) {
    struct Case {
        const char* value;
        const char* extension;  // of /in/w_x_y_z.fits; null: no such underscore
    };
    const Case cases[] = {
        {"1", "Z"}, {"2abc", "Y_Z"}, {" 3", "X_Y_Z"},          {"+2", "Y_Z"},       {"abc", ""}, {"0", ""}, {"-1", ""},
        {"", ""},   {"4", nullptr},  {"99999999999", nullptr}, {"-99999999999", ""}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("NUMBER_EXT_DELIMETER = \"") + c.value + "\"");
        auto rules = make_rules(dir, with_location({{"NUMBER_EXT_DELIMETER", c.value}}));
        if (c.extension) {
            EXPECT_EQ(rules->extract_extension("/in/w_x_y_z.fits"), c.extension);
        } else {
            EXPECT_THROW(rules->extract_extension("/in/w_x_y_z.fits"), Bad_val<std::string>);
        }
    }
}

// The class is found whatever the case of the data id, which messages and
// accessors keep as given.
TEST(DolvanObsConstruction, DataIdCaseOnlyForLookup) {
    TempDir dir;
    for (const std::string data_id : {"ab", "AB", "aB"}) {
        SCOPED_TRACE(data_id);
        MsgCapture capture;
        auto rules = make_rules(dir, LOCATION, "ab12cd", data_id);
        EXPECT_EQ(rules->get_data_id(), data_id);
        EXPECT_EQ(rules->get_ingest_dataid(), data_id);
        EXPECT_TRUE(capture.has("For data_id " + data_id + ", found NO keyword RENAME_FILES"));
    }
}

// A data id without a resource class is refused with the fixed message.
TEST(DolvanObsConstruction, UnknownDataId) {
    TempDir dir;
    MsgCapture capture;
    try {
        make_rules(dir, LOCATION, "ab12cd", "zz");
        FAIL() << "no failure for an unknown data id";
    } catch (const No_entry<std::string>& failure) {
        EXPECT_EQ(failure.str(), "Data id not supported");
        EXPECT_EQ(failure.arg, "");
    }
    EXPECT_EQ(labelled(capture), std::vector<std::string>{"ERROR||The data_id, zz is not supported"});
}

// Dataset names that would search another directory, or add lines to the
// request file, are refused before anything is read; the failure names them
// with control characters shown as codes, and the rule set logs nothing itself.
TEST(DolvanObsConstruction, RefusesUnusableNames) {
    struct Case {
        std::string name;
        const char* text;
    };
    const Case cases[] = {
        {"", "Dataset name \"\" refused: it is empty"},
        {".", "Dataset name \".\" refused: it names a directory"},
        {"..", "Dataset name \"..\" refused: it names a directory"},
        {"ab/cd", "Dataset name \"ab/cd\" refused: it holds \"/\""},
        {"/ab12cd", "Dataset name \"/ab12cd\" refused: it holds \"/\""},
        {"ab\ncd", "Dataset name \"ab\\x0acd\" refused: it holds a control character"},
        {"ab\tcd", "Dataset name \"ab\\x09cd\" refused: it holds a control character"},
        {"ab\x7f", "Dataset name \"ab\\x7f\" refused: it holds a control character"},
        {std::string("ab\0cd", 5), "Dataset name \"ab\\x00cd\" refused: it holds a control character"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MsgCapture capture;
        try {
            make_rules(dir, LOCATION, c.name);
            ADD_FAILURE() << "name accepted";
        } catch (const Bad_val<std::string>& failure) {
            EXPECT_EQ(failure.str(), c.text);
            EXPECT_EQ(failure.arg, c.name);
        }
        // The refusal is the exception's alone: logged once, by its catcher.
        EXPECT_TRUE(capture.records().empty());
    }
}

// Names that merely look unusual are datasets like any other.
TEST(DolvanObsConstruction, AcceptsOtherNames) {
    TempDir dir;
    for (const char* name : {"ab 12cd", "ab*12?[c]", "...", ".ab", "ab.cd", "AB12CD", "ab\\cd"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(make_rules(dir, LOCATION, name)->get_name(), name);
    }
}

// get_res returns stored values exactly and fails for an absent key with the
// key as entry and text, after the debug line.
TEST(DolvanObsGetRes, PresentAndAbsentKeys) {
    TempDir dir;
    auto rules = make_rules(dir, with_location({{"ASN_TABLE_DIR", " asn dir "}}));
    EXPECT_EQ(rules->get_res("ASN_TABLE_DIR"), " asn dir ");
    EXPECT_EQ(rules->get_res("DATASET_DIR"), "/store/in");

    MsgCapture capture;
    for (const char* key : {"NO_SUCH_KEY", "asn_table_dir"}) {
        SCOPED_TRACE(key);
        capture.clear();
        try {
            rules->get_res(key);
            ADD_FAILURE() << "absent key found";
        } catch (const No_entry<std::string>& failure) {
            EXPECT_EQ(failure.arg, key);
            EXPECT_EQ(failure.str(), key);
        }
        EXPECT_EQ(labelled(capture),
                  std::vector<std::string>{std::string("DEBUG|DEBUG|For data_id ab, found NO keyword ") + key});
    }
}

// The filter joins directory and pattern with one slash and replaces the first
// placeholder only, by the name with its glob characters escaped.
TEST(DolvanObsFilter, Composition) {
    struct Case {
        const char* name;
        const char* directory;
        const char* pattern;
        const char* filter;
    };
    const Case cases[] = {
        {"ab12cd", "/store/in/<DATASET_NAME>", "*.fits", "/store/in/ab12cd/*.fits"},
        {"ab12cd", "/store/in", "<DATASET_NAME>_*.fits", "/store/in/ab12cd_*.fits"},
        {"ab12cd", "/store/in/<DATASET_NAME>", "<DATASET_NAME>_*.fits", "/store/in/ab12cd/<DATASET_NAME>_*.fits"},
        {"ab12cd", "/store/in/", "<DATASET_NAME>*", "/store/in//ab12cd*"},
        {"ab12cd", "", "<DATASET_NAME>*", "/ab12cd*"},
        {"ab*1?[2]", "/store/in", "<DATASET_NAME>_*.fits", "/store/in/ab\\*1\\?\\[2\\]_*.fits"},
        {"ab\\cd", "/store/in", "<DATASET_NAME>.*", "/store/in/ab\\\\cd.*"},
        {"ab 12", "/store/in", "<DATASET_NAME>.*", "/store/in/ab 12.*"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        auto rules = make_rules(dir, {{"DATASET_DIR", c.directory}, {"DATASET_FILTER", c.pattern}}, c.name);
        EXPECT_EQ(rules->get_file_filter(), c.filter);
        EXPECT_EQ(rules->get_file_filter(), c.filter) << "second composition differs";
    }
}

// DATASET_DIR keeps its pattern meaning, while the dataset name and the
// current directory match only themselves: a directory with pattern
// characters is the one directory in which the dataset's files are found,
// and both the request's directory and the search name it; none found
// leaves the directory as written, and files in two directories are refused,
// naming both.
TEST(DolvanObsFilter, PatternInTheDirectoryGathers) {
    TempDir dir;
    const std::string root = dir.path();
    for (const char* file :
         {"store/2026/ab12cd/ab12cd_raw.fits", "store/2027/ef34gh/ef34gh_raw.fits", "store/2026/ab[12]cd/ab_raw.fits",
          "store/2026/ab1cd/ab1cd_raw.fits", "flat/ab12cd_raw.fits", "two/a/ab12cd_raw.fits", "two/b/ab12cd_raw.fits",
          "we[i]rd/ab12cd/ab12cd_raw.fits", "weird/ab12cd/decoy_raw.fits"}) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(file)).parent_path());
        testsupport::write_file(dir.file(file), "");
    }
    struct Case {
        const char* label;
        std::string directory;  // DATASET_DIR
        std::string pattern;  // DATASET_FILTER
        std::string name;
        std::string found;  // get_directory
        std::string filter;  // get_file_filter
        std::vector<std::string> gathered;
    };
    const Case cases[] = {
        {"star in the directory",
         root + "/store/*/<DATASET_NAME>",
         "*.fits",
         "ab12cd",
         root + "/store/2026/ab12cd",
         root + "/store/2026/ab12cd/*.fits",
         {root + "/store/2026/ab12cd/ab12cd_raw.fits"}},
        {"bracket in the directory, name in the filter",
         root + "/fl[a]t",
         "<DATASET_NAME>_*.fits",
         "ab12cd",
         root + "/flat",
         root + "/flat/ab12cd_*.fits",
         {root + "/flat/ab12cd_raw.fits"}},
        {"name with glob characters below a pattern",
         root + "/store/*/<DATASET_NAME>",
         "*.fits",
         "ab[12]cd",
         root + "/store/2026/ab[12]cd",
         root + "/store/2026/ab\\[12\\]cd/*.fits",
         {root + "/store/2026/ab[12]cd/ab_raw.fits"}},
        {"nothing found",
         root + "/store/*/<DATASET_NAME>",
         "*.fits",
         "zz99",
         root + "/store/*/zz99",
         root + "/store/*/zz99/*.fits",
         {}},
        {"current directory with glob characters",
         "<DATASET_NAME>",
         "*.fits",
         "ab12cd",
         root + "/we[i]rd/ab12cd",
         root + "/we\\[i\\]rd/ab12cd/*.fits",
         {root + "/we[i]rd/ab12cd/ab12cd_raw.fits"}},
    };
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.file("we[i]rd").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto rules = make_rules(dir, {{"DATASET_DIR", c.directory}, {"DATASET_FILTER", c.pattern}}, c.name);
        EXPECT_EQ(rules->get_directory(), c.found);
        EXPECT_EQ(rules->get_file_filter(), c.filter);
        std::vector<std::string> gathered;
        for (const auto& file : rules->gather_files({"*"})) gathered.push_back(file.first);
        EXPECT_EQ(gathered, c.gathered);
    }
    auto rules = make_rules(dir, {{"DATASET_DIR", root + "/two/*"}, {"DATASET_FILTER", "<DATASET_NAME>_*.fits"}});
    for (int call = 0; call < 2; ++call) {
        try {
            call == 0 ? rules->get_directory() : rules->get_file_filter();
            ADD_FAILURE() << "files in two directories accepted";
        } catch (const Bad_val<std::string>& failure) {
            EXPECT_EQ(failure.arg, root + "/two/*");
            EXPECT_EQ(failure.str(), "The dataset directory " + root + "/two/* (DATASET_DIR of data id ab) matches " +
                                         "ab12cd_*.fits in 2 directories, " + root + "/two/a and " + root +
                                         "/two/b: a request names one directory");
        }
    }
    EXPECT_EQ(chdir(here), 0);
}

// At start-up, a class whose directory and filter both hold the placeholder
// is warned of once, naming the class and both items; a class with the
// placeholder in one of the two, or with only one of the items, is not.
TEST(DolvanObsFilter, PlaceholderInDirectoryAndFilterIsWarnedOfAtStartUp) {
    TempDir dir;
    const std::string path = dir.file("both.rsc");
    testsupport::write_file(path,
                            "MISSION = X\n"
                            "WFC.DATASET_DIR = st0000/<DATASET_NAME>\n"
                            "WFC.DATASET_FILTER = <DATASET_NAME>_*.fits\n"
                            "ASN.DATASET_DIR = st0000/<DATASET_NAME>\n"
                            "ASN.DATASET_FILTER = *.fits\n"
                            "CAL.DATASET_DIR = st0000\n"
                            "CAL.DATASET_FILTER = <DATASET_NAME>_*.fits\n"
                            "ODD.DATASET_FILTER = <DATASET_NAME>/<DATASET_NAME>_*.fits\n"
                            "NIC.DATASET_DIR = <DATASET_NAME>\n"
                            "NIC.DATASET_FILTER = x<DATASET_NAME>\n");
    Trel_env env(path, "");
    MsgCapture capture;
    Dolvan_obs::warn_of_kept_placeholders(env);
    const std::string ending =
        " is replaced by the dataset name, so {class}.DATASET_FILTER matches only file names that hold "
        "<DATASET_NAME> itself and every dataset of the class will fail with \"No files for\"";
    std::vector<std::string> expected;
    for (const std::string class_name : {"NIC", "WFC"}) {
        std::string text = "WARNING||Data id class " + class_name + ": <DATASET_NAME> stands in both " + class_name +
                           ".DATASET_DIR and " + class_name + ".DATASET_FILTER; only the first, in " + class_name +
                           ".DATASET_DIR," + ending;
        text.replace(text.find("{class}"), 7, class_name);
        expected.push_back(text);
    }
    EXPECT_EQ(labelled(capture), expected);
}

// An absent location key fails with its own No_entry (the pattern is read
// first); a filter without placeholder fails with a Bad_val naming it.
TEST(DolvanObsFilter, Failures) {
    TempDir dir;
    struct Case {
        Items items;
        const char* missing_key;
    };
    const Case absent[] = {{{{"ASN_TABLE_DIR", "asn"}}, "DATASET_FILTER"},
                           {{{"DATASET_DIR", "/store/in"}}, "DATASET_FILTER"},
                           {{{"DATASET_FILTER", "<DATASET_NAME>*"}}, "DATASET_DIR"}};
    for (const Case& c : absent) {
        SCOPED_TRACE(c.missing_key);
        auto rules = make_rules(dir, c.items);
        try {
            rules->get_file_filter();
            ADD_FAILURE() << "filter composed without " << c.missing_key;
        } catch (const No_entry<std::string>& failure) {
            EXPECT_EQ(failure.str(), c.missing_key);
        }
    }

    auto rules = make_rules(dir, {{"DATASET_DIR", "/store/in"}, {"DATASET_FILTER", "*.fits"}});
    MsgCapture capture;
    try {
        rules->get_file_filter();
        FAIL() << "filter without placeholder accepted";
    } catch (const Bad_val<std::string>& failure) {
        EXPECT_EQ(failure.str(), "No <DATASET_NAME> in the dataset filter /store/in/*.fits");
        EXPECT_EQ(failure.arg, "/store/in/*.fits");
    }
    EXPECT_EQ(labelled(capture),
              std::vector<std::string>{"ERROR|ERROR|No <DATASET_NAME> in the dataset filter /store/in/*.fits"});
}
