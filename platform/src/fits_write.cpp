// fits_write.cpp - writing FITS files: the primary header, then ASCII tables
// and their rows.
//
// Writing goes through the platform's whole-file writer (trel_wfile.h):
// CFITSIO writes the file under the writer's free temporary name, and
// FITS_close_file puts it in place, flushed to disk, only when every step
// succeeded, so a failed or abandoned write never leaves a partial FITS file
// under the name asked for, and the next writer of the same destination
// removes what a killed writer left. Rows are gathered in a buffer of whole
// rows and handed to CFITSIO in large blocks, which it writes straight
// through to the file; while one block is written (on a thread of its own,
// Row_writer), the next one fills.
#include "fits_public.h"

#include <fitsio.h>

#include "fits_layer.h"
#include "sys_fault.h"
#include "trel_wfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <numeric>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fits_layer {

namespace {

// Rows are handed to CFITSIO in blocks of about this many bytes.
constexpr size_t CHUNK_BYTES = 1 << 20;

// For writing operations: records `number` as the file's first failure, so
// that the file is discarded when it is closed, and returns it.
int write_failed(Handle& handle, int number) {
    if (handle.error == 0) handle.error = number;
    return number;
}

// cfitsio_fail for the file `handle` writes: CFITSIO knows it by the private
// name of its data (SYS_wfile_path), which means nothing to whoever reads the
// message, so CFITSIO's detail names it as the caller does.
int writer_cfitsio_fail(const Handle& handle, int status, const std::string& what, int system_error) {
    return cfitsio_fail(status, what, system_error, handle.wfile == nullptr ? "" : SYS_wfile_path(handle.wfile),
                        handle.name);
}

// The handle of a file being written that has not failed yet, or null.
Handle* find_writer(FITS_ID fid, const char* operation, bool clear_messages = true) {
    Handle* handle = find_handle(fid, 2, operation, clear_messages);
    if (handle == nullptr || handle->error == 0) return handle;
    fail(OUT_OF_ORDER, std::string(operation) + ": an earlier operation on FITS file " + handle->name +
                           " failed; the file will not be written");
    return nullptr;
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
    errno = 0;
    if (fits_set_hdustruc(handle.fptr, &status) > 0 || fits_get_hdu_type(handle.fptr, &hdu_type, &status) > 0 ||
        fits_read_key(handle.fptr, TLONG, "NAXIS1", &row_width, nullptr, &status) > 0 ||
        fits_get_num_rowsll(handle.fptr, &rows, &status) > 0 || fits_get_num_cols(handle.fptr, &columns, &status) > 0)
        return write_failed(handle,
                            writer_cfitsio_fail(handle, status, "table header of FITS file " + handle.name, errno));
    if (hdu_type != ASCII_TBL || (!handle.count_rows && rows != handle.declared_rows) ||
        static_cast<size_t>(row_width) != handle.row_width || static_cast<size_t>(columns) != handle.widths.size())
        return write_failed(
            handle,
            fail(TABLE_LAYOUT, "table header of FITS file " + handle.name + " declares " + std::to_string(columns) +
                                   " columns, " + std::to_string(rows) + " rows of " + std::to_string(row_width) +
                                   " characters (" + (hdu_type == ASCII_TBL ? "ASCII table" : "not an ASCII table") +
                                   "); the table started has " + std::to_string(handle.widths.size()) + " columns, " +
                                   std::to_string(handle.declared_rows) + " rows of " +
                                   std::to_string(handle.row_width) + " characters"));
    return FITS_OK;
}

// How far behind the rows written the write-out starts, and in what steps.
constexpr long long WRITEBACK_LAG_BYTES = 4LL << 20;
constexpr long long WRITEBACK_STEP_BYTES = 1LL << 20;

}  // namespace

Early_writeback::~Early_writeback() {
    if (_fd >= 0) ::close(_fd);
}

void Early_writeback::written(const char* path, long long bytes) {
    long long end = (bytes - WRITEBACK_LAG_BYTES) / WRITEBACK_STEP_BYTES * WRITEBACK_STEP_BYTES;
    long long from = std::max(_started, WRITEBACK_STEP_BYTES);  // the header's records are written again
    if (end <= from) return;
    if (_fd < 0) _fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (_fd >= 0) sync_file_range(_fd, from, end - from, SYNC_FILE_RANGE_WRITE);
    _started = end;
}

Row_writer::~Row_writer() { stop(); }

void Row_writer::start(fitsfile* fptr, const char* path, long long first_row, const unsigned char* rows,
                       long long bytes, long long written, bool last) {
    Block block{fptr, path, first_row, rows, bytes, written};
    if (!last && !_worker.joinable() && !_no_thread) {
        _stopping = false;  // a thread stopped before may be followed by another
        try {
            _worker = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            _no_thread = true;
        }
    }
    if (last || _no_thread) {
        int error = 0;
        int status = write(block, error);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_status == 0) {
            _status = status;
            _error = error;
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _block = block;
        _in_flight = true;
    }
    _wake.notify_all();
}

int Row_writer::settle(int* error) {
    std::unique_lock<std::mutex> lock(_mutex);
    _wake.wait(lock, [this] { return !_in_flight; });
    int status = _status;
    if (error != nullptr) *error = _error;
    _status = 0;
    _error = 0;
    return status;
}

void Row_writer::stop() {
    if (!_worker.joinable()) return;
    settle();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _worker.join();
}

int Row_writer::write(const Block& block, int& error) {
    int status = 0;
    errno = 0;
    fits_write_tblbytes(block.fptr, block.first_row, 1, block.bytes, const_cast<unsigned char*>(block.rows), &status);
    error = status == 0 ? 0 : errno;
    if (status == 0) _writeback.written(block.path, block.written);
    return status;
}

void Row_writer::run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || _in_flight; });
        if (_stopping) return;
        Block block = _block;
        lock.unlock();
        int error = 0;
        int status = write(block, error);
        lock.lock();
        if (_status == 0) {
            _status = status;
            _error = error;
        }
        _in_flight = false;
        _wake.notify_all();
    }
}

namespace {

// Waits for the block of rows in flight; a failure of it fails the file.
int settle_rows(Handle& handle) {
    int error = 0;
    int status = handle.row_writer.settle(&error);
    if (status > 0)
        return write_failed(
            handle, writer_cfitsio_fail(handle, status, "cannot write the rows of FITS file " + handle.name, error));
    return FITS_OK;
}

// Hands the gathered rows to CFITSIO, once the block before them is written,
// and goes on in the other block; the `last` block of a table is written
// before the call returns.
int flush_rows(Handle& handle, bool last) {
    if (handle.chunk_used == 0) return FITS_OK;
    if (sys_fault_due(Sys_operation::write))
        return write_failed(handle, system_fail("cannot write the rows of FITS file " + handle.name, errno));
    if (settle_rows(handle) != FITS_OK) return handle.error;
    if (!last && !handle.spare_chunk) handle.spare_chunk.reset(new char[handle.chunk_size]);
    fits_clear_errmsg();
    handle.row_writer.start(handle.fptr, SYS_wfile_path(handle.wfile), handle.chunk_first_row,
                            reinterpret_cast<const unsigned char*>(handle.chunk.get()),
                            static_cast<long long>(handle.chunk_used),
                            handle.rows_written * static_cast<long long>(handle.row_width), last);
    if (!last) std::swap(handle.chunk, handle.spare_chunk);  // the last block is written already
    handle.chunk_first_row = handle.rows_written + 1;
    handle.chunk_used = 0;
    return FITS_OK;
}

// Sets the NAXIS2 card of a table whose rows were counted to their number;
// the card keeps its comment.
int set_row_count(Handle& handle) {
    int status = 0;
    errno = 0;
    if (fits_modify_key_lng(handle.fptr, "NAXIS2", static_cast<LONGLONG>(handle.rows_written), "&", &status) > 0)
        return write_failed(
            handle, writer_cfitsio_fail(handle, status,
                                        "cannot set the row count of the table of FITS file " + handle.name, errno));
    return FITS_OK;
}

// Completes the table being written: every declared row must be there, or
// the rows counted are declared.
int finish_table(Handle& handle) {
    if (!handle.table_checked && check_table_layout(handle) != FITS_OK) return handle.error;
    if (flush_rows(handle, true) != FITS_OK || settle_rows(handle) != FITS_OK) return handle.error;
    handle.in_table = false;
    if (handle.count_rows) return set_row_count(handle);
    if (handle.rows_written != handle.declared_rows)
        return write_failed(handle, fail(ROW_COUNT, "table of FITS file " + handle.name + " declares " +
                                                        std::to_string(handle.declared_rows) + " rows but " +
                                                        std::to_string(handle.rows_written) + " were written"));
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

int do_write_keyword(FITS_ID fid, const char* card) {
    Handle* handle = find_writer(fid, "FITS_write_keyword");
    if (handle == nullptr) return g_last_error;
    if (card == nullptr)
        return write_failed(*handle, fail(BAD_ARGUMENT, "FITS_write_keyword: null card for " + handle->name));
    size_t length = strnlen(card, CARD_WIDTH + 1);
    if (length > CARD_WIDTH)
        return write_failed(
            *handle, fail(CARD_TOO_LONG, "header card of FITS file " + handle->name +
                                             " is longer than 80 columns: " + std::string(card, CARD_WIDTH) + "..."));
    if (handle->header_ended)
        return write_failed(*handle, fail(OUT_OF_ORDER, "header card after the end of the header of FITS file " +
                                                            handle->name + ": " + card));
    if (is_end_card(card, length)) {
        // CFITSIO writes the END card itself when the header is completed.
        handle->header_ended = true;
        return FITS_OK;
    }
    int status = 0;
    errno = 0;
    if (fits_write_record(handle->fptr, card, &status) > 0)
        return write_failed(
            *handle, writer_cfitsio_fail(*handle, status,
                                         "cannot write header card of FITS file " + handle->name + ": " + card, errno));
    ++handle->total_cards;
    return FITS_OK;
}

int do_open_new_table(FITS_ID fid, int nrows, int ncols, char (*formats)[FITS_FORMAT_SIZE]) {
    Handle* handle = find_writer(fid, "FITS_open_new_table");
    if (handle == nullptr) return g_last_error;
    if ((nrows < 0 && nrows != FITS_COUNT_ROWS) || ncols < 1 || formats == nullptr)
        return write_failed(*handle, fail(BAD_ARGUMENT, "FITS_open_new_table: " + std::to_string(nrows) + " rows and " +
                                                            std::to_string(ncols) + " columns for " + handle->name));
    if (handle->in_table)
        return write_failed(*handle, fail(OUT_OF_ORDER, "a table of FITS file " + handle->name + " is still open"));
    if (handle->total_cards == 0)
        return write_failed(*handle, fail(OUT_OF_ORDER, "the primary header of FITS file " + handle->name +
                                                            " has no card before its first table"));
    std::vector<int> widths;
    size_t row_width = 0;
    for (int k = 0; k < ncols; ++k) {
        int width = format_width(formats[k]);
        if (width == 0)
            return write_failed(
                *handle,
                fail(BAD_FORMAT, "column " + std::to_string(k + 1) + " of FITS file " + handle->name + " has format '" +
                                     std::string(formats[k], strnlen(formats[k], FITS_FORMAT_SIZE)) + "'"));
        widths.push_back(width);
        row_width += static_cast<size_t>(width);
    }
    int status = 0;
    errno = 0;
    if (fits_create_hdu(handle->fptr, &status) > 0)
        return write_failed(
            *handle, writer_cfitsio_fail(*handle, status, "cannot start a table in FITS file " + handle->name, errno));
    handle->header_ended = false;
    handle->in_table = true;
    handle->table_checked = false;
    handle->count_rows = nrows == FITS_COUNT_ROWS;
    handle->declared_rows = handle->count_rows ? 0 : nrows;
    handle->rows_written = 0;
    handle->widths = widths;
    handle->row_width = row_width;
    size_t chunk_size = std::max(row_width, CHUNK_BYTES / row_width * row_width);
    if (chunk_size != handle->chunk_size) {
        handle->chunk.reset(new char[chunk_size]);
        handle->spare_chunk.reset();
        handle->chunk_size = chunk_size;
    }
    handle->chunk_used = 0;
    handle->chunk_first_row = 1;
    return FITS_OK;
}

int do_write_table(FITS_ID fid, va_list& values) {
    Handle* handle = find_writer(fid, "FITS_write_table", false);
    if (handle == nullptr) return g_last_error;
    if (!handle->in_table)
        return write_failed(*handle, fail(OUT_OF_ORDER, "row written outside a table of FITS file " + handle->name));
    if (!handle->count_rows && handle->rows_written == handle->declared_rows)
        return write_failed(*handle, fail(ROW_COUNT, row_label(*handle) + " is beyond the " +
                                                         std::to_string(handle->declared_rows) + " rows declared"));
    if (!handle->table_checked && check_table_layout(*handle) != FITS_OK) return handle->error;
    size_t count = 0;
    const char* value = va_arg(values, const char*);
    for (; value != nullptr && count < handle->widths.size(); ++count) {
        handle->chunk_used += put_field(handle->chunk.get() + handle->chunk_used, value, handle->widths[count]);
        value = va_arg(values, const char*);
    }
    if (count != handle->widths.size() || value != nullptr) {
        handle->chunk_used -= std::accumulate(handle->widths.begin(), handle->widths.begin() + count, size_t{0});
        return write_failed(
            *handle, fail(BAD_ARGUMENT, row_label(*handle) + ": " +
                                            (value != nullptr ? std::string("more") : std::to_string(count)) +
                                            " values given for " + std::to_string(handle->widths.size()) + " columns"));
    }
    ++handle->rows_written;
    if (handle->chunk_used + handle->row_width > handle->chunk_size) return flush_rows(*handle, false);
    return FITS_OK;
}

// Copies `length` characters at `text` into the gathered rows as whole rows,
// the last one blank-filled (one blank row for an empty text), and hands
// every full block to CFITSIO. The block has room for a row on entry.
int gather_text_rows(Handle& handle, const char* text, size_t length) {
    const size_t width = handle.row_width;
    size_t done = 0;
    do {
        char* at = handle.chunk.get() + handle.chunk_used;
        size_t taken = std::min(handle.chunk_size - handle.chunk_used, length - done);
        std::memcpy(at, text + done, taken);
        size_t rows = std::max<size_t>(1, (taken + width - 1) / width);
        std::memset(at + taken, ' ', rows * width - taken);
        handle.chunk_used += rows * width;
        handle.rows_written += static_cast<long long>(rows);
        done += taken;
        if (handle.chunk_used == handle.chunk_size && flush_rows(handle, false) != FITS_OK) return handle.error;
    } while (done < length);
    return FITS_OK;
}

int do_write_text_rows(FITS_ID fid, const char* text, size_t length) {
    Handle* handle = find_writer(fid, "FITS_write_text_rows", false);
    if (handle == nullptr) return g_last_error;
    if (!handle->in_table)
        return write_failed(*handle, fail(OUT_OF_ORDER, "rows written outside a table of FITS file " + handle->name));
    if (text == nullptr && length > 0)
        return write_failed(*handle, fail(BAD_ARGUMENT, "FITS_write_text_rows: null text for " + handle->name));
    if (handle->widths.size() != 1)
        return write_failed(
            *handle, fail(BAD_ARGUMENT, "FITS_write_text_rows: a table of " + std::to_string(handle->widths.size()) +
                                            " columns for " + handle->name));
    const long long rows = length == 0 ? 1 : static_cast<long long>((length - 1) / handle->row_width + 1);
    if (!handle->count_rows && rows > handle->declared_rows - handle->rows_written)
        return write_failed(*handle, fail(ROW_COUNT, "rows " + std::to_string(handle->rows_written + 1) + " to " +
                                                         std::to_string(handle->rows_written + rows) +
                                                         " of FITS file " + handle->name + " are beyond the " +
                                                         std::to_string(handle->declared_rows) + " rows declared"));
    if (!handle->table_checked && check_table_layout(*handle) != FITS_OK) return handle->error;
    return gather_text_rows(*handle, text, length);
}

}  // namespace

int create_temporary(Handle& handle) {
    handle.wfile = SYS_wfile_open(handle.name.c_str(), SYS_WFILE_BY_NAME);
    if (handle.wfile == nullptr)
        return system_fail("cannot create a temporary file for FITS file " + handle.name, errno);
    int status = 0;
    errno = 0;
    if (fits_create_diskfile(&handle.fptr, SYS_wfile_path(handle.wfile), &status) > 0) {
        int number = writer_cfitsio_fail(handle, status, "cannot create FITS file " + handle.name, errno);
        SYS_wfile_abort(handle.wfile);
        handle.wfile = nullptr;
        return number;
    }
    return FITS_OK;
}

void delete_written_file(Handle& handle) {
    handle.row_writer.stop();
    int status = 0;
    fits_delete_file(handle.fptr, &status);
    SYS_wfile_abort(handle.wfile);
    handle.wfile = nullptr;
}

int complete_written_file(Handle& handle) {
    if (handle.error == 0 && handle.in_table) finish_table(handle);
    if (handle.error == 0 && handle.total_cards == 0)
        write_failed(handle, fail(OUT_OF_ORDER, "FITS file " + handle.name + " has no header card"));
    if (handle.error == 0 && sys_fault_due(Sys_operation::write))
        write_failed(handle, system_fail("cannot complete FITS file " + handle.name, errno));
    if (handle.error != 0) {
        delete_written_file(handle);
        return handle.error;
    }
    handle.row_writer.stop();
    int status = 0;
    errno = 0;
    if (fits_close_file(handle.fptr, &status) > 0) {
        int number = writer_cfitsio_fail(handle, status, "cannot complete FITS file " + handle.name, errno);
        SYS_wfile_abort(handle.wfile);
        handle.wfile = nullptr;
        return number;
    }
    SYS_wfile* file = handle.wfile;
    handle.wfile = nullptr;
    if (SYS_wfile_commit(file) != 0) return system_fail("cannot put FITS file " + handle.name + " in place", errno);
    return FITS_OK;
}

int close_written_table(FITS_ID fid) {
    Handle* writer = find_writer(fid, "FITS_close_table");
    if (writer == nullptr) return g_last_error;
    if (!writer->in_table)
        return write_failed(*writer, fail(OUT_OF_ORDER, "FITS_close_table: no table of FITS file " + writer->name +
                                                            " is being written"));
    int result = finish_table(*writer);
    writer->header_ended = true;
    return result;
}

}  // namespace fits_layer

using namespace fits_layer;

extern "C" {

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

int FITS_write_text_rows(FITS_ID fid, const char* text, size_t length) {
    return guarded([&] { return do_write_text_rows(fid, text, length); });
}

}  // extern "C"
