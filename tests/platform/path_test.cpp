// path_test.cpp - file name components, directory translation and creation.
#include "trel_sys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

using testsupport::TempDir;

namespace {

struct Split_case {
    const char* path;
    const char* root;
    const char* extension;
};

const Split_case split_cases[] = {
    {"/data/o8ba01010_raw.fits", "o8ba01010_raw", ".fits"},
    {"o8ba01010.tra", "o8ba01010", ".tra"},
    {"dir/a.b.c", "a.b", ".c"},  // several dots: the last one counts
    {"dir/.profile", ".profile", ""},  // a leading dot alone is no extension
    {"dir/.a.b", ".a", ".b"},
    {"dir/noext", "noext", ""},
    {"dir.d/file", "file", ""},  // dots of the directory do not count
    {"dir.d/sub.e/file.x", "file", ".x"},
    {"file.", "file", "."},
    {"dir/", "", ""},
    {"", "", ""},
};

}  // namespace

// The three splitters agree, and root followed by extension is the file name.
TEST(Path, SplitsFileNames) {
    for (const Split_case& c : split_cases) {
        SCOPED_TRACE(c.path);
        char root[64];
        char extension[64];
        EXPECT_EQ(SYS_old_file_cmpnt(c.path, root, sizeof root, 1), 0);
        EXPECT_STREQ(root, c.root);
        EXPECT_EQ(SYS_old_file_cmpnt(c.path, extension, sizeof extension, 2), 0);
        EXPECT_STREQ(extension, c.extension);
        SYS_void_get_file_name(c.path, root, sizeof root);
        EXPECT_STREQ(root, c.root);
        SYS_void_get_file_extension(c.path, extension, sizeof extension);
        EXPECT_STREQ(extension, c.extension);
    }
}

// SYS_old_file_cmpnt refuses what does not fit or is not asked right; the
// void forms cut to the buffer. Neither writes past the size.
TEST(Path, ComponentBounds) {
    char area[8];
    std::memset(area, '#', sizeof area);
    EXPECT_EQ(SYS_old_file_cmpnt("d/abcdefg.fits", area, 8, 1), 0);  // 7 characters fit exactly
    EXPECT_STREQ(area, "abcdefg");
    EXPECT_NE(SYS_old_file_cmpnt("d/abcdefgh.fits", area, 8, 1), 0);
    EXPECT_STREQ(area, "");
    EXPECT_NE(SYS_old_file_cmpnt("d/a.fits", area, 8, 3), 0);
    EXPECT_NE(SYS_old_file_cmpnt(nullptr, area, 8, 1), 0);

    char small[5];
    std::memset(small, '#', sizeof small);
    char guard = small[4];
    SYS_void_get_file_name("d/abcdefgh.fits", small, 4);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], guard);
    SYS_void_get_file_extension("d/a.fits", small, 4);
    EXPECT_STREQ(small, ".fi");
}

// $NAME and ${NAME} expand; unset variables and lone "$" stay as written.
TEST(Path, OsNameExpandsVariables) {
    setenv("TREL_T_ROOT", "/data/root", 1);
    setenv("TREL_T_EMPTY", "", 1);
    unsetenv("TREL_T_UNSET");
    struct {
        const char* spec;
        const char* expected;
    } cases[] = {
        {"/plain/dir/", "/plain/dir/"},
        {"$TREL_T_ROOT/in/", "/data/root/in/"},
        {"${TREL_T_ROOT}in/", "/data/rootin/"},
        {"$TREL_T_ROOT$TREL_T_ROOT", "/data/root/data/root"},
        {"$TREL_T_ROOTX/", "$TREL_T_ROOTX/"},  // the name runs to the first non-name character
        {"$TREL_T_UNSET/in", "$TREL_T_UNSET/in"},
        {"${TREL_T_UNSET}/in", "${TREL_T_UNSET}/in"},
        {"$TREL_T_EMPTY/in", "/in"},
        {"${TREL_T_ROOT/in", "${TREL_T_ROOT/in"},  // unclosed brace
        {"${}/in", "${}/in"},
        {"cost$5", "cost$5"},
        {"end$", "end$"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        char out[128];
        EXPECT_EQ(FILE_os_name(c.spec, out, sizeof out), 0);
        EXPECT_STREQ(out, c.expected);
    }
}

// A translation that does not fit gives -1 and an empty text.
TEST(Path, OsNameTooLong) {
    setenv("TREL_T_ROOT", "/data/root", 1);
    char out[16];
    EXPECT_EQ(FILE_os_name("$TREL_T_ROOT/abcd", out, 16), 0);  // 15 characters fit
    EXPECT_STREQ(out, "/data/root/abcd");
    EXPECT_EQ(FILE_os_name("$TREL_T_ROOT/abcde", out, 16), -1);
    EXPECT_STREQ(out, "");
}

// Missing parents are made, an existing directory is fine, a file in the way is not.
TEST(Path, CreatesDirectories) {
    TempDir dir;
    EXPECT_EQ(util_create_if_dir_missing(dir.file("a/b/c/").c_str()), 0);
    struct stat status;
    ASSERT_EQ(stat(dir.file("a/b/c").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(util_create_if_dir_missing(dir.file("a/b").c_str()), 0);
    testsupport::write_file(dir.file("plain"), "x");
    errno = 0;
    EXPECT_EQ(util_create_if_dir_missing(dir.file("plain").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(util_create_if_dir_missing(dir.file("plain/sub").c_str()), -1);
    EXPECT_EQ(util_create_if_dir_missing(""), -1);
}
