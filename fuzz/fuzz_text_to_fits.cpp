// fuzz_text_to_fits.cpp - both text-to-FITS conversions over arbitrary text
// (NUL bytes, long lines, no final line feed, bytes outside ASCII): each
// conversion of a readable text succeeds, the table holds the rows of every
// line of the text with that line, made printable, in them (however the line
// was read in pieces), and a failure leaves no file behind.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fits_internal.h"
#include "fits_public.h"
#include "fuzz_support.h"
#include "tfits_public.h"

using fuzzsupport::fail;

namespace {

// The piece of `text` from `start` to `end` as the package makes it
// printable, onto `out`, the line so far: a tab up to the next multiple of 8
// columns of the line, a carriage return dropped when a line feed follows it
// in the text (`before_line_feed` for the piece's last byte), every other
// byte outside 0x20 to 0x7E the replacement character.
void append_printable(std::string& out, const std::string& text, size_t start, size_t end, bool before_line_feed) {
    for (size_t at = start; at < end; ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c <= 0x7e)
            out += static_cast<char>(c);
        else if (c == '\t')
            out.append(8 - out.size() % 8, ' ');
        else if (c != '\r' || at + 1 != end || !before_line_feed)
            out += TFITS_REPLACEMENT_CHARACTER;
    }
}

// The printable lines of `text`, each without its line feed. The package
// reads it in pieces (each ends after a line feed or after
// TFITS_PIECE_LENGTH characters, whichever comes first), which matters only
// for a carriage return that ends a piece just before a line feed.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.size(), start + TFITS_PIECE_LENGTH);
        size_t line_feed = text.find('\n', start);
        bool ends_at_line_feed = line_feed != std::string::npos && line_feed < end;
        if (ends_at_line_feed) end = line_feed + 1;
        bool before_line_feed = ends_at_line_feed || (end < text.size() && text[end] == '\n');
        append_printable(line, text, start, end - (ends_at_line_feed ? 1 : 0), before_line_feed);
        if (ends_at_line_feed) {
            lines.push_back(line);
            line.clear();
        }
        start = end;
    }
    if (!text.empty() && text.back() != '\n') lines.push_back(line);
    return lines;
}

// What the FITS layer reads back for the rows of a printable line: its
// characters in rows of TFITS_ROW_WIDTH (one row for an empty line), each
// without trailing blanks.
std::vector<std::string> expected_rows(const std::string& line) {
    std::vector<std::string> rows;
    size_t at = 0;
    do {
        std::string row = line.substr(at, TFITS_ROW_WIDTH);
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
        at += TFITS_ROW_WIDTH;
    } while (at < line.size());
    return rows;
}

// The rows of the table in extension 1 of `path`; fails when it cannot be read.
std::vector<std::string> table_rows(const std::string& path) {
    FITS_ID fid = 0;
    if (FITS_open_file(&fid, path.c_str(), 0) != FITS_OK) fail("cannot open the table " + path);
    int row_count = 0;
    int columns = 0;
    if (FITS_open_old_table(fid, 1, &row_count, &columns) != FITS_OK) fail("cannot open the table of " + path);
    std::vector<std::string> rows;
    for (int row = 0; row < row_count; ++row) {
        char value[TFITS_ROW_WIDTH + 1];
        if (FITS_read_table(fid, value, static_cast<int>(sizeof value), static_cast<char*>(nullptr)) != FITS_OK)
            fail("cannot read row " + std::to_string(row));
        rows.push_back(value);
    }
    (void)FITS_close_file(fid);  // only read: its close cannot lose anything
    return rows;
}

// The rows hold the lines, in order, nothing lost or added.
void check_rows(const std::vector<std::string>& rows, const std::vector<std::string>& lines) {
    std::vector<std::string> expected;
    for (const std::string& line : lines) {
        std::vector<std::string> more = expected_rows(line);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    if (rows.size() != expected.size())
        fail("table has " + std::to_string(rows.size()) + " rows for " + std::to_string(expected.size()) +
             " rows of its " + std::to_string(lines.size()) + " lines");
    for (size_t row = 0; row < rows.size(); ++row)
        if (rows[row] != expected[row]) fail("row " + std::to_string(row) + " differs from its line");
}

// Runs one conversion into a fresh `fits_path`; a failure must leave no file.
int convert(int (*conversion)(char*, char*), const std::string& fits_path, const std::string& text_path) {
    unlink(fits_path.c_str());
    std::vector<char> fits_name(fits_path.begin(), fits_path.end());
    fits_name.push_back('\0');
    std::vector<char> text_name(text_path.begin(), text_path.end());
    text_name.push_back('\0');
    int status = conversion(fits_name.data(), text_name.data());
    bool written = access(fits_path.c_str(), F_OK) == 0;
    if (status != TFITS_SUCCESS && written) fail("failed conversion left " + fits_path);
    if (status == TFITS_SUCCESS && !written) fail("successful conversion wrote nothing");
    if (status != TFITS_SUCCESS) fail(std::string("conversion of a readable text failed: ") + TFITS_perror(status));
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::silence_messages();
    // The tables are read back only to check them, in this process: the
    // conversions under test write them and read nothing from outside.
    fits_read_in_child(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text_path = fuzzsupport::scratch_file("trailer.tra");
    const std::string table_path = fuzzsupport::scratch_file("trailer.trl");
    const std::string header_path = fuzzsupport::scratch_file("header.fits");
    fuzzsupport::write_bytes(text_path, data, size);

    convert(TFITS_table_from_text, table_path, text_path);
    check_rows(table_rows(table_path), split_lines(std::string(data, data + size)));

    convert(TFITS_from_text, header_path, text_path);
    return 0;
}
