// fuzz_text_to_fits.cpp - both text-to-FITS conversions over arbitrary text
// (NUL bytes, long lines, no final line feed, bytes outside ASCII): each
// conversion of a readable text succeeds, the table holds one row per piece
// of the text, and a failure leaves no file behind.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fits_public.h"
#include "fuzz_support.h"
#include "tfits_public.h"

using fuzzsupport::fail;

namespace {

// The number of pieces the package reads `text` in: each ends after a line
// feed or after TFITS_PIECE_LENGTH characters, whichever comes first.
long count_pieces(const std::string& text)
{
    long pieces = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.size(), start + TFITS_PIECE_LENGTH);
        size_t line_feed = text.find('\n', start);
        if (line_feed != std::string::npos && line_feed < end) end = line_feed + 1;
        start = end;
        ++pieces;
    }
    return pieces;
}

// Rows of the table in extension 1 of `path`, or -1 when it cannot be read.
int table_rows(const std::string& path)
{
    FITS_ID fid = 0;
    if (FITS_open_file(&fid, path.c_str(), 0) != FITS_OK) return -1;
    int rows = -1;
    int columns = 0;
    if (FITS_open_old_table(fid, 1, &rows, &columns) != FITS_OK) rows = -1;
    FITS_close_file(fid);
    return rows;
}

// Runs one conversion into a fresh `fits_path`; a failure must leave no file.
int convert(int (*conversion)(char*, char*), const std::string& fits_path, const std::string& text_path)
{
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

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text_path = fuzzsupport::scratch_file("trailer.tra");
    const std::string table_path = fuzzsupport::scratch_file("trailer.trl");
    const std::string header_path = fuzzsupport::scratch_file("header.fits");
    fuzzsupport::write_bytes(text_path, data, size);

    convert(TFITS_table_from_text, table_path, text_path);
    long expected = count_pieces(std::string(data, data + size));
    int rows = table_rows(table_path);
    if (rows != expected)
        fail("table has " + std::to_string(rows) + " rows for " + std::to_string(expected) + " pieces");

    convert(TFITS_from_text, header_path, text_path);
    return 0;
}
