// tfits_pkg.cpp - the text-to-FITS package: text files as FITS tables or headers.
#include "tfits_public.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fits_public.h"
#include "trel_err.h"
#include "trel_str.h"
#include "trel_sys.h"
#include "trel_time.h"

int TFITS_errno = 0;
int TFITS_FITS_errno = 0;

namespace {

constexpr int kCardWidth = 80;
using Card = char[kCardWidth + 1];

// The headers of a trailer table file, every blank as it is written. The
// DATE, FILENAME, NAXIS2 and EXTNAME cards are filled in before writing.
constexpr int kPrimaryCount = 7;
constexpr Card kPrimaryCards[kPrimaryCount] = {
    "SIMPLE  =                    T / Standard FITS Format                           ",
    "BITPIX  =                    8 / Character Information                          ",
    "NAXIS   =                    0 / No image data present                          ",
    "EXTEND  =                    T / Extensions are allowed                         ",
    "DATE    = '                    / Creation date                                  ",
    "FILENAME= '                  ' / Name of file                                   ",
    "END                                                                             ",
};
constexpr int kDateCard = 4;
constexpr int kFilenameCard = 5;
// Cards 1 to 4 alone open a header of commentary cards.
constexpr int kFixedCount = 4;

constexpr int kExtensionCount = 13;
constexpr Card kExtensionCards[kExtensionCount] = {
    "XTENSION= 'TABLE   '           / Standard FITS Format                           ",
    "BITPIX  =                    8 / Character Information                          ",
    "NAXIS   =                    2 / Simple 2-D matrix                              ",
    "NAXIS1  =                  132 / Number of characters per row                   ",
    "NAXIS2  =                    0 / Number of rows                                 ",
    "PCOUNT  =                    0 / No 'random' parameters                         ",
    "GCOUNT  =                    1 / Only one group                                 ",
    "TFIELDS =                    1 / Number of fields per row                       ",
    "EXTNAME = '                  ' / Extension name                                 ",
    "TTYPE1  = 'TEXT_FILE'          / One column per line                            ",
    "TBCOL1  =                    1 / Starting column                                ",
    "TFORM1  = 'A132     '          / Line format                                    ",
    "END                                                                             ",
};
constexpr int kNaxis2Card = 4;
constexpr int kExtnameCard = 8;
constexpr char kColumnFormat[FITS_FORMAT_SIZE] = "A132     ";

constexpr bool all_full_width(const Card* cards, int count) {
    for (int i = 0; i < count; ++i)
        for (int column = 0; column < kCardWidth; ++column)
            if (cards[i][column] == '\0') return false;
    return true;
}
static_assert(all_full_width(kPrimaryCards, kPrimaryCount), "every primary template card has 80 columns");
static_assert(all_full_width(kExtensionCards, kExtensionCount), "every extension template card has 80 columns");

// Card columns counted from 0.
constexpr int kValueColumn = 10;        // column 11: where a string value's opening quote goes
constexpr int kValueEnd = 30;           // a fixed-place value ends in column 30
constexpr int kDateWidth = 19;          // longest DATE value
constexpr int kShortNameWidth = 17;     // longest name that keeps the FILENAME comment at column 32
constexpr int kNumberColumn = 9;        // column 10: start of the NAXIS2 value field
constexpr int kNumberWidth = 21;        // columns 10 to 30
constexpr int kTextColumn = 8;          // column 9: start of a commentary card's text
constexpr int kTextWidth = kCardWidth - kTextColumn;
constexpr size_t kComponentSize = 80;   // areas for the name and extension components
constexpr size_t kReadBufferSize = 64 * 1024;

const char* const kStatusTexts[] = {
    "TFITS successful completion",
    "TFITS error",
    "TFITS system error",
    "TFITS filename error",
};

// Reads a text file piece by piece (see the header), through a buffer of its
// own, so that only one piece at a time is held beyond it.
class Piece_reader {
public:
    Piece_reader() : _buffer(kReadBufferSize) {}
    ~Piece_reader() { close(); }
    Piece_reader(const Piece_reader&) = delete;
    Piece_reader& operator=(const Piece_reader&) = delete;

    // Opens `path`; false with errno set when it cannot.
    bool open(const char* path) {
        _fd = ::open(path, O_RDONLY | O_CLOEXEC);
        return _fd >= 0;
    }
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    // Goes back to the start of the file; false with errno set when it cannot.
    bool rewind() {
        _start = _end = 0;
        return lseek(_fd, 0, SEEK_SET) == 0;
    }
    // Delivers the next piece, NUL-terminated and without its line feed, in
    // `piece`: a piece that ends at a line feed inside the read buffer is
    // delivered in place (the line feed becomes the NUL), any other is put
    // together in `area` (TFITS_PIECE_LENGTH + 1 bytes). A NUL byte of the
    // text is delivered as a blank, so that the piece holds all its `length`
    // characters as one C string. Valid until the next call. False at the end
    // of the file, or after a read failure (error() tells).
    bool next(char* area, const char*& piece, size_t& length) {
        if (_start == _end && !fill()) return false;
        char* from = _buffer.data() + _start;
        size_t available = std::min<size_t>(TFITS_PIECE_LENGTH, _end - _start);
        char* feed = static_cast<char*>(std::memchr(from, '\n', available));
        if (feed != nullptr) {
            length = static_cast<size_t>(feed - from);
            _start += length + 1;
            blank_nul_bytes(from, length);
            *feed = '\0';
            piece = from;
            return true;
        }
        piece = area;
        if (!gather(area, length)) return false;
        blank_nul_bytes(area, length);
        return true;
    }
    // The errno of a failed read, 0 when the file was read to its end.
    int error() const { return _error; }

private:
    // Replaces each NUL byte among the `length` characters at `text` by a
    // blank: a FITS table or header holds printable text only, and a NUL
    // would end the value early and lose the rest of its line.
    static void blank_nul_bytes(char* text, size_t length) {
        char* end = text + length;
        for (char* nul = static_cast<char*>(std::memchr(text, '\0', length)); nul != nullptr;
             nul = static_cast<char*>(std::memchr(nul + 1, '\0', static_cast<size_t>(end - nul - 1))))
            *nul = ' ';
    }

    // Puts together a piece that does not end at a line feed inside the
    // buffer: one that reaches its full length, or runs past the buffer's end.
    bool gather(char* area, size_t& length) {
        size_t taken = 0;
        bool line_end = false;
        while (taken < TFITS_PIECE_LENGTH && !line_end && (_start < _end || fill())) {
            size_t available = std::min<size_t>(TFITS_PIECE_LENGTH - taken, _end - _start);
            const char* from = _buffer.data() + _start;
            const char* feed = static_cast<const char*>(std::memchr(from, '\n', available));
            size_t count = feed != nullptr ? static_cast<size_t>(feed - from) + 1 : available;
            std::memcpy(area + taken, from, count);
            taken += count;
            _start += count;
            line_end = feed != nullptr;
        }
        if (taken == 0) return false;
        length = line_end ? taken - 1 : taken;
        area[length] = '\0';
        return true;
    }

    bool fill() {
        ssize_t count;
        do {
            count = ::read(_fd, _buffer.data(), _buffer.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0) _error = errno;
        _start = 0;
        _end = count > 0 ? static_cast<size_t>(count) : 0;
        return count > 0;
    }

    int _fd = -1;
    std::vector<char> _buffer;
    size_t _start = 0;
    size_t _end = 0;
    int _error = 0;
};

// A FITS file being written: dropped on the way out unless it was closed.
class Fits_output {
public:
    ~Fits_output() {
        if (_open) FITS_discard_file(_fid);
    }
    bool open(const char* name) {
        _open = FITS_open_file(&_fid, name, 2) == FITS_OK;
        return _open;
    }
    FITS_ID id() const { return _fid; }
    bool close() {
        _open = false;
        return FITS_close_file(_fid) == FITS_OK;
    }

private:
    FITS_ID _fid = 0;
    bool _open = false;
};

// Records a failure of the FITS layer; returns TFITS_SYSTEM_ERROR.
int fits_failure() {
    TFITS_FITS_errno = FITS_err();
    TFITS_errno = -1;
    return TFITS_SYSTEM_ERROR;
}

// Records a failure of the file system; returns TFITS_SYSTEM_ERROR.
int system_failure(int error_number) {
    TFITS_errno = error_number;
    return TFITS_SYSTEM_ERROR;
}

// Writes `count` cards; false when the FITS layer refuses one.
bool write_cards(FITS_ID fid, const Card* cards, int count) {
    for (int i = 0; i < count; ++i)
        if (FITS_write_keyword(fid, cards[i]) != FITS_OK) return false;
    return true;
}

void fill_date_card(Card& card) {
    char date[kComponentSize] = "";
    TIME_fits_date(date, -1, 0, 0);
    size_t length = strnlen(date, kDateWidth);
    std::memcpy(card + kValueColumn + 1, date, length);
    card[kValueColumn + 1 + length] = '\'';
}

// The lower-case name and extension of `fitsfile`, as a FITS string value
// (an apostrophe doubled); empty when either part is missing.
std::string file_name_value(const char* fitsfile) {
    char extension[kComponentSize];
    char name[kComponentSize];
    if (SYS_old_file_cmpnt(fitsfile, extension, sizeof extension, 2) != 0 || extension[0] == '\0') return "";
    if (SYS_old_file_cmpnt(fitsfile, name, sizeof name, 1) != 0 || name[0] == '\0') return "";
    STR_lower_c(extension, extension);
    STR_lower_c(name, name);
    char joined[2 * kComponentSize];
    STR_concat_c(joined, sizeof joined, name, extension, "");
    std::string value;
    for (const char* c = joined; *c != '\0'; ++c) {
        if (*c == '\'') value += '\'';
        value += *c;
    }
    return value;
}

// Fills the FILENAME card with `value`: a short value keeps the comment at
// column 32, a longer one is followed directly by it. False when the value
// is empty or too long for one card.
bool fill_filename_card(Card& card, const std::string& value) {
    if (value.empty() || value.size() > TFITS_MAX_FILENAME) return false;
    std::string field = "'" + value + "'";
    if (value.size() <= kShortNameWidth) {
        field.resize(kValueEnd - kValueColumn, ' ');
        std::memcpy(card + kValueColumn, field.data(), field.size());
        return true;
    }
    field += " / Name of file";
    std::memcpy(card + kValueColumn, field.c_str(), field.size() + 1);
    return true;
}

void fill_row_count_card(Card& card, long row_count) {
    char number[kNumberWidth + 1];
    std::snprintf(number, sizeof number, "%*ld", kNumberWidth, row_count);
    std::memcpy(card + kNumberColumn, number, kNumberWidth);
}

void fill_extname_card(Card& card) {
    static const char kExtname[] = "'trl'               ";
    std::memcpy(card + kValueColumn, kExtname, sizeof kExtname - 1);
}

// Counts the pieces of the text and goes back to its start. Returns
// TFITS_SUCCESS or the status of the failure (globals set).
int count_pieces(Piece_reader& text, long& count) {
    char area[TFITS_PIECE_LENGTH + 1];
    const char* piece = nullptr;
    size_t length = 0;
    count = 0;
    while (text.next(area, piece, length)) ++count;
    if (text.error() != 0) return system_failure(text.error());
    if (count > INT_MAX) return system_failure(EFBIG);
    if (!text.rewind()) return system_failure(errno);
    return TFITS_SUCCESS;
}

// Writes every piece of the text as a row. Returns TFITS_SUCCESS or the
// status of the failure (globals set).
int write_rows(FITS_ID fid, Piece_reader& text) {
    char area[TFITS_PIECE_LENGTH + 1];
    const char* piece = nullptr;
    size_t length = 0;
    while (text.next(area, piece, length))
        if (FITS_write_table(fid, piece, static_cast<const char*>(nullptr)) != FITS_OK) return fits_failure();
    if (text.error() != 0) return system_failure(text.error());
    return TFITS_SUCCESS;
}

// Writes the table extension: header and rows. Returns TFITS_SUCCESS or the
// status of the failure (globals set).
int write_table(FITS_ID fid, Piece_reader& text) {
    long row_count = 0;
    int status = count_pieces(text, row_count);
    if (status != TFITS_SUCCESS) return status;
    Card cards[kExtensionCount];
    std::memcpy(cards, kExtensionCards, sizeof cards);
    fill_row_count_card(cards[kNaxis2Card], row_count);
    fill_extname_card(cards[kExtnameCard]);
    char formats[1][FITS_FORMAT_SIZE];
    std::memcpy(formats[0], kColumnFormat, sizeof kColumnFormat);
    if (FITS_open_new_table(fid, static_cast<int>(row_count), 1, formats) != FITS_OK) return fits_failure();
    if (!write_cards(fid, cards, kExtensionCount)) return fits_failure();
    status = write_rows(fid, text);
    if (status != TFITS_SUCCESS) return status;
    text.close();
    if (FITS_close_table(fid) != FITS_OK) return fits_failure();
    return TFITS_SUCCESS;
}

// Blank, tab, vertical tab, form feed or carriage return.
bool is_break_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Where the next commentary card of a piece ends, for a piece with more than
// one card's worth of text left at `text`: before the last comma among the
// next 72 characters, else before the last white space, else after all 72.
// A break character in the first position is passed over, so that every card
// takes at least one character.
size_t card_break(const char* text) {
    for (size_t k = kTextWidth - 1; k > 0; --k)
        if (text[k] == ',') return k;
    for (size_t k = kTextWidth - 1; k > 0; --k)
        if (is_break_space(text[k])) return k;
    return kTextWidth;
}

bool write_text_card(FITS_ID fid, const char* text, size_t length) {
    Card card;
    std::memset(card, ' ', kCardWidth);
    std::memcpy(card + kTextColumn, text, length);
    card[kCardWidth] = '\0';
    return FITS_write_keyword(fid, card) == FITS_OK;
}

// Writes one piece as commentary cards; an empty piece gives none.
bool write_text_cards(FITS_ID fid, const char* piece, size_t length) {
    size_t done = 0;
    while (length - done > static_cast<size_t>(kTextWidth)) {
        size_t taken = card_break(piece + done);
        if (!write_text_card(fid, piece + done, taken)) return false;
        done += taken;
    }
    return done == length || write_text_card(fid, piece + done, length - done);
}


// TFITS_table_from_text, which may throw std::bad_alloc.
int table_from_text(char* fitsfile, char* textfile) {
    Card primary[kPrimaryCount];
    std::memcpy(primary, kPrimaryCards, sizeof primary);
    Fits_output output;
    if (!output.open(fitsfile)) return fits_failure();
    fill_date_card(primary[kDateCard]);
    if (!fill_filename_card(primary[kFilenameCard], file_name_value(fitsfile))) return TFITS_FILENAME_ERROR;
    if (!write_cards(output.id(), primary, kPrimaryCount)) return fits_failure();
    Piece_reader text;
    if (!text.open(textfile)) return system_failure(errno);
    int status = write_table(output.id(), text);
    if (status != TFITS_SUCCESS) return status;
    if (!output.close()) return fits_failure();
    return TFITS_SUCCESS;
}

// TFITS_from_text, which may throw std::bad_alloc.
int header_from_text(char* fitsfile, char* textfile) {
    Fits_output output;
    if (!output.open(fitsfile)) return fits_failure();
    if (!write_cards(output.id(), kPrimaryCards, kFixedCount)) return fits_failure();
    Piece_reader text;
    if (!text.open(textfile)) return system_failure(errno);
    char area[TFITS_PIECE_LENGTH + 1];
    const char* piece = nullptr;
    size_t length = 0;
    while (text.next(area, piece, length))
        if (!write_text_cards(output.id(), piece, length)) return fits_failure();
    if (text.error() != 0) return system_failure(text.error());
    text.close();
    if (!output.close()) return fits_failure();
    return TFITS_SUCCESS;
}

// Runs a conversion so that no C++ exception leaves the package: running out
// of memory is a system error (ENOMEM).
int guarded(int (*conversion)(char*, char*), char* fitsfile, char* textfile) {
    try {
        return conversion(fitsfile, textfile);
    } catch (...) {
        return system_failure(ENOMEM);
    }
}

}  // namespace

extern "C" int TFITS_table_from_text(char* fitsfile, char* textfile) {
    return guarded(table_from_text, fitsfile, textfile);
}

extern "C" int TFITS_from_text(char* fitsfile, char* textfile) { return guarded(header_from_text, fitsfile, textfile); }

extern "C" char* TFITS_perror(int status) {
    // Room for the longest text the FITS layer or the system gives.
    static char text[1024];
    const char* source = nullptr;
    if (status != TFITS_SYSTEM_ERROR)
        source = ERR_perror(status, TFITS_SYSTEM_ERROR, TFITS_errno, kStatusTexts, 4);
    else if (TFITS_errno == -1)
        source = FITS_errmsg(TFITS_FITS_errno);
    else
        source = std::strerror(TFITS_errno);
    STR_copy_c(text, sizeof text, source);
    return text;
}
