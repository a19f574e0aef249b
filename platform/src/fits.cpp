// fits.cpp - the platform's FITS layer, built over CFITSIO: the table of
// open files, the layer's errors, and the operations on any open file.
//
// CFITSIO's handles, statuses and message stack stay in the layer's units
// (fits_layer.h): callers see FITS_ID handles, the layer's statuses (1 =
// success, else an error number) and one text per failure from FITS_errmsg.
// Writing is in fits_write.cpp, reading in fits_read.cpp, the check of
// headers before CFITSIO reads them in fits_header_guard.cpp.
#include "fits_public.h"

#include <fitsio.h>

#include "fits_layer.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace fits_layer {

namespace {

// The open files by handle, and the handle the next one gets.
std::map<int, std::unique_ptr<Handle>> g_handles;
int g_next_id = 1;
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

// The text FITS_errmsg returned last.
std::string g_errmsg;

}  // namespace

int g_last_error = 0;
// The full text of the last failure of each error number.
std::map<int, std::string> g_error_texts;

int fail(int number, const std::string& text) {
    g_last_error = number;
    g_error_texts[number] = text;
    return number;
}

int cfitsio_fail(int status, const std::string& what, int system_error, const std::string& opened_as,
                 const std::string& shown_as) {
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(status, text);
    const bool writing = status == WRITE_ERROR || status == FILE_NOT_CREATED || status == FILE_NOT_CLOSED;
    std::string message =
        what + ": " + (writing && system_error != 0 ? std::strerror(system_error) + std::string(": ") : "") + text;
    char detail[FLEN_ERRMSG];
    std::string details;
    while (fits_read_errmsg(detail)) {
        if (!details.empty()) details += " ";
        details += detail;
    }
    for (size_t at = opened_as.empty() ? std::string::npos : details.find(opened_as); at != std::string::npos;
         at = details.find(opened_as, at + shown_as.size()))
        details.replace(at, opened_as.size(), shown_as);
    if (!details.empty()) message += " (" + details + ")";
    return fail(status, message);
}

int system_fail(const std::string& what, int error_number) {
    return fail(SYSTEM, what + ": " + std::strerror(error_number));
}

Handle* find_handle(FITS_ID fid, int mode, const char* operation, bool clear_messages) {
    Handle* handle = fid == g_cached_id ? g_cached_handle : nullptr;
    if (handle == nullptr) {
        auto it = g_handles.find(fid);
        if (it == g_handles.end()) {
            fail(BAD_HANDLE, std::string(operation) + ": no open FITS file has handle " + std::to_string(fid));
            return nullptr;
        }
        handle = it->second.get();
        g_cached_id = fid;
        g_cached_handle = handle;
    }
    if (handle->mode != mode) {
        fail(WRONG_MODE, std::string(operation) + ": FITS file " + handle->name + " is open for " +
                             (handle->mode == 0 ? "reading" : "writing"));
        return nullptr;
    }
    if (clear_messages) fits_clear_errmsg();
    return handle;
}

bool is_end_card(const char* card, size_t length) {
    if (length < 3 || std::strncmp(card, "END", 3) != 0) return false;
    for (size_t i = 3; i < length; ++i)
        if (card[i] != ' ') return false;
    return true;
}

namespace {

// The general text of one of the layer's own error numbers, null for others.
const char* own_error_text(int number) {
    if (number < BAD_HANDLE || number > READER_FAILED) return nullptr;
    switch (static_cast<Own_error>(number)) {
        case BAD_HANDLE: return "no open FITS file has this handle";
        case WRONG_MODE: return "the FITS file is not open for this operation";
        case BAD_ARGUMENT: return "invalid argument";
        case OUT_OF_ORDER: return "operation out of order";
        case CARD_TOO_LONG: return "header card longer than 80 columns";
        case BAD_FORMAT: return "invalid column format";
        case ROW_COUNT: return "row count differs from the table's";
        case VALUE_TOO_LONG: return "value does not fit its buffer";
        case NOT_A_TABLE: return "the header holds no table";
        case TABLE_LAYOUT: return "table header disagrees with the table started";
        case SYSTEM: return "file system failure";
        case UNSUPPORTED: return "column cannot be read as text";
        case NOT_LOGICAL: return "keyword value is not logical";
        case OUT_OF_MEMORY: return "out of memory";
        case BAD_HEADER: return "header cannot be read safely";
        case READER_FAILED: return "the process reading the file failed";
    }
    return nullptr;
}

int do_open_file(FITS_ID* fid, const char* name, int mode) {
    if (fid == nullptr || name == nullptr || *name == '\0')
        return fail(BAD_ARGUMENT, "FITS_open_file: a handle area and a file name are required");
    if (mode != 0 && mode != 2)
        return fail(BAD_ARGUMENT, "FITS_open_file: unknown mode " + std::to_string(mode) + " for " + name);
    fits_clear_errmsg();
    auto handle = std::make_unique<Handle>();
    handle->mode = mode;
    handle->name = name;
    int result = mode == 2 ? create_temporary(*handle) : open_read_file(*handle);
    if (result != FITS_OK) return result;
    *fid = g_next_id++;
    g_handles[*fid] = std::move(handle);
    return FITS_OK;
}

int do_close_file(FITS_ID fid) {
    auto it = g_handles.find(fid);
    if (it == g_handles.end())
        return fail(BAD_HANDLE, "FITS_close_file: no open FITS file has handle " + std::to_string(fid));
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

int do_close_table(FITS_ID fid) {
    auto it = g_handles.find(fid);
    if (it == g_handles.end())
        return fail(BAD_HANDLE, "FITS_close_table: no open FITS file has handle " + std::to_string(fid));
    Handle& handle = *it->second;
    if (handle.mode == 0) return close_read_table(handle);
    return close_written_table(fid);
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

}  // namespace

}  // namespace fits_layer

using namespace fits_layer;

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

int FITS_close_table(FITS_ID fid) {
    return guarded([&] { return do_close_table(fid); });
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
