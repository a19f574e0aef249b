// fits_read.cpp - reading FITS files: the tables of their extensions row by
// row and the logical keywords of their headers, each file in a child process
// of its own.
#include "fits_public.h"

#include <fitsio.h>

#include "fits_header_guard.h"
#include "fits_internal.h"
#include "fits_layer.h"
#include "isolated_child.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace fits_layer {

namespace {

// Files are read in a child process (see "Reading in a child process").
bool g_read_in_child = true;
Isolation_limits g_read_limits;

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
        // Sized from the header: a width the reading process could never
        // hold is refused here, as the reading process would fail on it for
        // want of memory, without asking for it.
        long long text_size = std::max<long long>(column.repeat, display_width) + 80;
        if (text_size < 0 || static_cast<unsigned long long>(text_size) > g_read_limits.memory_bytes)
            return fail(OUT_OF_MEMORY,
                        "column " + std::to_string(k) + " of FITS file " + handle.name + " holds values of " +
                            std::to_string(text_size - 80) + " characters, more than the " +
                            std::to_string(g_read_limits.memory_bytes >> 20) + " MiB the reading process may use");
        column.text.assign(static_cast<size_t>(text_size), '\0');
    }
    return FITS_OK;
}

// The longest variable-length text read: CFITSIO moves such a value through
// a buffer of its own of this many bytes (its DBUFFSIZE) without checking
// the length the row's descriptor gives, so a longer one would be written
// past that buffer. No caller's buffer comes near it.
constexpr long long VARIABLE_TEXT_LIMIT = 28800;

// Makes room for the variable-length text of `row` in column `k`: the row's
// descriptor, not the header, says how long it is, and CFITSIO writes all of
// it. A value over VARIABLE_TEXT_LIMIT is refused before CFITSIO reads it.
int prepare_variable_text(Handle& handle, int k, long long row, const std::string& where) {
    long long length = 0;
    long long offset = 0;
    int status = 0;
    if (fits_read_descriptll(handle.fptr, k, row, &length, &offset, &status) > 0)
        return cfitsio_fail(status, "cannot read the descriptor of " + where);
    if (length < 0 || length > VARIABLE_TEXT_LIMIT)
        return fail(VALUE_TOO_LONG, where + ": a variable-length value of " + std::to_string(length) +
                                        " characters; at most " + std::to_string(VARIABLE_TEXT_LIMIT) + " are read");
    Read_column& column = handle.columns[static_cast<size_t>(k - 1)];
    if (static_cast<size_t>(length) >= column.text.size()) column.text.assign(static_cast<size_t>(length) + 1, '\0');
    return FITS_OK;
}

// Reads column `k` of row `row` into `value`; a value of `size` characters
// or more (with its terminating NUL it would not fit the caller's buffer) is
// an error.
int read_value(Handle& handle, int k, long long row, int size, std::string& value) {
    Read_column& column = handle.columns[static_cast<size_t>(k - 1)];
    std::string where = "row " + std::to_string(row) + " column " + std::to_string(k) + " of FITS file " + handle.name;
    if (column.type_code != TSTRING && column.repeat != 1)
        return fail(UNSUPPORTED,
                    where + ": a column of " + std::to_string(column.repeat) + " values cannot be read as one text");
    if (column.type_code == -TSTRING) {
        int prepared = prepare_variable_text(handle, k, row, where);
        if (prepared != FITS_OK) return prepared;
    }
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
        return fail(VALUE_TOO_LONG, where + ": a value of " + std::to_string(length) +
                                        " characters does not fit a buffer of " + std::to_string(size) + " bytes");
    value.assign(text, length);
    return FITS_OK;
}

// Moves a file being read to HDU `hdu` (0 = primary); `hdu_type` receives its
// type. The headers on the way are checked first (see check_headers_up_to).
int move_to(Handle& handle, int hdu, int* hdu_type, const char* operation) {
    if (hdu < 0 || hdu == INT_MAX)
        return fail(BAD_ARGUMENT,
                    std::string(operation) + ": no header " + std::to_string(hdu) + " in FITS file " + handle.name);
    handle.open_part = Open_part::none;
    int result = check_headers_up_to(handle, hdu);
    if (result != FITS_OK) return result;
    int status = 0;
    if (fits_movabs_hdu(handle.fptr, hdu + 1, hdu_type, &status) > 0)
        return cfitsio_fail(status, std::string(operation) + ": cannot reach header " + std::to_string(hdu) +
                                        " of FITS file " + handle.name);
    return FITS_OK;
}

// Reading, in this process: the operations a file being read offers, applied
// to its CFITSIO handle. In a child process (below) they run there.

int open_table(Handle& handle, int extnum, int& nrows, int& ncols) {
    int hdu_type = 0;
    int result = move_to(handle, extnum, &hdu_type, "FITS_open_old_table");
    if (result != FITS_OK) return result;
    if (hdu_type != ASCII_TBL && hdu_type != BINARY_TBL)
        return fail(NOT_A_TABLE,
                    "header " + std::to_string(extnum) + " of FITS file " + handle.name + " holds no table");
    long long rows = 0;
    int columns = 0;
    int status = 0;
    if (fits_get_num_rowsll(handle.fptr, &rows, &status) > 0 || fits_get_num_cols(handle.fptr, &columns, &status) > 0)
        return cfitsio_fail(status, "cannot read the table size of FITS file " + handle.name);
    if (rows > INT_MAX)
        return fail(UNSUPPORTED, "table of FITS file " + handle.name + " has " + std::to_string(rows) + " rows");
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
        return fail(OUT_OF_ORDER, "FITS_read_table: no table of FITS file " + handle.name + " is open");
    if (handle.next_row > handle.nrows)
        return fail(ROW_COUNT, "FITS_read_table: all " + std::to_string(handle.nrows) + " rows of FITS file " +
                                   handle.name + " have been read");
    long long row = handle.next_row++;
    values.assign(sizes.size(), std::string());
    for (size_t k = 1; k <= sizes.size(); ++k) {
        int size = sizes[k - 1];
        if (k > handle.columns.size())
            return fail(BAD_ARGUMENT, "FITS_read_table: more buffers than the " +
                                          std::to_string(handle.columns.size()) + " columns of FITS file " +
                                          handle.name);
        if (size < 1)
            return fail(BAD_ARGUMENT,
                        "FITS_read_table: buffer " + std::to_string(k) + " has size " + std::to_string(size));
        int result = read_value(handle, static_cast<int>(k), row, size, values[k - 1]);
        if (result != FITS_OK) return result;
    }
    return FITS_OK;
}

// Ends the reading of the open table or header (`part`).
int close_part(Handle& handle, Open_part part) {
    if (handle.open_part != part)
        return fail(OUT_OF_ORDER, std::string(part == Open_part::table ? "FITS_close_table: no table"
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
        return fail(OUT_OF_ORDER,
                    "FITS_read_bool_keyword: no header of FITS file " + handle.name + " is open to read " + name);
    // The raw value is examined: CFITSIO would also take a number as a logical.
    char text[FLEN_VALUE] = "";
    int status = 0;
    if (fits_read_keyword(handle.fptr, name.c_str(), text, nullptr, &status) > 0)
        return cfitsio_fail(status, "cannot read logical keyword " + name + " of FITS file " + handle.name);
    std::string raw = text;
    raw.erase(0, raw.find_first_not_of(' '));
    raw.erase(raw.find_last_not_of(' ') + 1);
    if (raw != "T" && raw != "F")
        return fail(NOT_LOGICAL,
                    "keyword " + name + " of FITS file " + handle.name + " has value '" + raw + "', not T or F");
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
// READER_FAILED and a text that says how, and every later operation on the
// file fails the same way. The cost is one fork per file opened and one
// round trip per operation.

// The operations a child performs.
enum class Op : char {
    open = 'o',
    open_table = 't',
    read_row = 'r',
    close_table = 'c',
    open_header = 'h',
    read_bool = 'b',
    close_header = 'e'
};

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
        int status = fail(OUT_OF_MEMORY, "out of memory reading FITS file " + name + " (the reading process may use " +
                                             std::to_string(g_read_limits.memory_bytes >> 20) + " MiB)");
        return Wire_out().number(status).text(g_error_texts[status]).bytes();
    }
}

std::string serve_operation(const std::string& request) {
    if (request.empty()) return Wire_out().number(BAD_ARGUMENT).text("empty request").bytes();
    Wire_in in(request, 1);
    Op op = static_cast<Op>(request[0]);
    // As in find_handle: a failure reports only its own details.
    fits_clear_errmsg();
    Wire_out results;
    int status = BAD_ARGUMENT;
    if (op == Op::open) {
        // The child is a copy of the process as it was when its launcher was
        // made: the settings of now come with the request.
        g_served = std::make_unique<Handle>();
        g_served->name = in.text();
        g_check_headers = in.number() != 0;
        g_read_limits.memory_bytes = static_cast<size_t>(in.number());
        status = open_for_reading(*g_served);
    } else if (g_served == nullptr || g_served->fptr == nullptr) {
        status = fail(OUT_OF_ORDER, "the reading process has no open file");
    } else if (op == Op::open_table) {
        int nrows = 0;
        int ncols = 0;
        status = open_table(*g_served, static_cast<int>(in.number()), nrows, ncols);
        results.number(nrows).number(ncols);
    } else if (op == Op::read_row) {
        std::vector<int> sizes(static_cast<size_t>(std::max(0LL, in.number())));
        for (int& size : sizes) size = static_cast<int>(in.number());
        std::vector<std::string> values;
        status = in.ok() ? read_row(*g_served, sizes, values) : fail(BAD_ARGUMENT, "malformed row request");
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
// how) and returns READER_FAILED.
int reader_lost(Handle& handle, const char* operation, const std::string& failure) {
    handle.reader_failure = failure;
    return fail(READER_FAILED,
                std::string(operation) + ": the process reading FITS file " + handle.name + " " + failure);
}

// Sends `request` to the child reading `handle`'s file. Returns the
// operation's status, its failure recorded here as if it had failed here;
// `reply` then holds the results behind the status and text (`results` is
// positioned there).
int ask_reader(Handle& handle, const char* operation, const Wire_out& request, std::string& reply, size_t& results) {
    if (!handle.reader_failure.empty())
        return fail(READER_FAILED, std::string(operation) + ": the process reading FITS file " + handle.name +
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
        return fail(READER_FAILED, "FITS_open_file: cannot start a process to read FITS file " + handle.name + ": " +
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

int do_open_old_table(FITS_ID fid, int extnum, int* nrows, int* ncols) {
    Handle* handle = find_handle(fid, 0, "FITS_open_old_table");
    if (handle == nullptr) return g_last_error;
    if (nrows == nullptr || ncols == nullptr)
        return fail(BAD_ARGUMENT, "FITS_open_old_table: null count areas for " + handle->name);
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
            return fail(VALUE_TOO_LONG, "FITS_read_table: a value of " + std::to_string(values[k].size()) +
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
        return fail(BAD_ARGUMENT, "FITS_read_bool_keyword: null keyword name or value area for " + handle->name);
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

}  // namespace

int open_read_file(Handle& handle) { return g_read_in_child ? start_reader(handle) : open_for_reading(handle); }

int close_read_table(Handle& handle) {
    return handle.reader ? ask_to_close(handle, Op::close_table) : close_part(handle, Open_part::table);
}

}  // namespace fits_layer

using namespace fits_layer;

extern "C" {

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
    if (!(seconds > 0) || megabytes <= 0)
        return fail(BAD_ARGUMENT, "FITS_set_read_limits: " + std::to_string(seconds) + " s and " +
                                      std::to_string(megabytes) + " MiB; both must be positive");
    g_read_limits.seconds = seconds;
    g_read_limits.memory_bytes = static_cast<size_t>(megabytes) << 20;
    return FITS_OK;
}

}  // extern "C"

void fits_read_in_child(bool on) { g_read_in_child = on; }

bool fits_is_reader_failure(int error_number) { return error_number == READER_FAILED; }
