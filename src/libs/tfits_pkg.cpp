// tfits_pkg.cpp - the text-to-FITS package: text files as FITS tables or headers.
#include "tfits_public.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fits_public.h"
#include "trel_err.h"
#include "trel_str.h"
#include "trel_sys.h"
#include "trel_time.h"

int TFITS_errno = 0;
int TFITS_FITS_errno = 0;
long TFITS_changed_lines = 0;

namespace {

constexpr int CARD_WIDTH = 80;
using Card = char[CARD_WIDTH + 1];

// The headers of a trailer table file, every blank as it is written. The
// DATE, FILENAME, NAXIS2 and EXTNAME cards are filled in before writing.
constexpr int PRIMARY_COUNT = 7;
constexpr Card PRIMARY_CARDS[PRIMARY_COUNT] = {
    "SIMPLE  =                    T / Standard FITS Format                           ",
    "BITPIX  =                    8 / Character Information                          ",
    "NAXIS   =                    0 / No image data present                          ",
    "EXTEND  =                    T / Extensions are allowed                         ",
    "DATE    = '                    / Creation date                                  ",
    "FILENAME= '                  ' / Name of file                                   ",
    "END                                                                             ",
};
constexpr int DATE_CARD = 4;
constexpr int FILENAME_CARD = 5;
// Cards 1 to 4 alone open a header of commentary cards.
constexpr int FIXED_COUNT = 4;

constexpr int EXTENSION_COUNT = 13;
constexpr Card EXTENSION_CARDS[EXTENSION_COUNT] = {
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
constexpr int EXTNAME_CARD = 8;
constexpr char COLUMN_FORMAT[FITS_FORMAT_SIZE] = "A132     ";

constexpr bool all_full_width(const Card* cards, int count) {
    for (int i = 0; i < count; ++i)
        for (int column = 0; column < CARD_WIDTH; ++column)
            if (cards[i][column] == '\0') return false;
    return true;
}
static_assert(all_full_width(PRIMARY_CARDS, PRIMARY_COUNT), "every primary template card has 80 columns");
static_assert(all_full_width(EXTENSION_CARDS, EXTENSION_COUNT), "every extension template card has 80 columns");

// Card columns counted from 0.
constexpr int VALUE_COLUMN = 10;  // column 11: where a string value's opening quote goes
constexpr int VALUE_END = 30;  // a fixed-place value ends in column 30
constexpr int DATE_WIDTH = 19;  // longest DATE value
constexpr int SHORT_NAME_WIDTH = 17;  // longest name that keeps the FILENAME comment at column 32
constexpr int TEXT_COLUMN = 8;  // column 9: start of a commentary card's text
constexpr int TEXT_WIDTH = CARD_WIDTH - TEXT_COLUMN;
constexpr size_t COMPONENT_SIZE = 80;  // areas for the name and extension components
constexpr size_t READ_BUFFER_SIZE = 256 * 1024;
constexpr size_t TAB_WIDTH = 8;  // a tab reaches the next multiple of 8 columns
constexpr size_t ROW_WIDTH = TFITS_ROW_WIDTH;
constexpr char FIRST_PRINTABLE = 0x20;
constexpr char LAST_PRINTABLE = 0x7e;

const char* const STATUS_TEXTS[] = {
    "TFITS successful completion",
    "TFITS error",
    "TFITS system error",
    "TFITS filename error",
};

bool is_printable(unsigned char c) { return c >= FIRST_PRINTABLE && c <= LAST_PRINTABLE; }

#if defined(__SSE2__)
// The bytes of the 16 at `bytes` outside printable ASCII, as a mask of 16
// bits. Signed, a byte with its high bit set is below 0x20 too.
unsigned unprintable_mask(const unsigned char* bytes) {
    const __m128i blank = _mm_set1_epi8(FIRST_PRINTABLE);
    const __m128i delete_byte = _mm_set1_epi8(0x7f);
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    __m128i outside = _mm_or_si128(_mm_cmplt_epi8(block, blank), _mm_cmpeq_epi8(block, delete_byte));
    return static_cast<unsigned>(_mm_movemask_epi8(outside));
}
#endif

// The position of the first byte of `bytes` outside printable ASCII (a line
// feed among them), or `length` when there is none. Where the processor has
// SSE2, 64 bytes are tested at a time, then 16; eight elsewhere: a byte is
// outside when it is below 0x20, 0x7F, or has its high bit set.
size_t first_unprintable(const char* text, size_t length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
#if defined(__SSE2__)
    for (; at + 64 <= length; at += 64) {
        const std::uint64_t mask = unprintable_mask(bytes + at) |
                                   static_cast<std::uint64_t>(unprintable_mask(bytes + at + 16)) << 16 |
                                   static_cast<std::uint64_t>(unprintable_mask(bytes + at + 32)) << 32 |
                                   static_cast<std::uint64_t>(unprintable_mask(bytes + at + 48)) << 48;
        if (mask != 0) return at + static_cast<size_t>(__builtin_ctzll(mask));
    }
    for (; at + 16 <= length; at += 16) {
        const unsigned mask = unprintable_mask(bytes + at);
        if (mask != 0) return at + static_cast<size_t>(__builtin_ctz(mask));
    }
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    for (; at + sizeof(std::uint64_t) <= length; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        std::uint64_t below_blank = (word - kOnes * FIRST_PRINTABLE) & ~word;
        std::uint64_t delete_bytes = word ^ (kOnes * 0x7f);
        std::uint64_t is_delete = (delete_bytes - kOnes) & ~delete_bytes;
        if (((word | below_blank | is_delete) & kHighs) != 0) break;
    }
#endif
    while (at < length && is_printable(bytes[at])) ++at;
    return at;
}

// One piece of a text as read: `length` bytes at `text`, NUL-terminated (the
// bytes may hold NUL bytes of their own). `ends_line` tells whether the piece
// ended at a line feed (removed), `before_feed` whether a line feed followed
// it in the text: the one it ended at, or the first byte of the next piece.
// `printable` tells that every byte is known to be printable ASCII.
struct Piece {
    char* text = nullptr;
    size_t length = 0;
    bool ends_line = false;
    bool before_feed = false;
    bool printable = false;
};

// Reads a file block by block, the block after the one its caller holds
// being read meanwhile on a thread of its own, so that the copy out of the
// kernel overlaps the caller's work. The thread and its block come only once
// a block was read whole (a small file needs neither); where no thread can be
// made, the caller reads each block itself. Blocks are left uninitialized, so
// that what a small file never reaches is never touched.
class Read_ahead {
public:
    explicit Read_ahead(size_t block) : _block(block) {}
    ~Read_ahead() { stop(); }
    Read_ahead(const Read_ahead&) = delete;
    Read_ahead& operator=(const Read_ahead&) = delete;

    // Reads the next block of `fd` into `buffer` (a block's size), which it
    // may exchange for another: the number of bytes, 0 at the end of the
    // file, -1 with errno set after a failed read.
    ssize_t next(int fd, std::unique_ptr<char[]>& buffer) {
        if (_ended) {
            errno = _error;
            return _count;
        }
        if (!_worker.joinable()) {
            ssize_t count = read_block(fd, buffer.get());
            if (count == static_cast<ssize_t>(_block) && !_no_thread) start(fd);
            return count;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _wake.wait(lock, [this] { return _ready; });
        std::swap(buffer, _ahead);
        _ready = false;
        ssize_t count = _count;
        errno = _error;
        _wanted = count > 0;
        _ended = count <= 0;  // the file's end or a failure: what every later call returns
        lock.unlock();
        _wake.notify_all();
        return count;
    }
    // Ends the thread; the block it was reading is dropped.
    void stop() {
        if (!_worker.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _worker.join();
    }

private:
    ssize_t read_block(int fd, char* buffer) const {
        ssize_t count;
        do {
            count = ::read(fd, buffer, _block);
        } while (count < 0 && errno == EINTR);
        return count;
    }
    void start(int fd) {
        _wanted = true;
        try {
            if (!_ahead) _ahead.reset(new char[_block]);
            _worker = std::thread([this, fd] { run(fd); });
        } catch (const std::exception&) {  // no thread, or no memory for its block
            _no_thread = true;
            _wanted = false;
            // The block the thread would have read is read by the caller.
        }
    }
    void run(int fd) {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _stopping || _wanted; });
            if (_stopping) return;
            lock.unlock();
            ssize_t count = read_block(fd, _ahead.get());
            int error = count < 0 ? errno : 0;
            lock.lock();
            _count = count;
            _error = error;
            _wanted = false;
            _ready = true;
            _wake.notify_all();
        }
    }

    const size_t _block;
    std::unique_ptr<char[]> _ahead;  // the block being read, or read and not yet taken
    std::thread _worker;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _wanted = false;  // under _mutex: the thread is to read the next block
    bool _ready = false;  // under _mutex: `_ahead` holds the next block
    bool _stopping = false;  // under _mutex
    ssize_t _count = 0;  // under _mutex: what the read of `_ahead` returned
    int _error = 0;  // under _mutex: its errno
    bool _ended = false;  // the thread delivered the end of the file or a failure
    bool _no_thread = false;
};

// Reads a text file piece by piece (see the header), through a buffer of its
// own, so that only one piece at a time is held beyond it.
class Piece_reader {
public:
    Piece_reader() : _buffer(new char[READ_BUFFER_SIZE]), _ahead(READ_BUFFER_SIZE) {}
    ~Piece_reader() { close(); }
    Piece_reader(const Piece_reader&) = delete;
    Piece_reader& operator=(const Piece_reader&) = delete;

    // Opens `path`, a regular file (a FIFO or a device would block the
    // conversion or never end); false with errno set when it cannot.
    bool open(const char* path) {
        _fd = SYS_open_regular(path, nullptr);
        return _fd >= 0;
    }
    void close() {
        _ahead.stop();
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    // Delivers the next piece, without its line feed, in `piece`: a piece
    // that ends at a line feed inside the read buffer is delivered in place
    // (the line feed becomes the NUL), any other is put together in `area`
    // (TFITS_PIECE_LENGTH + 1 bytes). Valid until the next call. False at the
    // end of the file, or after a read failure (error() tells). The search
    // for the line feed is the search for the first byte outside printable
    // ASCII, so that a printable line is looked at once.
    bool next(char* area, Piece& piece) {
        if (_start == _end && !fill()) return false;
        char* from = _buffer.get() + _start;
        size_t available = std::min<size_t>(TFITS_PIECE_LENGTH, _end - _start);
        size_t outside = first_unprintable(from, available);
        piece.printable = outside < available && from[outside] == '\n';
        char* feed = piece.printable ? from + outside
                                     : static_cast<char*>(std::memchr(from + outside, '\n', available - outside));
        if (feed != nullptr) {
            piece.length = static_cast<size_t>(feed - from);
            _start += piece.length + 1;
            *feed = '\0';
            piece.text = from;
            piece.ends_line = piece.before_feed = true;
            return true;
        }
        piece.text = area;
        piece.printable = false;
        return gather(area, piece);
    }
    // The errno of a failed read, 0 when the file was read to its end.
    int error() const { return _error; }

private:
    // Puts together a piece that does not end at a line feed inside the
    // buffer: one that reaches its full length, or runs past the buffer's end.
    bool gather(char* area, Piece& piece) {
        size_t taken = 0;
        bool line_end = false;
        while (taken < TFITS_PIECE_LENGTH && !line_end && (_start < _end || fill())) {
            size_t available = std::min<size_t>(TFITS_PIECE_LENGTH - taken, _end - _start);
            const char* from = _buffer.get() + _start;
            const char* feed = static_cast<const char*>(std::memchr(from, '\n', available));
            size_t count = feed != nullptr ? static_cast<size_t>(feed - from) + 1 : available;
            std::memcpy(area + taken, from, count);
            taken += count;
            _start += count;
            line_end = feed != nullptr;
        }
        if (taken == 0) return false;
        piece.length = line_end ? taken - 1 : taken;
        area[piece.length] = '\0';
        piece.ends_line = line_end;
        // A full piece is looked past: the line feed may follow at once.
        piece.before_feed = line_end || ((_start < _end || fill()) && _buffer[_start] == '\n');
        return true;
    }

    bool fill() {
        ssize_t count = _ahead.next(_fd, _buffer);
        if (count < 0) _error = errno;
        _start = 0;
        _end = count > 0 ? static_cast<size_t>(count) : 0;
        return count > 0;
    }

    int _fd = -1;
    std::unique_ptr<char[]> _buffer;  // READ_BUFFER_SIZE bytes
    Read_ahead _ahead;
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
    char date[COMPONENT_SIZE] = "";
    TIME_fits_date(date, -1, 0, 0);
    size_t length = strnlen(date, DATE_WIDTH);
    std::memcpy(card + VALUE_COLUMN + 1, date, length);
    card[VALUE_COLUMN + 1 + length] = '\'';
}

// The lower-case name and extension of `fitsfile`, as a FITS string value
// (an apostrophe doubled); empty when either part is missing.
std::string file_name_value(const char* fitsfile) {
    char extension[COMPONENT_SIZE];
    char name[COMPONENT_SIZE];
    if (SYS_old_file_cmpnt(fitsfile, extension, sizeof extension, 2) != 0 || extension[0] == '\0') return "";
    if (SYS_old_file_cmpnt(fitsfile, name, sizeof name, 1) != 0 || name[0] == '\0') return "";
    STR_lower_c(extension, extension);
    STR_lower_c(name, name);
    char joined[2 * COMPONENT_SIZE];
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
    if (value.size() <= SHORT_NAME_WIDTH) {
        field.resize(VALUE_END - VALUE_COLUMN, ' ');
        std::memcpy(card + VALUE_COLUMN, field.data(), field.size());
        return true;
    }
    field += " / Name of file";
    std::memcpy(card + VALUE_COLUMN, field.c_str(), field.size() + 1);
    return true;
}

void fill_extname_card(Card& card) {
    static const char kExtname[] = "'trl'               ";
    std::memcpy(card + VALUE_COLUMN, kExtname, sizeof kExtname - 1);
}

// Makes the pieces of a text valid FITS text, printable ASCII only, and
// counts the lines it changed (see the header for the rules). A tab reaches
// the next multiple of eight columns of its line, or of its piece where each
// piece stands for a line of its own (`pieces_are_lines`). A piece without a
// byte to change is delivered as it was read.
class Printable_text {
public:
    explicit Printable_text(bool pieces_are_lines) : _pieces_are_lines(pieces_are_lines) {}

    // The printable form of `piece`, NUL-terminated, its length in `length`;
    // valid until the next call.
    const char* clean(const Piece& piece, size_t& length) {
        const size_t first = piece.printable ? piece.length : first_unprintable(piece.text, piece.length);
        const char* text = piece.text;
        length = piece.length;
        if (first != piece.length) {
            _text.assign(piece.text, first);
            for (size_t at = first; at < piece.length; ++at) append(piece, at);
            text = _text.c_str();
            length = _text.size();
        }
        note_piece(piece, first != piece.length, length);
        return text;
    }

    // The number of lines changed, the last one included also when no line
    // feed ends it.
    long changed_lines() const { return _changed_lines + (_line_changed ? 1 : 0); }

private:
    void append(const Piece& piece, size_t at) {
        const char c = piece.text[at];
        if (is_printable(static_cast<unsigned char>(c))) {
            _text += c;
        } else if (c == '\t') {
            _text.append(TAB_WIDTH - (_line_column + _text.size()) % TAB_WIDTH, ' ');
        } else if (c != '\r' || at + 1 != piece.length || !piece.before_feed) {
            _text += TFITS_REPLACEMENT_CHARACTER;
        }
        // A carriage return just before a line feed (a CRLF text) is dropped.
    }

    // Notes a piece of `length` characters as delivered.
    void note_piece(const Piece& piece, bool changed, size_t length) {
        _line_changed = _line_changed || changed;
        _line_column = piece.ends_line || _pieces_are_lines ? 0 : _line_column + length;
        if (!piece.ends_line) return;
        if (_line_changed) ++_changed_lines;
        _line_changed = false;
    }

    const bool _pieces_are_lines;
    std::string _text;
    size_t _line_column = 0;  // characters delivered of the line in hand before this piece
    bool _line_changed = false;
    long _changed_lines = 0;
};

// Writes the rows of a text's lines as their pieces come: each line of the
// text gives its own rows, TFITS_ROW_WIDTH characters each, the last one
// blank-filled, and an empty line one blank row, however the line was cut
// into pieces. A part of a row that a piece leaves open is held until the
// line goes on or ends.
class Line_rows {
public:
    explicit Line_rows(FITS_ID fid) : _fid(fid) {}

    // Adds `length` characters to the line in hand; with `ends_line` the line
    // ends after them. False when the FITS layer refuses a row.
    bool add(const char* text, size_t length, bool ends_line) {
        if (_held > 0) {
            const size_t taken = std::min(ROW_WIDTH - _held, length);
            std::memcpy(_row + _held, text, taken);
            _held += taken;
            text += taken;
            length -= taken;
            if (_held == ROW_WIDTH && !write_held()) return false;
        }
        if (ends_line) return end_line(text, length);
        _line_open = true;
        const size_t whole = length - length % ROW_WIDTH;
        if (whole > 0) {
            if (!write(text, whole)) return false;
            _line_has_rows = true;
        }
        // Nothing is left over when a held part took the whole piece.
        std::memcpy(_row + _held, text + whole, length - whole);
        _held += length - whole;
        return true;
    }

    // Ends a last line that no line feed ended. False when the FITS layer
    // refuses its row.
    bool finish() { return !_line_open || end_line("", 0); }

private:
    // Writes what is left of the line in hand: `length` characters at `text`
    // or the part held (never both), or a blank row for a line that gave no
    // row; nothing for a line whose rows are all written.
    bool end_line(const char* text, size_t length) {
        bool written = true;
        if (_held > 0)
            written = write_held();
        else if (length > 0 || !_line_has_rows)
            written = write(text, length);
        _line_open = false;
        _line_has_rows = false;
        return written;
    }
    bool write_held() {
        const bool written = write(_row, _held);
        _held = 0;
        _line_has_rows = true;
        return written;
    }
    bool write(const char* text, size_t length) { return FITS_write_text_rows(_fid, text, length) == FITS_OK; }

    const FITS_ID _fid;
    char _row[ROW_WIDTH];
    size_t _held = 0;  // characters of `_row` given and not yet written
    bool _line_open = false;  // a line has begun that no line feed has ended yet
    bool _line_has_rows = false;  // rows of the line in hand were written
};

// Writes the rows of every line of the text (see Line_rows). Returns
// TFITS_SUCCESS or the status of the failure (globals set).
int write_rows(FITS_ID fid, Piece_reader& text, Printable_text& printable) {
    char area[TFITS_PIECE_LENGTH + 1];
    Piece piece;
    Line_rows rows(fid);
    while (text.next(area, piece)) {
        size_t length = 0;
        const char* clean = printable.clean(piece, length);
        if (!rows.add(clean, length, piece.ends_line)) return fits_failure();
    }
    if (text.error() != 0) return system_failure(text.error());
    if (!rows.finish()) return fits_failure();
    return TFITS_SUCCESS;
}

// Writes the table extension: header and rows. The rows are counted as they
// are written: the FITS layer sets the NAXIS2 card to their number when the
// table is completed, so the text is read once. Returns TFITS_SUCCESS or the
// status of the failure (globals set).
int write_table(FITS_ID fid, Piece_reader& text, Printable_text& printable) {
    Card cards[EXTENSION_COUNT];
    std::memcpy(cards, EXTENSION_CARDS, sizeof cards);
    fill_extname_card(cards[EXTNAME_CARD]);
    char formats[1][FITS_FORMAT_SIZE];
    std::memcpy(formats[0], COLUMN_FORMAT, sizeof COLUMN_FORMAT);
    if (FITS_open_new_table(fid, FITS_COUNT_ROWS, 1, formats) != FITS_OK) return fits_failure();
    if (!write_cards(fid, cards, EXTENSION_COUNT)) return fits_failure();
    int status = write_rows(fid, text, printable);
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
    for (size_t k = TEXT_WIDTH - 1; k > 0; --k)
        if (text[k] == ',') return k;
    for (size_t k = TEXT_WIDTH - 1; k > 0; --k)
        if (is_break_space(text[k])) return k;
    return TEXT_WIDTH;
}

bool write_text_card(FITS_ID fid, const char* text, size_t length) {
    Card card;
    std::memset(card, ' ', CARD_WIDTH);
    std::memcpy(card + TEXT_COLUMN, text, length);
    card[CARD_WIDTH] = '\0';
    return FITS_write_keyword(fid, card) == FITS_OK;
}

// Writes one piece as commentary cards; an empty piece gives none.
bool write_text_cards(FITS_ID fid, const char* piece, size_t length) {
    size_t done = 0;
    while (length - done > static_cast<size_t>(TEXT_WIDTH)) {
        size_t taken = card_break(piece + done);
        if (!write_text_card(fid, piece + done, taken)) return false;
        done += taken;
    }
    return done == length || write_text_card(fid, piece + done, length - done);
}

// TFITS_table_from_text, which may throw std::bad_alloc.
int table_from_text(char* fitsfile, char* textfile) {
    Card primary[PRIMARY_COUNT];
    std::memcpy(primary, PRIMARY_CARDS, sizeof primary);
    Fits_output output;
    if (!output.open(fitsfile)) return fits_failure();
    fill_date_card(primary[DATE_CARD]);
    if (!fill_filename_card(primary[FILENAME_CARD], file_name_value(fitsfile))) return TFITS_FILENAME_ERROR;
    if (!write_cards(output.id(), primary, PRIMARY_COUNT)) return fits_failure();
    Piece_reader text;
    if (!text.open(textfile)) return system_failure(errno);
    Printable_text printable(false);
    int status = write_table(output.id(), text, printable);
    if (status != TFITS_SUCCESS) return status;
    if (!output.close()) return fits_failure();
    TFITS_changed_lines = printable.changed_lines();
    return TFITS_SUCCESS;
}

// TFITS_from_text, which may throw std::bad_alloc.
int header_from_text(char* fitsfile, char* textfile) {
    Fits_output output;
    if (!output.open(fitsfile)) return fits_failure();
    if (!write_cards(output.id(), PRIMARY_CARDS, FIXED_COUNT)) return fits_failure();
    Piece_reader text;
    if (!text.open(textfile)) return system_failure(errno);
    Printable_text printable(true);
    char area[TFITS_PIECE_LENGTH + 1];
    Piece piece;
    while (text.next(area, piece)) {
        size_t length = 0;
        const char* clean = printable.clean(piece, length);
        if (!write_text_cards(output.id(), clean, length)) return fits_failure();
    }
    if (text.error() != 0) return system_failure(text.error());
    text.close();
    if (!output.close()) return fits_failure();
    TFITS_changed_lines = printable.changed_lines();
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
    // Each status has a text of its own, so that the text of one status
    // stays valid when another is asked for: the table's texts are constant,
    // a system error's is kept in its own buffer (room for the longest text
    // the FITS layer or the system gives), and a status outside the table
    // gets the platform's "unknown status N".
    static char system_text[1024];
    static char unknown_text[64];
    switch (status) {
        case TFITS_SUCCESS:
        case TFITS_ERROR:
        case TFITS_FILENAME_ERROR: return const_cast<char*>(STATUS_TEXTS[status]);
        case TFITS_SYSTEM_ERROR:
            STR_copy_c(system_text, sizeof system_text,
                       TFITS_errno == -1 ? FITS_errmsg(TFITS_FITS_errno) : std::strerror(TFITS_errno));
            return system_text;
    }
    STR_copy_c(unknown_text, sizeof unknown_text, ERR_perror(status, TFITS_SYSTEM_ERROR, TFITS_errno, STATUS_TEXTS, 4));
    return unknown_text;
}
