// task_request_test.cpp - request assembly and trailer conversion, on real directories.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db_support.h"
#include "dolvan.h"
#include "dolvan_assembly.h"
#include "dolvan_failure.h"
#include "task_fixture.h"
#include "test_support.h"
#include "trel_exceptions.h"
#include "vamreq_public.h"

using tasktest::DatasetRun;
using tasktest::TaskWorld;
using testsupport::MsgCapture;

namespace {

const char* const TRAILER_TEXT = "line one of the trailer\nline two\n";

// A world of the test's backend with data id wfc (RAW and TRL allowed) whose
// files lie in <world>/data and match "<DATASET_NAME>*".
class RequestTest : public tasktest::WorldTest {
protected:
    void prepare() override {
        data_dir = world->dir().file("data");
        mkdir(data_dir.c_str(), 0755);
        tasktest::add_wfc_class(*world, data_dir, "<DATASET_NAME>*", converts());
    }
    // Whether the data id's ASCII trailers are converted.
    virtual bool converts() const { return false; }
    std::string data(const std::string& name) const { return data_dir + "/" + name; }
    void make(const std::string& name, const std::string& content = "data") const {
        testsupport::write_file(data(name), content);
    }

    std::string data_dir;
};

class ConvertingRequestTest : public RequestTest {
protected:
    bool converts() const override { return true; }
};

// The placeholder test makes a world of its own.
class RequestPlaceholder : public tasktest::BackendTest {};

INSTANTIATE_TEST_SUITE_P(Backends, RequestTest, testsupport::all_backends(), testsupport::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, ConvertingRequestTest, testsupport::all_backends(), testsupport::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, RequestPlaceholder, testsupport::all_backends(), testsupport::backend_name);

// The dataset entry that process_generic created: directory, name, class.
struct Entry {
    std::string dir, name, archclass;
};
std::vector<Entry> entries(long request) {
    std::vector<Entry> found;
    VAMREQ_DATASET_LIST position = 0;
    VAMREQ_dataset_init(request, &position);
    char dir[4096], name[4096], archclass[4096];
    while (VAMREQ_dataset_next(&position, nullptr, dir, name, archclass) == 0) found.push_back({dir, name, archclass});
    return found;
}

// Allowed files become members in byte order of their names; a file whose
// extension is not allowed is left out; with conversion off an ASCII trailer
// is a member under its own name.
TEST_P(RequestTest, AddsAllowedFilesInByteOrder) {
    make("abc.trl");
    make("abc.raw");
    make("abc.spt");
    make("abd.raw");
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    run.task.process_generic(&run.obs, "CAL");
    EXPECT_EQ(tasktest::request_members(run.task._areq), (std::vector<std::string>{data("abc.raw"), data("abc.trl")}));
    const auto found = entries(run.task._areq);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].dir, data_dir + "/");
    EXPECT_EQ(found[0].name, "abc");
    EXPECT_EQ(found[0].archclass, "CAL");
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records().back().text, "2 files are collected for archiving.");
    EXPECT_EQ(capture.records().back().severity, Msg::I);
}

// With nothing allowed on disk the request keeps one empty dataset entry and
// the caller learns the filter.
TEST_P(RequestTest, NoAllowedFileLeavesAnEmptyEntryAndThrows) {
    make("abc.spt");
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    EXPECT_EQ(tasktest::no_entry_text([&] { run.task.process_generic(&run.obs, "CAL"); }),
              "No files for " + data_dir + "/abc*");
    EXPECT_TRUE(capture.has(" 0 file members are collected for archiving."));
    EXPECT_EQ(entries(run.task._areq).size(), 1u);
    int count = -1;
    VAMREQ_get_count(run.task._areq, &count);
    EXPECT_EQ(count, 0);
}

// The first file that cannot be added ends the step: members before it stay,
// later files are not added.
TEST_P(RequestTest, FirstFailingMemberStopsTheWalk) {
    make("abc.raw");
    ASSERT_EQ(symlink("no_such_target", data("abc.sraw").c_str()), 0);
    make("abc.trl");
    world->db().exec("insert into valid_extensions values ('wfc', 'SRAW', 'T');");
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    EXPECT_EQ(tasktest::no_entry_text([&] { run.task.process_generic(&run.obs, "CAL"); }),
              "Error adding" + data("abc.sraw"));
    EXPECT_EQ(tasktest::request_members(run.task._areq), std::vector<std::string>{data("abc.raw")});
    EXPECT_TRUE(capture.contains("Error gathering file, " + data("abc.sraw") + "\nReason: "));
}

// With conversion on, an ASCII trailer is replaced by its FITS conversion,
// named <dir>/<dataset>_<ext>.fits and carrying its source's time; a gathered
// ".fits" file is added under its own name.
TEST_P(ConvertingRequestTest, ConvertsTrailersAndKeepsFitsFiles) {
    make("abc.trl", TRAILER_TEXT);
    make("abc_raw.fits", "not converted");
    tasktest::set_file_time(data("abc.trl"), 1600000000);
    tasktest::set_file_time(data("abc_raw.fits"), 1500000000);
    DatasetRun run(*world, "abc", "wfc");
    run.task.process_generic(&run.obs, "CAL");
    EXPECT_EQ(tasktest::request_members(run.task._areq),
              (std::vector<std::string>{data("abc_trl.fits"), data("abc_raw.fits")}));
    EXPECT_EQ(testsupport::read_file(data("abc_trl.fits")).rfind("SIMPLE  =", 0), 0u);
    EXPECT_EQ(testsupport::read_file(data("abc.trl")), TRAILER_TEXT);
    EXPECT_EQ(testsupport::read_file(data("abc_raw.fits")), "not converted");
    EXPECT_EQ(tasktest::file_time(data("abc_trl.fits")), 1600000000);
    time_t archdate = 0;
    VAMREQ_get_archdate(run.task._areq, &archdate);
    EXPECT_EQ(archdate, 1600000000);
}

// A second run over the same directory finds the conversion of the first run
// beside its source; it becomes a member once, not twice.
TEST_P(ConvertingRequestTest, ConvertedTrailerOfAnEarlierRunIsAddedOnce) {
    make("abc.trl", TRAILER_TEXT);
    {
        DatasetRun first(*world, "abc", "wfc");
        first.task.process_generic(&first.obs, "CAL");
    }
    ASSERT_TRUE(testsupport::exists(data("abc_trl.fits")));
    DatasetRun second(*world, "abc", "wfc");
    MsgCapture capture;
    second.task.process_generic(&second.obs, "CAL");
    EXPECT_EQ(tasktest::request_members(second.task._areq), std::vector<std::string>{data("abc_trl.fits")});
    EXPECT_TRUE(capture.has("1 files are collected for archiving."));
}

// Two trailers that would be converted to one FITS name (abc.trl and
// abc_x.trl, both of extension TRL) are refused before anything is
// converted, naming both files: the second conversion would replace the
// first, whose trailer would never be archived. No member is added.
TEST_P(ConvertingRequestTest, TwoTrailersOfOneConversionAreRefused) {
    make("abc.raw");
    make("abc.trl", TRAILER_TEXT);
    make("abc_x.trl", TRAILER_TEXT);
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    const std::string text = tasktest::no_entry_text([&] { run.task.process_generic(&run.obs, "CAL"); });
    const std::string expected = "Files " + data("abc.trl") + " and " + data("abc_x.trl") +
                                 " would both be converted to " + data("abc_trl.fits") +
                                 ": the dataset is refused before anything is converted";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(capture.has(expected));
    EXPECT_FALSE(testsupport::exists(data("abc_trl.fits")));
    EXPECT_TRUE(tasktest::request_members(run.task._areq).empty());
}

// A directory holding the name placeholder is the dataset's own directory,
// for the request entry and for the converted trailer alike.
TEST_P(RequestPlaceholder, DirectoryPlaceholderIsReplacedByTheDatasetName) {
    TaskWorld world(GetParam());
    const std::string root = world.dir().file("store");
    mkdir(root.c_str(), 0755);
    mkdir((root + "/abc").c_str(), 0755);
    testsupport::write_file(root + "/abc/abc.trl", TRAILER_TEXT);
    tasktest::add_wfc_class(world, root + "/<DATASET_NAME>", "*.trl", true);
    DatasetRun run(world, "abc", "wfc");
    run.task.process_generic(&run.obs, "CAL");
    const auto found = entries(run.task._areq);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].dir, root + "/abc/");
    EXPECT_EQ(tasktest::request_members(run.task._areq), std::vector<std::string>{root + "/abc/abc_trl.fits"});
}

// The members planned for gathered files: conversions named after the
// dataset, ".fits" files kept, and a gathered conversion of another gathered
// file left out wherever it sorts.
TEST_P(RequestTest, PlanMembersNamesConversionsAndDropsTheirCopies) {
    using Gathered = std::map<std::string, std::string>;
    const struct {
        const char* label;
        bool convert;
        Gathered gathered;
        std::vector<std::string> names;
        std::vector<bool> converted;
    } cases[] = {
        {"conversion off",
         false,
         Gathered{{data("abc.trl"), "TRL"}, {data("abc_raw.fits"), "RAW"}},
         {data("abc.trl"), data("abc_raw.fits")},
         {false, false}},
        {"conversion on",
         true,
         Gathered{{data("abc.trl"), "TRL"}, {data("abc_raw.fits"), "RAW"}},
         {data("abc_trl.fits"), data("abc_raw.fits")},
         {true, false}},
        {"copy sorts after its source",
         true,
         Gathered{{data("abc.trl"), "TRL"}, {data("abc_trl.fits"), "TRL"}},
         {data("abc_trl.fits")},
         {true}},
        {"copy sorts before its source",
         true,
         Gathered{{data("abc_trl.fits"), "TRL"}, {data("abc~.trl"), "TRL"}},
         {data("abc_trl.fits")},
         {true}},
        {"short name", true, Gathered{{data("x.fits"), "FITS"}}, {data("x.fits")}, {false}},
    };
    DatasetRun run(*world, "abc", "wfc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> names;
        std::vector<bool> converted;
        for (const Dolvan_member& member : dolvan_plan_members(run.obs, c.convert, c.gathered)) {
            names.push_back(member.name);
            converted.push_back(member.converted);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(converted, c.converted);
    }
}

// A conversion that succeeds writes exactly two messages.
TEST_P(RequestTest, ConversionWritesTwoMessagesOnSuccess) {
    make("abc.trl", TRAILER_TEXT);
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    run.task.convert_tra(data("abc.trl"), data("abc_trl.fits"));
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].text, "Converting " + data("abc.trl") + " to fits file, " + data("abc_trl.fits"));
    EXPECT_EQ(capture.records()[0].severity, Msg::I);
    EXPECT_EQ(capture.records()[1].text, data("abc.trl") + " converted to fits file, " + data("abc_trl.fits"));
    EXPECT_EQ(capture.records()[1].severity, Msg::I);
}

// An ASCII name that matches nothing is not an error: only the first message,
// and a file under the FITS name stays as it was.
TEST_P(RequestTest, MissingAsciiFileLeavesTheTargetUntouched) {
    make("abc_trl.fits", "earlier");
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    run.task.convert_tra(data("abc.trl"), data("abc_trl.fits"));
    EXPECT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(testsupport::read_file(data("abc_trl.fits")), "earlier");
}

// Glob characters in an ASCII name match only themselves: ab[c].trl is
// converted, although the pattern ab[c].trl would name abc.trl.
TEST_P(RequestTest, AsciiNameWithGlobCharactersIsFoundAsItself) {
    make("ab[c].trl", TRAILER_TEXT);
    DatasetRun run(*world, "abc", "wfc");
    run.task.convert_tra(data("ab[c].trl"), data("abc_trl.fits"));
    EXPECT_EQ(testsupport::read_file(data("abc_trl.fits")).rfind("SIMPLE  =", 0), 0u);
}

// The conversion's failures, each after the "Converting " message: the
// exception text and the error message, and no file left under the FITS
// name (neither a partial nor an empty one, nor an earlier conversion that
// would be taken for this trailer's).
TEST_P(RequestTest, ConversionFailures) {
    make("abc.trl", TRAILER_TEXT);
    // TFITS refuses a FITS name without an extension.
    make("abc_trl", "earlier");
    const struct {
        const char* label;
        std::string fits_name;
        const char* exception;
        std::string message;
    } cases[] = {
        {"conversion fails", data("abc_trl"), "Error converting text in trailer",
         "Error converting " + data("abc.trl") + " to fits file.\nReason: "},
        {"directory cannot be written", data("missing/abc_trl.fits"), "Error opening fits trailer",
         "Error creating " + data("missing/abc_trl.fits") + " for fits file conversion. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DatasetRun run(*world, "abc", "wfc");
        MsgCapture capture;
        EXPECT_EQ(tasktest::no_entry_text([&] { run.task.convert_tra(data("abc.trl"), c.fits_name); }), c.exception);
        ASSERT_EQ(capture.records().size(), 2u);
        EXPECT_EQ(capture.records()[1].text.rfind(c.message, 0), 0u) << capture.records()[1].text;
        EXPECT_EQ(capture.records()[1].severity, Msg::E);
        EXPECT_FALSE(testsupport::exists(c.fits_name));
    }
    EXPECT_EQ(testsupport::read_file(data("abc.trl")), TRAILER_TEXT);
}

// A name that does not fit the conversion's 4096-character buffers is refused
// before anything is created.
TEST_P(RequestTest, OverlongNameIsRefused) {
    make("abc.trl", TRAILER_TEXT);
    const std::string long_fits = data(std::string(4096, 'f') + ".fits");
    DatasetRun run(*world, "abc", "wfc");
    for (const auto& names : {std::make_pair(data("abc.trl"), long_fits),
                              std::make_pair(data(std::string(4100, 'a') + ".trl"), data("abc_trl.fits"))}) {
        try {
            run.task.convert_tra(names.first, names.second);
            ADD_FAILURE() << "no exception";
        } catch (const No_entry<std::string>& e) {
            EXPECT_NE(e.str().find("(at most 4095)"), std::string::npos) << e.str();
        }
    }
    EXPECT_FALSE(testsupport::exists(data("abc_trl.fits")));
}

}  // namespace

// With conversion on, a file whose content is FITS or compressed already is
// never converted as text: it is a member under its own name, with a warning
// naming it, what it holds and the name it is archived under (here, without
// RENAME_FILES, its own). Text that only starts like a magic number is still
// converted.
TEST_P(ConvertingRequestTest, FitsOrCompressedContentIsNeverConverted) {
    struct Case {
        const char* name;
        std::string content;
        const char* kind;
    };
    const Case cases[] = {
        {"abc.fit", "SIMPLE  =                    T / image" + std::string(200, ' '), "FITS"},
        {"abc.gz", std::string("\x1f\x8b\x08\x00rest", 8), "gzip"},
        {"abc.bz2", "BZh91AY&SY", "bzip2"},
        {"abc.xz",
         std::string("\xfd"
                     "7zXZ\0rest",
                     10),
         "xz"},
        {"abc.zst", "\x28\xb5\x2f\xfdrest", "zstd"},
        {"abc.z", "\x1f\x9drest", "compress"},
    };
    for (const char* extension : {"FIT", "GZ", "BZ2", "XZ", "ZST", "Z"})
        world->db().exec(std::string("insert into valid_extensions values ('wfc', '") + extension + "', 'T');");
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        make(c.name, c.content);
        expected.push_back(data(c.name));
    }
    testsupport::not_valid_fits(data("abc.fit"));  // its first card only
    make("abc.trl", "BZhello, a trailer\n");
    expected.push_back(data("abc_trl.fits"));
    std::sort(expected.begin(), expected.end());
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    run.task.process_generic(&run.obs, "CAL");
    std::vector<std::string> members = tasktest::request_members(run.task._areq);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testsupport::read_file(data(c.name)), c.content);
        EXPECT_TRUE(capture.has(data(c.name) + " is not converted to a FITS table: its content is " + c.kind +
                                " already; it is archived as it is, under the name " + c.name));
    }
}

// A trailer whose lines had to change to be valid FITS text gives one warning
// naming the file and how many lines changed.
TEST_P(ConvertingRequestTest, ChangedTrailerLinesAreWarnedOnce) {
    make("abc.trl", "tab\there\r\nplain\ncaf\xc3\xa9\r\n");
    DatasetRun run(*world, "abc", "wfc");
    MsgCapture capture;
    run.task.process_generic(&run.obs, "CAL");
    int warnings = 0;
    for (const Msg_record& record : capture.records()) warnings += record.severity == Msg::W ? 1 : 0;
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(capture.has(data("abc.trl") + ": 2 lines changed to be valid FITS text in " + data("abc_trl.fits") +
                            " (tabs expanded to blanks, carriage returns before line feeds dropped, other bytes"
                            " outside printable ASCII written as '?')"));
}

// A member that cannot be opened for reading fails the assembly, naming the
// file and the system's reason: a plain member, and a trailer before it is
// converted. Run as an ordinary user, whom the file's mode binds.
TEST_P(ConvertingRequestTest, UnreadableMemberFailsTheAssembly) {
    for (const char* name : {"abc_raw.fits", "abc.trl"}) {
        SCOPED_TRACE(name);
        std::remove(data("abc_raw.fits").c_str());
        std::remove(data("abc.trl").c_str());
        make(name);
        ASSERT_EQ(chmod(data(name).c_str(), 0), 0);
        DatasetRun run(*world, "abc", "wfc");
        testsupport::run_unprivileged({world->dir().path()}, [&] {
            MsgCapture capture;
            try {
                run.task.process_generic(&run.obs, "CAL");
                ADD_FAILURE() << "an unreadable member was archived";
            } catch (const No_entry<std::string>& failure) {
                EXPECT_EQ(failure.str(), "Cannot read member file " + data(name));
                EXPECT_EQ(dolvan_failure_reason(failure), "Permission denied");
            }
            EXPECT_TRUE(capture.has("Cannot read member file " + data(name) + ": Permission denied"));
            EXPECT_FALSE(testsupport::exists(data("abc_trl.fits")));
        });
    }
}

// The directory the request names is the one searched, absolute, resolved
// when the request is assembled: a relative DATASET_DIR is taken from the
// current directory, environment references in DATASET_DIR are expanded, a
// "$" of the dataset name never is, and a DATASET_DIR with a pattern is the
// directory the files were found in, where the trailer's conversion goes.
TEST_P(RequestPlaceholder, RequestDirectoryIsTheSearchedOneAbsolute) {
    TaskWorld world(GetParam());
    const std::string store = world.dir().file("store");
    setenv("DOLVAN_T_STORE", store.c_str(), 1);
    struct Case {
        const char* label;
        std::string dataset_dir;
        std::string dataset;
        std::string expected;
    };
    const Case cases[] = {
        {"relative", "store/<DATASET_NAME>", "abc", store + "/abc"},
        {"relative with ./", "./store/<DATASET_NAME>", "abc", store + "/abc"},
        {"environment reference", "$DOLVAN_T_STORE/<DATASET_NAME>", "abc", store + "/abc"},
        {"dollar in the name", store + "/<DATASET_NAME>", "ab$DOLVAN_T_STORE", store + "/ab$DOLVAN_T_STORE"},
        {"pattern in the directory", "store/*/<DATASET_NAME>", "abc", store + "/2026/abc"},
    };
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(world.dir().path().c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mkdir(store.c_str(), 0755);
        mkdir((store + "/2026").c_str(), 0755);
        mkdir(c.expected.c_str(), 0755);
        testsupport::write_file(c.expected + "/" + c.dataset + ".trl", TRAILER_TEXT);
        world.items.erase(std::remove_if(world.items.begin(), world.items.end(),
                                         [](const auto& item) { return item.first.rfind("WFC.", 0) == 0; }),
                          world.items.end());
        tasktest::add_wfc_class(world, c.dataset_dir, "*.trl", true);
        DatasetRun run(world, c.dataset, "wfc");
        run.task.process_generic(&run.obs, "CAL");
        const auto found = entries(run.task._areq);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].dir, c.expected + "/");
        EXPECT_EQ(tasktest::request_members(run.task._areq),
                  std::vector<std::string>{c.expected + "/" + c.dataset + "_trl.fits"});
    }
    EXPECT_EQ(chdir(here), 0);
    unsetenv("DOLVAN_T_STORE");
}
