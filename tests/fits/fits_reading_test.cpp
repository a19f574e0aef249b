// fits_reading_test.cpp - the FITS layer's defences when it reads a file
// from outside: header cards checked in the form CFITSIO parses them, and the
// reading done in a child process, so that a fault of the library fails the
// file and never ends the caller.
#include "fits_public.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fits_internal.h"
#include "outside_tools.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {

// The card: the keyword followed at once by "=" in column 7, then 73
// characters of unquoted value. CFITSIO copies that value past its 71-byte
// value buffer and the fortified C library aborts the process.
const std::string ABORTING_CARD = "TTYPE3=" + std::string(73, '=');

// Writes an association file whose table's third column card is `ttype3`.
std::string write_association(const TempDir& dir, const std::string& ttype3) {
    std::string path = dir.file("asn.fits");
    testsupport::write_file(path, fitstools::association_primary() + fitstools::association_table(ttype3));
    testsupport::not_valid_fits(path);  // cards that a FITS reader must refuse, on purpose
    return path;
}

// Opens the table of `path`; the status comes back, the text in `text`.
int open_table(const std::string& path, std::string& text) {
    FITS_ID fid = 0;
    int status = FITS_open_file(&fid, path.c_str(), 0);
    if (status == FITS_OK) {
        int nrows = 0;
        int ncols = 0;
        status = FITS_open_old_table(fid, 1, &nrows, &ncols);
        (void)FITS_close_file(fid);  // only read: the table's status is the answer
    }
    text = status == FITS_OK ? "" : FITS_errmsg(status);
    return status;
}

// Turns one of the layer's defences off for a scope.
class Defence_off {
public:
    explicit Defence_off(void (*set)(bool)) : _set(set) { _set(false); }
    ~Defence_off() { _set(true); }
    Defence_off(const Defence_off&) = delete;
    Defence_off& operator=(const Defence_off&) = delete;

private:
    void (*_set)(bool);
};

}  // namespace

// Every card on the way to the table is parsed as CFITSIO parses it: the
// value after "= " in columns 9-10, or after the first "=" anywhere else;
// quoted, unquoted and complex values; no value on COMMENT cards; a CONTINUE
// value from column 11. A value CFITSIO would copy past its buffer (70
// characters), a column name past its own (69), or a display or column
// format past its own (19, the blanks that end a quoted one counted: the
// fuzzer found CFITSIO writing past it when a column that is not text is
// read as text), is refused naming the file, the card and the length; what
// fits is read.
TEST(FitsReading, HeaderCardsAreCheckedAsCfitsioParsesThem) {
    struct Case {
        const char* label;
        std::string card;
        const char* refusal;  // the text the refusal holds; null when the table is read
    };
    const Case cases[] = {
        {"the issue's card", ABORTING_CARD, "card 15 (keyword TTYPE3): a value of 73 characters"},
        {"column name of 70 letters", "TTYPE3  = " + std::string(70, 'Z'), "a column name of 70 characters"},
        {"column name of 70 bytes 0xFF", "TTYPE3  = " + std::string(70, '\xff'), "a column name of 70"},
        {"column name with leading zeros", "TTYPE003= " + std::string(70, 'Z'), "keyword TTYPE003"},
        {"column name as a complex value", "TTYPE3  = (" + std::string(68, 'Z') + ")", "a column name of 70"},
        {"another keyword, '=' in column 2", "A=" + std::string(78, 'Z'), "keyword A): a value of 78 characters"},
        {"unclosed quote, '=' in column 2", "B='" + std::string(77, 'Z'), "a value of 78 characters"},
        {"complex value, '=' in column 3", "XX=(" + std::string(75, 'Z') + ")", "a value of 77 characters"},
        {"display format of 20", "TDISP3  = '" + std::string(20, 'I') + "'",
         "card 15 (keyword TDISP3): a format of 20 characters"},
        {"unquoted display format of 20", "TDISP3  = " + std::string(20, 'I'), "a format of 20 characters"},
        {"column format ending in blanks", "TFORM9  = 'A1" + std::string(18, ' ') + "'",
         "keyword TFORM9): a format of 20 characters"},
        {"display format of 19", "TDISP3  = '" + std::string(19, 'I') + "'", nullptr},
        {"column format of 19 with blanks", "TFORM9  = 'A1" + std::string(17, ' ') + "'", nullptr},
        {"column name of 69 letters", "TTYPE3  = " + std::string(69, 'Z'), nullptr},
        {"quoted column name of 68", "TTYPE3  = '" + std::string(68, 'Z') + "'", nullptr},
        {"unquoted name with a comment", "TTYPE3  = MEMPRSNT / " + std::string(59, 'c'), nullptr},
        {"70 characters after '= '", "TUNIT3  = " + std::string(70, 'U'), nullptr},
        {"comment card full of '='", "COMMENT " + std::string(72, '='), nullptr},
        {"CONTINUE value of 70", "CONTINUE  '" + std::string(67, 'C') + "&'", nullptr},
        {"HIERARCH value", "HIERARCH LONG NAME = " + std::string(59, 'H'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string path = write_association(dir, c.card);
        std::string text;
        int status = open_table(path, text);
        if (c.refusal == nullptr) {
            EXPECT_EQ(FITS_OK, status) << text;
            continue;
        }
        EXPECT_NE(FITS_OK, status);
        EXPECT_NE(text.find("header 1 of FITS file " + path + ", card "), std::string::npos) << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
}

// The primary header is checked before CFITSIO opens the file.
TEST(FitsReading, PrimaryHeaderIsCheckedAtOpen) {
    TempDir dir;
    std::string path = dir.file("bad_primary.fits");
    testsupport::not_valid_fits(path);
    testsupport::write_file(
        path, fitstools::header_record({"SIMPLE  =                    T", "BITPIX  =                    8",
                                        "NAXIS   =                    0", "BSCALE=" + std::string(73, '1')}));
    FITS_ID fid = 0;
    int status = FITS_open_file(&fid, path.c_str(), 0);
    ASSERT_NE(FITS_OK, status);
    std::string text = FITS_errmsg(status);
    EXPECT_NE(text.find("header 0 of FITS file " + path + ", card 4 (keyword BSCALE): a value of 73"),
              std::string::npos)
        << text;
}

// With the header check off, the card really aborts CFITSIO; the
// abort ends only the child reading the file: the operation fails naming the
// file and the signal, later operations on the file fail too, closing it
// succeeds, and the next file is read as usual.
TEST(FitsReading, LibraryAbortFailsOnlyThatFile) {
    TempDir dir;
    std::string bad = write_association(dir, ABORTING_CARD);
    std::string good = dir.file("good.fits");
    testsupport::write_file(good,
                            fitstools::association_primary() + fitstools::association_table("TTYPE3  = 'MEMPRSNT'"));
    Defence_off unchecked(fits_check_headers);
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, bad.c_str(), 0)) << FITS_errmsg(FITS_err());
    int nrows = 0;
    int ncols = 0;
    int status = FITS_open_old_table(fid, 1, &nrows, &ncols);
    ASSERT_NE(FITS_OK, status);
    std::string text = FITS_errmsg(status);
    EXPECT_EQ("FITS_open_old_table: the process reading FITS file " + bad + " ended by signal 6 (Aborted)", text);
    EXPECT_NE(FITS_OK, FITS_open_old_img(fid, 0));
    EXPECT_NE(std::string(FITS_errmsg(FITS_err())).find("ended earlier: ended by signal 6"), std::string::npos)
        << FITS_errmsg(FITS_err());
    EXPECT_EQ(FITS_OK, FITS_close_file(fid));

    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, good.c_str(), 0));
    ASSERT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols)) << FITS_errmsg(FITS_err());
    char name[15];
    char type[15];
    char flag[2];
    ASSERT_EQ(FITS_OK, FITS_read_table(fid, name, 15, type, 15, flag, 2, static_cast<char*>(nullptr)))
        << FITS_errmsg(FITS_err());
    EXPECT_STREQ("AB12CD01", name);
    EXPECT_EQ(FITS_OK, FITS_close_file(fid));
}

// A table whose one column claims 2 GB per row makes the layer ask for that
// much memory; in the child, whose memory is bounded, the request fails and
// so does the table, instead of the caller growing by 2 GB. A width over the
// reading process's limit is refused before the memory is asked for.
TEST(FitsReading, HugeAllocationStaysWithinTheChildsLimit) {
    TempDir dir;
    std::string path = dir.file("huge.fits");
    testsupport::not_valid_fits(path);  // declares rows of 2,000,000,000 bytes
    std::string table = fitstools::header_record({
        "XTENSION= 'BINTABLE'",
        "BITPIX  =                    8",
        "NAXIS   =                    2",
        "NAXIS1  =           2000000000",
        "NAXIS2  =                    0",
        "PCOUNT  =                    0",
        "GCOUNT  =                    1",
        "TFIELDS =                    1",
        "TTYPE1  = 'MEMNAME '",
        "TFORM1  = '2000000000A'",
    });
    testsupport::write_file(path, fitstools::association_primary() + table);
    ASSERT_EQ(FITS_OK, FITS_set_read_limits(30, 256));
    std::string text;
    int status = open_table(path, text);
    EXPECT_EQ(FITS_OK, FITS_set_read_limits(30, 512));
    EXPECT_NE(FITS_OK, status);
    EXPECT_NE(text.find(path), std::string::npos) << text;
}

// A binary table of two rows whose member names are variable-length texts
// (the header claims at most 10 characters): the first row's descriptor
// gives `first_length` characters, the second's "AB12EF02" and 4,992 blanks.
std::string variable_length_association(long long first_length) {
    const long long second_length = 5000;
    auto descriptor = [](long long length, long long offset) {
        std::string bytes;
        for (long long value : {length, offset})
            for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
        return bytes;
    };
    std::string data =
        descriptor(first_length, 0) + "EXP     T" + descriptor(second_length, first_length) + "EXP     F";
    data += std::string(static_cast<size_t>(first_length), 'x') + "AB12EF02" + std::string(second_length - 8, ' ');
    data += std::string((2880 - data.size() % 2880) % 2880, '\0');
    std::string header = fitstools::header_record({
        "XTENSION= 'BINTABLE'",
        "BITPIX  =                    8",
        "NAXIS   =                    2",
        "NAXIS1  =                   17",
        "NAXIS2  =                    2",
        "PCOUNT  = " + std::string(20 - std::to_string(first_length + second_length).size(), ' ') +
            std::to_string(first_length + second_length),
        "GCOUNT  =                    1",
        "TFIELDS =                    3",
        "TTYPE1  = 'MEMNAME '",
        "TFORM1  = '1PA(10) '",
        "TTYPE2  = 'MEMTYPE '",
        "TFORM2  = '8A      '",
        "TTYPE3  = 'MEMPRSNT'",
        "TFORM3  = '1L      '",
    });
    return fitstools::association_primary() + header + data;
}

// Found by fuzz_asn_table once CFITSIO was instrumented: CFITSIO reads a
// variable-length text through a stack buffer of 28,800 bytes, and writes
// the whole length a row's descriptor gives into the caller's area, whatever
// the header's maximum. A longer value is refused before CFITSIO reads it,
// naming the row, the column and the length; a value longer than the header
// claims but within that bound is read whole. In the reading process and in
// this one alike.
TEST(FitsReading, VariableLengthTextsAreBoundedByTheirDescriptor) {
    TempDir dir;
    for (bool in_child : {true, false}) {
        SCOPED_TRACE(in_child ? "in the reading process" : "in this process");
        fits_read_in_child(in_child);
        for (long long first_length : {28801LL, 40000LL, 28800LL, 3LL}) {
            SCOPED_TRACE(first_length);
            std::string path = dir.file("var" + std::to_string(first_length) + ".fits");
            testsupport::not_valid_fits(path);  // descriptors past the header's maximum, on purpose
            testsupport::write_file(path, variable_length_association(first_length));
            FITS_ID fid = 0;
            ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 0)) << FITS_errmsg(FITS_err());
            int nrows = 0;
            int ncols = 0;
            ASSERT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols)) << FITS_errmsg(FITS_err());
            char name[40];
            char type[9];
            char flag[2];
            int status = FITS_read_table(fid, name, 40, type, 9, flag, 2, static_cast<char*>(nullptr));
            if (first_length < 40) {
                ASSERT_EQ(FITS_OK, status) << FITS_errmsg(status);
                EXPECT_EQ(std::string(static_cast<size_t>(first_length), 'x'), name);
            } else {
                ASSERT_NE(FITS_OK, status);
                std::string text = FITS_errmsg(status);
                EXPECT_NE(text.find("row 1 column 1 of FITS file " + path), std::string::npos) << text;
                EXPECT_NE(text.find(first_length > 28800
                                        ? "a variable-length value of " + std::to_string(first_length) + " characters"
                                        : std::string("does not fit a buffer of 40 bytes")),
                          std::string::npos)
                    << text;
            }
            ASSERT_EQ(FITS_OK, FITS_read_table(fid, name, 40, type, 9, flag, 2, static_cast<char*>(nullptr)))
                << FITS_errmsg(FITS_err());
            EXPECT_STREQ("AB12EF02", name);
            EXPECT_STREQ("F", flag);
            EXPECT_EQ(FITS_OK, FITS_close_file(fid));
        }
    }
    fits_read_in_child(true);
}

// Limits that are not positive are refused and change nothing.
TEST(FitsReading, ReadLimitsMustBePositive) {
    for (auto limits : {std::make_pair(0.0, 512L), std::make_pair(30.0, 0L), std::make_pair(-1.0, -1L)}) {
        int status = FITS_set_read_limits(limits.first, limits.second);
        EXPECT_NE(FITS_OK, status);
        EXPECT_NE(std::string(FITS_errmsg(status)).find("must be positive"), std::string::npos);
    }
}

// Found by fuzz_asn_table: the reading process reported, with a row that
// could not be read, CFITSIO's notes of an earlier operation (here the
// unclosed quote it passed when the table was opened). A failure in the
// reading process reads as the same failure in this process.
TEST(FitsReading, FailureTextsAreThoseOfThisProcess) {
    TempDir dir;
    std::string path = dir.file("cut.fits");
    std::string bytes = fitstools::association_primary() + fitstools::association_table("TTYPE3  = 'MEMPRSNT");
    testsupport::write_file(path, bytes.substr(0, bytes.size() - 2880 + 10));  // the row cut short
    testsupport::not_valid_fits(path);
    std::vector<std::string> texts;
    for (bool in_child : {false, true}) {
        fits_read_in_child(in_child);
        FITS_ID fid = 0;
        int nrows = 0;
        int ncols = 0;
        ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 0)) << FITS_errmsg(FITS_err());
        ASSERT_EQ(FITS_OK, FITS_open_old_table(fid, 1, &nrows, &ncols)) << FITS_errmsg(FITS_err());
        char name[15];
        char type[15];
        char flag[2];
        int status = FITS_read_table(fid, name, 15, type, 15, flag, 2, static_cast<char*>(nullptr));
        EXPECT_NE(FITS_OK, status);
        texts.push_back(FITS_errmsg(status));
        (void)FITS_close_file(fid);  // only read: the failed read is what is checked
    }
    fits_read_in_child(true);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(std::string::npos, texts[1].find("closing quote")) << texts[1];
}
