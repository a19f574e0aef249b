// fits_header_guard.cpp - the check of FITS header cards against CFITSIO's
// fixed buffers, read from the file itself before CFITSIO reads the header.
#include "fits_header_guard.h"

#include <fitsio.h>

#include "fits_internal.h"
#include "fits_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace fits_layer {

namespace {

// A header is read in blocks of this many bytes, 36 cards each.
constexpr int BLOCK_BYTES = 2880;
// CFITSIO 4.2 parses a card's value into a buffer of FLEN_VALUE bytes and
// keeps a column name (TTYPEn) in 70 bytes, copying both unchecked when it
// reads a header: a longer value or name would be written past the buffer.
constexpr size_t VALUE_LIMIT = FLEN_VALUE - 1;
constexpr size_t COLUMN_NAME_LIMIT = 69;
// CFITSIO 4.2 reads a column that is not text as text (ffgcls, which the
// layer's reading of a row calls for every column) by copying its display
// format (TDISPn), or its column format (TFORMn) when it has none, into a
// buffer of 20 bytes, unchecked: the copy keeps the blanks a quoted value
// ends with, and adds a NUL byte.
constexpr size_t DISPLAY_FORMAT_LIMIT = 19;

// A header card as CFITSIO 4.2 parses it (ffgknm, ffpsvc, ffc2s), reduced to
// what decides whether a buffer of CFITSIO's can hold its parts.
struct Parsed_card {
    std::string keyword;  // up to the first blank, "=" or NUL byte
    size_t value_length = 0;  // the value field as copied, quotes included
    size_t content_length = 0;  // the value as a text: quotes removed, '' one quote, trailing blanks dropped
    size_t copied_length = 0;  // the value as ffc2s copies it: the text with its trailing blanks
};

// Where CFITSIO's value field of `card` (its first `length` bytes) starts, or
// npos for a card without a value. "= " in columns 9 and 10 is the standard
// form; otherwise the value follows the first "=" anywhere in the card, also
// for HIERARCH keywords. COMMENT, HISTORY, END and blank keywords have none;
// a CONTINUE card holds its value from column 11, as CFITSIO reads it when
// it joins a long string.
size_t value_position(const char* card, size_t length) {
    if (length >= 9 && std::strncmp(card, "HIERARCH ", 9) != 0) {
        if (std::strncmp(card, "CONTINUE  ", 10) == 0) return 10;
        for (const char* none : {"COMMENT ", "HISTORY ", "END     ", "CONTINUE", "        "})
            if (std::strncmp(card, none, 8) == 0) return std::string::npos;
        if (card[8] == '=' && card[9] == ' ') return 10;
    } else if (length < 9) {
        return std::string::npos;
    }
    const void* equals = std::memchr(card, '=', length);
    return equals == nullptr ? std::string::npos : static_cast<const char*>(equals) - card + 1;
}

// Parses `card` (80 bytes) as CFITSIO does: its text ends at the first NUL
// byte.
Parsed_card parse_card(const char* card) {
    Parsed_card parsed;
    size_t length = strnlen(card, CARD_WIDTH);
    parsed.keyword.assign(card, std::find_if(card, card + length, [](char c) { return c == ' ' || c == '='; }));
    size_t p = value_position(card, length);
    if (p == std::string::npos) return parsed;
    while (p < length && card[p] == ' ') ++p;
    if (p == length || card[p] == '/') return parsed;
    size_t end = p + 1;
    if (card[p] == '\'') {
        std::string content;
        for (; end < length; ++end) {
            if (card[end] != '\'') {
                content += card[end];
            } else if (end + 1 < length && card[end + 1] == '\'') {
                content += card[end++];
            } else {
                ++end;
                break;
            }
        }
        parsed.copied_length = content.size();
        content.erase(content.find_last_not_of(' ') + 1);
        parsed.content_length = content.size();
    } else if (card[p] == '(') {
        const void* closing = std::memchr(card + p, ')', length - p);
        // Without its ")" the value is refused by CFITSIO before any copy.
        end = closing == nullptr ? p : static_cast<const char*>(closing) - card + 1;
        parsed.content_length = end - p;
    } else {
        while (end < length && card[end] != ' ' && card[end] != '/') ++end;
        parsed.content_length = end - p;
    }
    parsed.value_length = end - p;
    if (card[p] != '\'') parsed.copied_length = parsed.value_length;  // copied as it stands
    return parsed;
}

// Whether `keyword` is `root` (five letters) and a column number: CFITSIO
// takes what follows TTYPE as a number the way strtol does (the others are
// taken in the same way here, which can only refuse more).
bool is_column_keyword(const std::string& keyword, const char* root) {
    if (keyword.compare(0, 5, root) != 0 || keyword.size() == 5) return false;
    size_t k = 5;
    if (keyword[k] == '+' || keyword[k] == '-') ++k;
    if (k == keyword.size()) return false;
    for (; k < keyword.size(); ++k)
        if (keyword[k] < '0' || keyword[k] > '9') return false;
    return true;
}

// The keyword of a card for a message: printable ASCII kept, anything else
// as "?".
std::string printable_keyword(const std::string& keyword) {
    std::string text = keyword.substr(0, 20);
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    return text.empty() ? "(blank)" : text;
}

// Checks card `number` (counted from 1) of header `hdu` before CFITSIO reads
// it: a value longer than CFITSIO's value buffer, a column name longer than
// its column-name buffer, or a display or column format longer than its
// display-format buffer, would be written past that buffer.
int check_card(const Handle& handle, int hdu, int number, const char* card) {
    Parsed_card parsed = parse_card(card);
    size_t limit = VALUE_LIMIT;
    size_t length = parsed.value_length;
    const char* what = "a value";
    if (length <= VALUE_LIMIT && is_column_keyword(parsed.keyword, "TTYPE")) {
        limit = COLUMN_NAME_LIMIT;
        length = parsed.content_length;
        what = "a column name";
    } else if (length <= VALUE_LIMIT &&
               (is_column_keyword(parsed.keyword, "TDISP") || is_column_keyword(parsed.keyword, "TFORM"))) {
        limit = DISPLAY_FORMAT_LIMIT;
        length = parsed.copied_length;
        what = "a format";
    }
    if (length <= limit) return FITS_OK;
    return fail(BAD_HEADER, "header " + std::to_string(hdu) + " of FITS file " + handle.name + ", card " +
                                std::to_string(number) + " (keyword " + printable_keyword(parsed.keyword) +
                                "): " + what + " of " + std::to_string(length) + " characters; CFITSIO holds at most " +
                                std::to_string(limit));
}

}  // namespace

bool g_check_headers = true;

int check_header_at(const Handle& handle, int hdu, long long offset) {
    if (!g_check_headers) return FITS_OK;
    int fd = ::open(handle.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && hdu == 0) return FITS_OK;
    if (fd < 0) return system_fail("cannot read header " + std::to_string(hdu) + " of FITS file " + handle.name, errno);
    char block[BLOCK_BYTES];
    int result = FITS_OK;
    bool ended = false;
    int number = 0;
    while (result == FITS_OK && !ended) {
        ssize_t got = pread(fd, block, BLOCK_BYTES, offset);
        if (got <= 0) break;
        // A file cut short inside a block is still read by CFITSIO, so the
        // cards it holds are checked too, the missing rest taken as blanks.
        if (got < BLOCK_BYTES) std::memset(block + got, ' ', static_cast<size_t>(BLOCK_BYTES - got));
        for (const char* card = block; card < block + BLOCK_BYTES && !ended && result == FITS_OK; card += CARD_WIDTH) {
            ended = is_end_card(card, CARD_WIDTH);
            result = check_card(handle, hdu, ++number, card);
        }
        if (got < BLOCK_BYTES) break;
        offset += BLOCK_BYTES;
    }
    ::close(fd);
    return result;
}

int check_headers_up_to(Handle& handle, int hdu) {
    for (; handle.checked_headers < hdu; ++handle.checked_headers) {
        int before = handle.checked_headers + 1;  // CFITSIO's number of the header before it
        int type = 0;
        long long header_start = 0;
        long long data_start = 0;
        long long data_end = 0;
        int status = 0;
        if (fits_movabs_hdu(handle.fptr, before, &type, &status) > 0 ||
            fits_get_hduaddrll(handle.fptr, &header_start, &data_start, &data_end, &status) > 0)
            return cfitsio_fail(status,
                                "cannot reach header " + std::to_string(before - 1) + " of FITS file " + handle.name);
        int result = check_header_at(handle, before, data_end);
        if (result != FITS_OK) return result;
    }
    return FITS_OK;
}

}  // namespace fits_layer

using namespace fits_layer;

void fits_check_headers(bool on) { g_check_headers = on; }
