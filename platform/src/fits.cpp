// fits.cpp - the platform's FITS layer, built over CFITSIO.
//
// CFITSIO's handles, statuses and message stack stay in this file: callers see
// FITS_ID handles, the layer's statuses (1 = success, else an error number) and
// one text per failure from FITS_errmsg.
//
// Writing goes through the platform's whole-file writer (trel_wfile.h):
// CFITSIO writes the file under the writer's free temporary name, and
// FITS_close_file puts it in place, flushed to disk, only when every step
// succeeded, so a failed or abandoned write never leaves a partial FITS file
// under the name asked for, and the next writer of the same destination
// removes what a killed writer left. Rows are gathered in a buffer of whole
// rows and handed to CFITSIO in large blocks, which it writes straight
// through to the file.
#include "fits_public.h"

#include <fitsio.h>

#include "fits_internal.h"
#include "isolated_child.h"
#include "sys_fault.h"
#include "trel_sys.h"
#include "trel_wfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The layer's own error numbers; CFITSIO's statuses all lie below them. An
// enum, so that the switch giving their texts is checked for a missing one.
enum Own_error : int {
    kBadHandle = 1001,     // no open file has this handle
    kWrongMode = 1002,     // a reading operation on a file being written, or the reverse
    kBadArgument = 1003,   // a null pointer, an unknown mode, a negative count
    kOutOfOrder = 1004,    // an operation in the wrong place (card after END, row outside a table)
    kCardTooLong = 1005,   // a header card of more than 80 columns
    kBadFormat = 1006,     // a column format that is not Aw, Iw, Fw.d, Ew.d or Dw.d
    kRowCount = 1007,      // more or fewer rows than the table declared
    kValueTooLong = 1008,  // a value read does not fit the caller's buffer
    kNotATable = 1009,     // the extension asked for holds no table
    kTableLayout = 1010,   // the table's header disagrees with the table started
    kSystem = 1011,        // a file system call failed
    kUnsupported = 1012,   // a column that cannot be delivered as one text
    kNotLogical = 1013,    // a keyword read as logical holds another value
    kOutOfMemory = 1014,   // memory ran out
    kBadHeader = 1015,     // a header that CFITSIO cannot be given safely
    kReaderFailed = 1016,  // the process reading the file ended, or did not answer in time
};

constexpr int kCardWidth = 80;
constexpr int kBlockSize = 2880;
// CFITSIO 4.2 parses a card's value into a buffer of FLEN_VALUE bytes and
// keeps a column name (TTYPEn) in 70 bytes, copying both unchecked when it
// reads a header: a longer value or name would be written past the buffer.
constexpr size_t kValueLimit = FLEN_VALUE - 1;
constexpr size_t kColumnNameLimit = 69;
// Rows are handed to CFITSIO in blocks of about this many bytes.
constexpr size_t kChunkBytes = 1 << 20;

// What a file being read has open: nothing, the table of an extension (rows
// can be read), or a header (keywords can be read).
enum class Open_part { none, table, header };

// A column of a table being read.
struct Read_column {
    int type_code = 0;
    long long repeat = 0;
    std::vector<char> text;  // CFITSIO's output area for one value
};

// An open file, reading (mode 0) or writing (mode 2), with the state of the
// operations in progress on it.
struct Handle {
    fitsfile* fptr = nullptr;
    int mode = 0;
    std::string name;       // the file name as the caller gave it
    SYS_wfile* wfile = nullptr;  // writing: the whole file being written
    int error = 0;          // writing: first failure; the file will not be kept

    // Writing.
    long total_cards = 0;       // cards written to the whole file
    bool header_ended = false;  // the current header took its END card
    bool in_table = false;
    bool table_checked = false;  // the table's header was compared with the table started
    bool count_rows = false;     // the table takes every row written (FITS_COUNT_ROWS)
    long long declared_rows = 0;
    long long rows_written = 0;
    std::vector<int> widths;
    size_t row_width = 0;
    std::vector<char> chunk;  // room for a block of whole rows
    size_t chunk_used = 0;    // bytes of rows in it not yet handed to CFITSIO
    long long chunk_first_row = 1;

    // Reading.
    Open_part open_part = Open_part::none;
    long long nrows = 0;
    long long next_row = 1;
    std::vector<Read_column> columns;
    // Extension headers (HDUs 1 to this) whose cards were checked before
    // CFITSIO read them.
    int checked_headers = 0;
    // Reading in a child: the child holding the file open, and why it is
    // gone once it is.
    std::unique_ptr<Isolated_child> reader;
    std::string reader_failure;
};

std::map<int, std::unique_ptr<Handle>> g_handles;
int g_next_id = 1;
// Files are read in a child process (see "Reading in a child process").
bool g_read_in_child = true;
Isolation_limits g_read_limits;
// Headers are checked before CFITSIO reads them (see check_header_at).
bool g_check_headers = true;
// The handle found last, so that the row-by-row calls skip the map.
FITS_ID g_cached_id = 0;
Handle* g_cached_handle = nullptr;

// Takes `fid` out of the open files; its handle is the caller's.
std::unique_ptr<Handle> release_handle(std::map<int, std::unique_ptr<Handle>>::iterator it) {
    if (it->first == g_cached_id) {
        g_cached_id = 0;
        g_cached_handle = nullptr;
    }
    std::unique_ptr<Handle> handle = std::move(it->second);
    g_handles.erase(it);
    return handle;
}

int g_last_error = 0;
// The full text of the last failure of each error number.
std::map<int, std::string> g_error_texts;
std::string g_errmsg;

// Records a failure and returns its number.
int fail(int number, const std::string& text) {
    g_last_error = number;
    g_error_texts[number] = text;
    return number;
}

// Records a CFITSIO failure of `what`, with CFITSIO's status text and the
// detail lines of its message stack, and returns the status.
int cfitsio_fail(int status, const std::string& what) {
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(status, text);
    std::string message = what + ": " + text;
    char detail[FLEN_ERRMSG];
    std::string details;
    while (fits_read_errmsg(detail)) {
        if (!details.empty()) details += " ";
        details += detail;
    }
    if (!details.empty()) message += " (" + details + ")";
    return fail(status, message);
}

int system_fail(const std::string& what, int error_number) {
    return fail(kSystem, what + ": " + std::strerror(error_number));
}

// The handle `fid` names, or null after recording the failure. CFITSIO's
// message stack is emptied so that a failure reports only its own details;
// the per-row writer, which calls CFITSIO only now and then, leaves it alone.
Handle* find_handle(FITS_ID fid, int mode, const char* operation, bool clear_messages = true) {
    Handle* handle = fid == g_cached_id ? g_cached_handle : nullptr;
    if (handle == nullptr) {
        auto it = g_handles.find(fid);
        if (it == g_handles.end()) {
            fail(kBadHandle, std::string(operation) + ": no open FITS file has handle " + std::to_string(fid));
            return nullptr;
        }
        handle = it->second.get();
        g_cached_id = fid;
        g_cached_handle = handle;
    }
    if (handle->mode != mode) {
        fail(kWrongMode, std::string(operation) + ": FITS file " + handle->name + " is open for " +
                             (handle->mode == 0 ? "reading" : "writing"));
        return nullptr;
    }
    if (clear_messages) fits_clear_errmsg();
    return handle;
}

// For writing operations: records `number` as the file's first failure, so
// that the file is discarded when it is closed, and returns it.
int write_failed(Handle& handle, int number) {
    if (handle.error == 0) handle.error = number;
    return number;
}

// The handle of a file being written that has not failed yet, or null.
Handle* find_writer(FITS_ID fid, const char* operation, bool clear_messages = true) {
    Handle* handle = find_handle(fid, 2, operation, clear_messages);
    if (handle == nullptr || handle->error == 0) return handle;
    fail(kOutOfOrder, std::string(operation) + ": an earlier operation on FITS file " + handle->name +
                          " failed; the file will not be written");
    return nullptr;
}

// Creates the file that stands in for `name` while it is written: a
// whole-file writer by name, under whose free temporary name CFITSIO creates
// its file. Returns FITS_OK or an error number.
int create_temporary(Handle& handle) {
    handle.wfile = SYS_wfile_open(handle.name.c_str(), SYS_WFILE_BY_NAME);
    if (handle.wfile == nullptr)
        return system_fail("cannot create a temporary file for FITS file " + handle.name, errno);
    int status = 0;
    if (fits_create_diskfile(&handle.fptr, SYS_wfile_path(handle.wfile), &status) > 0) {
        SYS_wfile_abort(handle.wfile);
        handle.wfile = nullptr;
        return cfitsio_fail(status, "cannot create FITS file " + handle.name);
    }
    return FITS_OK;
}

int check_header_at(const Handle& handle, int hdu, long long offset);

// Opens an existing file read-only, its primary header checked first (see
// check_header_at); the name is not parsed for CFITSIO's extended syntax.
int open_for_reading(Handle& handle) {
    int checked = check_header_at(handle, 0, 0);
    if (checked != FITS_OK) return checked;
    int status = 0;
    if (fits_open_diskfile(&handle.fptr, handle.name.c_str(), READONLY, &status) > 0)
        return cfitsio_fail(status, "cannot open FITS file " + handle.name + " for reading");
    return FITS_OK;
}

// A card of exactly "END" followed by blanks ends the header being written.
bool is_end_card(const char* card, size_t length) {
    if (length < 3 || std::strncmp(card, "END", 3) != 0) return false;
    for (size_t i = 3; i < length; ++i)
        if (card[i] != ' ') return false;
    return true;
}

// The field width of an ASCII table format (Aw, Iw, Fw.d, Ew.d, Dw.d, then
// blanks), or 0 when `format` is not one.
int format_width(const char* format) {
    if (std::memchr(format, '\0', FITS_FORMAT_SIZE) == nullptr) return 0;
    if (std::strchr("AIFED", format[0]) == nullptr || format[0] == '\0') return 0;
    const char* p = format + 1;
    long width = 0;
    while (*p >= '0' && *p <= '9' && width <= INT_MAX / 10) width = width * 10 + (*p++ - '0');
    if (width <= 0 || width > INT_MAX / 10) return 0;
    if (*p == '.' && format[0] != 'A' && format[0] != 'I') {
        ++p;
        if (*p < '0' || *p > '9') return 0;
        while (*p >= '0' && *p <= '9') ++p;
    }
    while (*p == ' ') ++p;
    return *p == '\0' ? static_cast<int>(width) : 0;
}

// Ends the table's header and compares what CFITSIO read from it with the
// table that was started, so that a header that declares another row count
// or row width is caught before any row is written.
int check_table_layout(Handle& handle) {
    handle.header_ended = true;
    handle.table_checked = true;
    int status = 0;
    int hdu_type = 0;
    long long rows = 0;
    long row_width = 0;
    int columns = 0;
    if (fits_set_hdustruc(handle.fptr, &status) > 0 || fits_get_hdu_type(handle.fptr, &hdu_type, &status) > 0 ||
        fits_read_key(handle.fptr, TLONG, "NAXIS1", &row_width, nullptr, &status) > 0 ||
        fits_get_num_rowsll(handle.fptr, &rows, &status) > 0 || fits_get_num_cols(handle.fptr, &columns, &status) > 0)
        return write_failed(handle, cfitsio_fail(status, "table header of FITS file " + handle.name));
    if (hdu_type != ASCII_TBL || (!handle.count_rows && rows != handle.declared_rows) ||
        static_cast<size_t>(row_width) != handle.row_width ||
        static_cast<size_t>(columns) != handle.widths.size())
        return write_failed(
            handle, fail(kTableLayout, "table header of FITS file " + handle.name + " declares " +
                                           std::to_string(columns) + " columns, " + std::to_string(rows) +
                                           " rows of " + std::to_string(row_width) + " characters (" +
                                           (hdu_type == ASCII_TBL ? "ASCII table" : "not an ASCII table") +
                                           "); the table started has " + std::to_string(handle.widths.size()) +
                                           " columns, " + std::to_string(handle.declared_rows) + " rows of " +
                                           std::to_string(handle.row_width) + " characters"));
    return FITS_OK;
}

// Hands the gathered rows to CFITSIO.
int flush_rows(Handle& handle) {
    if (handle.chunk_used == 0) return FITS_OK;
    if (sys_fault_due(Sys_operation::write))
        return write_failed(handle, system_fail("cannot write the rows of FITS file " + handle.name, errno));
    fits_clear_errmsg();
    int status = 0;
    if (fits_write_tblbytes(handle.fptr, handle.chunk_first_row, 1, static_cast<long long>(handle.chunk_used),
                            reinterpret_cast<unsigned char*>(handle.chunk.data()), &status) > 0)
        return write_failed(handle, cfitsio_fail(status, "cannot write the rows of FITS file " + handle.name));
    handle.chunk_first_row = handle.rows_written + 1;
    handle.chunk_used = 0;
    return FITS_OK;
}

// Sets the NAXIS2 card of a table whose rows were counted to their number;
// the card keeps its comment.
int set_row_count(Handle& handle) {
    int status = 0;
    if (fits_modify_key_lng(handle.fptr, "NAXIS2", static_cast<LONGLONG>(handle.rows_written), "&", &status) > 0)
        return write_failed(handle, cfitsio_fail(status, "cannot set the row count of the table of FITS file " +
                                                             handle.name));
    return FITS_OK;
}

// Completes the table being written: every declared row must be there, or
// the rows counted are declared.
int finish_table(Handle& handle) {
    if (!handle.table_checked && check_table_layout(handle) != FITS_OK) return handle.error;
    if (flush_rows(handle) != FITS_OK) return handle.error;
    handle.in_table = false;
    if (handle.count_rows) return set_row_count(handle);
    if (handle.rows_written != handle.declared_rows)
        return write_failed(handle, fail(kRowCount, "table of FITS file " + handle.name + " declares " +
                                                        std::to_string(handle.declared_rows) + " rows but " +
                                                        std::to_string(handle.rows_written) + " were written"));
    return FITS_OK;
}

// Drops a file being written: CFITSIO's handle and the temporary file go.
void delete_written_file(Handle& handle) {
    int status = 0;
    fits_delete_file(handle.fptr, &status);
    SYS_wfile_abort(handle.wfile);
    handle.wfile = nullptr;
}

// Closes a file being written and puts it in place; a file that failed is
// deleted instead. Returns FITS_OK or an error number.
int complete_written_file(Handle& handle) {
    if (handle.error == 0 && handle.in_table) finish_table(handle);
    if (handle.error == 0 && handle.total_cards == 0)
        write_failed(handle, fail(kOutOfOrder, "FITS file " + handle.name + " has no header card"));
    if (handle.error == 0 && sys_fault_due(Sys_operation::write))
        write_failed(handle, system_fail("cannot complete FITS file " + handle.name, errno));
    if (handle.error != 0) {
        delete_written_file(handle);
        return handle.error;
    }
    int status = 0;
    if (fits_close_file(handle.fptr, &status) > 0) {
        int number = cfitsio_fail(status, "cannot complete FITS file " + handle.name);
        SYS_wfile_abort(handle.wfile);
        handle.wfile = nullptr;
        return number;
    }
    SYS_wfile* file = handle.wfile;
    handle.wfile = nullptr;
    if (SYS_wfile_commit(file) != 0) return system_fail("cannot put FITS file " + handle.name + " in place", errno);
    return FITS_OK;
}

// Names the next row to be written, for messages.
std::string row_label(const Handle& handle) {
    return "row " + std::to_string(handle.rows_written + 1) + " of FITS file " + handle.name;
}

// Copies one value into its field at `field`: cut at the field width,
// blank-filled when shorter. Returns the width.
size_t put_field(char* field, const char* value, int width) {
    size_t size = static_cast<size_t>(width);
    size_t length = strnlen(value, size);
    std::memcpy(field, value, length);
    std::memset(field + length, ' ', size - length);
    return size;
}

// Prepares the columns of the table just opened for reading.
int prepare_columns(Handle& handle, int ncols) {
    handle.columns.assign(static_cast<size_t>(ncols), Read_column());
    for (int k = 1; k <= ncols; ++k) {
        Read_column& column = handle.columns[static_cast<size_t>(k - 1)];
        long long width = 0;
        int display_width = 0;
        int status = 0;
        if (fits_get_coltypell(handle.fptr, k, &column.type_code, &column.repeat, &width, &status) > 0 ||
            fits_get_col_display_width(handle.fptr, k, &display_width, &status) > 0)
            return cfitsio_fail(status, "cannot read column " + std::to_string(k) + " of FITS file " + handle.name);
        long long text_size = std::max<long long>(column.repeat, display_width) + 80;
        column.text.assign(static_cast<size_t>(text_size), '\0');
    }
    return FITS_OK;
}

// Reads column `k` of row `row` into `value`; a value of `size` characters
// or more (with its terminating NUL it would not fit the caller's buffer) is
// an error.
int read_value(Handle& handle, int k, long long row, int size, std::string& value) {
    Read_column& column = handle.columns[static_cast<size_t>(k - 1)];
    std::string where = "row " + std::to_string(row) + " column " + std::to_string(k) + " of FITS file " + handle.name;
    if (column.type_code != TSTRING && column.repeat != 1)
        return fail(kUnsupported, where + ": a column of " + std::to_string(column.repeat) +
                                      " values cannot be read as one text");
    // "N" marks an undefined logical value; other types have no null text.
    char logical_null[] = "N";
    char no_null[] = "";
    char* null_text = column.type_code == TLOGICAL ? logical_null : no_null;
    char* text = column.text.data();
    int any_null = 0;
    int status = 0;
    if (fits_read_col_str(handle.fptr, k, row, 1, 1, null_text, &text, &any_null, &status) > 0)
        return cfitsio_fail(status, "cannot read " + where);
    size_t length = strnlen(text, column.text.size());
    while (length > 0 && text[length - 1] == ' ') --length;
    if (length >= static_cast<size_t>(size))
        return fail(kValueTooLong, where + ": a value of " + std::to_string(length) +
                                       " characters does not fit a buffer of " + std::to_string(size) + " bytes");
    value.assign(text, length);
    return FITS_OK;
}

// A header card as CFITSIO 4.2 parses it (ffgknm, ffpsvc, ffc2s), reduced to
// what decides whether a buffer of CFITSIO's can hold its parts.
struct Parsed_card {
    std::string keyword;       // up to the first blank, "=" or NUL byte
    size_t value_length = 0;   // the value field as copied, quotes included
    size_t content_length = 0; // the value as a text: quotes removed, '' one quote, trailing blanks dropped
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
    size_t length = strnlen(card, kCardWidth);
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
    return parsed;
}

// Whether `keyword` names a column (TTYPEn): CFITSIO takes what follows
// TTYPE as a number the way strtol does.
bool is_column_name_keyword(const std::string& keyword) {
    if (keyword.compare(0, 5, "TTYPE") != 0 || keyword.size() == 5) return false;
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
// it: a value longer than CFITSIO's value buffer, or a column name longer
// than its column-name buffer, would be written past that buffer.
int check_card(const Handle& handle, int hdu, int number, const char* card) {
    Parsed_card parsed = parse_card(card);
    size_t limit = kValueLimit;
    size_t length = parsed.value_length;
    const char* what = "a value";
    if (length <= kValueLimit && is_column_name_keyword(parsed.keyword)) {
        limit = kColumnNameLimit;
        length = parsed.content_length;
        what = "a column name";
    }
    if (length <= limit) return FITS_OK;
    return fail(kBadHeader, "header " + std::to_string(hdu) + " of FITS file " + handle.name + ", card " +
                                std::to_string(number) + " (keyword " + printable_keyword(parsed.keyword) + "): " +
                                what + " of " + std::to_string(length) + " characters; CFITSIO holds at most " +
                                std::to_string(limit));
}

// Checks the cards of header `hdu`, which starts at byte `offset` of the
// file, up to its END card, reading the file itself in whole blocks. A header
// that is not there (the end of the file), and a primary header of a file
// that cannot be opened, are left to CFITSIO to report.
int check_header_at(const Handle& handle, int hdu, long long offset) {
    if (!g_check_headers) return FITS_OK;
    int fd = ::open(handle.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && hdu == 0) return FITS_OK;
    if (fd < 0) return system_fail("cannot read header " + std::to_string(hdu) + " of FITS file " + handle.name, errno);
    char block[kBlockSize];
    int result = FITS_OK;
    bool ended = false;
    int number = 0;
    while (result == FITS_OK && !ended) {
        ssize_t got = pread(fd, block, kBlockSize, offset);
        if (got <= 0) break;
        // A file cut short inside a block is still read by CFITSIO, so the
        // cards it holds are checked too, the missing rest taken as blanks.
        if (got < kBlockSize) std::memset(block + got, ' ', static_cast<size_t>(kBlockSize - got));
        for (const char* card = block; card < block + kBlockSize && !ended && result == FITS_OK; card += kCardWidth) {
            ended = is_end_card(card, kCardWidth);
            result = check_card(handle, hdu, ++number, card);
        }
        if (got < kBlockSize) break;
        offset += kBlockSize;
    }
    ::close(fd);
    return result;
}

// Checks the headers of the extensions up to `hdu` that CFITSIO has not read
// yet: CFITSIO reads every header on its way to the one asked for. Each
// header starts where the one before it (primary or checked) ends.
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
            return cfitsio_fail(status, "cannot reach header " + std::to_string(before - 1) + " of FITS file " +
                                            handle.name);
        int result = check_header_at(handle, before, data_end);
        if (result != FITS_OK) return result;
    }
    return FITS_OK;
}

// Moves a file being read to HDU `hdu` (0 = primary); `hdu_type` receives its
// type. The headers on the way are checked first (see check_headers_up_to).
int move_to(Handle& handle, int hdu, int* hdu_type, const char* operation) {
    if (hdu < 0 || hdu == INT_MAX)
        return fail(kBadArgument, std::string(operation) + ": no header " + std::to_string(hdu) + " in FITS file " +
                                      handle.name);
    handle.open_part = Open_part::none;
    int result = check_headers_up_to(handle, hdu);
    if (result != FITS_OK) return result;
    int status = 0;
    if (fits_movabs_hdu(handle.fptr, hdu + 1, hdu_type, &status) > 0)
        return cfitsio_fail(status, std::string(operation) + ": cannot reach header " + std::to_string(hdu) +
                                        " of FITS file " + handle.name);
    return FITS_OK;
}

// The general text of one of the layer's own error numbers, null for others.
const char* own_error_text(int number) {
    if (number < kBadHandle || number > kReaderFailed) return nullptr;
    switch (static_cast<Own_error>(number)) {
    case kBadHandle: return "no open FITS file has this handle";
    case kWrongMode: return "the FITS file is not open for this operation";
    case kBadArgument: return "invalid argument";
    case kOutOfOrder: return "operation out of order";
    case kCardTooLong: return "header card longer than 80 columns";
    case kBadFormat: return "invalid column format";
    case kRowCount: return "row count differs from the table's";
    case kValueTooLong: return "value does not fit its buffer";
    case kNotATable: return "the header holds no table";
    case kTableLayout: return "table header disagrees with the table started";
    case kSystem: return "file system failure";
    case kUnsupported: return "column cannot be read as text";
    case kNotLogical: return "keyword value is not logical";
    case kOutOfMemory: return "out of memory";
    case kBadHeader: return "header cannot be read safely";
    case kReaderFailed: return "the process reading the file failed";
    }
    return nullptr;
}

// Reading, in this process: the operations a file being read offers, applied
// to its CFITSIO handle. In a child process (below) they run there.

int open_table(Handle& handle, int extnum, int& nrows, int& ncols) {
    int hdu_type = 0;
    int result = move_to(handle, extnum, &hdu_type, "FITS_open_old_table");
    if (result != FITS_OK) return result;
    if (hdu_type != ASCII_TBL && hdu_type != BINARY_TBL)
        return fail(kNotATable, "header " + std::to_string(extnum) + " of FITS file " + handle.name + " holds no table");
    long long rows = 0;
    int columns = 0;
    int status = 0;
    if (fits_get_num_rowsll(handle.fptr, &rows, &status) > 0 || fits_get_num_cols(handle.fptr, &columns, &status) > 0)
        return cfitsio_fail(status, "cannot read the table size of FITS file " + handle.name);
    if (rows > INT_MAX)
        return fail(kUnsupported, "table of FITS file " + handle.name + " has " + std::to_string(rows) + " rows");
    result = prepare_columns(handle, columns);
    if (result != FITS_OK) return result;
    handle.nrows = rows;
    handle.next_row = 1;
    handle.open_part = Open_part::table;
    nrows = static_cast<int>(rows);
    ncols = columns;
    return FITS_OK;
}

// Reads the next row: one value per entry of `sizes` (the caller's buffer
// sizes), in column order, into `values`.
int read_row(Handle& handle, const std::vector<int>& sizes, std::vector<std::string>& values) {
    if (handle.open_part != Open_part::table)
        return fail(kOutOfOrder, "FITS_read_table: no table of FITS file " + handle.name + " is open");
    if (handle.next_row > handle.nrows)
        return fail(kRowCount, "FITS_read_table: all " + std::to_string(handle.nrows) + " rows of FITS file " +
                                   handle.name + " have been read");
    long long row = handle.next_row++;
    values.assign(sizes.size(), std::string());
    for (size_t k = 1; k <= sizes.size(); ++k) {
        int size = sizes[k - 1];
        if (k > handle.columns.size())
            return fail(kBadArgument, "FITS_read_table: more buffers than the " +
                                          std::to_string(handle.columns.size()) + " columns of FITS file " +
                                          handle.name);
        if (size < 1)
            return fail(kBadArgument, "FITS_read_table: buffer " + std::to_string(k) + " has size " +
                                          std::to_string(size));
        int result = read_value(handle, static_cast<int>(k), row, size, values[k - 1]);
        if (result != FITS_OK) return result;
    }
    return FITS_OK;
}

// Ends the reading of the open table or header (`part`).
int close_part(Handle& handle, Open_part part) {
    if (handle.open_part != part)
        return fail(kOutOfOrder, std::string(part == Open_part::table ? "FITS_close_table: no table"
                                                                      : "FITS_close_image: no header") +
                                     " of FITS file " + handle.name + " is open");
    handle.open_part = Open_part::none;
    return FITS_OK;
}

int open_header(Handle& handle, int hdu) {
    int hdu_type = 0;
    int result = move_to(handle, hdu, &hdu_type, "FITS_open_old_img");
    if (result != FITS_OK) return result;
    handle.open_part = Open_part::header;
    return FITS_OK;
}

int read_bool_keyword(Handle& handle, const std::string& name, int& value) {
    if (handle.open_part == Open_part::none)
        return fail(kOutOfOrder, "FITS_read_bool_keyword: no header of FITS file " + handle.name + " is open to read " +
                                     name);
    // The raw value is examined: CFITSIO would also take a number as a logical.
    char text[FLEN_VALUE] = "";
    int status = 0;
    if (fits_read_keyword(handle.fptr, name.c_str(), text, nullptr, &status) > 0)
        return cfitsio_fail(status, "cannot read logical keyword " + name + " of FITS file " + handle.name);
    std::string raw = text;
    raw.erase(0, raw.find_first_not_of(' '));
    raw.erase(raw.find_last_not_of(' ') + 1);
    if (raw != "T" && raw != "F")
        return fail(kNotLogical, "keyword " + name + " of FITS file " + handle.name + " has value '" + raw +
                                     "', not T or F");
    value = raw == "T";
    return FITS_OK;
}

// Reading in a child process.
//
// CFITSIO is not safe against hostile headers: a file from outside can make
// it abort, crash, allocate without bound or loop. So a file opened for
// reading is opened by a child process (Isolated_child), which keeps it open
// and applies each reading operation there; this process sends the
// operation's arguments and receives its status, failure text and results.
// A child that ends or does not answer in time fails the operation with
// kReaderFailed and a text that says how, and every later operation on the
// file fails the same way. The cost is one fork per file opened and one
// round trip per operation.

// The operations a child performs.
enum class Op : char { open = 'o', open_table = 't', read_row = 'r', close_table = 'c', open_header = 'h',
                       read_bool = 'b', close_header = 'e' };

// Builds a message: numbers and texts, each text preceded by its length.
class Wire_out {
public:
    explicit Wire_out(Op op) : _bytes(1, static_cast<char>(op)) {}
    Wire_out() = default;
    Wire_out& number(long long value) {
        _bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Wire_out& text(const std::string& value) {
        number(static_cast<long long>(value.size()));
        _bytes += value;
        return *this;
    }
    const std::string& bytes() const { return _bytes; }

private:
    std::string _bytes;
};

// Takes a message apart; a message cut short or malformed sets ok() false
// and yields zeros and empty texts from there on.
class Wire_in {
public:
    explicit Wire_in(const std::string& bytes, size_t start = 0) : _bytes(bytes), _at(start) {}
    long long number() {
        long long value = 0;
        if (!take(sizeof value)) return 0;
        std::memcpy(&value, _bytes.data() + _at - sizeof value, sizeof value);
        return value;
    }
    std::string text() {
        long long length = number();
        if (length < 0 || !take(static_cast<size_t>(length))) return std::string();
        return _bytes.substr(_at - static_cast<size_t>(length), static_cast<size_t>(length));
    }
    bool ok() const { return _ok; }
    size_t position() const { return _at; }

private:
    bool take(size_t size) {
        _ok = _ok && size <= _bytes.size() - _at;
        if (_ok) _at += size;
        return _ok;
    }
    const std::string& _bytes;
    size_t _at;
    bool _ok = true;
};

// The child's file: opened by its first request, kept until the child ends.
std::unique_ptr<Handle> g_served;

std::string serve_operation(const std::string& request);

// The reply to one request, in the child: the status, the failure's text
// when it failed, then the operation's results. Memory that runs out within
// the child's limit fails the operation.
std::string serve_request(const std::string& request) {
    try {
        return serve_operation(request);
    } catch (const std::bad_alloc&) {
        std::string name = g_served ? g_served->name : std::string("?");
        int status = fail(kOutOfMemory, "out of memory reading FITS file " + name + " (the reading process may use " +
                                            std::to_string(g_read_limits.memory_bytes >> 20) + " MiB)");
        return Wire_out().number(status).text(g_error_texts[status]).bytes();
    }
}

std::string serve_operation(const std::string& request) {
    if (request.empty()) return Wire_out().number(kBadArgument).text("empty request").bytes();
    Wire_in in(request, 1);
    Op op = static_cast<Op>(request[0]);
    // As in find_handle: a failure reports only its own details.
    fits_clear_errmsg();
    Wire_out results;
    int status = kBadArgument;
    if (op == Op::open) {
        // The child is a copy of the process as it was when its launcher was
        // made: the settings of now come with the request.
        g_served = std::make_unique<Handle>();
        g_served->name = in.text();
        g_check_headers = in.number() != 0;
        g_read_limits.memory_bytes = static_cast<size_t>(in.number());
        status = open_for_reading(*g_served);
    } else if (g_served == nullptr || g_served->fptr == nullptr) {
        status = fail(kOutOfOrder, "the reading process has no open file");
    } else if (op == Op::open_table) {
        int nrows = 0;
        int ncols = 0;
        status = open_table(*g_served, static_cast<int>(in.number()), nrows, ncols);
        results.number(nrows).number(ncols);
    } else if (op == Op::read_row) {
        std::vector<int> sizes(static_cast<size_t>(std::max(0LL, in.number())));
        for (int& size : sizes) size = static_cast<int>(in.number());
        std::vector<std::string> values;
        status = in.ok() ? read_row(*g_served, sizes, values) : fail(kBadArgument, "malformed row request");
        for (const std::string& value : values) results.text(value);
    } else if (op == Op::close_table) {
        status = close_part(*g_served, Open_part::table);
    } else if (op == Op::open_header) {
        status = open_header(*g_served, static_cast<int>(in.number()));
    } else if (op == Op::read_bool) {
        int value = 0;
        status = read_bool_keyword(*g_served, in.text(), value);
        results.number(value);
    } else if (op == Op::close_header) {
        status = close_part(*g_served, Open_part::header);
    }
    Wire_out reply;
    reply.number(status);
    if (status != FITS_OK) reply.text(g_error_texts[status]);
    return reply.bytes() + results.bytes();
}

// Records that the child reading `handle`'s file is gone (`failure` says
// how) and returns kReaderFailed.
int reader_lost(Handle& handle, const char* operation, const std::string& failure) {
    handle.reader_failure = failure;
    return fail(kReaderFailed, std::string(operation) + ": the process reading FITS file " + handle.name + " " + failure);
}

// Sends `request` to the child reading `handle`'s file. Returns the
// operation's status, its failure recorded here as if it had failed here;
// `reply` then holds the results behind the status and text (`results` is
// positioned there).
int ask_reader(Handle& handle, const char* operation, const Wire_out& request, std::string& reply, size_t& results) {
    if (!handle.reader_failure.empty())
        return fail(kReaderFailed, std::string(operation) + ": the process reading FITS file " + handle.name +
                                       " ended earlier: " + handle.reader_failure);
    if (!handle.reader->call(request.bytes(), reply)) return reader_lost(handle, operation, handle.reader->failure());
    Wire_in in(reply);
    int status = static_cast<int>(in.number());
    std::string text = status == FITS_OK ? std::string() : in.text();
    if (!in.ok()) {
        handle.reader->stop();
        return reader_lost(handle, operation, "sent a malformed reply");
    }
    results = in.position();
    if (status != FITS_OK) fail(status, text);
    return status;
}

// Starts the child that reads `handle`'s file and has it open the file.
int start_reader(Handle& handle) {
    // CFITSIO sets itself up on its first use in a process; done here, before
    // the first child's launcher is made, it is done once and not in every
    // child.
    static const int initialised = fits_init_cfitsio();
    (void)initialised;
    handle.reader = std::make_unique<Isolated_child>();
    if (!handle.reader->start(
            [](const std::string& request) {
                // In the child: its own operations run here, not in another child.
                g_read_in_child = false;
                return serve_request(request);
            },
            g_read_limits))
        return fail(kReaderFailed, "FITS_open_file: cannot start a process to read FITS file " + handle.name + ": " +
                                       handle.reader->failure());
    std::string reply;
    size_t results = 0;
    Wire_out request(Op::open);
    request.text(handle.name).number(g_check_headers).number(static_cast<long long>(g_read_limits.memory_bytes));
    return ask_reader(handle, "FITS_open_file", request, reply, results);
}

// Asks the child to end the reading of its open table or header.
int ask_to_close(Handle& handle, Op op) {
    std::string reply;
    size_t results = 0;
    return ask_reader(handle, op == Op::close_table ? "FITS_close_table" : "FITS_close_image", Wire_out(op), reply,
                      results);
}

int do_open_file(FITS_ID* fid, const char* name, int mode) {
    if (fid == nullptr || name == nullptr || *name == '\0')
        return fail(kBadArgument, "FITS_open_file: a handle area and a file name are required");
    if (mode != 0 && mode != 2)
        return fail(kBadArgument, "FITS_open_file: unknown mode " + std::to_string(mode) + " for " + name);
    fits_clear_errmsg();
    auto handle = std::make_unique<Handle>();
    handle->mode = mode;
    handle->name = name;
    int result = mode == 2 ? create_temporary(*handle) : g_read_in_child ? start_reader(*handle) : open_for_reading(*handle);
    if (result != FITS_OK) return result;
    *fid = g_next_id++;
    g_handles[*fid] = std::move(handle);
    return FITS_OK;
}

int do_close_file(FITS_ID fid) {
    auto it = g_handles.find(fid);
    if (it == g_handles.end())
        return fail(kBadHandle, "FITS_close_file: no open FITS file has handle " + std::to_string(fid));
    std::unique_ptr<Handle> handle = release_handle(it);
    fits_clear_errmsg();
    if (handle->mode == 2) return complete_written_file(*handle);
    if (handle->reader) return FITS_OK;  // the child's end closes the file
    int status = 0;
    if (fits_close_file(handle->fptr, &status) > 0)
        return cfitsio_fail(status, "cannot close FITS file " + handle->name);
    return FITS_OK;
}

int do_discard_file(FITS_ID fid) {
    auto it = g_handles.find(fid);
    if (it == g_handles.end()) return FITS_OK;
    std::unique_ptr<Handle> handle = release_handle(it);
    if (handle->mode == 2) {
        delete_written_file(*handle);
        return FITS_OK;
    }
    if (handle->reader) return FITS_OK;
    int status = 0;
    fits_close_file(handle->fptr, &status);
    return FITS_OK;
}

int do_write_keyword(FITS_ID fid, const char* card) {
    Handle* handle = find_writer(fid, "FITS_write_keyword");
    if (handle == nullptr) return g_last_error;
    if (card == nullptr)
        return write_failed(*handle, fail(kBadArgument, "FITS_write_keyword: null card for " + handle->name));
    size_t length = strnlen(card, kCardWidth + 1);
    if (length > kCardWidth)
        return write_failed(*handle, fail(kCardTooLong, "header card of FITS file " + handle->name +
                                                            " is longer than 80 columns: " +
                                                            std::string(card, kCardWidth) + "..."));
    if (handle->header_ended)
        return write_failed(*handle, fail(kOutOfOrder, "header card after the end of the header of FITS file " +
                                                           handle->name + ": " + card));
    if (is_end_card(card, length)) {
        // CFITSIO writes the END card itself when the header is completed.
        handle->header_ended = true;
        return FITS_OK;
    }
    int status = 0;
    if (fits_write_record(handle->fptr, card, &status) > 0)
        return write_failed(*handle,
                            cfitsio_fail(status, "cannot write header card of FITS file " + handle->name + ": " + card));
    ++handle->total_cards;
    return FITS_OK;
}

int do_open_new_table(FITS_ID fid, int nrows, int ncols, char (*formats)[FITS_FORMAT_SIZE]) {
    Handle* handle = find_writer(fid, "FITS_open_new_table");
    if (handle == nullptr) return g_last_error;
    if ((nrows < 0 && nrows != FITS_COUNT_ROWS) || ncols < 1 || formats == nullptr)
        return write_failed(*handle, fail(kBadArgument, "FITS_open_new_table: " + std::to_string(nrows) + " rows and " +
                                                            std::to_string(ncols) + " columns for " + handle->name));
    if (handle->in_table)
        return write_failed(*handle, fail(kOutOfOrder, "a table of FITS file " + handle->name + " is still open"));
    if (handle->total_cards == 0)
        return write_failed(*handle, fail(kOutOfOrder, "the primary header of FITS file " + handle->name +
                                                           " has no card before its first table"));
    std::vector<int> widths;
    size_t row_width = 0;
    for (int k = 0; k < ncols; ++k) {
        int width = format_width(formats[k]);
        if (width == 0)
            return write_failed(*handle,
                                fail(kBadFormat, "column " + std::to_string(k + 1) + " of FITS file " + handle->name +
                                                     " has format '" +
                                                     std::string(formats[k], strnlen(formats[k], FITS_FORMAT_SIZE)) +
                                                     "'"));
        widths.push_back(width);
        row_width += static_cast<size_t>(width);
    }
    int status = 0;
    if (fits_create_hdu(handle->fptr, &status) > 0)
        return write_failed(*handle, cfitsio_fail(status, "cannot start a table in FITS file " + handle->name));
    handle->header_ended = false;
    handle->in_table = true;
    handle->table_checked = false;
    handle->count_rows = nrows == FITS_COUNT_ROWS;
    handle->declared_rows = handle->count_rows ? 0 : nrows;
    handle->rows_written = 0;
    handle->widths = widths;
    handle->row_width = row_width;
    handle->chunk.assign(std::max(row_width, kChunkBytes / row_width * row_width), ' ');
    handle->chunk_used = 0;
    handle->chunk_first_row = 1;
    return FITS_OK;
}

int do_write_table(FITS_ID fid, va_list& values) {
    Handle* handle = find_writer(fid, "FITS_write_table", false);
    if (handle == nullptr) return g_last_error;
    if (!handle->in_table)
        return write_failed(*handle, fail(kOutOfOrder, "row written outside a table of FITS file " + handle->name));
    if (!handle->count_rows && handle->rows_written == handle->declared_rows)
        return write_failed(*handle, fail(kRowCount, row_label(*handle) + " is beyond the " +
                                                         std::to_string(handle->declared_rows) + " rows declared"));
    if (!handle->table_checked && check_table_layout(*handle) != FITS_OK) return handle->error;
    size_t count = 0;
    const char* value = va_arg(values, const char*);
    for (; value != nullptr && count < handle->widths.size(); ++count) {
        handle->chunk_used += put_field(handle->chunk.data() + handle->chunk_used, value, handle->widths[count]);
        value = va_arg(values, const char*);
    }
    if (count != handle->widths.size() || value != nullptr) {
        handle->chunk_used -= std::accumulate(handle->widths.begin(), handle->widths.begin() + count, size_t{0});
        return write_failed(*handle, fail(kBadArgument, row_label(*handle) + ": " +
                                                            (value != nullptr ? std::string("more") : std::to_string(count)) +
                                                            " values given for " + std::to_string(handle->widths.size()) +
                                                            " columns"));
    }
    ++handle->rows_written;
    if (handle->chunk_used + handle->row_width > handle->chunk.size()) return flush_rows(*handle);
    return FITS_OK;
}

int do_close_table(FITS_ID fid) {
    auto it = g_handles.find(fid);
    if (it == g_handles.end())
        return fail(kBadHandle, "FITS_close_table: no open FITS file has handle " + std::to_string(fid));
    Handle& handle = *it->second;
    if (handle.mode == 0) return handle.reader ? ask_to_close(handle, Op::close_table) : close_part(handle, Open_part::table);
    Handle* writer = find_writer(fid, "FITS_close_table");
    if (writer == nullptr) return g_last_error;
    if (!writer->in_table)
        return write_failed(*writer, fail(kOutOfOrder, "FITS_close_table: no table of FITS file " + writer->name +
                                                           " is being written"));
    int result = finish_table(*writer);
    writer->header_ended = true;
    return result;
}

int do_open_old_table(FITS_ID fid, int extnum, int* nrows, int* ncols) {
    Handle* handle = find_handle(fid, 0, "FITS_open_old_table");
    if (handle == nullptr) return g_last_error;
    if (nrows == nullptr || ncols == nullptr)
        return fail(kBadArgument, "FITS_open_old_table: null count areas for " + handle->name);
    if (!handle->reader) return open_table(*handle, extnum, *nrows, *ncols);
    std::string reply;
    size_t results = 0;
    int status = ask_reader(*handle, "FITS_open_old_table", Wire_out(Op::open_table).number(extnum), reply, results);
    if (status != FITS_OK) return status;
    Wire_in in(reply, results);
    long long rows = in.number();
    long long columns = in.number();
    if (!in.ok() || rows < 0 || rows > INT_MAX || columns < 0 || columns > INT_MAX) {
        handle->reader->stop();
        return reader_lost(*handle, "FITS_open_old_table", "sent a malformed reply");
    }
    *nrows = static_cast<int>(rows);
    *ncols = static_cast<int>(columns);
    return FITS_OK;
}

// Reads the values of the next row into `values`, here or in the child.
int fetch_row(Handle& handle, const std::vector<int>& sizes, std::vector<std::string>& values) {
    if (!handle.reader) return read_row(handle, sizes, values);
    Wire_out request(Op::read_row);
    request.number(static_cast<long long>(sizes.size()));
    for (int size : sizes) request.number(size);
    std::string reply;
    size_t results = 0;
    int status = ask_reader(handle, "FITS_read_table", request, reply, results);
    if (status != FITS_OK) return status;
    Wire_in in(reply, results);
    values.assign(sizes.size(), std::string());
    for (std::string& value : values) value = in.text();
    if (!in.ok()) {
        handle.reader->stop();
        return reader_lost(handle, "FITS_read_table", "sent a malformed reply");
    }
    return FITS_OK;
}

int do_read_table(FITS_ID fid, va_list& buffers) {
    Handle* handle = find_handle(fid, 0, "FITS_read_table");
    if (handle == nullptr) return g_last_error;
    std::vector<char*> targets;
    std::vector<int> sizes;
    for (char* buffer = va_arg(buffers, char*); buffer != nullptr; buffer = va_arg(buffers, char*)) {
        targets.push_back(buffer);
        sizes.push_back(va_arg(buffers, int));
    }
    std::vector<std::string> values;
    int result = fetch_row(*handle, sizes, values);
    if (result != FITS_OK) return result;
    // Checked again here, whatever the child answered: nothing is written
    // past a caller's buffer.
    for (size_t k = 0; k < targets.size(); ++k)
        if (values[k].size() >= static_cast<size_t>(sizes[k]))
            return fail(kValueTooLong, "FITS_read_table: a value of " + std::to_string(values[k].size()) +
                                           " characters does not fit buffer " + std::to_string(k + 1) + " of " +
                                           std::to_string(sizes[k]) + " bytes");
    for (size_t k = 0; k < targets.size(); ++k) std::memcpy(targets[k], values[k].c_str(), values[k].size() + 1);
    return FITS_OK;
}

int do_open_old_img(FITS_ID fid, int hdu) {
    Handle* handle = find_handle(fid, 0, "FITS_open_old_img");
    if (handle == nullptr) return g_last_error;
    if (!handle->reader) return open_header(*handle, hdu);
    std::string reply;
    size_t results = 0;
    return ask_reader(*handle, "FITS_open_old_img", Wire_out(Op::open_header).number(hdu), reply, results);
}

int do_read_bool_keyword(FITS_ID fid, const char* name, int* value) {
    Handle* handle = find_handle(fid, 0, "FITS_read_bool_keyword");
    if (handle == nullptr) return g_last_error;
    if (name == nullptr || value == nullptr)
        return fail(kBadArgument, "FITS_read_bool_keyword: null keyword name or value area for " + handle->name);
    if (!handle->reader) return read_bool_keyword(*handle, name, *value);
    std::string reply;
    size_t results = 0;
    int status = ask_reader(*handle, "FITS_read_bool_keyword", Wire_out(Op::read_bool).text(name), reply, results);
    if (status != FITS_OK) return status;
    Wire_in in(reply, results);
    long long read = in.number();
    if (!in.ok()) {
        handle->reader->stop();
        return reader_lost(*handle, "FITS_read_bool_keyword", "sent a malformed reply");
    }
    *value = read != 0;
    return FITS_OK;
}

int do_close_image(FITS_ID fid) {
    Handle* handle = find_handle(fid, 0, "FITS_close_image");
    if (handle == nullptr) return g_last_error;
    return handle->reader ? ask_to_close(*handle, Op::close_header) : close_part(*handle, Open_part::header);
}

// The text of `error_number`: the full text of its last failure when there
// was one, else a general text.
const char* error_text(int error_number) {
    auto it = g_error_texts.find(error_number);
    if (it != g_error_texts.end()) {
        g_errmsg = it->second;
    } else if (error_number == FITS_OK || error_number == 0) {
        g_errmsg = "no error";
    } else if (const char* own = own_error_text(error_number)) {
        g_errmsg = own;
    } else {
        char text[FLEN_STATUS] = "";
        fits_get_errstatus(error_number, text);
        g_errmsg = std::string(text) + " (CFITSIO status " + std::to_string(error_number) + ")";
    }
    return g_errmsg.c_str();
}

// Runs one operation of the layer so that no C++ exception leaves it: a
// failure to get memory becomes the layer's error kOutOfMemory.
template <class Operation>
int guarded(Operation operation) {
    try {
        return operation();
    } catch (...) {
        g_last_error = kOutOfMemory;
        return kOutOfMemory;
    }
}

}  // namespace

extern "C" {

int FITS_open_file(FITS_ID* fid, const char* name, int mode) {
    return guarded([&] { return do_open_file(fid, name, mode); });
}

int FITS_close_file(FITS_ID fid) {
    return guarded([&] { return do_close_file(fid); });
}

int FITS_discard_file(FITS_ID fid) {
    return guarded([&] { return do_discard_file(fid); });
}

int FITS_write_keyword(FITS_ID fid, const char* card) {
    return guarded([&] { return do_write_keyword(fid, card); });
}

int FITS_open_new_table(FITS_ID fid, int nrows, int ncols, char (*formats)[FITS_FORMAT_SIZE]) {
    return guarded([&] { return do_open_new_table(fid, nrows, ncols, formats); });
}

int FITS_write_table(FITS_ID fid, ...) {
    va_list values;
    va_start(values, fid);
    int result = guarded([&] { return do_write_table(fid, values); });
    va_end(values);
    return result;
}

int FITS_close_table(FITS_ID fid) {
    return guarded([&] { return do_close_table(fid); });
}

int FITS_open_old_table(FITS_ID fid, int extnum, int* nrows, int* ncols) {
    return guarded([&] { return do_open_old_table(fid, extnum, nrows, ncols); });
}

int FITS_read_table(FITS_ID fid, ...) {
    va_list buffers;
    va_start(buffers, fid);
    int result = guarded([&] { return do_read_table(fid, buffers); });
    va_end(buffers);
    return result;
}

int FITS_open_old_img(FITS_ID fid, int hdu) {
    return guarded([&] { return do_open_old_img(fid, hdu); });
}

int FITS_read_bool_keyword(FITS_ID fid, const char* name, int* value) {
    return guarded([&] { return do_read_bool_keyword(fid, name, value); });
}

int FITS_close_image(FITS_ID fid) {
    return guarded([&] { return do_close_image(fid); });
}

int FITS_set_read_limits(double seconds, long megabytes) {
    if (!(seconds > 0) || megabytes <= 0) return fail(kBadArgument, "FITS_set_read_limits: " + std::to_string(seconds) +
                                                                    " s and " + std::to_string(megabytes) +
                                                                    " MiB; both must be positive");
    g_read_limits.seconds = seconds;
    g_read_limits.memory_bytes = static_cast<size_t>(megabytes) << 20;
    return FITS_OK;
}

int FITS_err(void) { return g_last_error; }

const char* FITS_errmsg(int error_number) {
    try {
        return error_text(error_number);
    } catch (...) {
        return "out of memory";
    }
}

}  // extern "C"

void fits_read_in_child(bool on) { g_read_in_child = on; }

void fits_check_headers(bool on) { g_check_headers = on; }

bool fits_is_reader_failure(int error_number) { return error_number == kReaderFailed; }
