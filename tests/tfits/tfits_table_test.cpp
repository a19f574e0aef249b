// tfits_table_test.cpp - TFITS_table_from_text: the trailer table file, byte
// for byte and as fitsverify and astropy see it, and its failures.
#include "tfits_public.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fits_public.h"
#include "outside_tools.h"
#include "test_support.h"

using fitstools::card;
using testsupport::TempDir;

namespace {

const std::vector<std::string> PRIMARY_TEMPLATE = {
    "SIMPLE  =                    T / Standard FITS Format                           ",
    "BITPIX  =                    8 / Character Information                          ",
    "NAXIS   =                    0 / No image data present                          ",
    "EXTEND  =                    T / Extensions are allowed                         ",
    "DATE    = '                    / Creation date                                  ",
    "FILENAME= '                  ' / Name of file                                   ",
    "END                                                                             ",
};

// The extension header of a table of `rows` rows.
std::vector<std::string> extension_cards(long rows) {
    char naxis2[81];
    std::snprintf(naxis2, sizeof naxis2, "NAXIS2  = %20ld / Number of rows                                 ", rows);
    return {
        "XTENSION= 'TABLE   '           / Standard FITS Format                           ",
        "BITPIX  =                    8 / Character Information                          ",
        "NAXIS   =                    2 / Simple 2-D matrix                              ",
        "NAXIS1  =                  132 / Number of characters per row                   ",
        naxis2,
        "PCOUNT  =                    0 / No 'random' parameters                         ",
        "GCOUNT  =                    1 / Only one group                                 ",
        "TFIELDS =                    1 / Number of fields per row                       ",
        "EXTNAME = 'trl'                / Extension name                                 ",
        "TTYPE1  = 'TEXT_FILE'          / One column per line                            ",
        "TBCOL1  =                    1 / Starting column                                ",
        "TFORM1  = 'A132     '          / Line format                                    ",
        "END                                                                             ",
    };
}

// `text` as its row: blank-filled to 132 characters.
std::string row(const std::string& text) { return text + std::string(132 - text.size(), ' '); }

// The rows of a printable line: 132 characters each, the last blank-filled;
// an empty line gives one blank row.
std::vector<std::string> rows_of(const std::string& line) {
    std::vector<std::string> rows;
    size_t at = 0;
    do {
        rows.push_back(row(line.substr(at, 132)));
        at += 132;
    } while (at < line.size());
    return rows;
}

// True when `text` has the FITS date form YYYY-MM-DDThh:mm:ss.
bool is_fits_date(const std::string& text) {
    const std::string form = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) return false;
    return true;
}

// A trailer file taken apart.
struct Trailer {
    std::vector<std::string> primary;
    std::vector<std::string> extension;
    std::vector<std::string> rows;
    std::string bytes;
};

Trailer read_trailer(const std::string& path, long rows) {
    Trailer t;
    t.bytes = testsupport::read_file(path);
    t.primary = fitstools::header_at(t.bytes, 0);
    t.extension = fitstools::header_at(t.bytes, 2880);
    size_t data = 2 * 2880;
    for (long i = 0; i < rows && data + 132 * (i + 1) <= t.bytes.size(); ++i)
        t.rows.push_back(t.bytes.substr(data + 132 * static_cast<size_t>(i), 132));
    return t;
}

int convert(const std::string& fits, const std::string& text) {
    std::vector<char> fits_name(fits.begin(), fits.end());
    std::vector<char> text_name(text.begin(), text.end());
    fits_name.push_back('\0');
    text_name.push_back('\0');
    return TFITS_table_from_text(fits_name.data(), text_name.data());
}

// The primary header as expected apart from DATE, which is checked for form.
void expect_primary(const std::vector<std::string>& cards, const std::string& filename_card) {
    ASSERT_EQ(7u, cards.size());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(PRIMARY_TEMPLATE[i], cards[i]);
    EXPECT_EQ("DATE    = '", cards[4].substr(0, 11));
    EXPECT_TRUE(is_fits_date(cards[4].substr(11, 19))) << cards[4];
    EXPECT_EQ("'/ Creation date" + std::string(34, ' '), cards[4].substr(30)) << cards[4];
    EXPECT_EQ(filename_card, cards[5]);
    EXPECT_EQ(PRIMARY_TEMPLATE[6], cards[6]);
}

struct Rows_case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;  // each line of the text as it is made printable
    long changed_lines;
};

const std::vector<Rows_case>& rows_cases() {
    static const std::vector<Rows_case> cases = {
        {"a, empty, b", "a\n\nb\n", {"a", "", "b"}, 0},
        {"empty file", "", {}, 0},
        {"last line without line feed", "first\nlast", {"first", "last"}, 0},
        {"line of 1500 characters",
         std::string(1023, 'p') + std::string(477, 'q') + "\n",
         {std::string(1023, 'p') + std::string(477, 'q')},
         0},
        // Lines around the read piece of 1023 characters give their own rows
        // and nothing else.
        {"line of 1022, then X", std::string(1022, 'r') + "\nX\n", {std::string(1022, 'r'), "X"}, 0},
        {"line of 1023, then X", std::string(1023, 's') + "\nX\n", {std::string(1023, 's'), "X"}, 0},
        {"line of 1024, then X", std::string(1024, 's') + "\nX\n", {std::string(1024, 's'), "X"}, 0},
        {"line of 2046, then X", std::string(2046, 'n') + "\nX\n", {std::string(2046, 'n'), "X"}, 0},
        {"line of 2047, then X", std::string(2047, 'o') + "\nX\n", {std::string(2047, 'o'), "X"}, 0},
        {"line of 1023, then an empty line", std::string(1023, 's') + "\n\nX\n", {std::string(1023, 's'), "", "X"}, 0},
        {"line of 1056 without line feed", std::string(1056, 'e'), {std::string(1056, 'e')}, 0},
        {"line of 2046 without line feed", std::string(2046, 'e'), {std::string(2046, 'e')}, 0},
        {"line of exactly 132",
         std::string(132, 't') + "\n" + std::string(133, 'u') + "\n",
         {std::string(132, 't'), std::string(133, 'u')},
         0},
        {"line of 264", std::string(264, 'k') + "\n", {std::string(264, 'k')}, 0},
        {"blanks kept", "  lead and trail  \n", {"  lead and trail  "}, 0},
    };
    return cases;
}

// Texts that are not printable ASCII, and what their lines become.
const std::vector<Rows_case>& unprintable_cases() {
    static const std::vector<Rows_case> cases = {
        {"tab to the next multiple of 8",
         "tab\there\n12345678\tx\n\t\n",
         {"tab     here", "12345678        x", "        "},
         3},
        {"tab carried past a row", std::string(130, 'w') + "\tz\n", {std::string(130, 'w') + "      z"}, 1},
        {"CRLF text", "one\r\n\r\ntwo\r\n", {"one", "", "two"}, 3},
        {"lone and doubled carriage returns", "a\rb\nc\r\r\n", {"a?b", "c?"}, 2},
        {"CR ending a full piece before its line feed",
         std::string(1022, 'v') + "\r\nend\n",
         {std::string(1022, 'v'), "end"},
         1},
        {"tab after a full piece counts the line's columns",
         std::string(1023, 'a') + "\tz\n",
         {std::string(1023, 'a') + " z"},
         1},
        {"NUL bytes", std::string("a\0b\n\0\nend", 9), {"a?b", "?", "end"}, 2},
        {"NUL bytes in a piece put together",
         std::string(1000, 'v') + std::string("\0w\0", 3) + std::string(100, 'x'),
         {std::string(1000, 'v') + "?w?" + std::string(100, 'x')},
         1},
        {"UTF-8 and Latin-1", "caf\xc3\xa9\ncaf\xe9\nplain\n", {"caf??", "caf?", "plain"}, 2},
        {"other control characters and DEL", "\x7f\f\v\x1b[0m\n", {"????[0m"}, 1},
        {"last line without line feed", "ok\n\tend", {"ok", "        end"}, 1},
    };
    return cases;
}

// Both tables of cases.
std::vector<Rows_case> all_cases() {
    std::vector<Rows_case> cases = rows_cases();
    cases.insert(cases.end(), unprintable_cases().begin(), unprintable_cases().end());
    return cases;
}

std::vector<std::string> expected_rows(const Rows_case& c) {
    std::vector<std::string> rows;
    for (const std::string& line : c.lines) {
        std::vector<std::string> more = rows_of(line);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

}  // namespace

// The two headers are the templates with DATE, FILENAME, NAXIS2 and EXTNAME
// filled in, and the file is laid out in whole 2880-byte records.
TEST(TfitsTable, HeadersAreTheTemplates) {
    TempDir dir;
    std::string fits = dir.file("AB12_TRL.FITS");
    testsupport::write_file(dir.file("ab12.trl"), "a\n\nb\n");
    ASSERT_EQ(TFITS_SUCCESS, convert(fits, dir.file("ab12.trl"))) << TFITS_perror(2);
    Trailer t = read_trailer(fits, 3);
    expect_primary(t.primary, "FILENAME= 'ab12_trl.fits'      / Name of file                                   ");
    EXPECT_EQ(extension_cards(3), t.extension);
    EXPECT_EQ(3u * 2880u, t.bytes.size());
    EXPECT_EQ(std::string(2880 - 7 * 80, ' '), t.bytes.substr(7 * 80, 2880 - 7 * 80));
    EXPECT_EQ(std::string(2880 - 13 * 80, ' '), t.bytes.substr(2880 + 13 * 80, 2880 - 13 * 80));
    EXPECT_EQ(row("a") + row("") + row("b") + std::string(2880 - 3 * 132, ' '), t.bytes.substr(2 * 2880));
}

// Each line of the text, made printable, gives its rows of 132 characters
// and nothing else, however long it is: a longer line continues on the next
// rows, a shorter one is blank-filled, an empty one is one blank row. The
// lines changed are counted.
TEST(TfitsTable, RowsAreLinesOfTheText) {
    for (const Rows_case& c : all_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string fits = dir.file("t.fits");
        testsupport::write_file(dir.file("t.txt"), c.text);
        TFITS_changed_lines = -1;
        ASSERT_EQ(TFITS_SUCCESS, convert(fits, dir.file("t.txt"))) << TFITS_perror(2);
        EXPECT_EQ(c.changed_lines, TFITS_changed_lines);
        std::vector<std::string> expected = expected_rows(c);
        long count = static_cast<long>(expected.size());
        Trailer t = read_trailer(fits, count);
        EXPECT_EQ(extension_cards(count), t.extension);
        EXPECT_EQ(expected, t.rows);
        size_t data_bytes = 132 * expected.size();
        EXPECT_EQ(2 * 2880 + (data_bytes + 2879) / 2880 * 2880, t.bytes.size());
        EXPECT_EQ(std::string(t.bytes.size() - 2 * 2880 - data_bytes, ' '), t.bytes.substr(2 * 2880 + data_bytes));
    }
}

// A text far larger than the read buffer, and its table large enough that
// the write-out of its first rows starts while the last are written (past
// 5 MiB): every line is a row, in order, and NAXIS2 counts them all.
TEST(TfitsTable, LargeTextKeepsEveryRow) {
    TempDir dir;
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 60000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 200), 'x');
        text += line + "\n";
        std::vector<std::string> more = rows_of(line);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    testsupport::write_file(dir.file("t.txt"), text);
    ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt"))) << TFITS_perror(2);
    long count = static_cast<long>(expected.size());
    Trailer t = read_trailer(dir.file("t.fits"), count);
    EXPECT_GT(t.bytes.size(), 8u << 20);
    EXPECT_EQ(extension_cards(count), t.extension);
    EXPECT_TRUE(expected == t.rows);
    EXPECT_EQ(0, TFITS_changed_lines);
}

// Texts that end exactly at the end of a block of the reader (lengths that
// are whole multiples of 256 KiB, so of any power of two below it), or one
// byte past it without a line feed: every line arrives once, and the end of
// the text is found.
TEST(TfitsTable, TextsEndingAtABlockKeepEveryRow) {
    const std::string line(63, 'b');
    for (size_t lines : {4096u, 8192u, 12288u}) {
        for (bool tail : {false, true}) {
            SCOPED_TRACE(std::to_string(lines) + (tail ? " lines and a byte" : " lines"));
            TempDir dir;
            std::string text;
            for (size_t i = 0; i < lines; ++i) text += line + "\n";
            if (tail) text += "z";
            testsupport::write_file(dir.file("t.txt"), text);
            ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt"))) << TFITS_perror(2);
            std::vector<std::string> expected(lines, row(line));
            if (tail) expected.push_back(row("z"));
            Trailer t = read_trailer(dir.file("t.fits"), static_cast<long>(expected.size()));
            EXPECT_TRUE(expected == t.rows) << t.rows.size();
        }
    }
}

// FILENAME: the lower-case name and extension, up to 17 characters in the
// short form (comment at column 32), longer ones followed by the comment.
TEST(TfitsTable, FilenameCardForms) {
    struct Case {
        const char* name;
        const char* card;
    };
    const Case cases[] = {
        {"AB12_TRL.FITS", "FILENAME= 'ab12_trl.fits'      / Name of file"},
        {"abcdefghijkl.fits", "FILENAME= 'abcdefghijkl.fits'  / Name of file"},
        {"abcdefghijklm.fits", "FILENAME= 'abcdefghijklm.fits' / Name of file"},
        {"a.b.TRL", "FILENAME= 'a.b.trl'            / Name of file"},
        {"O'Neil.fits", "FILENAME= 'o''neil.fits'       / Name of file"},
        {"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijkl.fits",
         "FILENAME= 'abcdefghijklmnopqrstuvwxyz0123456789abcdefghijkl.fits' / Name of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testsupport::write_file(dir.file("t.txt"), "x\n");
        ASSERT_EQ(TFITS_SUCCESS, convert(dir.file(c.name), dir.file("t.txt"))) << TFITS_perror(2);
        Trailer t = read_trailer(dir.file(c.name), 1);
        expect_primary(t.primary, card(c.card));
    }
}

// A FITS name without name part or extension, or too long for the FILENAME
// card, gives status 3 and writes nothing.
TEST(TfitsTable, UnusableFitsNameGivesStatus3) {
    const char* names[] = {
        "noextension", ".fits", "dir.d/noextension",
        "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm.fits",  // 54 characters
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        testsupport::write_file(dir.file("t.txt"), "x\n");
        std::string fits = dir.file(name);
        if (std::strchr(name, '/') != nullptr) {
            ASSERT_EQ(0, mkdir(dir.file("dir.d").c_str(), 0755));
        }
        testsupport::write_file(fits, "before");
        EXPECT_EQ(TFITS_FILENAME_ERROR, convert(fits, dir.file("t.txt")));
        EXPECT_EQ("before", testsupport::read_file(fits));
    }
    EXPECT_STREQ("TFITS filename error", TFITS_perror(TFITS_FILENAME_ERROR));
}

// System failures give status 2 with the system's or the FITS layer's text;
// the FITS file asked for is left as it was, with no partial file.
TEST(TfitsTable, FailuresGiveStatus2AndLeaveNoPartialFile) {
    TempDir dir;
    std::string fits = dir.file("t.fits");
    testsupport::write_file(fits, "");

    EXPECT_EQ(TFITS_SYSTEM_ERROR, convert(fits, dir.file("missing.txt")));
    EXPECT_EQ(ENOENT, TFITS_errno);
    EXPECT_STREQ(std::strerror(ENOENT), TFITS_perror(TFITS_SYSTEM_ERROR));
    EXPECT_EQ("", testsupport::read_file(fits));
    EXPECT_EQ((std::vector<std::string>{"t.fits"}), testsupport::list_dir(dir.path()));

    EXPECT_EQ(TFITS_SYSTEM_ERROR, convert(fits, dir.path()));
    EXPECT_EQ(EISDIR, TFITS_errno);
    EXPECT_EQ("", testsupport::read_file(fits));

    testsupport::write_file(dir.file("t.txt"), "x\n");
    std::string unreachable = dir.file("no/such/dir/t.fits");
    EXPECT_EQ(TFITS_SYSTEM_ERROR, convert(unreachable, dir.file("t.txt")));
    EXPECT_EQ(-1, TFITS_errno);
    EXPECT_NE(0, TFITS_FITS_errno);
    std::string text = TFITS_perror(TFITS_SYSTEM_ERROR);
    EXPECT_NE(text.find(unreachable), std::string::npos) << text;

    // A success leaves the globals of the last failure as they were.
    ASSERT_EQ(TFITS_SUCCESS, convert(fits, dir.file("t.txt")));
    EXPECT_EQ(-1, TFITS_errno);
}

// Limits the size of the files this process writes while it lives, as a
// full disk would; writes past the limit fail with EFBIG.
class File_size_limit {
public:
    explicit File_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &_saved);
        _previous_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~File_size_limit() {
        setrlimit(RLIMIT_FSIZE, &_saved);
        signal(SIGXFSZ, _previous_handler);
    }

private:
    rlimit _saved;
    void (*_previous_handler)(int);
};

// A disk that fills up during the conversion: status 2 with the FITS layer's
// text naming the system's reason (whichever thread met it), and the file
// that was there before is still whole. The disk fills in
// a table of one block of rows, and in the first and the third block of a
// larger one (written while the next block fills).
TEST(TfitsTable, FullDiskLeavesThePreviousFile) {
    struct Case {
        int lines;
        rlim_t limit;
    };
    for (const Case& c : {Case{5000, 64 * 1024}, Case{40000, 64 * 1024}, Case{40000, 5 * 512 * 1024}}) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.limit) + " bytes");
        TempDir dir;
        std::string text;
        for (int i = 0; i < c.lines; ++i) text += "line " + std::to_string(i) + "\n";
        testsupport::write_file(dir.file("t.txt"), text);
        std::string fits = dir.file("t.fits");
        testsupport::write_file(fits, "the previous trailer");
        int status = 0;
        {
            File_size_limit limit(c.limit);
            status = convert(fits, dir.file("t.txt"));
        }
        EXPECT_EQ(TFITS_SYSTEM_ERROR, status);
        EXPECT_EQ(-1, TFITS_errno);
        EXPECT_NE(std::string(TFITS_perror(status)).find(fits), std::string::npos) << TFITS_perror(status);
        EXPECT_NE(std::string(TFITS_perror(status)).find(": File too large"), std::string::npos)
            << TFITS_perror(status);
        // CFITSIO's own detail names the file as the caller does, never the
        // private name the data is written under.
        for (const char* private_name : {"/proc/self/fd/", ".part"})
            EXPECT_EQ(std::string(TFITS_perror(status)).find(private_name), std::string::npos) << TFITS_perror(status);
        EXPECT_EQ("the previous trailer", testsupport::read_file(fits));
        EXPECT_EQ((std::vector<std::string>{"t.fits", "t.txt"}), testsupport::list_dir(dir.path()));
        ASSERT_EQ(TFITS_SUCCESS, convert(fits, dir.file("t.txt")));
        EXPECT_EQ(static_cast<size_t>(c.lines), read_trailer(fits, c.lines).rows.size());
    }
}

// Starts writing the trailer `fits` in a child process and kills the child
// (SIGKILL) half-way through the table, as a killed conversion would be.
void kill_writer_halfway(const std::string& fits) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FITS_ID fid = 0;
        char formats[1][FITS_FORMAT_SIZE] = {"A132"};
        // The writer is killed half-way whatever its statuses: they are not looked at.
        if (FITS_open_file(&fid, fits.c_str(), 2) == FITS_OK) {
            for (const std::string& text : PRIMARY_TEMPLATE) (void)FITS_write_keyword(fid, text.c_str());
            (void)FITS_open_new_table(fid, 100000, 1, formats);
            for (const std::string& text : extension_cards(100000)) (void)FITS_write_keyword(fid, text.c_str());
            for (int i = 0; i < 50000; ++i) (void)FITS_write_table(fid, "row", static_cast<char*>(nullptr));
        }
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A conversion killed half-way leaves its temporary files beside the trailer;
// the next conversion of the same trailer removes them, whether it succeeds
// or fails.
TEST(TfitsTable, NextConversionRemovesTheTemporaryOfAKilledOne) {
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "the next conversion succeeds" : "the next conversion fails");
        TempDir dir;
        std::string fits = dir.file("t.trl");
        testsupport::write_file(dir.file("t.txt"), "a\n");
        kill_writer_halfway(fits);
        std::vector<std::string> left = testsupport::list_dir(dir.path());
        ASSERT_EQ((std::vector<std::string>{".t.trl.part", ".t.trl.part-data", "t.txt"}), left);
        EXPECT_GT(testsupport::read_file(dir.file(".t.trl.part-data/data")).size(), 0u);
        std::string text = succeeds ? dir.file("t.txt") : dir.file("missing.txt");
        EXPECT_EQ(succeeds ? TFITS_SUCCESS : TFITS_SYSTEM_ERROR, convert(fits, text)) << TFITS_perror(2);
        std::vector<std::string> expected = {"t.trl", "t.txt"};
        if (!succeeds) expected.erase(expected.begin());
        EXPECT_EQ(expected, testsupport::list_dir(dir.path()));
        if (succeeds) {
            EXPECT_EQ(std::vector<std::string>{row("a")}, read_trailer(fits, 1).rows);
        }
    }
}

// The message table, and a status outside it. Each status keeps its own
// text: asking for another one does not change a text handed out before.
TEST(TfitsTable, PerrorTexts) {
    TempDir dir;
    ASSERT_EQ(TFITS_SYSTEM_ERROR, convert(dir.file("t.fits"), dir.file("missing.txt")));
    const char* system_text = TFITS_perror(TFITS_SYSTEM_ERROR);
    const char* success = TFITS_perror(TFITS_SUCCESS);
    const char* error = TFITS_perror(TFITS_ERROR);
    const char* filename = TFITS_perror(TFITS_FILENAME_ERROR);
    const char* unknown = TFITS_perror(7);
    EXPECT_STREQ(std::strerror(ENOENT), system_text);
    EXPECT_STREQ("TFITS successful completion", success);
    EXPECT_STREQ("TFITS error", error);
    EXPECT_STREQ("TFITS filename error", filename);
    EXPECT_STREQ("unknown status 7", unknown);
}

// astropy reads the trailer back: one column TEXT_FILE, the rows, and the
// header cards with their filled values.
TEST(TfitsTable, AstropyReadsTheTrailer) {
    REQUIRE_TOOL(fitstools::have_astropy(), "astropy");
    for (const Rows_case& c : all_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string fits = dir.file("AB12_TRL.FITS");
        testsupport::write_file(dir.file("t.txt"), c.text);
        ASSERT_EQ(TFITS_SUCCESS, convert(fits, dir.file("t.txt"))) << TFITS_perror(2);
        nlohmann::json hdus = fitstools::astropy_dump(fits);
        ASSERT_TRUE(hdus.is_array());
        ASSERT_EQ(2u, hdus.size());
        const nlohmann::json& primary = hdus[0];
        const nlohmann::json& table = hdus[1];
        EXPECT_EQ("ab12_trl.fits", primary["values"]["FILENAME"]);
        std::string date = primary["values"]["DATE"];
        EXPECT_TRUE(is_fits_date(date)) << date;
        std::vector<std::string> primary_cards = primary["cards"];
        EXPECT_EQ(std::vector<std::string>(PRIMARY_TEMPLATE.begin(), PRIMARY_TEMPLATE.begin() + 4),
                  std::vector<std::string>(primary_cards.begin(), primary_cards.begin() + 4));
        std::vector<std::string> rows = expected_rows(c);
        std::vector<std::string> expected_cards = extension_cards(static_cast<long>(rows.size()));
        expected_cards.pop_back();
        EXPECT_EQ(expected_cards, table["cards"].get<std::vector<std::string>>());
        EXPECT_EQ("trl", table["values"]["EXTNAME"]);
        EXPECT_EQ(std::vector<std::string>{"TEXT_FILE"}, table["columns"].get<std::vector<std::string>>());
        EXPECT_EQ(rows, table["rows"].get<std::vector<std::string>>());
    }
}

// fitsverify accepts every trailer, whatever bytes its text held.
TEST(TfitsTable, FitsverifyAcceptsEveryTrailer) {
    REQUIRE_TOOL(fitstools::have_fitsverify(), "fitsverify");
    for (const Rows_case& c : all_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testsupport::write_file(dir.file("t.txt"), c.text);
        ASSERT_EQ(TFITS_SUCCESS, convert(dir.file("t.fits"), dir.file("t.txt")));
        fitstools::Verification verification = fitstools::fitsverify(dir.file("t.fits"));
        EXPECT_TRUE(verification.clean) << verification.report;
    }
}
