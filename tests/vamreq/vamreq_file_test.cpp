// vamreq_file_test.cpp - the archive request files: their names, their exact
// lines in both forms, and the guarantee that a file is whole or absent.
#include "vamreq_public.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "vamreq_fixture.h"

extern char** environ;

using testsupport::read_file;
using testsupport::TempDir;
using vamreqtest::directory_entries;
using vamreqtest::dumped;
using vamreqtest::local_time;
using vamreqtest::make_member;
using vamreqtest::read_whole;
using vamreqtest::Request;
using vamreqtest::ScopedTimeZone;

namespace {

const std::string saved_dir = std::string(DOLVAN_SOURCE_DIR) + "/tests/vamreq/data/";

// A zone with daylight saving time that needs no time zone database.
const char* const central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";

// The example request: one dataset ab1234xyz of class cal in /data/x/ with
// three members, the latest modified 4 March 2004 22:15:30 local time, data
// type generic.
void fill_example(Request& request, const TempDir& members) {
    VAMREQ_DATASET set = request.add_dataset("/data/x/", "ab1234xyz", "cal");
    const time_t times[] = {local_time(2004, 3, 1, 8, 0, 0), local_time(2004, 3, 4, 22, 15, 30),
                            local_time(2004, 2, 29, 23, 59, 59)};
    int serial = 0;
    for (time_t when : times) {
        std::string path = make_member(members, "member" + std::to_string(serial++) + ".fits", when);
        ASSERT_EQ(0, VAMREQ_add_file_member(&set, path.c_str()));
    }
    ASSERT_EQ(0, VAMREQ_set_data_type(&request.id, "generic"));
}

// The request date of the example: 5 March 2004 14:07:09 local time.
time_t example_reqdate() { return local_time(2004, 3, 5, 14, 7, 9); }

// The text without its last `count` lines.
std::string without_last_lines(std::string text, int count) {
    for (int i = 0; i < count; ++i) {
        text.pop_back();
        text.erase(text.rfind('\n') + 1);
    }
    return text;
}

// Request files are written under relative names in a fresh directory that
// is the working directory, because the composed name is lower-cased whole
// and the temporary directory's own name may hold capitals.
class VamreqFile : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, getcwd(_previous_dir, sizeof _previous_dir));
        ASSERT_EQ(0, chdir(_work.path().c_str()));
        ASSERT_EQ(0, mkdir("req", 0755));
    }
    void TearDown() override { ASSERT_EQ(0, chdir(_previous_dir)); }

    TempDir _work;
    TempDir _members;
    char _previous_dir[4096] = "";
    char _filename[VAMREQ_FILENAME_SIZE] = "";
};

}  // namespace

// The example request as a disk request: its name and its exact lines; the
// name is kept in the request.
TEST_F(VamreqFile, DiskRequestOfExample) {
    Request request;
    fill_example(request, _members);
    ASSERT_EQ(0, VAMREQ_create_file(&request.id, "req/", example_reqdate(), _filename));
    EXPECT_STREQ("req/20040305_140709_ab1234xyz_cal.areq", _filename);
    EXPECT_EQ(_filename, read_whole(VAMREQ_get_filename, request.id));
    EXPECT_EQ(read_file(saved_dir + "example_disk.areq"), read_file(_filename));
    EXPECT_EQ(std::vector<std::string>{"20040305_140709_ab1234xyz_cal.areq"}, directory_entries("req"));
}

// The example request as a tape request.
TEST_F(VamreqFile, TapeRequestOfExample) {
    Request request;
    fill_example(request, _members);
    ASSERT_EQ(0, VAMREQ_create_tape_request(&request.id, "req/", example_reqdate(), _filename));
    EXPECT_STREQ("req/20040305_140709_ab1234xyz_cal.areq", _filename);
    EXPECT_EQ(read_file(saved_dir + "example_tape.areq"), read_file(_filename));
}

// The dump operations write the body only: all but the two closing lines.
TEST(VamreqDump, BodiesEndBeforeClosingLines) {
    TempDir members;
    Request request;
    fill_example(request, members);
    int status = -1;
    EXPECT_EQ(without_last_lines(read_file(saved_dir + "example_disk.areq"), 2),
              dumped(VAMREQ_dump, &request.id, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(without_last_lines(read_file(saved_dir + "example_tape.areq"), 2),
              dumped(VAMREQ_dump_tape, &request.id, &status));
    EXPECT_EQ(0, status);
}

// Two datasets: both listed in order, the tape form's SAVESET names the last.
TEST_F(VamreqFile, TwoDatasetsSavesetFromLast) {
    Request request;
    fill_example(request, _members);
    VAMREQ_DATASET second = request.add_dataset("/data/y/", "zz9999", "sci");
    std::string member = make_member(_members, "second.fits", local_time(2004, 1, 1, 0, 0, 0));
    ASSERT_EQ(0, VAMREQ_add_file_member(&second, member.c_str()));

    ASSERT_EQ(0, VAMREQ_create_tape_request(&request.id, "req/", example_reqdate(), _filename));
    EXPECT_STREQ("req/20040305_140709_ab1234xyz_cal.areq", _filename);
    EXPECT_EQ(read_file(saved_dir + "two_datasets_tape.areq"), read_file(_filename));
    ASSERT_EQ(0, VAMREQ_create_file(&request.id, "req/", example_reqdate(), _filename));
    EXPECT_EQ(read_file(saved_dir + "two_datasets_disk.areq"), read_file(_filename));
}

// The file name: directory as passed, request time, at most 19 characters of
// the first dataset's name, its class; the whole in lower case.
TEST(VamreqFilename, Composition) {
    struct Case {
        const char* label;
        const char* directory;
        const char* name;
        const char* archclass;
        const char* expected;
    };
    const Case cases[] = {
        {"example", "/req/", "ab1234xyz", "cal", "/req/20040305_140709_ab1234xyz_cal.areq"},
        {"19 characters kept whole", "/req/", "abcdefghij123456789", "cal",
         "/req/20040305_140709_abcdefghij123456789_cal.areq"},
        {"25 characters cut to 19", "/req/", "abcdefghij123456789XYZUVW", "cal",
         "/req/20040305_140709_abcdefghij123456789_cal.areq"},
        {"capitals lowered everywhere", "/Req/DIR/", "AB1234XYZ", "CAL", "/req/dir/20040305_140709_ab1234xyz_cal.areq"},
        {"empty directory", "", "ab1234xyz", "cal", "20040305_140709_ab1234xyz_cal.areq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Request request;
        request.add_dataset("/data/x/", c.name, c.archclass);
        request.add_dataset("/data/y/", "OTHER", "OTH");
        char filename[VAMREQ_FILENAME_SIZE];
        EXPECT_EQ(0, VAMREQ_filename(&request.id, c.directory, example_reqdate(), filename));
        EXPECT_STREQ(c.expected, filename);
    }
}

// The name may take 255 characters; one more is refused with ENAMETOOLONG.
TEST(VamreqFilename, LengthLimit) {
    const std::string suffix = "20040305_140709_ab1234xyz_cal.areq";
    for (size_t length : {size_t{255}, size_t{256}, size_t{4000}}) {
        SCOPED_TRACE(length);
        std::string directory = "/" + std::string(length - suffix.size() - 2, 'd') + "/";
        Request request;
        request.add_dataset("/data/x/", "ab1234xyz", "cal");
        char filename[VAMREQ_FILENAME_SIZE];
        errno = 0;
        int status = VAMREQ_filename(&request.id, directory.c_str(), example_reqdate(), filename);
        if (length <= 255) {
            EXPECT_EQ(0, status);
            EXPECT_EQ(directory + suffix, filename);
        } else {
            EXPECT_EQ(3, status);
            EXPECT_EQ(ENAMETOOLONG, errno);
            EXPECT_STREQ("", filename);
        }
    }
}

// Capitals in the stored texts are lowered in the file name only: the lines
// keep them.
TEST_F(VamreqFile, LinesKeepStoredCase) {
    Request request;
    VAMREQ_DATASET set = request.add_dataset("/Data/X/", "AB1234XYZ", "CAL");
    std::string member = make_member(_members, "m.fits", local_time(2004, 3, 4, 22, 15, 30));
    ASSERT_EQ(0, VAMREQ_add_file_member(&set, member.c_str()));
    ASSERT_EQ(0, VAMREQ_set_data_type(&request.id, "Generic"));
    ASSERT_EQ(0, VAMREQ_create_file(&request.id, "req/", example_reqdate(), _filename));
    EXPECT_STREQ("req/20040305_140709_ab1234xyz_cal.areq", _filename);
    EXPECT_EQ(
        "ARCHDATE=04-MAR-2004 22:15:30\nDATATYPE=Generic\n#\nDATASET_NAME=AB1234XYZ\nARCHIVE_CLASS=CAL\n"
        "DIRECTORY=/Data/X/\nCOUNT=1\n#\nEND_FILE\n",
        read_file(_filename));
}

// Without members there is no archive date, and a data type never set is
// empty: both lines are written with nothing after "=".
TEST(VamreqDump, NoMembersNoDataType) {
    Request request;
    request.add_dataset("/data/x/", "ab1234xyz", "cal");
    int status = -1;
    EXPECT_EQ("ARCHDATE=\nDATATYPE=\n#\nDATASET_NAME=ab1234xyz\nARCHIVE_CLASS=cal\nDIRECTORY=/data/x/\nCOUNT=0\n",
              dumped(VAMREQ_dump, &request.id, &status));
    EXPECT_EQ(0, status);
}

// The archive date is shown in the local time of the process, daylight
// saving included.
TEST(VamreqDump, ArchiveDateInLocalTimeWithDaylightSaving) {
    ScopedTimeZone zone(central_europe);
    struct Case {
        const char* label;
        time_t winter;  // UTC instants
        time_t summer;
        const char* expected;
    };
    const Case cases[] = {
        {"summer member later", 1074168000 /* 2004-01-15 12:00 UTC */, 1089892800 /* 2004-07-15 12:00 UTC */,
         "ARCHDATE=15-JUL-2004 14:00:00\n"},
        {"winter member later", 1103112000 /* 2004-12-15 12:00 UTC */, 1089892800, "ARCHDATE=15-DEC-2004 13:00:00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir members;
        Request request;
        VAMREQ_DATASET set = request.add_dataset("/data/x/", "ab1234xyz", "cal");
        for (time_t when : {c.winter, c.summer}) {
            std::string path = make_member(members, "m" + std::to_string(when), when);
            ASSERT_EQ(0, VAMREQ_add_file_member(&set, path.c_str()));
        }
        int status = -1;
        std::string body = dumped(VAMREQ_dump, &request.id, &status);
        EXPECT_EQ(c.expected, body.substr(0, body.find('\n') + 1));
    }
}

namespace {

// Builds a locale with German month names under `root` and returns its name;
// empty when the system cannot build one.
std::string build_german_locale(const std::string& root) {
    std::string output = root + "/de_DE.UTF-8";
    const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", output.c_str(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return "";
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return "de_DE.UTF-8";
}

}  // namespace

// The months of the archive date are English whatever the locale; a locale
// with German names shows MAR, MAY, OCT and DEC all the same.
TEST(VamreqDump, MonthNamesIgnoreLocale) {
    TempDir locales;
    std::string name = build_german_locale(locales.path());
    if (name.empty()) DOLVAN_CANNOT_RUN("localedef cannot build de_DE");
    setenv("LOCPATH", locales.path().c_str(), 1);
    const char* set = setlocale(LC_ALL, name.c_str());
    unsetenv("LOCPATH");
    ASSERT_NE(nullptr, set) << "cannot use the locale built in " << locales.path();
    char probe[16];
    struct tm march = {};
    march.tm_mon = 2;
    strftime(probe, sizeof probe, "%b", &march);
    EXPECT_STRNE("Mar", probe) << "the locale does not rename the months";

    const struct {
        int month;
        const char* expected;
    } cases[] = {{3, "ARCHDATE=05-MAR-2004 14:07:09\n"},
                 {5, "ARCHDATE=05-MAY-2004 14:07:09\n"},
                 {10, "ARCHDATE=05-OCT-2004 14:07:09\n"},
                 {12, "ARCHDATE=05-DEC-2004 14:07:09\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.month);
        TempDir members;
        Request request;
        VAMREQ_DATASET dataset = request.add_dataset("/data/x/", "ab1234xyz", "cal");
        std::string path = make_member(members, "m", local_time(2004, c.month, 5, 14, 7, 9));
        ASSERT_EQ(0, VAMREQ_add_file_member(&dataset, path.c_str()));
        int status = -1;
        std::string body = dumped(VAMREQ_dump, &request.id, &status);
        EXPECT_EQ(c.expected, body.substr(0, body.find('\n') + 1));
    }
    setlocale(LC_ALL, "C");
}

// Writing again under the same name replaces the file whole; the file has
// the permissions of a newly created one, and no temporary file stays.
TEST_F(VamreqFile, RewriteReplacesFile) {
    mode_t previous_mask = umask(027);
    Request request;
    fill_example(request, _members);
    ASSERT_EQ(0, VAMREQ_create_tape_request(&request.id, "req/", example_reqdate(), _filename));
    ASSERT_EQ(0, VAMREQ_create_file(&request.id, "req/", example_reqdate(), _filename));
    umask(previous_mask);

    EXPECT_EQ(read_file(saved_dir + "example_disk.areq"), read_file(_filename));
    struct stat status;
    ASSERT_EQ(0, stat(_filename, &status));
    EXPECT_EQ(0640u, status.st_mode & 0777);
    EXPECT_EQ(std::vector<std::string>{"20040305_140709_ab1234xyz_cal.areq"}, directory_entries("req"));
}

// Nothing to write, or a file that cannot be created: the status says so,
// errno tells why, and nothing is left behind.
TEST_F(VamreqFile, FailuresLeaveNothing) {
    testsupport::write_file("plain", "not a directory");
    struct Case {
        const char* label;
        bool with_dataset;
        std::string directory;
        int expected_status;
        int expected_errno;  // 0: not examined
    };
    const std::vector<Case> cases = {
        {"no dataset", false, "req/", 2, 0},
        {"missing directory", true, "absent/", 3, ENOENT},
        {"directory is a file", true, "plain/", 3, ENOTDIR},
        {"name too long", true, "req/" + std::string(230, 'x') + "/", 3, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (auto create : {VAMREQ_create_file, VAMREQ_create_tape_request}) {
            Request request;
            if (c.with_dataset) fill_example(request, _members);
            strcpy(_filename, "untouched");
            errno = 0;
            EXPECT_EQ(c.expected_status, create(&request.id, c.directory.c_str(), example_reqdate(), _filename));
            if (c.expected_errno != 0) {
                EXPECT_EQ(c.expected_errno, errno);
            }
            if (c.expected_status == 2) {
                EXPECT_STREQ("untouched", _filename);
            }
            // The request keeps the name it composed, if any, also when the
            // file could not be written.
            EXPECT_EQ(c.expected_status == 2 ? "" : std::string(_filename),
                      read_whole(VAMREQ_get_filename, request.id));
            EXPECT_TRUE(directory_entries("req").empty());
            EXPECT_EQ((std::vector<std::string>{"plain", "req"}), directory_entries("."));
        }
    }
}

// A directory the process may not write to: status 3 with EACCES. Root may
// write anywhere, so the request is written as an ordinary user.
TEST_F(VamreqFile, UnwritableDirectory) {
    Request request;
    fill_example(request, _members);
    ASSERT_EQ(0, chmod("req", 0555));
    testsupport::run_unprivileged({_work.path(), _members.path()}, [&] {
        errno = 0;
        EXPECT_EQ(3, VAMREQ_create_file(&request.id, "req/", example_reqdate(), _filename));
        EXPECT_EQ(EACCES, errno);
        EXPECT_TRUE(directory_entries("req").empty());
    });
}

// A disk that fills up while the file is written (a small file size limit):
// status 3 with errno telling why, no temporary file, and the request file
// written earlier under that name stays as it was.
TEST_F(VamreqFile, FullDiskLeavesEarlierFile) {
    Request request;
    fill_example(request, _members);
    ASSERT_EQ(0, VAMREQ_create_file(&request.id, "req/", example_reqdate(), _filename));
    const std::string earlier = read_file(_filename);
    const std::string name = _filename;

    auto write_with_small_limit = [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 40;
        setrlimit(RLIMIT_FSIZE, &limit);
        errno = 0;
        int status = VAMREQ_create_tape_request(&request.id, "req/", example_reqdate(), _filename);
        int reason = errno;
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
        if (status != 3) {
            fprintf(stderr, "status %d\n", status);
            _exit(1);
        }
        if (reason != EFBIG) {
            fprintf(stderr, "errno %d\n", reason);
            _exit(2);
        }
        _exit(0);
    };
    EXPECT_EXIT(write_with_small_limit(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(earlier, read_file(name));
    EXPECT_EQ(std::vector<std::string>{"20040305_140709_ab1234xyz_cal.areq"}, directory_entries("req"));
}

// A stream that cannot take the lines: the dump reports 3 with errno.
TEST(VamreqDump, FailedWriteIsReported) {
    TempDir members;
    Request request;
    fill_example(request, members);
    for (auto dump : {VAMREQ_dump, VAMREQ_dump_tape}) {
        FILE* full = fopen("/dev/full", "w");
        ASSERT_NE(nullptr, full);
        setvbuf(full, nullptr, _IONBF, 0);
        errno = 0;
        EXPECT_EQ(3, dump(&request.id, full));
        EXPECT_EQ(ENOSPC, errno);
        fclose(full);
    }
}

// The tape form needs a dataset for its SAVESET line; the disk form writes
// the header lines of an empty request.
TEST(VamreqDump, EmptyRequest) {
    Request request;
    int status = -1;
    EXPECT_EQ("", dumped(VAMREQ_dump_tape, &request.id, &status));
    EXPECT_EQ(2, status);
    EXPECT_EQ("ARCHDATE=\nDATATYPE=\n", dumped(VAMREQ_dump, &request.id, &status));
    EXPECT_EQ(0, status);
    VAMREQ none = 0;
    EXPECT_EQ("", dumped(VAMREQ_dump, &none, &status));
    EXPECT_EQ(2, status);
}
