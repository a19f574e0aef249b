// text_test.cpp - text, time and error-text utilities.
#include "trel_err.h"
#include "trel_str.h"
#include "trel_time.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

// Case conversion changes ASCII letters only, works in place and in C++ form.
TEST(Text, CaseConversion) {
    char area[32];
    EXPECT_STREQ(STR_upper_c(area, "o8ba01010_Raw.fits"), "O8BA01010_RAW.FITS");
    std::strcpy(area, "MiXeD \xc3\x89 1");
    EXPECT_STREQ(STR_lower_c(area, area), "mixed \xc3\x89 1");
    EXPECT_EQ(STR_upper("abc.Def"), "ABC.DEF");
    EXPECT_EQ(STR_lower("ABC.Def"), "abc.def");
    EXPECT_EQ(STR_lower(""), "");
}

// STR_copy_c and STR_concat_c never write past the size and say when they cut.
TEST(Text, BoundedCopies) {
    char area[8];
    std::memset(area, '#', sizeof area);
    EXPECT_EQ(STR_copy_c(area, 6, "abcde"), 0);  // exactly fits
    EXPECT_STREQ(area, "abcde");
    EXPECT_EQ(STR_copy_c(area, 6, "abcdef"), -1);
    EXPECT_STREQ(area, "abcde");
    EXPECT_EQ(area[6], '#');

    std::memset(area, '#', sizeof area);
    EXPECT_EQ(STR_concat_c(area, 6, "ab", "cd", "e", ""), 0);
    EXPECT_STREQ(area, "abcde");
    EXPECT_EQ(STR_concat_c(area, 6, "abc", "def", "gh", ""), -1);
    EXPECT_STREQ(area, "abcde");
    EXPECT_EQ(area[6], '#');
    EXPECT_EQ(STR_concat_c(area, 6, "ab", "", "cd", ""), 0);  // the empty text ends the list
    EXPECT_STREQ(area, "ab");
    EXPECT_EQ(STR_concat_c(area, 1, "a", ""), -1);
    EXPECT_STREQ(area, "");
}

// STR_alloc_lcopy hands out an owned copy.
TEST(Text, AllocatedCopy) {
    char* copy = nullptr;
    const char source[] = "dataset";
    ASSERT_EQ(STR_alloc_lcopy(&copy, source), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_STREQ(copy, "dataset");
    std::free(copy);
    EXPECT_EQ(STR_alloc_lcopy(&copy, nullptr), -1);
    EXPECT_EQ(copy, nullptr);
}

// The FITS date is the current UTC time as YYYY-MM-DDThh:mm:ss.
TEST(Time, FitsDateIsNowInUtc) {
    char area[80];
    std::memset(area, '#', sizeof area);
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(TIME_fits_date(area, -1, 0, 0), area);
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(std::strlen(area), 19u) << area;
    EXPECT_EQ(area[20], '#');
    std::tm parts{};
    ASSERT_EQ(strptime(area, "%Y-%m-%dT%H:%M:%S", &parts), area + 19) << area;
    std::time_t stamped = timegm(&parts);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

// ERR_perror gives the table's text, the system's text for a system error
// without one, and "unknown status N" for anything else.
TEST(Err, StatusTexts) {
    const char* const table[] = {"Success", "End of list", "Nothing to work on", ""};
    EXPECT_STREQ(ERR_perror(1, 3, 0, table, 4), "End of list");
    EXPECT_STREQ(ERR_perror(3, 3, ENOENT, table, 4), (std::string("system error: ") + std::strerror(ENOENT)).c_str());
    EXPECT_STREQ(ERR_perror(3, 3, 0, table, 4), "unknown status 3");
    EXPECT_STREQ(ERR_perror(7, 3, 0, table, 4), "unknown status 7");
    EXPECT_STREQ(ERR_perror(-1, 3, 0, table, 4), "unknown status -1");
}
