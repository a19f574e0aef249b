// copy_test.cpp - SYS_copy_file: whole copies, kept times, the mode of a new
// file, nothing left behind by a failure; SYS_open_regular, which opens its
// sources; SYS_compare_files.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_test_support.h"
#include "test_support.h"
#include "trel_test_hooks.h"
#include "trel_sys.h"
#include "trel_wfile.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string pattern_text(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return text;
}

}  // namespace

// A copy has the source's bytes and modification time, the mode of a new
// file (not the source's), and replaces an existing destination whole.
TEST(SysCopyFile, CopiesBytesModeAndTime) {
    TempDir dir;
    std::string source = dir.file("source.fits");
    std::string destination = dir.file("copy.fits");
    std::string content = pattern_text(3 * 1024 * 1024 + 17);
    write_file(source, content);
    chmod(source.c_str(), 0640);
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 500000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, source.c_str(), times, 0));
    write_file(destination, "an older, longer content that must disappear entirely............");

    ASSERT_EQ(0, SYS_copy_file(source.c_str(), destination.c_str()));

    EXPECT_EQ(content, read_file(destination));
    struct stat copied;
    ASSERT_EQ(0, stat(destination.c_str(), &copied));
    EXPECT_EQ(SYS_new_file_mode(), copied.st_mode & 07777);
    EXPECT_EQ(1234567890, copied.st_mtim.tv_sec);
    EXPECT_EQ(500000000, copied.st_mtim.tv_nsec);
    EXPECT_EQ((std::vector<std::string>{"copy.fits", "source.fits"}), testsupport::list_dir(dir.path()));
}

// Only a regular file opens (a link is followed to it): the others fail at
// once, a FIFO without blocking, with what they are; the descriptor of a
// regular file reads blocking. The copy of each fails the same way and
// leaves nothing.
TEST(SysCopyFile, OnlyRegularFilesOpen) {
    TempDir dir;
    write_file(dir.file("regular"), "data");
    ASSERT_EQ(symlink(dir.file("regular").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
    const struct {
        const char* name;
        int error;  // 0: it opens
        const char* kind;
    } cases[] = {
        {"regular", 0, "a regular file"},     {"link", 0, "a regular file"},          {"fifo", EINVAL, "a FIFO"},
        {"directory", EISDIR, "a directory"}, {"null", EINVAL, "a character device"}, {"missing", ENOENT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* kind = "unset";
        errno = 0;
        int fd = SYS_open_regular(dir.file(c.name).c_str(), &kind);
        EXPECT_EQ(kind == nullptr ? std::string("null") : std::string(kind),
                  c.kind == nullptr ? std::string("null") : std::string(c.kind));
        const std::string copy = dir.file(std::string(c.name) + ".copy");
        if (c.error == 0) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            close(fd);
            EXPECT_EQ(SYS_copy_file(dir.file(c.name).c_str(), copy.c_str()), 0);
            continue;
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(SYS_copy_file(dir.file(c.name).c_str(), copy.c_str()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(testsupport::exists(copy));
    }
}

// Empty files copy too, and the batch mode (no flush per copy, one sync of the
// directory's file system afterwards) gives the same result.
TEST(SysCopyFile, EmptyFileAndBatchSync) {
    TempDir dir;
    write_file(dir.file("empty"), "");
    write_file(dir.file("data"), "123");
    SYS_set_copy_sync(0);
    EXPECT_EQ(0, SYS_copy_file(dir.file("empty").c_str(), dir.file("empty.copy").c_str()));
    EXPECT_EQ(0, SYS_copy_file(dir.file("data").c_str(), dir.file("data.copy").c_str()));
    SYS_set_copy_sync(1);
    EXPECT_EQ(0, SYS_sync_dir(dir.path().c_str()));
    EXPECT_EQ("", read_file(dir.file("empty.copy")));
    EXPECT_TRUE(testsupport::exists(dir.file("empty.copy")));
    EXPECT_EQ("123", read_file(dir.file("data.copy")));
    EXPECT_EQ(-1, SYS_sync_dir(dir.file("missing").c_str()));
}

// The batch flush of several directories syncs each file system once (one
// counted flush for three directories of one file system), and names the
// directory it could not flush. With the entry sync off, a whole file's
// commit still flushes its data but leaves its directory to that flush.
TEST(SysCopyFile, BatchFlushOfDirectoriesAndDeferredEntries) {
    TempDir dir;
    mkdir(dir.file("a").c_str(), 0755);
    mkdir(dir.file("b").c_str(), 0755);
    const std::string a = dir.file("a"), b = dir.file("b"), missing = dir.file("missing");
    const char* same_fs[] = {a.c_str(), b.c_str(), dir.path().c_str()};
    int failed = 7;
    SYS_inject_failure(0);
    EXPECT_EQ(0, SYS_sync_dirs(same_fs, 3, &failed));
    EXPECT_EQ(-1, failed);
    EXPECT_EQ(1, SYS_operation_count()) << "one file system, one flush";
    EXPECT_EQ(0, SYS_sync_dirs(same_fs, 0, nullptr));

    const char* with_missing[] = {a.c_str(), missing.c_str()};
    errno = 0;
    EXPECT_EQ(-1, SYS_sync_dirs(with_missing, 2, &failed));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(1, failed);
    const char* empty[] = {""};
    EXPECT_EQ(-1, SYS_sync_dirs(empty, 1, &failed));
    EXPECT_EQ(EINVAL, errno);
    SYS_inject_failure(1);
    EXPECT_EQ(-1, SYS_sync_dirs(same_fs, 3, nullptr));
    EXPECT_EQ(std::string(SYS_injected_operation()), "fsync");

    for (int entry_sync : {1, 0}) {
        SCOPED_TRACE(entry_sync);
        SYS_set_entry_sync(entry_sync);
        SYS_inject_failure(0);
        const std::string name = a + "/whole" + std::to_string(entry_sync);
        SYS_wfile* file = SYS_wfile_open(name.c_str(), 0);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(0, SYS_wfile_write(file, "whole", 5));
        long before = SYS_operation_count();
        ASSERT_EQ(0, SYS_wfile_commit(file));
        long flushes = SYS_operation_count() - before - 1;  // less the rename
        EXPECT_EQ(flushes, entry_sync ? 2 : 1) << "the data always, the entry only with the entry sync";
        EXPECT_EQ("whole", read_file(name));
    }
    SYS_set_entry_sync(1);
    SYS_inject_failure(0);
}

// Failures return -1 with errno set and leave no file, temporary or final.
TEST(SysCopyFile, FailuresLeaveNothing) {
    TempDir dir;
    write_file(dir.file("source"), "data");
    struct Case {
        const char* what;
        std::string source;
        std::string destination;
        int expected_errno;
    } cases[] = {
        {"missing source", dir.file("absent"), dir.file("out"), ENOENT},
        {"directory as source", dir.path(), dir.file("out"), EISDIR},
        {"missing destination directory", dir.file("source"), dir.file("no/such/dir/out"), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(-1, SYS_copy_file(c.source.c_str(), c.destination.c_str()));
        EXPECT_EQ(c.expected_errno, errno);
        EXPECT_EQ(std::vector<std::string>{"source"}, testsupport::list_dir(dir.path()));
    }
    EXPECT_EQ(-1, SYS_copy_file(nullptr, dir.file("out").c_str()));
    EXPECT_EQ(-1, SYS_copy_file(dir.file("source").c_str(), ""));
}

// A full disk in the middle of a copy (a file-size limit stands in for it)
// fails the copy, leaves the old destination as it was and no temporary file.
TEST(SysCopyFile, FullDiskKeepsOldDestination) {
    TempDir dir;
    std::string source = dir.file("big");
    std::string destination = dir.file("dest");
    write_file(source, pattern_text(1024 * 1024));
    write_file(destination, "previous whole content");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        int result = SYS_copy_file(source.c_str(), destination.c_str());
        _exit(result == -1 && errno == EFBIG ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(child, waitpid(child, &wait_status, 0));
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(0, WEXITSTATUS(wait_status)) << "the copy did not fail with EFBIG";
    EXPECT_EQ("previous whole content", read_file(destination));
    EXPECT_EQ((std::vector<std::string>{"big", "dest"}), testsupport::list_dir(dir.path()));
}

// An unwritable destination directory fails the copy cleanly. Root may write
// anywhere, so the copy runs as an ordinary user.
TEST(SysCopyFile, UnwritableDirectory) {
    TempDir dir;
    write_file(dir.file("source"), "data");
    std::string locked = dir.file("locked");
    ASSERT_EQ(0, mkdir(locked.c_str(), 0555));
    testsupport::run_unprivileged({dir.path()}, [&] {
        EXPECT_EQ(-1, SYS_copy_file(dir.file("source").c_str(), (locked + "/out").c_str()));
        EXPECT_EQ(EACCES, errno);
        EXPECT_TRUE(testsupport::list_dir(locked).empty());
    });
}

// The temporary left by a writer that was killed is taken over by the next
// copy to the same destination, so a rerun leaves no temporary file; one that
// a live writer holds (locked) is left to it and a unique name is used.
TEST(SysCopyFile, StaleTemporaryIsTakenOverLiveOneLeftAlone) {
    TempDir dir;
    write_file(dir.file("source"), "new data");
    write_file(dir.file(".dest.part"), "half of an earlier copy, whose writer was killed");
    ASSERT_EQ(0, SYS_copy_file(dir.file("source").c_str(), dir.file("dest").c_str()));
    EXPECT_EQ("new data", read_file(dir.file("dest")));
    EXPECT_EQ((std::vector<std::string>{"dest", "source"}), testsupport::list_dir(dir.path()));

    int held = open(dir.file(".dest.part").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    write_file(dir.file("source"), "newer data");
    ASSERT_EQ(0, SYS_copy_file(dir.file("source").c_str(), dir.file("dest").c_str()));
    EXPECT_EQ("newer data", read_file(dir.file("dest")));
    EXPECT_EQ((std::vector<std::string>{".dest.part", "dest", "source"}), testsupport::list_dir(dir.path()));
    close(held);
}

// SYS_compare_files: the first differing byte is counted from 1, as cmp
// counts it, also past the first block and in the last; a file that holds
// the other's bytes and more differs in size (difference 0); bytes read
// count the first file's.
TEST(SysCompareFiles, FirstDifferenceCountedFromOne) {
    TempDir dir;
    const std::string base = pattern_text(25);
    std::string first_byte = base, in_third_block = base, last_byte = base;
    first_byte[0] = '#';
    in_third_block[17] = '#';
    last_byte[24] = '#';
    const struct {
        const char* label;
        std::string other;
        int status;
        unsigned long long difference;
    } cases[] = {
        {"the same bytes", base, 0, 0},
        {"the first byte", first_byte, 1, 1},
        {"a byte of the third block", in_third_block, 1, 18},
        {"the last byte", last_byte, 1, 25},
        {"one byte more", base + "x", 1, 0},
        {"one byte less", base.substr(0, 24), 1, 0},
    };
    const size_t block = 8;  // small, so that the differences fall in later blocks
    std::vector<char> buffer(2 * block);
    write_file(dir.file("a"), base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(dir.file("b"), c.other);
        unsigned long long difference = 99, bytes = 0;
        int failed = -1;
        EXPECT_EQ(SYS_compare_files(dir.file("a").c_str(), dir.file("b").c_str(), buffer.data(), block, &difference,
                                    &bytes, &failed),
                  c.status);
        EXPECT_EQ(difference, c.difference);
        if (c.status == 0) {
            EXPECT_EQ(bytes, base.size());
        }
    }
}

// A file that cannot be compared fails with the system's reason and says
// which one: a missing file, and a FIFO, which never blocks the comparison.
TEST(SysCompareFiles, UnreadableFileNamesWhichOne) {
    TempDir dir;
    write_file(dir.file("a"), "bytes");
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    std::vector<char> buffer(2 * 64);
    unsigned long long difference = 0;
    int failed = -1;
    EXPECT_EQ(-1, SYS_compare_files(dir.file("a").c_str(), dir.file("missing").c_str(), buffer.data(), 64, &difference,
                                    nullptr, &failed));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(1, failed);
    EXPECT_EQ(-1, SYS_compare_files(dir.file("fifo").c_str(), dir.file("a").c_str(), buffer.data(), 64, &difference,
                                    nullptr, &failed));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, failed);
}
