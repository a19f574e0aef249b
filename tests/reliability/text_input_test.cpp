// text_input_test.cpp - trailer texts with NUL bytes, very long lines and no
// final line feed through both text-to-FITS conversions, read back through
// the FITS layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fits_public.h"
#include "reliability_support.h"
#include "test_support.h"
#include "tfits_public.h"

using testsupport::TempDir;

namespace {

// A text that needs many pieces: one line of 100,000 characters.
const std::string LONG_LINE(100000, 'x');

// Rows of the table in extension 1 of `path` as the FITS layer reads them
// (trailing blanks removed); fails the test when the file cannot be read.
std::vector<std::string> table_rows(const std::string& path) {
    std::vector<std::string> rows;
    FITS_ID fid = 0;
    EXPECT_EQ(FITS_open_file(&fid, path.c_str(), 0), FITS_OK) << path;
    int row_count = 0;
    int column_count = 0;
    EXPECT_EQ(FITS_open_old_table(fid, 1, &row_count, &column_count), FITS_OK) << FITS_errmsg(FITS_err());
    for (int row = 0; row < row_count; ++row) {
        char value[TFITS_ROW_WIDTH + 1];
        if (FITS_read_table(fid, value, static_cast<int>(sizeof value), static_cast<char*>(nullptr)) != FITS_OK) {
            ADD_FAILURE() << "row " << row << ": " << FITS_errmsg(FITS_err());
            break;
        }
        rows.push_back(value);
    }
    (void)FITS_close_file(fid);  // only read: its close cannot lose anything
    return rows;
}

// Runs `conversion` with the text file `text_path` into `fits_path`.
int convert(int (*conversion)(char*, char*), std::string fits_path, std::string text_path) {
    return conversion(&fits_path[0], &text_path[0]);
}

struct Text_case {
    const char* label;
    std::string text;
    std::vector<std::string> rows;  // as read back
};

std::vector<Text_case> text_cases() {
    // Read in 98 pieces, the line gives its rows of 132 characters: 757
    // whole ones and the last 76 characters. Nothing of it is lost.
    std::vector<std::string> long_rows(LONG_LINE.size() / TFITS_ROW_WIDTH, std::string(TFITS_ROW_WIDTH, 'x'));
    long_rows.push_back(std::string(LONG_LINE.size() % TFITS_ROW_WIDTH, 'x'));
    long_rows.push_back("end");
    return {
        {"no final line feed", "one\ntwo", {"one", "two"}},
        {"only a line without line feed", "lonely", {"lonely"}},
        {"blank lines and no final line feed", "\n\n  x", {"", "", "  x"}},
        {"line of 100,000 characters", LONG_LINE + "\nend\n", long_rows},
        {"non-ASCII bytes", "caf\xc3\xa9\n\xff\xfe\n", {"caf??", "??"}},
    };
}

}  // namespace

// Each text gives the rows of every line, none lost and none merged, and the
// header conversion accepts it; neither leaves anything but its FITS file.
TEST(TrailerText, AwkwardTextsGiveEveryLine) {
    for (const Text_case& text : text_cases()) {
        SCOPED_TRACE(text.label);
        TempDir dir;
        testsupport::write_file(dir.file("t.tra"), text.text);
        ASSERT_EQ(convert(TFITS_table_from_text, dir.file("t.trl"), dir.file("t.tra")), TFITS_SUCCESS)
            << TFITS_perror(TFITS_SYSTEM_ERROR);
        EXPECT_EQ(table_rows(dir.file("t.trl")), text.rows);
        ASSERT_EQ(convert(TFITS_from_text, dir.file("h.fits"), dir.file("t.tra")), TFITS_SUCCESS)
            << TFITS_perror(TFITS_SYSTEM_ERROR);
        EXPECT_EQ(testsupport::list_dir(dir.path()), (std::vector<std::string>{"h.fits", "t.tra", "t.trl"}));
    }
}

// A NUL byte inside a line must not swallow the rest of that line: the text
// after it stays in the row (the NUL itself may become a blank), and the
// lines after it keep their rows.
TEST(TrailerText, NulByteKeepsTheRestOfItsLine) {
    TempDir dir;
    testsupport::write_file(dir.file("t.tra"), std::string("a\0b\n\0\nend", 9));
    ASSERT_EQ(convert(TFITS_table_from_text, dir.file("t.trl"), dir.file("t.tra")), TFITS_SUCCESS);
    std::vector<std::string> rows = table_rows(dir.file("t.trl"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], "end");
    ASSERT_GE(rows[0].size(), 3u) << "text after the NUL byte was lost: \"" << rows[0] << "\"";
    EXPECT_EQ(rows[0][0], 'a');
    EXPECT_EQ(rows[0][2], 'b');
    ASSERT_EQ(convert(TFITS_from_text, dir.file("h.fits"), dir.file("t.tra")), TFITS_SUCCESS);
}
