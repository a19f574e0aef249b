// disk_fault_test.cpp - a full disk (a small file size limit in a child
// process) and directories that cannot hold files, while writing the request
// file, the FITS trailer and an ingest copy: each reports the failure and
// leaves no partial or temporary file, and what was there before stays whole;
// a write killed midway leaves nothing once it is done again.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "test_support.h"
#include "tfits_public.h"
#include "trel_sys.h"
#include "trel_test_hooks.h"
#include "trel_wfile.h"
#include "vamreq_public.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

const time_t REQUEST_DATE = 1700000000;
// Small enough that none of the writes below fits (the request file is about
// 150 bytes).
const rlim_t FULL_DISK_LIMIT = 64;
// What a write of each kind must leave in place of the file it failed to make.
const char* const PREVIOUS = "the previous file";

// One of the three writers: writes into `out_dir` (ending with "/") its file
// made from `source_dir` + "source.txt". Returns "" on success, else the
// text of the failure as the writer's package words it.
using Writer = std::function<std::string(const std::string& source_dir, const std::string& out_dir)>;

// Enough text for a trailer and a copy far above the limit.
std::string big_text() {
    std::string text;
    for (int line = 0; line < 2000; ++line) text += "line " + std::to_string(line) + " of the trailer\n";
    return text;
}

std::string system_failure(bool succeeded, int error) { return succeeded ? "" : std::strerror(error); }

// The request of dataset "ab12cd01" whose member is `source_dir`/source.txt.
VAMREQ make_request(const std::string& source_dir) {
    VAMREQ id = 0;
    VAMREQ_alloc(&id);
    VAMREQ_DATASET dataset = 0;
    VAMREQ_add_dataset(&id, source_dir.c_str(), "ab12cd01", "wfc", &dataset);
    VAMREQ_add_file_member(&dataset, (source_dir + "source.txt").c_str());
    return id;
}

// The bare name of the request file make_request's request gets.
std::string request_name(const std::string& source_dir) {
    VAMREQ id = make_request(source_dir);
    char filename[VAMREQ_FILENAME_SIZE] = "";
    VAMREQ_filename(&id, "", REQUEST_DATE, filename);
    VAMREQ_free(&id);
    return filename;
}

std::string write_request(const std::string& source_dir, const std::string& out_dir) {
    VAMREQ id = make_request(source_dir);
    char filename[VAMREQ_FILENAME_SIZE];
    errno = 0;
    int status = VAMREQ_create_file(&id, out_dir.c_str(), REQUEST_DATE, filename);
    int error = errno;
    VAMREQ_free(&id);
    return system_failure(status == VAMREQ_SUCCESS, error);
}

const char* const TRAILER_NAME = "ab12cd01.trl";
const char* const COPY_NAME = "ab12cd01_raw.fits";

std::string write_trailer(const std::string& source_dir, const std::string& out_dir) {
    std::string fits = out_dir + TRAILER_NAME;
    std::string text = source_dir + "source.txt";
    int status = TFITS_table_from_text(&fits[0], &text[0]);
    return status == TFITS_SUCCESS ? "" : TFITS_perror(status);
}

std::string copy_to_ingest(const std::string& source_dir, const std::string& out_dir) {
    errno = 0;
    int result = SYS_copy_file((source_dir + "source.txt").c_str(), (out_dir + COPY_NAME).c_str());
    return system_failure(result == 0, errno);
}

struct Writer_case {
    const char* label;
    std::function<std::string(const std::string& source_dir)> name;  // bare name of the file written
    Writer write;
    const char* full_disk_reason;  // a part of the failure's text on a full disk
};

std::vector<Writer_case> writer_cases() {
    return {
        {"request file", request_name, write_request, "File too large"},
        {"FITS trailer", [](const std::string&) { return std::string(TRAILER_NAME); }, write_trailer,
         "cannot write the rows of FITS file "},
        {"ingest copy", [](const std::string&) { return std::string(COPY_NAME); }, copy_to_ingest, "File too large"},
    };
}

}  // namespace

// A full disk: the write fails saying why, leaves neither its file nor a
// temporary one, and the file of that name that was there before is intact.
TEST(DiskFault, FullDiskLeavesNothingPartial) {
    for (const Writer_case& write_case : writer_cases()) {
        SCOPED_TRACE(write_case.label);
        reliability::Lower_case_dir dir;
        write_file(dir.path() + "source.txt", big_text());
        const std::string name = write_case.name(dir.path());
        write_file(dir.path() + name, PREVIOUS);
        int result = reliability::run_with_file_size_limit(FULL_DISK_LIMIT, [&] {
            std::string reason = write_case.write(dir.path(), dir.path());
            std::fprintf(stderr, "%s: %s\n", write_case.label, reason.c_str());
            return reason.find(write_case.full_disk_reason) != std::string::npos ? 0 : 1;
        });
        EXPECT_EQ(result, 0) << "the write did not fail with \"" << write_case.full_disk_reason << "\"";
        EXPECT_EQ(read_file(dir.path() + name), PREVIOUS);
        EXPECT_EQ(testsupport::list_dir(dir.path()), (std::vector<std::string>{name, "source.txt"}));
        // Without the limit the same write succeeds and replaces the file.
        EXPECT_EQ(write_case.write(dir.path(), dir.path()), "");
        EXPECT_NE(read_file(dir.path() + name), PREVIOUS);
        EXPECT_EQ(testsupport::list_dir(dir.path()).size(), 2u);
    }
}

// A directory whose parent is a regular file (what no privilege can write
// into): each write fails saying so and creates nothing anywhere.
TEST(DiskFault, BlockedDirectoryFailsWithReason) {
    for (const Writer_case& write_case : writer_cases()) {
        SCOPED_TRACE(write_case.label);
        reliability::Lower_case_dir dir;
        write_file(dir.path() + "source.txt", big_text());
        const std::string blocked = reliability::blocked_dir(dir.path());
        std::string reason = write_case.write(dir.path(), blocked + "/");
        EXPECT_NE(reason.find("Not a directory"), std::string::npos) << reason;
        EXPECT_EQ(testsupport::list_dir(dir.path()), (std::vector<std::string>{"plain_file", "source.txt"}));
    }
}

// The ingest tree cannot be made under a regular file either.
TEST(DiskFault, IngestTreeUnderAFileIsRefused) {
    testsupport::TempDir dir;
    const std::string blocked = reliability::blocked_dir(dir.path());
    errno = 0;
    EXPECT_EQ(util_create_if_dir_missing((blocked + "/wfc/").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"plain_file"});
}

// A directory without write permission: each write fails saying so and adds
// nothing. Root writes anyway, so the writes run as an ordinary user.
TEST(DiskFault, ReadOnlyDirectoryFailsWithReason) {
    for (const Writer_case& write_case : writer_cases()) {
        SCOPED_TRACE(write_case.label);
        reliability::Lower_case_dir dir;
        write_file(dir.path() + "source.txt", big_text());
        const std::string read_only = dir.path() + "read_only/";
        ASSERT_EQ(mkdir(read_only.c_str(), 0555), 0);
        testsupport::run_unprivileged({dir.path()}, [&] {
            std::string reason = write_case.write(dir.path(), read_only);
            EXPECT_NE(reason.find("Permission denied"), std::string::npos) << reason;
            EXPECT_TRUE(testsupport::list_dir(read_only).empty());
        });
        chmod(read_only.c_str(), 0755);
    }
}

namespace {

// Writes with a window long enough to be killed in: a copy of a large file,
// and a trailer of many lines.
const off_t LARGE_COPY_BYTES = 512L * 1024 * 1024;  // sparse: cheap to make, slow enough to copy
const int LONG_TRAILER_LINES = 400000;

struct Killed_write_case {
    const char* label;
    std::function<void(const std::string& source_dir)> make_source;
    Writer write;
    std::string name;  // the file written
};

std::vector<Killed_write_case> killed_write_cases() {
    return {
        {"ingest copy",
         [](const std::string& source_dir) {
             std::string source = source_dir + "source.txt";
             write_file(source, "start");
             ASSERT_EQ(truncate(source.c_str(), LARGE_COPY_BYTES), 0);
         },
         copy_to_ingest, COPY_NAME},
        {"FITS trailer",
         [](const std::string& source_dir) {
             std::string text;
             for (int line = 0; line < LONG_TRAILER_LINES; ++line)
                 text += "trailer line " + std::to_string(line) + "\n";
             write_file(source_dir + "source.txt", text);
         },
         write_trailer, TRAILER_NAME},
    };
}

// True when process `pid` has a file of directory `dir` open: an unnamed
// temporary shows there as "<dir>/#<inode> (deleted)".
bool has_file_open_in(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : testsupport::list_dir(fds)) {
        char target[4096];
        ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        if (std::string(target, static_cast<std::size_t>(length)).compare(0, dir.size(), dir) == 0) return true;
    }
    return false;
}

// Waits until the writer `pid` has its temporary file in `dir` (a hidden
// entry there, or an unnamed file of it open), at most ten seconds. Returns
// whether it came.
bool wait_for_temporary(pid_t pid, const std::string& dir) {
    for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
        for (const std::string& name : testsupport::list_dir(dir))
            if (name[0] == '.') return true;
        if (has_file_open_in(pid, dir)) return true;
        usleep(1000);
    }
    return false;
}

}  // namespace

// A write killed (SIGKILL) while its temporary file exists, then done again to
// the same name, as a rerun does: the second write succeeds and the directory
// holds the finished file and nothing else. The killed writer's temporary is
// unnamed or, as on a file system without unnamed files, named; the rerun's
// is unnamed where it can be.
TEST(DiskFault, KilledWriteLeavesNoTemporaryFileAfterTheRerun) {
    for (bool unnamed : {true, false}) {
        for (const Killed_write_case& write_case : killed_write_cases()) {
            SCOPED_TRACE(std::string(write_case.label) + (unnamed ? ", unnamed temporary" : ", named temporary"));
            reliability::Lower_case_dir source_dir;
            reliability::Lower_case_dir out_dir;
            write_case.make_source(source_dir.path());
            pid_t child = fork();
            if (child == 0) {
                SYS_set_unnamed_temporaries(unnamed);
                write_case.write(source_dir.path(), out_dir.path());
                _exit(0);
            }
            bool seen = wait_for_temporary(child, out_dir.path());
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_TRUE(seen && WIFSIGNALED(status)) << "the write ended before it could be killed";

            EXPECT_EQ(write_case.write(source_dir.path(), out_dir.path()), "");
            EXPECT_EQ(testsupport::list_dir(out_dir.path()), std::vector<std::string>{write_case.name})
                << "the killed write's temporary file is still there";
        }
    }
}
