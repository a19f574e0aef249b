// osfile_test.cpp - the directory search: byte order, plain names, no match,
// escaping and the name buffer's bound.
#include "osfile_public.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Every path a search over `spec` delivers, in order. Fails the test when the
// search cannot be prepared.
std::vector<std::string> find_all(const std::string& spec) {
    long context = -1;
    EXPECT_EQ(OSFILE_init(spec.c_str(), &context), 0) << spec;
    std::vector<std::string> found;
    char name[OSFILE_NAME_SIZE];
    while (OSFILE_find(&context, name) == 0) found.push_back(name);
    EXPECT_EQ(OSFILE_find_end(&context), 0);
    EXPECT_EQ(context, 0);
    return found;
}

// Sets a collating locale for the test when the system has one, so that the
// byte order is checked against a locale that would order otherwise.
class CollatingLocale {
public:
    CollatingLocale() : _previous(std::setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"en_US.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8", "C.UTF-8"}) {
            if (std::setlocale(LC_ALL, name)) return;
        }
    }
    ~CollatingLocale() { std::setlocale(LC_ALL, _previous.c_str()); }

private:
    std::string _previous;
};

}  // namespace

// Matches come in byte order of their names, not in the locale's order, each
// as a usable path.
TEST(Osfile, MatchesInByteOrder) {
    CollatingLocale locale;
    TempDir dir;
    for (const char* name : {"b.fits", "_x.fits", "a.fits", "B.fits", "Z.fits", "\xc3\xa9.fits", "a.txt"}) {
        write_file(dir.file(name), "x");
    }
    std::vector<std::string> expected;
    for (const char* name : {"B.fits", "Z.fits", "_x.fits", "a.fits", "b.fits", "\xc3\xa9.fits"}) {
        expected.push_back(dir.file(name));
    }
    EXPECT_EQ(find_all(dir.file("*.fits")), expected);
    for (const std::string& path : find_all(dir.file("*.fits"))) EXPECT_TRUE(testsupport::exists(path)) << path;
}

// A pattern without wildcards finds the entry of that name, a directory too,
// and nothing when it does not exist.
TEST(Osfile, PlainNameFindsExistingEntry) {
    TempDir dir;
    write_file(dir.file("o8ba01010_raw.fits"), "x");
    ASSERT_EQ(mkdir(dir.file("sub.dir").c_str(), 0755), 0);
    EXPECT_EQ(find_all(dir.file("o8ba01010_raw.fits")), std::vector<std::string>{dir.file("o8ba01010_raw.fits")});
    EXPECT_EQ(find_all(dir.file("sub.dir")), std::vector<std::string>{dir.file("sub.dir")});
    EXPECT_TRUE(find_all(dir.file("missing.fits")).empty());
}

// No match, or a directory that does not exist, is an empty search that
// prepares fine; a null pattern is refused.
TEST(Osfile, NoMatch) {
    TempDir dir;
    write_file(dir.file("a.fits"), "x");
    EXPECT_TRUE(find_all(dir.file("*.txt")).empty());
    EXPECT_TRUE(find_all(dir.file("nodir/*.fits")).empty());
    long context = -1;
    EXPECT_NE(OSFILE_init(nullptr, &context), 0);
    EXPECT_EQ(context, 0);
    char name[OSFILE_NAME_SIZE];
    EXPECT_NE(OSFILE_find(&context, name), 0);
    EXPECT_EQ(OSFILE_find_end(&context), 0);
}

// An escaped text matches only itself, wildcards and brackets included.
TEST(Osfile, EscapedTextMatchesLiterally) {
    TempDir dir;
    for (const char* name : {"a[1]*?.fits", "a1x.fits", "a\\b"}) write_file(dir.file(name), "x");
    char escaped[OSFILE_NAME_SIZE];
    ASSERT_EQ(OSFILE_escape(dir.file("a[1]*?").c_str(), escaped, sizeof escaped), 0);
    EXPECT_EQ(find_all(std::string(escaped) + ".fits"), std::vector<std::string>{dir.file("a[1]*?.fits")});
    ASSERT_EQ(OSFILE_escape(dir.file("a\\b").c_str(), escaped, sizeof escaped), 0);
    EXPECT_EQ(find_all(escaped), std::vector<std::string>{dir.file("a\\b")});
}

// OSFILE_escape refuses a result that does not fit, leaving an empty text.
TEST(Osfile, EscapeBounds) {
    char out[6];
    EXPECT_EQ(OSFILE_escape("a*b", out, sizeof out), 0);
    EXPECT_STREQ(out, "a\\*b");
    EXPECT_EQ(OSFILE_escape("a*b*", out, sizeof out), -1);  // needs 7 bytes
    EXPECT_STREQ(out, "");
    EXPECT_EQ(OSFILE_escape("abcde", out, sizeof out), 0);  // exactly fills the buffer
    EXPECT_EQ(OSFILE_escape("abcdef", out, sizeof out), -1);
}

// A match whose path does not fit the name buffer is skipped; the others come.
TEST(Osfile, SkipsPathLongerThanBuffer) {
    TempDir dir;
    // Nest directories until the directory path is 3950 characters long:
    // still openable, but a 200-character name inside it does not fit.
    const std::size_t deep_size = 3950;
    std::string deep = dir.path();
    while (deep.size() + 1 < deep_size) {
        std::size_t length = std::min<std::size_t>(200, deep_size - deep.size() - 1);
        deep += "/" + std::string(length, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    write_file(deep + "/short", "x");
    // The long name can only be made relative to the directory.
    int dir_fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    int file_fd = openat(dir_fd, std::string(200, 'f').c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file_fd, 0);
    close(file_fd);
    close(dir_fd);
    ASSERT_GE(deep.size() + 201, static_cast<std::size_t>(OSFILE_NAME_SIZE));
    EXPECT_EQ(find_all(deep + "/*"), std::vector<std::string>{deep + "/short"});
}
