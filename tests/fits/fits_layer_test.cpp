// fits_layer_test.cpp - the FITS layer: cards and rows as written, reading
// tables as text, and files that fail never appearing.
#include "fits_public.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "outside_tools.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {

const std::vector<std::string> PRIMARY_CARDS = {
    "SIMPLE  =                    T / Standard FITS Format",
    "BITPIX  =                    8",
    "NAXIS   =                    0",
    "EXTEND  =                    T",
};

using fitstools::card;

const std::string END_CARD = card("END");

// The header of a two-column ASCII table (A5, A3) of `rows` rows.
std::vector<std::string> table_cards(int rows) {
    char naxis2[81];
    std::snprintf(naxis2, sizeof naxis2, "NAXIS2  = %20d", rows);
    return {"XTENSION= 'TABLE   '",
            "BITPIX  =                    8",
            "NAXIS   =                    2",
            "NAXIS1  =                    8",
            naxis2,
            "PCOUNT  =                    0",
            "GCOUNT  =                    1",
            "TFIELDS =                    2",
            "TTYPE1  = 'NAME    '",
            "TBCOL1  =                    1",
            "TFORM1  = 'A5      '",
            "TTYPE2  = 'CODE    '",
            "TBCOL2  =                    6",
            "TFORM2  = 'A3      '",
            "END"};
}

// The header of a one-column ASCII table (A`width`, column TEXT) of `rows`
// rows (0 where the layer counts them).
std::vector<std::string> text_table_cards(int width, int rows) {
    char naxis1[81];
    char naxis2[81];
    char tform1[81];
    std::snprintf(naxis1, sizeof naxis1, "NAXIS1  = %20d", width);
    std::snprintf(naxis2, sizeof naxis2, "NAXIS2  = %20d", rows);
    std::snprintf(tform1, sizeof tform1, "TFORM1  = 'A%-7d'", width);
    return {"XTENSION= 'TABLE   '",
            "BITPIX  =                    8",
            "NAXIS   =                    2",
            naxis1,
            naxis2,
            "PCOUNT  =                    0",
            "GCOUNT  =                    1",
            "TFIELDS =                    1",
            "TTYPE1  = 'TEXT    '",
            "TBCOL1  =                    1",
            tform1,
            "END"};
}

void write_cards(FITS_ID fid, const std::vector<std::string>& cards) {
    for (const std::string& text : cards) ASSERT_EQ(FITS_OK, FITS_write_keyword(fid, text.c_str())) << text;
}

// Writes `path`: the primary header and a table of (name, code) rows.
void write_pairs(const std::string& path, const std::vector<std::pair<std::string, std::string>>& rows) {
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 2)) << FITS_errmsg(FITS_err());
    write_cards(fid, PRIMARY_CARDS);
    ASSERT_EQ(FITS_OK, FITS_write_keyword(fid, "END"));
    char formats[2][FITS_FORMAT_SIZE] = {"A5", "A3"};
    ASSERT_EQ(FITS_OK, FITS_open_new_table(fid, static_cast<int>(rows.size()), 2, formats));
    write_cards(fid, table_cards(static_cast<int>(rows.size())));
    for (const auto& row : rows)
        ASSERT_EQ(FITS_OK, FITS_write_table(fid, row.first.c_str(), row.second.c_str(), static_cast<char*>(nullptr)))
            << FITS_errmsg(FITS_err());
    ASSERT_EQ(FITS_OK, FITS_close_table(fid)) << FITS_errmsg(FITS_err());
    ASSERT_EQ(FITS_OK, FITS_close_file(fid)) << FITS_errmsg(FITS_err());
}

// Reads every row of the first extension's table as (name, code).
std::vector<std::pair<std::string, std::string>> read_pairs(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> rows;
    FITS_ID fid = 0;
    int nrows = 0;
    int ncols = 0;
    EXPECT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 0)) << FITS_errmsg(FITS_err());
    EXPECT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols)) << FITS_errmsg(FITS_err());
    EXPECT_EQ(2, ncols);
    for (int i = 0; i < nrows; ++i) {
        char name[16];
        char code[16];
        EXPECT_EQ(FITS_OK, FITS_read_table(fid, name, 16, code, 16, static_cast<char*>(nullptr)));
        rows.emplace_back(name, code);
    }
    EXPECT_EQ(FITS_OK, FITS_close_table(fid));
    EXPECT_EQ(FITS_OK, FITS_close_file(fid));
    return rows;
}

std::vector<std::string> cards_of(const std::string& bytes, size_t from, size_t count) {
    std::vector<std::string> cards;
    for (size_t i = 0; i < count && from + 80 * (i + 1) <= bytes.size(); ++i)
        cards.push_back(bytes.substr(from + 80 * i, 80));
    return cards;
}

}  // namespace

// A table started with FITS_COUNT_ROWS takes every row written; its NAXIS2
// card gets their number in place, its comment kept, and the file is laid
// out as for a table declared with that number.
TEST(FitsLayer, CountedRowsSetNaxis2InPlace) {
    for (int count : {0, 3, 1000}) {
        SCOPED_TRACE(count);
        TempDir dir;
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < count; ++i) rows.emplace_back("n" + std::to_string(i), std::to_string(i % 1000));
        FITS_ID fid = 0;
        std::string path = dir.file("counted.fits");
        ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 2)) << FITS_errmsg(FITS_err());
        write_cards(fid, PRIMARY_CARDS);
        ASSERT_EQ(FITS_OK, FITS_write_keyword(fid, "END"));
        char formats[2][FITS_FORMAT_SIZE] = {"A5", "A3"};
        ASSERT_EQ(FITS_OK, FITS_open_new_table(fid, FITS_COUNT_ROWS, 2, formats));
        std::vector<std::string> header = table_cards(0);
        header[4] = "NAXIS2  =                    0 / Number of rows";
        write_cards(fid, header);
        for (const auto& row : rows)
            ASSERT_EQ(FITS_OK,
                      FITS_write_table(fid, row.first.c_str(), row.second.c_str(), static_cast<char*>(nullptr)));
        ASSERT_EQ(FITS_OK, FITS_close_table(fid)) << FITS_errmsg(FITS_err());
        ASSERT_EQ(FITS_OK, FITS_close_file(fid)) << FITS_errmsg(FITS_err());

        std::string bytes = testsupport::read_file(path);
        char naxis2[81];
        std::snprintf(naxis2, sizeof naxis2, "NAXIS2  = %20d / Number of rows", count);
        EXPECT_EQ(card(naxis2), bytes.substr(2880 + 4 * 80, 80));
        EXPECT_EQ(2u * 2880u + (8u * static_cast<size_t>(count) + 2879u) / 2880u * 2880u, bytes.size());
        EXPECT_EQ(rows, read_pairs(path));
        std::string declared = dir.file("declared.fits");
        write_pairs(declared, rows);
        std::string expected = testsupport::read_file(declared);
        EXPECT_EQ(expected.substr(2 * 2880), bytes.substr(2 * 2880));
    }
}

// Cards go in verbatim and blank-filled, the caller's END is the only END,
// values are cut or blank-filled to their column, and records are 2880 bytes.
TEST(FitsLayer, WritesCardsAndRowsAsGiven) {
    TempDir dir;
    std::string path = dir.file("pairs.fits");
    write_pairs(path, {{"hello world", "abcdef"}, {"ab", ""}, {"", "x"}});
    std::string bytes = testsupport::read_file(path);
    ASSERT_EQ(3u * 2880u, bytes.size());
    std::vector<std::string> primary = cards_of(bytes, 0, 6);
    for (size_t i = 0; i < PRIMARY_CARDS.size(); ++i) EXPECT_EQ(card(PRIMARY_CARDS[i]), primary[i]);
    EXPECT_EQ(END_CARD, primary[4]);
    EXPECT_EQ(std::string(80, ' '), primary[5]);
    std::vector<std::string> extension = cards_of(bytes, 2880, 16);
    std::vector<std::string> expected = table_cards(3);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(card(expected[i]), extension[i]) << i;
    EXPECT_EQ(std::string(80, ' '), extension[15]);
    EXPECT_EQ(
        "helloabc"
        "ab      "
        "     x  ",
        bytes.substr(5760, 24));
    EXPECT_EQ(std::string(2880 - 24, ' '), bytes.substr(5760 + 24));

    REQUIRE_TOOL(fitstools::have_fitsverify(), "fitsverify");
    fitstools::Verification verification = fitstools::fitsverify(path);
    EXPECT_TRUE(verification.clean) << verification.report;
}

// A header closed without END is completed with exactly one.
TEST(FitsLayer, CompletesHeaderClosedWithoutEnd) {
    TempDir dir;
    std::string path = dir.file("header.fits");
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 2));
    write_cards(fid, PRIMARY_CARDS);
    ASSERT_EQ(FITS_OK, FITS_write_keyword(fid, "        lower case text = kept, as it is"));
    ASSERT_EQ(FITS_OK, FITS_close_file(fid)) << FITS_errmsg(FITS_err());
    std::string bytes = testsupport::read_file(path);
    ASSERT_EQ(2880u, bytes.size());
    EXPECT_EQ(card("        lower case text = kept, as it is"), bytes.substr(4 * 80, 80));
    EXPECT_EQ(END_CARD, bytes.substr(5 * 80, 80));
    EXPECT_EQ(std::string(2880 - 6 * 80, ' '), bytes.substr(6 * 80));

    REQUIRE_TOOL(fitstools::have_fitsverify(), "fitsverify");
    fitstools::Verification verification = fitstools::fitsverify(path);
    EXPECT_TRUE(verification.clean) << verification.report;
}

// Rows read back as text without trailing blanks; the name is taken
// literally (no extended file-name syntax), brackets included.
TEST(FitsLayer, ReadsTableRowsAsText) {
    TempDir dir;
    for (const char* name : {"plain.fits", "a[1].fits", "b+2.fits"}) {
        SCOPED_TRACE(name);
        std::string path = dir.file(name);
        write_pairs(path, {{"hello world", "abcdef"}, {"ab", ""}, {" x", "y z"}});
        auto rows = read_pairs(path);
        std::vector<std::pair<std::string, std::string>> expected = {{"hello", "abc"}, {"ab", ""}, {" x", "y z"}};
        EXPECT_EQ(expected, rows);
    }
}

// Enough rows to cross the layer's row blocks several times; each row lands
// in its place.
TEST(FitsLayer, ManyRowsKeepTheirOrder) {
    TempDir dir;
    std::string path = dir.file("many.fits");
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 30000; ++i) rows.emplace_back(std::to_string(i), std::to_string(i % 1000));
    write_pairs(path, rows);
    for (auto& row : rows) row.first = row.first.substr(0, 5), row.second = row.second.substr(0, 3);
    EXPECT_EQ(rows, read_pairs(path));
}

// A text written with FITS_write_text_rows lands in the rows of a one-column
// table as a row-by-row FITS_write_table would put it: the column's width to
// a row, the last one blank-filled, an empty text one blank row; texts long
// enough to cross the layer's row blocks keep their order, and rows written
// either way keep theirs.
TEST(FitsLayer, TextRowsFillWholeRows) {
    std::string long_text;
    for (int i = 0; long_text.size() < (3u << 20); ++i) long_text += std::to_string(i) + ",";
    const std::vector<std::string> texts = {"", "abc", "abcde", "abcdefghijk", long_text, "z"};
    TempDir dir;
    std::string path = dir.file("text.fits");
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 2));
    write_cards(fid, PRIMARY_CARDS);
    char formats[1][FITS_FORMAT_SIZE] = {"A5"};
    ASSERT_EQ(FITS_OK, FITS_open_new_table(fid, FITS_COUNT_ROWS, 1, formats));
    write_cards(fid, text_table_cards(5, 0));
    std::string expected;
    for (const std::string& text : texts) {
        ASSERT_EQ(FITS_OK, FITS_write_text_rows(fid, text.data(), text.size())) << FITS_errmsg(FITS_err());
        ASSERT_EQ(FITS_OK, FITS_write_table(fid, "-row-", static_cast<char*>(nullptr)));
        size_t rows = text.empty() ? 1 : (text.size() + 4) / 5;
        expected += text + std::string(rows * 5 - text.size(), ' ') + "-row-";
    }
    ASSERT_EQ(FITS_OK, FITS_close_table(fid)) << FITS_errmsg(FITS_err());
    ASSERT_EQ(FITS_OK, FITS_close_file(fid)) << FITS_errmsg(FITS_err());
    std::string bytes = testsupport::read_file(path);
    ASSERT_EQ(2u * 2880u + (expected.size() + 2879u) / 2880u * 2880u, bytes.size());
    EXPECT_TRUE(bytes.compare(5760, expected.size(), expected) == 0);
    EXPECT_EQ(std::string(bytes.size() - 5760 - expected.size(), ' '), bytes.substr(5760 + expected.size()));
    char naxis2[81];
    std::snprintf(naxis2, sizeof naxis2, "NAXIS2  = %20zu", expected.size() / 5);
    EXPECT_EQ(card(naxis2), bytes.substr(2880 + 4 * 80, 80));

    REQUIRE_TOOL(fitstools::have_fitsverify(), "fitsverify");
    fitstools::Verification verification = fitstools::fitsverify(path);
    EXPECT_TRUE(verification.clean) << verification.report;
}

// Every misuse or failure while writing makes the file not appear: whatever
// was under its name stays, no temporary file is left, and the failure's text
// names what went wrong.
TEST(FitsLayer, FailedWriteLeavesNothing) {
    struct Case {
        const char* name;
        std::function<void(FITS_ID)> steps;
        const char* reason;
    };
    // The steps' own statuses are not looked at: the layer keeps a table's
    // first failure and reports it at the close, which each case checks.
    char formats[2][FITS_FORMAT_SIZE] = {"A5", "A3"};
    auto start_table = [&formats](FITS_ID fid, int declared, int in_header) {
        write_cards(fid, PRIMARY_CARDS);
        (void)FITS_open_new_table(fid, declared, 2, formats);
        write_cards(fid, table_cards(in_header));
    };
    const Case cases[] = {
        {"card longer than 80", [](FITS_ID fid) { (void)FITS_write_keyword(fid, std::string(81, 'A').c_str()); },
         "longer than 80 columns"},
        {"card after END",
         [](FITS_ID fid) {
             write_cards(fid, PRIMARY_CARDS);
             (void)FITS_write_keyword(fid, "END");
             (void)FITS_write_keyword(fid, "COMMENT late");
         },
         "after the end of the header"},
        {"illegal keyword", [](FITS_ID fid) { (void)FITS_write_keyword(fid, "A B     = 1"); },
         "cannot write header card"},
        {"fewer rows than declared",
         [&](FITS_ID fid) {
             start_table(fid, 2, 2);
             (void)FITS_write_table(fid, "a", "b", static_cast<char*>(nullptr));
         },
         "declares 2 rows but 1 were written"},
        {"more rows than declared",
         [&](FITS_ID fid) {
             start_table(fid, 1, 1);
             (void)FITS_write_table(fid, "a", "b", static_cast<char*>(nullptr));
             (void)FITS_write_table(fid, "c", "d", static_cast<char*>(nullptr));
         },
         "beyond the 1 rows declared"},
        {"header disagrees with the table",
         [&](FITS_ID fid) {
             start_table(fid, 1, 3);
             (void)FITS_write_table(fid, "a", "b", static_cast<char*>(nullptr));
         },
         "declares 2 columns, 3 rows"},
        {"text rows for two columns",
         [&](FITS_ID fid) {
             start_table(fid, 1, 1);
             (void)FITS_write_text_rows(fid, "abc", 3);
         },
         "a table of 2 columns"},
        {"text rows beyond the rows declared",
         [&](FITS_ID fid) {
             write_cards(fid, PRIMARY_CARDS);
             char one[1][FITS_FORMAT_SIZE] = {"A8"};
             (void)FITS_open_new_table(fid, 2, 1, one);
             write_cards(fid, text_table_cards(8, 2));
             (void)FITS_write_text_rows(fid, "0123456789abcdefX", 17);
         },
         "rows 1 to 3 of FITS file"},
        {"too few values",
         [&](FITS_ID fid) {
             start_table(fid, 1, 1);
             (void)FITS_write_table(fid, "a", static_cast<char*>(nullptr));
         },
         "1 values given for 2 columns"},
        {"unknown column format",
         [](FITS_ID fid) {
             write_cards(fid, PRIMARY_CARDS);
             char bad[1][FITS_FORMAT_SIZE] = {"X12"};
             (void)FITS_open_new_table(fid, 0, 1, bad);
         },
         "has format 'X12'"},
        {"no card at all", [](FITS_ID) {}, "has no header card"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("out.fits");
        testsupport::write_file(path, "previous content");
        FITS_ID fid = 0;
        ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 2));
        c.steps(fid);
        int status = FITS_close_file(fid);
        EXPECT_NE(FITS_OK, status);
        EXPECT_NE(std::string(FITS_errmsg(status)).find(c.reason), std::string::npos) << FITS_errmsg(status);
        EXPECT_EQ("previous content", testsupport::read_file(path));
        EXPECT_EQ(std::vector<std::string>{"out.fits"}, testsupport::list_dir(dir.path()));
    }
}

// A file dropped with FITS_discard_file does not appear either.
TEST(FitsLayer, DiscardedFileDoesNotAppear) {
    TempDir dir;
    std::string path = dir.file("out.fits");
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 2));
    write_cards(fid, PRIMARY_CARDS);
    EXPECT_EQ(FITS_OK, FITS_discard_file(fid));
    EXPECT_TRUE(testsupport::list_dir(dir.path()).empty());
    EXPECT_EQ(FITS_OK, FITS_discard_file(fid));  // no longer open: a no-op
    EXPECT_NE(FITS_OK, FITS_close_file(fid));
}

// Files that cannot be opened: the text names the file and the reason.
TEST(FitsLayer, OpenFailuresNameTheFile) {
    TempDir dir;
    struct Case {
        std::string path;
        int mode;
        const char* reason;
    };
    const Case cases[] = {
        {dir.file("missing.fits"), 0, "for reading"},
        {dir.file("no/such/dir/x.fits"), 2, "temporary file"},
        {dir.file("x.fits"), 1, "unknown mode 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FITS_ID fid = 0;
        int status = FITS_open_file(&fid, c.path.c_str(), c.mode);
        ASSERT_NE(FITS_OK, status);
        EXPECT_EQ(status, FITS_err());
        std::string text = FITS_errmsg(status);
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    testsupport::write_file(dir.file("text.fits"), "not a FITS file at all");
    FITS_ID fid = 0;
    EXPECT_NE(FITS_OK, FITS_open_file(&fid, dir.file("text.fits").c_str(), 0));
}

// Reading: a value longer than its buffer fails that row only, a header
// without a table is refused, and operations out of place fail cleanly.
TEST(FitsLayer, ReadingFailures) {
    TempDir dir;
    std::string path = dir.file("pairs.fits");
    write_pairs(path, {{"hello", "abc"}, {"ab", "c"}});
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 0));
    int nrows = 0;
    int ncols = 0;
    char name[4];
    char code[4];
    EXPECT_NE(FITS_OK, FITS_read_table(fid, name, 4, static_cast<char*>(nullptr)));  // no table open yet
    EXPECT_NE(FITS_OK, FITS_open_old_table(fid, 0, &nrows, &ncols));
    EXPECT_NE(std::string(FITS_errmsg(FITS_err())).find("holds no table"), std::string::npos);
    EXPECT_NE(FITS_OK, FITS_open_old_table(fid, 2, &nrows, &ncols));
    ASSERT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols));
    EXPECT_EQ(2, nrows);

    int status = FITS_read_table(fid, name, 4, code, 4, static_cast<char*>(nullptr));
    ASSERT_NE(FITS_OK, status);
    EXPECT_NE(std::string(FITS_errmsg(status)).find("a value of 5 characters does not fit a buffer of 4 bytes"),
              std::string::npos)
        << FITS_errmsg(status);
    ASSERT_EQ(FITS_OK, FITS_read_table(fid, name, 4, code, 4, static_cast<char*>(nullptr)));
    EXPECT_STREQ("ab", name);
    EXPECT_STREQ("c", code);
    EXPECT_NE(FITS_OK, FITS_read_table(fid, name, 4, static_cast<char*>(nullptr)));  // no row left
    EXPECT_EQ(FITS_OK, FITS_close_table(fid));

    EXPECT_NE(FITS_OK, FITS_write_keyword(fid, "COMMENT x"));  // open for reading
    EXPECT_NE(FITS_OK, FITS_close_image(fid));  // no header open
    int value = 0;
    EXPECT_NE(FITS_OK, FITS_read_bool_keyword(fid, "SIMPLE", &value));
    ASSERT_EQ(FITS_OK, FITS_open_old_img(fid, 0));
    ASSERT_EQ(FITS_OK, FITS_read_bool_keyword(fid, "SIMPLE", &value));
    EXPECT_EQ(1, value);
    EXPECT_NE(FITS_OK, FITS_read_bool_keyword(fid, "BITPIX", &value));
    EXPECT_NE(FITS_OK, FITS_read_bool_keyword(fid, "MISSING", &value));
    EXPECT_EQ(FITS_OK, FITS_close_image(fid));
    EXPECT_EQ(FITS_OK, FITS_close_file(fid));
    EXPECT_NE(FITS_OK, FITS_close_file(fid));
    EXPECT_NE(FITS_OK, FITS_open_old_img(fid, 0));
}

// Two writers of the same file at once: the second does not take over the
// temporary of the first, which is still being written; each completes its
// own file, the one closed last stays, and no temporary is left.
TEST(FitsLayer, TwoWritersOfOneFileKeepTheirOwnTemporaries) {
    TempDir dir;
    std::string path = dir.file("f.fits");
    FITS_ID first = 0;
    FITS_ID second = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&first, path.c_str(), 2));
    ASSERT_EQ(FITS_OK, FITS_open_file(&second, path.c_str(), 2));
    for (FITS_ID fid : {first, second}) {
        write_cards(fid, PRIMARY_CARDS);
        std::string origin = fid == first ? "ORIGIN  = 'first'" : "ORIGIN  = 'second'";
        ASSERT_EQ(FITS_OK, FITS_write_keyword(fid, origin.c_str()));
    }
    EXPECT_EQ(4u, testsupport::list_dir(dir.path()).size());  // two temporaries, each with its lock
    ASSERT_EQ(FITS_OK, FITS_close_file(second)) << FITS_errmsg(FITS_err());
    ASSERT_EQ(FITS_OK, FITS_close_file(first)) << FITS_errmsg(FITS_err());
    EXPECT_EQ(std::vector<std::string>{"f.fits"}, testsupport::list_dir(dir.path()));
    std::vector<std::string> cards = fitstools::header_at(testsupport::read_file(path), 0);
    ASSERT_EQ(6u, cards.size());
    EXPECT_EQ(card("ORIGIN  = 'first'"), cards[4]);
}

// Column names that CFITSIO cannot be given safely (an unquoted value of
// 70 characters or more would be copied past its 69-character buffer) are
// refused when the table is opened, naming the file and the column; the
// file stays usable. Names up to the limit, quoted or not, are read.
TEST(FitsLayer, OverlongColumnNameIsRefused) {
    struct Case {
        const char* label;
        std::string ttype3;
        bool refused;
    };
    const Case cases[] = {
        {"70 letters", "TTYPE3  = " + std::string(70, 'Z'), true},
        {"70 bytes 0xFF", "TTYPE3  = " + std::string(70, '\xff'), true},
        {"71 letters from column 10", "TTYPE3  =" + std::string(71, 'Z'), true},
        {"69 letters", "TTYPE3  = " + std::string(69, 'Z'), false},
        {"68 letters quoted", "TTYPE3  = '" + std::string(68, 'Z') + "'", false},
        {"unquoted with a comment", "TTYPE3  = MEMPRSNT / " + std::string(58, 'c'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string path = dir.file("asn.fits");
        testsupport::write_file(path, fitstools::association_primary() + fitstools::association_table(c.ttype3));
        testsupport::not_valid_fits(path);
        FITS_ID fid = 0;
        ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 0));
        int nrows = 0;
        int ncols = 0;
        int status = FITS_open_old_table(fid, 1, &nrows, &ncols);
        if (c.refused) {
            ASSERT_NE(FITS_OK, status);
            std::string text = FITS_errmsg(status);
            EXPECT_NE(text.find(path), std::string::npos) << text;
            EXPECT_NE(text.find("(keyword TTYPE3)"), std::string::npos) << text;
        } else {
            ASSERT_EQ(FITS_OK, status) << FITS_errmsg(status);
            char name[15];
            char type[15];
            char flag[2];
            ASSERT_EQ(FITS_OK, FITS_read_table(fid, name, 15, type, 15, flag, 2, static_cast<char*>(nullptr)))
                << FITS_errmsg(FITS_err());
            EXPECT_STREQ("T", flag);
            EXPECT_EQ(FITS_OK, FITS_close_table(fid));
        }
        int value = 0;
        ASSERT_EQ(FITS_OK, FITS_open_old_img(fid, 0));
        EXPECT_EQ(FITS_OK, FITS_read_bool_keyword(fid, "ASN_PROD", &value));
        EXPECT_EQ(FITS_OK, FITS_close_image(fid));
        EXPECT_EQ(FITS_OK, FITS_close_file(fid));
    }
}

// The headers CFITSIO passes on its way to a later extension are checked as
// well: a bad column name in extension 1 refuses extension 2, and a bad one
// in extension 2 leaves extension 1 readable.
TEST(FitsLayer, ColumnNamesOnTheWayAreChecked) {
    const std::string good = fitstools::association_table("TTYPE3  = 'MEMPRSNT'");
    const std::string bad = fitstools::association_table("TTYPE3  = " + std::string(70, 'Z'));
    TempDir dir;
    std::string bad_first = dir.file("bad_first.fits");
    std::string bad_second = dir.file("bad_second.fits");
    testsupport::write_file(bad_first, fitstools::association_primary() + bad + good);
    testsupport::write_file(bad_second, fitstools::association_primary() + good + bad);
    testsupport::not_valid_fits(bad_first);
    testsupport::not_valid_fits(bad_second);
    int nrows = 0;
    int ncols = 0;
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, bad_first.c_str(), 0));
    EXPECT_NE(FITS_OK, FITS_open_old_table(fid, 2, &nrows, &ncols));
    EXPECT_NE(std::string(FITS_errmsg(FITS_err())).find("header 1 of FITS file " + bad_first), std::string::npos)
        << FITS_errmsg(FITS_err());
    EXPECT_EQ(FITS_OK, FITS_close_file(fid));

    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, bad_second.c_str(), 0));
    EXPECT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols)) << FITS_errmsg(FITS_err());
    EXPECT_EQ(FITS_OK, FITS_close_table(fid));
    EXPECT_NE(FITS_OK, FITS_open_old_table(fid, 2, &nrows, &ncols));
    EXPECT_NE(std::string(FITS_errmsg(FITS_err())).find("header 2 of FITS file " + bad_second), std::string::npos)
        << FITS_errmsg(FITS_err());
    EXPECT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols)) << FITS_errmsg(FITS_err());
    EXPECT_EQ(FITS_OK, FITS_close_file(fid));
}

// A binary table written by astropy reads as text: a logical column as T, F
// or N (undefined), numbers in their display form.
TEST(FitsLayer, ReadsBinaryTableWrittenByAstropy) {
    REQUIRE_TOOL(fitstools::have_astropy(), "astropy");
    TempDir dir;
    std::string path = dir.file("bin.fits");
    fitstools::Run made = fitstools::python(R"(
import sys, numpy as np
from astropy.io import fits
flags = np.array([1, 0, 0], dtype=np.int8)
cols = [fits.Column(name='NAME', format='10A', array=['first', 'second', '']),
        fits.Column(name='FLAG', format='L', array=[True, False, False]),
        fits.Column(name='COUNT', format='J', array=[7, -12, 0])]
hdu = fits.BinTableHDU.from_columns(cols)
hdu.writeto(sys.argv[1])
# Mark the third logical value undefined (a zero byte).
with open(sys.argv[1], 'r+b') as f:
    f.seek(2880 * 2 + 2 * 15 + 10)
    f.write(b'\0')
)",
                                            {path});
    ASSERT_EQ(0, made.exit_status) << made.output;
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 0));
    int nrows = 0;
    int ncols = 0;
    ASSERT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols));
    ASSERT_EQ(3, nrows);
    const char* expected[3][3] = {{"first", "T", "7"}, {"second", "F", "-12"}, {"", "N", "0"}};
    for (int i = 0; i < 3; ++i) {
        char name[16];
        char flag[2];
        char count[16];
        ASSERT_EQ(FITS_OK, FITS_read_table(fid, name, 16, flag, 2, count, 16, static_cast<char*>(nullptr)))
            << FITS_errmsg(FITS_err());
        EXPECT_STREQ(expected[i][0], name);
        EXPECT_STREQ(expected[i][1], flag);
        std::string number = count;
        EXPECT_EQ(expected[i][2], number.substr(number.find_first_not_of(' ')));
    }
    EXPECT_EQ(FITS_OK, FITS_close_file(fid));
}
