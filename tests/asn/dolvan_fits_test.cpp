// dolvan_fits_test.cpp - Dolvan_fits: association tables written by astropy
// and by our own FITS layer, the presence flag, ASN_PROD, and every failure.
#include "dolvan_fits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fits_public.h"
#include "msg.h"
#include "outside_tools.h"
#include "test_support.h"
#include "trel_exceptions.h"

using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

struct Member {
    std::string name;
    std::string type;
    std::string presence;
};

// The three lists read_fits_table fills.
struct Lists {
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<bool> present;
};

void write_card(FITS_ID fid, const std::string& text) {
    ASSERT_EQ(FITS_OK, FITS_write_keyword(fid, text.c_str())) << FITS_errmsg(FITS_err()) << ": " << text;
}

std::string number_card(const char* keyword, long value) {
    char text[81];
    std::snprintf(text, sizeof text, "%-8s= %20ld", keyword, value);
    return text;
}

// Writes an association file through our FITS layer: an ASCII table of
// member name (`name_width` characters), type (A14) and presence
// (`presence_width`, A1 by default), and ASN_PROD holding `asn_prod` (""
// leaves the keyword out). With `table` false the file has only its primary
// header.
void write_association(const std::string& path, const std::vector<Member>& members, const std::string& asn_prod,
                       int name_width = 40, bool table = true, int presence_width = 1) {
    FITS_ID fid = 0;
    ASSERT_EQ(FITS_OK, FITS_open_file(&fid, path.c_str(), 2));
    for (const char* text : {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    0", "EXTEND  =                    T"})
        write_card(fid, text);
    if (!asn_prod.empty()) write_card(fid, "ASN_PROD= " + std::string(20 - asn_prod.size(), ' ') + asn_prod);
    write_card(fid, "END");
    if (table) {
        int rows = static_cast<int>(members.size());
        char formats[3][FITS_FORMAT_SIZE];
        std::snprintf(formats[0], FITS_FORMAT_SIZE, "A%d", name_width);
        std::snprintf(formats[1], FITS_FORMAT_SIZE, "A14");
        std::snprintf(formats[2], FITS_FORMAT_SIZE, "A%d", presence_width);
        ASSERT_EQ(FITS_OK, FITS_open_new_table(fid, rows, 3, formats));
        write_card(fid, "XTENSION= 'TABLE   '");
        write_card(fid, number_card("BITPIX", 8));
        write_card(fid, number_card("NAXIS", 2));
        write_card(fid, number_card("NAXIS1", name_width + 14 + presence_width));
        write_card(fid, number_card("NAXIS2", rows));
        write_card(fid, number_card("PCOUNT", 0));
        write_card(fid, number_card("GCOUNT", 1));
        write_card(fid, number_card("TFIELDS", 3));
        write_card(fid, "TTYPE1  = 'MEMNAME '");
        write_card(fid, number_card("TBCOL1", 1));
        write_card(fid, "TFORM1  = '" + std::string(formats[0]) + "'");
        write_card(fid, "TTYPE2  = 'MEMTYPE '");
        write_card(fid, number_card("TBCOL2", name_width + 1));
        write_card(fid, "TFORM2  = 'A14     '");
        write_card(fid, "TTYPE3  = 'MEMPRSNT'");
        write_card(fid, number_card("TBCOL3", name_width + 15));
        write_card(fid, "TFORM3  = '" + std::string(formats[2]) + "'");
        write_card(fid, "END");
        for (const Member& m : members)
            ASSERT_EQ(FITS_OK, FITS_write_table(fid, m.name.c_str(), m.type.c_str(), m.presence.c_str(),
                                                static_cast<char*>(nullptr)));
        ASSERT_EQ(FITS_OK, FITS_close_table(fid));
    }
    ASSERT_EQ(FITS_OK, FITS_close_file(fid)) << FITS_errmsg(FITS_err());
}

// Runs `step`, which must throw No_entry with an empty entry and `message`.
template <class Step>
void expect_no_entry(Step step, const std::string& message) {
    try {
        step();
        ADD_FAILURE() << "no exception; expected " << message;
    } catch (const No_entry<std::string>& error) {
        EXPECT_EQ(message, error.str());
        EXPECT_EQ("", error.arg);
    }
}

const std::vector<Member> MEMBERS = {
    {"J8CW01011", "EXP-CRJ", "T"}, {"J8CW01012", "EXP-CRJ", "t"},  {"J8CW01013", "EXP-RPT", "F"},
    {"J8CW01014", "EXP-RPT", " "}, {"J8CW01010", "PROD-CRJ", "X"},
};

}  // namespace

// Rows are appended behind entries already in the lists; T and t are
// present, F, blank and anything else are not; ASN_PROD is read.
TEST(DolvanFits, ReadsAssociationWrittenByOurLayer) {
    TempDir dir;
    std::string path = dir.file("j8cw01010_asn.fits");
    write_association(path, MEMBERS, "T");
    Dolvan_fits reader(path);
    Lists lists{{"earlier"}, {"KEEP"}, {true}};
    reader.read_fits_table(lists.names, lists.types, lists.present);
    EXPECT_EQ((std::vector<std::string>{"earlier", "J8CW01011", "J8CW01012", "J8CW01013", "J8CW01014", "J8CW01010"}),
              lists.names);
    EXPECT_EQ((std::vector<std::string>{"KEEP", "EXP-CRJ", "EXP-CRJ", "EXP-RPT", "EXP-RPT", "PROD-CRJ"}), lists.types);
    EXPECT_EQ((std::vector<bool>{true, true, true, false, false, false}), lists.present);
    EXPECT_TRUE(reader.is_product_present());
    // Each call opens the table afresh.
    reader.read_fits_table(lists.names, lists.types, lists.present);
    EXPECT_EQ(11u, lists.names.size());
    EXPECT_EQ("J8CW01010", lists.names.back());
}

// A table without rows leaves the lists unchanged; ASN_PROD F is false.
TEST(DolvanFits, EmptyTable) {
    TempDir dir;
    std::string path = dir.file("empty_asn.fits");
    write_association(path, {}, "F");
    Dolvan_fits reader(path);
    Lists lists{{"a"}, {"b"}, {false}};
    reader.read_fits_table(lists.names, lists.types, lists.present);
    EXPECT_EQ(std::vector<std::string>{"a"}, lists.names);
    EXPECT_EQ(std::vector<std::string>{"b"}, lists.types);
    EXPECT_EQ(std::vector<bool>{false}, lists.present);
    EXPECT_FALSE(reader.is_product_present());
}

// An association written by astropy: a binary table with a 40-character
// member name, a text type and a logical presence column.
TEST(DolvanFits, ReadsAssociationWrittenByAstropy) {
    REQUIRE_TOOL(fitstools::have_astropy(), "astropy");
    TempDir dir;
    for (const char* asn_prod : {"True", "False"}) {
        SCOPED_TRACE(asn_prod);
        std::string path = dir.file(std::string("astropy_") + asn_prod + "_asn.fits");
        fitstools::Run made = fitstools::python(R"(
import sys
from astropy.io import fits
cols = [fits.Column(name='MEMNAME', format='40A', array=['J8CW01011', 'J8CW01012', 'J8CW01010']),
        fits.Column(name='MEMTYPE', format='14A', array=['EXP-CRJ', 'EXP-CRJ', 'PROD-CRJ']),
        fits.Column(name='MEMPRSNT', format='L', array=[True, False, True])]
primary = fits.PrimaryHDU()
primary.header['ASN_PROD'] = sys.argv[2] == 'True'
fits.HDUList([primary, fits.BinTableHDU.from_columns(cols)]).writeto(sys.argv[1])
)",
                                                {path, asn_prod});
        ASSERT_EQ(0, made.exit_status) << made.output;
        Dolvan_fits reader(path);
        Lists lists;
        reader.read_fits_table(lists.names, lists.types, lists.present);
        EXPECT_EQ((std::vector<std::string>{"J8CW01011", "J8CW01012", "J8CW01010"}), lists.names);
        EXPECT_EQ((std::vector<std::string>{"EXP-CRJ", "EXP-CRJ", "PROD-CRJ"}), lists.types);
        EXPECT_EQ((std::vector<bool>{true, false, true}), lists.present);
        EXPECT_EQ(std::string(asn_prod) == "True", reader.is_product_present());
    }
}

// A file that cannot be opened: one error message naming it and the reason,
// then No_entry "Error opening fits file".
TEST(DolvanFits, MissingFile) {
    TempDir dir;
    std::string path = dir.file("missing_asn.fits");
    MsgCapture capture;
    expect_no_entry([&] { Dolvan_fits reader(path); }, "Error opening fits file");
    ASSERT_EQ(1u, capture.records().size());
    const Msg_record& record = capture.records()[0];
    EXPECT_EQ(Msg::E, record.severity);
    EXPECT_EQ("", record.type);
    std::string start = "Error opening fits file, " + path + "\nReason: ";
    EXPECT_EQ(start, record.text.substr(0, start.size()));
    EXPECT_GT(record.text.size(), start.size());
}

// A file without a table extension: the table cannot be opened, the lists
// stay as they were, and the file stays usable.
TEST(DolvanFits, FileWithoutTable) {
    TempDir dir;
    std::string path = dir.file("primary_only.fits");
    write_association(path, {}, "T", 40, false);
    Dolvan_fits reader(path);
    Lists lists{{"a"}, {"b"}, {true}};
    MsgCapture capture;
    expect_no_entry([&] { reader.read_fits_table(lists.names, lists.types, lists.present); },
                    "Error opening fits table");
    ASSERT_EQ(1u, capture.records().size());
    EXPECT_EQ(Msg::E, capture.records()[0].severity);
    std::string start = "Error opening FITS file table: \nReason: ";
    EXPECT_EQ(start, capture.records()[0].text.substr(0, start.size())) << capture.records()[0].text;
    EXPECT_EQ(1u, lists.names.size());
    EXPECT_TRUE(reader.is_product_present());
}

// A row that cannot be read (a member name longer than its 39 characters):
// the message gives the row index counted from 0, the rows before it stay in
// the lists, and the file stays open.
TEST(DolvanFits, RowThatCannotBeRead) {
    const std::string long_name(45, 'N');
    struct Case {
        const char* name;
        size_t bad_row;
    };
    for (const Case& c : {Case{"first row", 0}, Case{"third row", 2}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("long_asn.fits");
        std::vector<Member> members(MEMBERS.begin(), MEMBERS.begin() + 4);
        members[c.bad_row].name = long_name;
        write_association(path, members, "T", 45);
        Dolvan_fits reader(path);
        Lists lists{{"x"}, {"y"}, {false}};
        MsgCapture capture;
        expect_no_entry([&] { reader.read_fits_table(lists.names, lists.types, lists.present); },
                        "Error reading fits table");
        ASSERT_EQ(1u, capture.records().size());
        EXPECT_EQ(Msg::E, capture.records()[0].severity);
        std::string start = "Error reading FITS table row, " + std::to_string(c.bad_row) + " Reason: ";
        const std::string& text = capture.records()[0].text;
        EXPECT_EQ(start, text.substr(0, start.size())) << text;
        EXPECT_NE(text.find("45 characters"), std::string::npos) << text;
        EXPECT_EQ(1 + c.bad_row, lists.names.size());
        EXPECT_EQ(lists.names.size(), lists.types.size());
        EXPECT_EQ(lists.names.size(), lists.present.size());
        EXPECT_TRUE(reader.is_product_present());
    }
}

// ASN_PROD missing or not logical: No_entry "Error reading ASN_PROD keyword"
// and no message.
TEST(DolvanFits, AsnProdThatCannotBeRead) {
    for (const char* value : {"", "1", "'T'"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        std::string path = dir.file("asn.fits");
        write_association(path, MEMBERS, value);
        Dolvan_fits reader(path);
        MsgCapture capture;
        expect_no_entry([&] { reader.is_product_present(); }, "Error reading ASN_PROD keyword");
        EXPECT_TRUE(capture.records().empty());
        Lists lists;
        reader.read_fits_table(lists.names, lists.types, lists.present);
        EXPECT_EQ(MEMBERS.size(), lists.names.size());
    }
}

// An association table whose third column name is an unquoted value of 70
// characters, more than CFITSIO can hold: the table is refused with the
// reader's message and a reason naming the file and the column, instead of
// CFITSIO writing past its buffer (which ends the process); the lists stay
// as they were and ASN_PROD can still be read.
TEST(DolvanFits, MalformedColumnNameIsRefused) {
    for (char filler : {'Z', '\xff'}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(filler)));
        TempDir dir;
        std::string path = dir.file("bad_asn.fits");
        testsupport::not_valid_fits(path);
        testsupport::write_file(path, fitstools::association_primary() +
                                          fitstools::association_table("TTYPE3  = " + std::string(70, filler)));
        Dolvan_fits reader(path);
        Lists lists{{"kept"}, {"kept"}, {true}};
        MsgCapture capture;
        expect_no_entry([&] { reader.read_fits_table(lists.names, lists.types, lists.present); },
                        "Error opening fits table");
        ASSERT_EQ(1u, capture.records().size());
        const std::string& text = capture.records()[0].text;
        std::string start = "Error opening FITS file table: \nReason: ";
        EXPECT_EQ(start, text.substr(0, start.size())) << text;
        EXPECT_NE(text.find(path), std::string::npos) << text;
        EXPECT_NE(text.find("TTYPE3"), std::string::npos) << text;
        EXPECT_EQ(std::vector<std::string>{"kept"}, lists.names);
        EXPECT_TRUE(reader.is_product_present());
    }
}

// A row whose member name is empty or blank is delivered like any other, as
// an empty name, so that entry k is row k with its type and presence; the
// reader warns of nothing.
TEST(DolvanFits, RowWithEmptyMemberNameIsDelivered) {
    TempDir dir;
    std::string path = dir.file("gaps_asn.fits");
    write_association(
        path,
        {{"J8CW01011", "EXP-CRJ", "T"}, {"", "EXP-CRJ", "T"}, {"   ", "EXP-RPT", "F"}, {"J8CW01010", "PROD-CRJ", "T"}},
        "T");
    Dolvan_fits reader(path);
    Lists lists;
    MsgCapture capture;
    reader.read_fits_table(lists.names, lists.types, lists.present);
    EXPECT_EQ((std::vector<std::string>{"J8CW01011", "", "", "J8CW01010"}), lists.names);
    EXPECT_EQ((std::vector<std::string>{"EXP-CRJ", "EXP-CRJ", "EXP-RPT", "PROD-CRJ"}), lists.types);
    EXPECT_EQ((std::vector<bool>{true, true, false, true}), lists.present);
    EXPECT_TRUE(capture.records().empty());
}

// A presence column wider than one character: its first character decides,
// as for a one-character flag, and the whole table is read.
TEST(DolvanFits, WidePresenceFlagIsDecidedByItsFirstCharacter) {
    struct Case {
        const char* flag;
        bool present;
    };
    const Case cases[] = {{"TRUE", true}, {"true", true}, {"T", true},   {"FALSE", false},
                          {"no", false},  {"", false},    {"Yes", false}};
    std::vector<Member> members;
    for (const Case& c : cases) members.push_back({std::string("M") + c.flag, "EXP-DTH", c.flag});
    TempDir dir;
    std::string path = dir.file("wide_asn.fits");
    write_association(path, members, "T", 40, true, 5);
    Dolvan_fits reader(path);
    Lists lists;
    reader.read_fits_table(lists.names, lists.types, lists.present);
    ASSERT_EQ(members.size(), lists.present.size());
    for (size_t k = 0; k < members.size(); ++k) {
        SCOPED_TRACE(cases[k].flag);
        EXPECT_EQ(cases[k].present, lists.present[k]);
    }
}
