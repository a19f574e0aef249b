// wfile_test.cpp - whole-file writers (open, write, commit, abort) and the
// fault injection of the platform's file and process operations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "proc_test_support.h"
#include "test_support.h"
#include "trel_test_hooks.h"
#include "trel_sys.h"
#include "trel_wfile.h"

using testsupport::list_dir;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

extern "C" int wfile_c_write(const char* destination, const char* text, int nth);

namespace {

const char* const EARLIER = "the earlier whole file";
const char* const NEWER = "the newer whole file, longer than the earlier one";

// Turns fault injection off again whatever a test did.
class Faults : public testing::Test {
protected:
    void TearDown() override { SYS_inject_failure(0); }
};

using WholeFile = Faults;
using FaultInjection = Faults;

// Writes NEWER to `destination` through a writer opened with `flags`: by
// descriptor, or by name as a library that creates its own file would.
// Returns the commit's result (-1 when an earlier step failed).
int write_whole(const std::string& destination, int flags) {
    SYS_wfile* file = SYS_wfile_open(destination.c_str(), flags);
    if (file == nullptr) return -1;
    bool written = true;
    if ((flags & SYS_WFILE_BY_NAME) != 0) {
        FILE* out = std::fopen(SYS_wfile_path(file), "wx");
        written = out != nullptr && std::fputs(NEWER, out) >= 0;
        if (out != nullptr) written = std::fclose(out) == 0 && written;
    } else {
        written = SYS_wfile_write(file, NEWER, std::string(NEWER).size()) == 0;
    }
    if (!written) {
        SYS_wfile_abort(file);
        return -1;
    }
    return SYS_wfile_commit(file);
}

}  // namespace

// Until the commit the destination keeps its earlier content and the data
// sits in the temporary: an unnamed one where the file system has them (no
// entry in the directory), else the hidden named one. The commit replaces
// the destination whole and leaves nothing else in the directory.
TEST_F(WholeFile, CommitReplacesTheDestinationWhole) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        SYS_set_unnamed_temporaries(unnamed);
        TempDir dir;
        write_file(dir.file("dest"), EARLIER);
        SYS_wfile* file = SYS_wfile_open(dir.file("dest").c_str(), 0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::string(SYS_wfile_path(file)), dir.file(unnamed ? "dest" : ".dest.part"));
        EXPECT_EQ(std::string(SYS_wfile_destination(file)), dir.file("dest"));
        ASSERT_EQ(SYS_wfile_write(file, NEWER, std::string(NEWER).size()), 0);
        EXPECT_EQ(read_file(dir.file("dest")), EARLIER);
        if (unnamed) {
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"dest"});
        } else {
            EXPECT_EQ(read_file(dir.file(".dest.part")), NEWER);
        }
        ASSERT_EQ(SYS_wfile_commit(file), 0);
        EXPECT_EQ(read_file(dir.file("dest")), NEWER);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"dest"});
    }
    SYS_set_unnamed_temporaries(1);
}

// A C program writes a whole file, and a fault fails it cleanly.
TEST_F(WholeFile, UsableFromC) {
    TempDir dir;
    write_file(dir.file("dest"), EARLIER);
    EXPECT_EQ(wfile_c_write(dir.file("dest").c_str(), NEWER, 2), -1);
    EXPECT_EQ(read_file(dir.file("dest")), EARLIER);
    EXPECT_EQ(wfile_c_write(dir.file("dest").c_str(), NEWER, 0), 0);
    EXPECT_EQ(read_file(dir.file("dest")), NEWER);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"dest"});
}

// Putting a file in place, by either kind of temporary: a destination that
// exists is replaced, or kept with EEXIST when the writer must not replace
// it; one that does not exist appears. Nothing else is left, also not the
// named temporary that a killed writer of the same destination left.
TEST_F(WholeFile, CommitPutsTheFileInPlaceOrRefuses) {
    struct Case {
        const char* label;
        int flags;
        bool exists;
        int result;
        std::string after;
    } cases[] = {
        {"new", 0, false, 0, NEWER},
        {"replaced", 0, true, 0, NEWER},
        {"new, no replace", SYS_WFILE_NO_REPLACE, false, 0, NEWER},
        {"kept, no replace", SYS_WFILE_NO_REPLACE, true, -1, EARLIER},
    };
    for (bool unnamed : {true, false}) {
        SYS_set_unnamed_temporaries(unnamed);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (unnamed ? ", unnamed temporary" : ", named temporary"));
            TempDir dir;
            if (c.exists) write_file(dir.file("dest"), EARLIER);
            write_file(dir.file(".dest.part"), "left by a killed writer");
            SYS_wfile* file = SYS_wfile_open(dir.file("dest").c_str(), c.flags);
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(SYS_wfile_write(file, NEWER, std::string(NEWER).size()), 0);
            errno = 0;
            EXPECT_EQ(SYS_wfile_commit(file), c.result);
            if (c.result != 0) {
                EXPECT_EQ(errno, EEXIST);
            }
            EXPECT_EQ(read_file(dir.file("dest")), c.after);
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"dest"});
        }
    }
    SYS_set_unnamed_temporaries(1);
}

// An aborted writer leaves the earlier file and no temporary; null writers
// are refused by commit and ignored by abort.
TEST_F(WholeFile, AbortKeepsTheEarlierFile) {
    TempDir dir;
    write_file(dir.file("dest"), EARLIER);
    for (int flags : {0, static_cast<int>(SYS_WFILE_BY_NAME)}) {
        SCOPED_TRACE(flags);
        SYS_wfile* file = SYS_wfile_open(dir.file("dest").c_str(), flags);
        ASSERT_NE(file, nullptr);
        if (flags == SYS_WFILE_BY_NAME) write_file(SYS_wfile_path(file), NEWER);
        errno = ENOSPC;
        SYS_wfile_abort(file);
        EXPECT_EQ(errno, ENOSPC) << "abort changed errno";
        EXPECT_EQ(read_file(dir.file("dest")), EARLIER);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"dest"});
    }
    SYS_wfile_abort(nullptr);
    errno = 0;
    EXPECT_EQ(SYS_wfile_commit(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SYS_wfile_open("", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A writer by name gets a free name in a private directory beside its
// locked temporary, even where a killed writer left them behind (its data
// file, or a link planted in its place), and no descriptor to write to.
TEST_F(WholeFile, WriterByNameTakesOverWhatAKilledWriterLeft) {
    for (const char* left : {"data file", "data directory", "link"}) {
        SCOPED_TRACE(left);
        TempDir dir;
        TempDir outside;
        write_file(outside.file("victim"), "outside");
        write_file(dir.file(".dest.part"), "the lock of a killed writer");
        const std::string data = dir.file(".dest.part-data");
        if (std::string(left) == "data file") write_file(data, "half a file of a killed writer");
        if (std::string(left) == "data directory") {
            ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
            write_file(data + "/data", "half a file of a killed writer");
        }
        if (std::string(left) == "link") {
            ASSERT_EQ(symlink(outside.path().c_str(), data.c_str()), 0);
        }
        SYS_wfile* file = SYS_wfile_open(dir.file("dest").c_str(), SYS_WFILE_BY_NAME);
        ASSERT_NE(file, nullptr);
        struct stat made;
        ASSERT_EQ(lstat(data.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_mode & 0777, 0700u);
        EXPECT_FALSE(testsupport::exists(SYS_wfile_path(file)));
        EXPECT_EQ(SYS_wfile_fd(file), -1);
        EXPECT_EQ(SYS_wfile_write(file, "x", 1), -1);
        EXPECT_EQ(errno, EINVAL);
        write_file(SYS_wfile_path(file), NEWER);
        ASSERT_EQ(SYS_wfile_commit(file), 0);
        EXPECT_EQ(read_file(dir.file("dest")), NEWER);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"dest"});
        EXPECT_EQ(list_dir(outside.path()), std::vector<std::string>{"victim"});
        EXPECT_EQ(read_file(outside.file("victim")), "outside");
    }
}

// A symbolic link at the destination is refused at the commit (ELOOP),
// whichever way the data was written: the link stays as it was, its target
// is untouched, and no temporary is left.
TEST_F(WholeFile, CommitRefusesALinkAtTheDestination) {
    for (int flags : {0, static_cast<int>(SYS_WFILE_BY_NAME), static_cast<int>(SYS_WFILE_NO_REPLACE)}) {
        for (bool unnamed : {true, false}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + (unnamed ? ", unnamed" : ", named"));
            SYS_set_unnamed_temporaries(unnamed);
            TempDir dir;
            write_file(dir.file("victim"), "outside");
            ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("dest").c_str()), 0);
            errno = 0;
            EXPECT_EQ(write_whole(dir.file("dest"), flags), -1);
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(read_file(dir.file("victim")), "outside");
            char target[4096] = "";
            ASSERT_GT(readlink(dir.file("dest").c_str(), target, sizeof target - 1), 0);
            EXPECT_EQ(std::string(target), dir.file("victim"));
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"dest", "victim"}));
        }
    }
    SYS_set_unnamed_temporaries(1);
}

// Each counted operation of a whole file's writing, failed in turn: the
// writing fails with EIO and leaves the earlier file and no temporary, except
// that a failed final flush of the directory leaves the new file in place
// (its durability unknown, so the writing still fails). The operations are
// exactly those the flush policy names, in order.
TEST_F(WholeFile, EveryFailedOperationLeavesTheEarlierFile) {
    struct Case {
        const char* label;
        std::function<int(const std::string& source, const std::string& destination)> write;
        std::vector<std::string> operations;
    };
    const std::vector<Case> cases = {
        {"by descriptor",
         [](const std::string&, const std::string& to) { return write_whole(to, 0); },
         {"create", "write", "fsync", "rename", "fsync"}},
        {"by descriptor, flush deferred",
         [](const std::string&, const std::string& to) { return write_whole(to, SYS_WFILE_DEFER_SYNC); },
         {"create", "write", "rename"}},
        {"by name",
         [](const std::string&, const std::string& to) { return write_whole(to, SYS_WFILE_BY_NAME); },
         {"create", "fsync", "rename", "fsync"}},
        {"copy",
         [](const std::string& from, const std::string& to) { return SYS_copy_file(from.c_str(), to.c_str()); },
         {"create", "copy", "fsync", "rename", "fsync"}},
        {"copy, sync off",
         [](const std::string& from, const std::string& to) {
             SYS_set_copy_sync(0);
             int result = SYS_copy_file(from.c_str(), to.c_str());
             SYS_set_copy_sync(1);
             return result;
         },
         {"create", "copy", "rename"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> failed;
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE("operation " + std::to_string(nth));
            TempDir dir;
            write_file(dir.file("source"), NEWER);
            write_file(dir.file("dest"), EARLIER);
            SYS_inject_failure(nth);
            errno = 0;
            int result = c.write(dir.file("source"), dir.file("dest"));
            std::string kind = SYS_injected_operation();
            long counted = SYS_operation_count();
            SYS_inject_failure(0);
            if (counted < nth) {
                EXPECT_EQ(result, 0) << "a run without a fault failed";
                EXPECT_EQ(read_file(dir.file("dest")), NEWER);
                EXPECT_EQ(counted, static_cast<long>(c.operations.size()));
                break;
            }
            failed.push_back(kind);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, EIO);
            bool last_flush = nth == static_cast<int>(c.operations.size()) && kind == "fsync";
            EXPECT_EQ(read_file(dir.file("dest")), last_flush ? NEWER : EARLIER);
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"dest", "source"}));
        }
        EXPECT_EQ(failed, c.operations);
    }
}

// Directory creation counts only the directories it makes, and a failed one
// reports EIO; a failed spawn is a program that cannot be started; the batch
// flush fails too. The count restarts with each injection.
TEST_F(FaultInjection, DirectoriesSpawnsAndFlushesFail) {
    TempDir dir;
    const std::string nested = dir.file("a/b/c/");
    SYS_inject_failure(0);
    ASSERT_EQ(util_create_if_dir_missing(dir.file("a").c_str()), 0);
    EXPECT_EQ(SYS_operation_count(), 1);
    SYS_inject_failure(2);
    errno = 0;
    EXPECT_EQ(util_create_if_dir_missing(nested.c_str()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::string(SYS_injected_operation()), "mkdir");
    EXPECT_TRUE(testsupport::exists(dir.file("a/b")));
    EXPECT_FALSE(testsupport::exists(dir.file("a/b/c")));
    EXPECT_EQ(SYS_operation_count(), 2);
    SYS_inject_failure(1);
    EXPECT_EQ(util_create_if_dir_missing(dir.file("a/b").c_str()), 0) << "an existing directory costs nothing";
    EXPECT_EQ(SYS_operation_count(), 0);
    EXPECT_EQ(std::string(SYS_injected_operation()), "");

    int status = -5;
    SYS_inject_failure(1);
    errno = 0;
    EXPECT_EQ(proctest::run({"true"}, &status), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(status, -5);
    EXPECT_EQ(std::string(SYS_injected_operation()), "spawn");
    SYS_inject_failure(0);
    EXPECT_EQ(proctest::run({"true"}, &status), 0);
    EXPECT_EQ(status, 0);

    SYS_inject_failure(1);
    errno = 0;
    EXPECT_EQ(SYS_sync_dir(dir.path().c_str()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::string(SYS_injected_operation()), "fsync");
}
