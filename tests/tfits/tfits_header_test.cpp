// tfits_header_test.cpp - TFITS_from_text: text as the commentary cards of a
// primary header, the splitting of long lines, and failures.
#include "tfits_public.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "outside_tools.h"
#include "test_support.h"

using fitstools::card;
using testsupport::TempDir;

namespace {

// text_cards() skips as many cards as this list holds, and CardsOfEachLine compares it with the
// first four cards of the file. A card added here therefore also changes the iterator range in
// that test.
const std::vector<std::string> FIXED_CARDS = {
    "SIMPLE  =                    T / Standard FITS Format                           ",
    "BITPIX  =                    8 / Character Information                          ",
    "NAXIS   =                    0 / No image data present                          ",
    "EXTEND  =                    T / Extensions are allowed                         ",
};

// Hands the names over as NUL-terminated, writable copies, so the caller's strings stay untouched,
// and returns the status as it came.
int convert(const std::string& fits, const std::string& text) {
    std::vector<char> fits_name(fits.begin(), fits.end());
    std::vector<char> text_name(text.begin(), text.end());
    fits_name.push_back('\0');
    text_name.push_back('\0');
    return TFITS_from_text(fits_name.data(), text_name.data());
}

// The texts (columns 9 to 80, blanks kept) of the cards after the fixed ones.
std::vector<std::string> text_cards(const std::vector<std::string>& cards) {
    std::vector<std::string> texts;
    // The last card, END, is left out. Writing the bound as i + 1 < size rather than i < size - 1
    // keeps the unsigned arithmetic from wrapping when no cards were read. The eight keyword
    // columns are dropped unchecked here; OutsideToolsAcceptTheHeader compares them.
    for (size_t i = FIXED_CARDS.size(); i + 1 < cards.size(); ++i) texts.push_back(cards[i].substr(8));
    return texts;
}

// `text` as the 72 text columns of a card.
std::string columns(const std::string& text) { return text + std::string(72 - text.size(), ' '); }

// n characters "a".."z" repeating, so that each position is recognisable.
std::string letters(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

// Positions count from 1, as card columns do: with_at(letters(73), 60, ',') changes index 59, so
// substr(0, 59) is the text before the comma. The position must lie between 1 and the length of
// the text.
std::string with_at(std::string text, size_t position, char c) {
    text[position - 1] = c;
    return text;
}

// Each expected text may have at most 72 characters, because columns() subtracts its length from
// 72 in unsigned arithmetic.
struct Split_case {
    const char* name;
    std::string text;
    std::vector<std::string> cards;  // the texts of the cards, unpadded
};

const std::vector<Split_case>& split_cases() {
    static const std::string comma73 = with_at(letters(73), 60, ',');
    static const std::string blank100 = with_at(letters(100), 40, ' ');
    static const std::string plain100 = letters(100);
    static const std::string lead_comma = with_at(letters(100), 1, ',');
    // The blank at 60 would fill the first card better, yet the comma at 30 decides: the cards get
    // 29 and 61 characters.
    static const std::string both = with_at(with_at(letters(90), 30, ','), 60, ' ');
    // The separator opens the next card: a comma at 60 of 73 gives 59 and 14 characters. One in
    // column 1 would leave an empty card, so that line is cut at 72. Tabs are expanded before
    // splitting: after 70 letters a tab fills columns 71 and 72, and the split falls at the blank
    // in 72. The line of 1500 is read as 1023 and 477 characters, each split from its own start,
    // so the fifteenth card holds only 15. Texts with NUL bytes need an explicit length, or the
    // string would end at the first one.
    static const std::vector<Split_case> cases = {
        {"empty file", "", {}},
        {"line of 50", letters(50) + "\n", {letters(50)}},
        {"line of exactly 72", letters(72) + "\n", {letters(72)}},
        {"73 with a comma at 60", comma73 + "\n", {comma73.substr(0, 59), comma73.substr(59)}},
        {"100 with one blank at 40", blank100 + "\n", {blank100.substr(0, 39), blank100.substr(39)}},
        {"100 with neither", plain100 + "\n", {plain100.substr(0, 72), plain100.substr(72)}},
        {"comma only in the first column", lead_comma + "\n", {lead_comma.substr(0, 72), lead_comma.substr(72)}},
        {"a comma wins over a later blank", both + "\n", {both.substr(0, 29), both.substr(29)}},
        {"empty lines give no card", "one\n\n\ntwo\n", {"one", "two"}},
        {"last line without line feed", "one\ntwo", {"one", "two"}},
        {"NUL bytes become the replacement character", std::string("a\0b\n\0\nend", 9), {"a?b", "?", "end"}},
        {"a NUL byte is no place to split",
         letters(60) + std::string(1, '\0') + letters(30),
         {letters(60) + "?" + letters(11), letters(30).substr(11)}},
        {"tab expanded, CR before LF dropped", "tab\there\r\n\r\n", {"tab     here"}},
        {"a tab widens the line past a card", letters(70) + "\txy\n", {letters(70) + " ", " xy"}},
        {"bytes outside ASCII", "caf\xc3\xa9 \x7f\x1b\n", {"caf?? ??"}},
        {"keyword-like text stays as it is", "lower = case, 'quoted'\n", {"lower = case, 'quoted'"}},
        {"line of 1500: two pieces, each split",
         letters(1023) + letters(477) + "\n",
         {letters(72),
          letters(144).substr(72),
          letters(216).substr(144),
          letters(288).substr(216),
          letters(360).substr(288),
          letters(432).substr(360),
          letters(504).substr(432),
          letters(576).substr(504),
          letters(648).substr(576),
          letters(720).substr(648),
          letters(792).substr(720),
          letters(864).substr(792),
          letters(936).substr(864),
          letters(1008).substr(936),
          letters(1023).substr(1008),
          letters(72),
          letters(144).substr(72),
          letters(216).substr(144),
          letters(288).substr(216),
          letters(360).substr(288),
          letters(432).substr(360),
          letters(477).substr(432)}},
    };
    return cases;
}

}  // namespace

// The four fixed cards, one card or more per non-empty line split as the
// cases say, and END from the FITS layer; no data.
TEST(TfitsHeader, CardsOfEachLine) {
    for (const Split_case& c : split_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testsupport::write_file(dir.file("t.txt"), c.text);
        ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt"))) << TFITS_perror(2);
        std::string bytes = testsupport::read_file(dir.file("t.fits"));
        std::vector<std::string> cards = fitstools::header_at(bytes, 0);
        // Four fixed cards and END are the least a header can hold, which is what the empty text
        // gives. Stopping here keeps the range and back() below within the vector.
        ASSERT_GE(cards.size(), 5u);
        EXPECT_EQ(FIXED_CARDS, std::vector<std::string>(cards.begin(), cards.begin() + 4));
        EXPECT_EQ(card("END"), cards.back());
        std::vector<std::string> expected;
        for (const std::string& text : c.cards) expected.push_back(columns(text));
        EXPECT_EQ(expected, text_cards(cards));
        // The size is rounded up to whole 2880-byte records: 5 cards are 400 bytes and give 2880,
        // and so do the 27 cards of the longest case.
        EXPECT_EQ((cards.size() * 80 + 2879) / 2880 * 2880, bytes.size());
    }
}

// A long line with many commas: each card but the last stops just before
// the last comma of its 72 characters, and the cards put together give the
// line back.
TEST(TfitsHeader, SplitLinesJoinBack) {
    std::string line;
    // The numbers grow from one digit to three, so the commas do not fall at a regular distance.
    for (int i = 0; i < 60; ++i) line += "item" + std::to_string(i * 7) + ",";
    TempDir dir;
    testsupport::write_file(dir.file("t.txt"), line + "\n");
    ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt")));
    std::vector<std::string> texts = text_cards(fitstools::header_at(testsupport::read_file(dir.file("t.fits")), 0));
    ASSERT_GT(texts.size(), 4u);
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        // The line itself holds no blanks, so trimming removes only the card's padding.
        std::string part = texts[i].substr(0, texts[i].find_last_not_of(' ') + 1);
        size_t start = joined.size();
        joined += part;
        if (i + 1 == texts.size()) break;
        EXPECT_EQ(',', line[joined.size()]);
        // The next comma must lie outside the 72 columns that began at start. In the first card
        // the commas fall at indexes 60, 67 and 74, so it stops after 67 characters.
        EXPECT_GE(line.find(',', joined.size() + 1), start + 72);
    }
    EXPECT_EQ(line, joined);
}

// The lines made printable are counted, once per line.
TEST(TfitsHeader, CountsTheLinesMadePrintable) {
    TempDir dir;
    testsupport::write_file(dir.file("t.txt"), "tab\there\r\nplain\n\t\t\n\xe9");
    // A value no count can have shows that the conversion sets the counter itself.
    TFITS_changed_lines = -1;
    ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt")));
    // The first line has both a tab and a carriage return and the third has two tabs, yet each
    // counts once; the last counts without a line feed.
    EXPECT_EQ(3, TFITS_changed_lines);
    testsupport::write_file(dir.file("t.txt"), "plain\n");
    ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt")));
    // The count starts afresh with each conversion instead of adding up.
    EXPECT_EQ(0, TFITS_changed_lines);
}

// The file name is not examined; failures give status 2 and no file.
TEST(TfitsHeader, FailuresGiveStatus2AndNoFile) {
    TempDir dir;
    testsupport::write_file(dir.file("t.txt"), "x\n");
    EXPECT_EQ(TFITS_SUCCESS, convert(dir.file("noextension"), dir.file("t.txt")));

    EXPECT_EQ(TFITS_SYSTEM_ERROR, convert(dir.file("out.fits"), dir.file("missing.txt")));
    EXPECT_EQ(ENOENT, TFITS_errno);
    EXPECT_STREQ(std::strerror(ENOENT), TFITS_perror(TFITS_SYSTEM_ERROR));
    EXPECT_FALSE(testsupport::exists(dir.file("out.fits")));

    std::string unreachable = dir.file("none/out.fits");
    EXPECT_EQ(TFITS_SYSTEM_ERROR, convert(unreachable, dir.file("t.txt")));
    // Here -1 stands in place of a system error number, and the message comes from the FITS layer
    // and names the file.
    EXPECT_EQ(-1, TFITS_errno);
    std::string text = TFITS_perror(TFITS_SYSTEM_ERROR);
    EXPECT_NE(text.find(unreachable), std::string::npos) << text;
    // Only the successful conversion from the start of the test has left a file, so the failed
    // ones left no temporary either.
    EXPECT_EQ((std::vector<std::string>{"noextension", "t.txt"}), testsupport::list_dir(dir.path()));
}

// fitsverify accepts headers of printable text; astropy reads the cards.
TEST(TfitsHeader, OutsideToolsAcceptTheHeader) {
    REQUIRE_TOOL(fitstools::have_fitsverify(), "fitsverify");
    REQUIRE_TOOL(fitstools::have_astropy(), "astropy");
    for (const Split_case& c : split_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testsupport::write_file(dir.file("t.txt"), c.text);
        ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt")));
        fitstools::Verification verification = fitstools::fitsverify(dir.file("t.fits"));
        EXPECT_TRUE(verification.clean) << verification.report;
        nlohmann::json hdus = fitstools::astropy_dump(dir.file("t.fits"));
        ASSERT_TRUE(hdus.is_array());
        // A single HDU shows that no extension follows the primary header.
        ASSERT_EQ(1u, hdus.size());
        std::vector<std::string> expected = FIXED_CARDS;
        // The full 80 columns are compared here, so the keyword field must be blank even for text
        // that looks like a keyword. END is not expected, as the astropy dump lists the cards
        // without it.
        for (const std::string& text : c.cards) expected.push_back(std::string(8, ' ') + columns(text));
        EXPECT_EQ(expected, hdus[0]["cards"].get<std::vector<std::string>>());
    }
}
