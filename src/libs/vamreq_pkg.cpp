// vamreq_pkg.cpp - the archive request package: the request in memory and its
// request files.
#include "vamreq_public.h"

#include "vamreq_records.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "trel_err.h"
#include "trel_str.h"
#include "trel_sys.h"
#include "trel_wfile.h"

int VAMREQ_errno = 0;

namespace {

// Texts of the status codes, indexed by status.
const char* const STATUS_TEXTS[] = {
    " successful completion ",
    " warning ",
    " error ",
    " system error ",
};
const int STATUS_TEXT_COUNT = sizeof STATUS_TEXTS / sizeof STATUS_TEXTS[0];

// Longest dataset name part of a request file name.
const int SHORT_NAME_LENGTH = 19;

// The two request file forms differ in the DIRECTORY line, the SAVESET line
// and the last line.
struct Request_form {
    bool lists_directory;
    bool names_saveset;
    const char* end_line;
};
const Request_form DISK_FORM = {true, false, "END_FILE"};
const Request_form TAPE_FORM = {false, true, "END"};

// The package has no way of reporting a lack of memory but ending the process.
[[noreturn]] void out_of_memory() {
    fputs("TREL: Out of memory\n", stderr);
    exit(1);
}

void* allocate(size_t size) {
    void* block = malloc(size);
    if (block == nullptr) out_of_memory();
    return block;
}

// A newly allocated copy of `text`; null for a null text.
char* copy_text(const char* text) {
    if (text == nullptr) return nullptr;
    char* copy = nullptr;
    if (STR_alloc_lcopy(&copy, text) != 0 || copy == nullptr) out_of_memory();
    return copy;
}

// Replaces the owned text *slot by a copy of `text`.
void replace_text(char** slot, const char* text) {
    char* copy = copy_text(text);
    free(*slot);
    *slot = copy;
}

// Reads `stored` (null reads as empty) into `text` of `size` characters and
// its length into *length, as the readers of the public header promise.
void read_text(const char* stored, char* text, size_t size, size_t* length) {
    if (stored == nullptr) stored = "";
    const size_t stored_length = strlen(stored);
    if (length != nullptr) *length = stored_length;
    if (text == nullptr || size == 0) return;
    const size_t copied = stored_length < size ? stored_length : size - 1;
    memcpy(text, stored, copied);
    text[copied] = '\0';
}

// Appends a node carrying `item` to the chain (*head, *tail) in constant time.
// An empty chain is one whose head is null, whatever its tail says.
void append_node(LINK_LIST** head, LINK_LIST** tail, void* item) {
    LINK_LIST* node = static_cast<LINK_LIST*>(allocate(sizeof(LINK_LIST)));
    node->item = item;
    node->next = nullptr;
    if (*head == nullptr) {
        *head = node;
    } else {
        (*tail)->next = node;
    }
    *tail = node;
}

VAMREQ_REQUEST_REC* request_of(VAMREQ handle) { return reinterpret_cast<VAMREQ_REQUEST_REC*>(handle); }
VAMREQ_DATASET_REC* dataset_of(long handle) { return reinterpret_cast<VAMREQ_DATASET_REC*>(handle); }
LINK_LIST* node_of(long handle) { return reinterpret_cast<LINK_LIST*>(handle); }
VAMREQ_DATASET_REC* dataset_at(const LINK_LIST* node) { return static_cast<VAMREQ_DATASET_REC*>(node->item); }
VAMREQ_MEMBER_REC* member_at(const LINK_LIST* node) { return static_cast<VAMREQ_MEMBER_REC*>(node->item); }

// The request *id, or null when id or *id is 0.
VAMREQ_REQUEST_REC* live_request(const VAMREQ* id) { return id == nullptr ? nullptr : request_of(*id); }

// The dataset chain of the request *id; null when there is no request or it
// has no dataset.
const LINK_LIST* datasets_of(const VAMREQ* id) {
    const VAMREQ_REQUEST_REC* request = live_request(id);
    return request == nullptr ? nullptr : request->dataset_list;
}

// Broken-down local time of `when`; false when it cannot be converted.
bool local_time(time_t when, struct tm* out) { return localtime_r(&when, out) != nullptr; }

// The archive date of the request as "DD-MON-YYYY HH:MM:SS" in local time,
// months in English whatever the locale; an empty text when the request has
// no member (or the date has no local time).
void format_archdate(VAMREQ id, char* text, size_t size) {
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    text[0] = '\0';
    time_t archdate = 0;
    struct tm local;
    if (VAMREQ_get_archdate(id, &archdate) != VAMREQ_SUCCESS || !local_time(archdate, &local)) return;
    snprintf(text, size, "%02d-%s-%04d %02d:%02d:%02d", local.tm_mday, months[local.tm_mon], local.tm_year + 1900,
             local.tm_hour, local.tm_min, local.tm_sec);
}

// Writes "<key><value>\n"; a null value is written as an empty one. False
// when the write failed.
bool put_line(FILE* fd, const char* key, const char* value) {
    return fprintf(fd, "%s%s\n", key, value == nullptr ? "" : value) >= 0;
}

bool put_count(FILE* fd, int count) { return fprintf(fd, "COUNT=%d\n", count) >= 0; }

bool put_saveset(FILE* fd, const VAMREQ_DATASET_REC* dataset) {
    return fprintf(fd, "SAVESET=%s_%s.bck\n", dataset->dataset_name, dataset->archclass) >= 0;
}

// Writes one dataset's lines of the form.
bool put_dataset(FILE* fd, const VAMREQ_DATASET_REC* dataset, const Request_form& form) {
    if (!put_line(fd, "#", nullptr)) return false;
    if (!put_line(fd, VAMREQ_DATASET_LINE, dataset->dataset_name)) return false;
    if (!put_line(fd, VAMREQ_CLASS_LINE, dataset->archclass)) return false;
    if (form.lists_directory && !put_line(fd, "DIRECTORY=", dataset->dir)) return false;
    return put_count(fd, dataset->file_count);
}

// Writes the body of a request file of the given form: everything but the
// closing "#" and end line. Returns a status.
int write_body(const VAMREQ* id, FILE* fd, const Request_form& form) {
    const VAMREQ_REQUEST_REC* request = live_request(id);
    if (request == nullptr) return VAMREQ_NOTHING;
    if (form.names_saveset && request->dataset_list == nullptr) return VAMREQ_NOTHING;

    char archdate[64];
    format_archdate(*id, archdate, sizeof archdate);
    if (!put_line(fd, "ARCHDATE=", archdate)) return VAMREQ_SYSTEM_ERROR;
    if (!put_line(fd, "DATATYPE=", request->data_type)) return VAMREQ_SYSTEM_ERROR;
    for (const LINK_LIST* node = request->dataset_list; node != nullptr; node = node->next) {
        if (!put_dataset(fd, dataset_at(node), form)) return VAMREQ_SYSTEM_ERROR;
    }
    if (!form.names_saveset) return VAMREQ_SUCCESS;
    if (!put_line(fd, "#", nullptr)) return VAMREQ_SYSTEM_ERROR;
    if (!put_saveset(fd, dataset_at(request->dataset_tail))) return VAMREQ_SYSTEM_ERROR;
    return VAMREQ_SUCCESS;
}

// Writes the whole request text, body and closing lines, to `fd`. False when
// anything failed (errno tells why).
bool write_request(const VAMREQ* id, FILE* fd, const Request_form& form) {
    if (write_body(id, fd, form) != VAMREQ_SUCCESS) return false;
    return put_line(fd, "#", nullptr) && put_line(fd, form.end_line, nullptr);
}

// Composes the request text of the given form in memory; it is small (a few
// lines per dataset), and a file written in one piece has one point of
// failure. Returns a status; the caller frees `*text`.
int compose_request(const VAMREQ* id, const Request_form& form, char** text, size_t* size) {
    *text = nullptr;
    *size = 0;
    FILE* fd = open_memstream(text, size);
    if (fd == nullptr) return VAMREQ_SYSTEM_ERROR;
    bool written = write_request(id, fd, form);
    int reason = errno;
    if (fclose(fd) != 0 || !written) {
        if (written) reason = errno;
        free(*text);
        *text = nullptr;
        errno = reason;
        return VAMREQ_SYSTEM_ERROR;
    }
    return VAMREQ_SUCCESS;
}

// Writes the request file of the given form to `filename` as a whole file
// (trel_wfile.h): the earlier file of that name stays until the new one is
// complete and on disk. Returns a status.
int publish_request(const VAMREQ* id, const char* filename, const Request_form& form) {
    char* text = nullptr;
    size_t size = 0;
    if (compose_request(id, form, &text, &size) != VAMREQ_SUCCESS) return VAMREQ_SYSTEM_ERROR;
    SYS_wfile* file = SYS_wfile_open(filename, 0);
    bool written = file != nullptr && fchmod(SYS_wfile_fd(file), static_cast<mode_t>(SYS_new_file_mode())) == 0 &&
                   SYS_wfile_write(file, text, size) == 0;
    int reason = errno;
    free(text);
    if (!written) {
        SYS_wfile_abort(file);
        errno = reason;
        return VAMREQ_SYSTEM_ERROR;
    }
    return SYS_wfile_commit(file) == 0 ? VAMREQ_SUCCESS : VAMREQ_SYSTEM_ERROR;
}

// The common steps of both request file writers.
int create_request_file(VAMREQ* id, const char* directory, time_t reqdate, char* filename, const Request_form& form) {
    VAMREQ_REQUEST_REC* request = live_request(id);
    if (request == nullptr || request->dataset_list == nullptr) return VAMREQ_NOTHING;
    if (VAMREQ_filename(id, directory, reqdate, filename) != VAMREQ_SUCCESS) return VAMREQ_SYSTEM_ERROR;
    replace_text(&request->filename, filename);
    errno = 0;
    return publish_request(id, filename, form);
}

// A newly allocated copy of `dir` as the platform translates it
// (FILE_os_name), in an area grown until the translation fits, however long
// it is; null for a null directory.
char* translated_directory(const char* dir) {
    if (dir == nullptr) return nullptr;
    for (size_t size = strlen(dir) + 256;; size *= 2) {
        char* area = static_cast<char*>(allocate(size));
        if (FILE_os_name(dir, area, size) == 0) return area;
        free(area);
    }
}

}  // namespace

extern "C" {

int VAMREQ_alloc(VAMREQ* id) {
    VAMREQ_REQUEST_REC* request = static_cast<VAMREQ_REQUEST_REC*>(allocate(sizeof(VAMREQ_REQUEST_REC)));
    memset(request, 0, sizeof *request);
    *id = reinterpret_cast<VAMREQ>(request);
    return VAMREQ_SUCCESS;
}

int VAMREQ_set_data_type(VAMREQ* id, const char* data_type) {
    replace_text(&request_of(*id)->data_type, data_type);
    return VAMREQ_SUCCESS;
}

int VAMREQ_add_dataset(VAMREQ* id, const char* dir, const char* dataset_name, const char* archclass,
                       VAMREQ_DATASET* setid) {
    char* translated = translated_directory(dir);
    VAMREQ_add_resolved_dataset(id, translated, dataset_name, archclass, setid);
    free(translated);
    return VAMREQ_SUCCESS;
}

int VAMREQ_add_resolved_dataset(VAMREQ* id, const char* dir, const char* dataset_name, const char* archclass,
                                VAMREQ_DATASET* setid) {
    VAMREQ_REQUEST_REC* request = request_of(*id);
    VAMREQ_DATASET_REC* dataset = static_cast<VAMREQ_DATASET_REC*>(allocate(sizeof(VAMREQ_DATASET_REC)));
    memset(dataset, 0, sizeof *dataset);
    dataset->dataset_name = copy_text(dataset_name);
    dataset->archclass = copy_text(archclass);
    dataset->dir = copy_text(dir);
    append_node(&request->dataset_list, &request->dataset_tail, dataset);
    *setid = reinterpret_cast<VAMREQ_DATASET>(dataset);
    return VAMREQ_SUCCESS;
}

int VAMREQ_add_file_member(VAMREQ_DATASET* id, const char* filename) {
    struct stat status;
    if (stat(filename, &status) != 0) return VAMREQ_SYSTEM_ERROR;
    VAMREQ_DATASET_REC* dataset = dataset_of(*id);
    VAMREQ_MEMBER_REC* member = static_cast<VAMREQ_MEMBER_REC*>(allocate(sizeof(VAMREQ_MEMBER_REC)));
    member->filename = copy_text(filename);
    member->tcreate = status.st_mtime;
    append_node(&dataset->file_list, &dataset->file_tail, member);
    ++dataset->file_count;
    return VAMREQ_SUCCESS;
}

void VAMREQ_free_file_list(LINK_LIST** list) {
    LINK_LIST* node = *list;
    while (node != nullptr) {
        LINK_LIST* next = node->next;
        VAMREQ_MEMBER_REC* member = member_at(node);
        free(member->filename);
        free(member);
        free(node);
        node = next;
    }
    *list = nullptr;
}

void VAMREQ_free_dataset_list(LINK_LIST** list) {
    LINK_LIST* node = *list;
    while (node != nullptr) {
        LINK_LIST* next = node->next;
        VAMREQ_DATASET_REC* dataset = dataset_at(node);
        free(dataset->dataset_name);
        free(dataset->archclass);
        free(dataset->dir);
        VAMREQ_free_file_list(&dataset->file_list);
        free(dataset);
        free(node);
        node = next;
    }
    *list = nullptr;
}

void VAMREQ_free(VAMREQ* id) {
    VAMREQ_REQUEST_REC* request = request_of(*id);
    *id = 0;
    if (request == nullptr) return;
    free(request->filename);
    VAMREQ_free_dataset_list(&request->dataset_list);
    free(request->data_type);
    free(request->dataset);
    free(request->archclass);
    free(request);
}

int VAMREQ_get_count(VAMREQ id, int* file_count) {
    const VAMREQ_REQUEST_REC* request = request_of(id);
    *file_count = 0;
    if (request == nullptr || request->dataset_list == nullptr) return VAMREQ_NOTHING;
    for (const LINK_LIST* node = request->dataset_list; node != nullptr; node = node->next) {
        *file_count += dataset_at(node)->file_count;
    }
    return VAMREQ_SUCCESS;
}

int VAMREQ_get_archdate(VAMREQ id, time_t* archdate) {
    const VAMREQ_REQUEST_REC* request = request_of(id);
    if (request == nullptr) return VAMREQ_NOTHING;
    time_t latest = 0;
    long member_count = 0;
    for (const LINK_LIST* set = request->dataset_list; set != nullptr; set = set->next) {
        for (const LINK_LIST* node = dataset_at(set)->file_list; node != nullptr; node = node->next) {
            if (member_at(node)->tcreate > latest) latest = member_at(node)->tcreate;
            ++member_count;
        }
    }
    if (member_count == 0) return VAMREQ_NOTHING;
    *archdate = latest;
    return VAMREQ_SUCCESS;
}

int VAMREQ_dataset_init(VAMREQ id, VAMREQ_DATASET_LIST* context) {
    const VAMREQ_REQUEST_REC* request = request_of(id);
    *context = request == nullptr ? 0 : reinterpret_cast<VAMREQ_DATASET_LIST>(request->dataset_list);
    return request == nullptr ? VAMREQ_NOTHING : VAMREQ_SUCCESS;
}

int VAMREQ_dataset_next(VAMREQ_DATASET_LIST* context, VAMREQ_DATASET* setid, char* dir, char* dataset_name,
                        char* archclass) {
    if (context == nullptr || *context == 0) return VAMREQ_END_OF_LIST;
    const LINK_LIST* node = node_of(*context);
    VAMREQ_DATASET_REC* dataset = dataset_at(node);
    if (setid != nullptr) *setid = reinterpret_cast<VAMREQ_DATASET>(dataset);
    if (dir != nullptr) strcpy(dir, dataset->dir);
    if (dataset_name != nullptr) strcpy(dataset_name, dataset->dataset_name);
    if (archclass != nullptr) strcpy(archclass, dataset->archclass);
    *context = reinterpret_cast<VAMREQ_DATASET_LIST>(node->next);
    return VAMREQ_SUCCESS;
}

int VAMREQ_file_init(VAMREQ_DATASET dcontext, VAMREQ_FILE* context) {
    const VAMREQ_DATASET_REC* dataset = dataset_of(dcontext);
    *context = dataset == nullptr ? 0 : reinterpret_cast<VAMREQ_FILE>(dataset->file_list);
    return dataset == nullptr ? VAMREQ_NOTHING : VAMREQ_SUCCESS;
}

int VAMREQ_file_next(VAMREQ_FILE_LIST* context, char* name) {
    if (context == nullptr || *context == 0) return VAMREQ_END_OF_LIST;
    const LINK_LIST* node = node_of(*context);
    if (name != nullptr) strcpy(name, member_at(node)->filename);
    *context = reinterpret_cast<VAMREQ_FILE_LIST>(node->next);
    return VAMREQ_SUCCESS;
}

int VAMREQ_get_file_count(VAMREQ_DATASET setid, int* file_count) {
    const VAMREQ_DATASET_REC* dataset = dataset_of(setid);
    *file_count = dataset == nullptr ? 0 : dataset->file_count;
    return dataset == nullptr ? VAMREQ_NOTHING : VAMREQ_SUCCESS;
}

int VAMREQ_get_dataset_name(VAMREQ_DATASET setid, char* dataset_name, size_t size, size_t* length) {
    const VAMREQ_DATASET_REC* dataset = dataset_of(setid);
    if (dataset == nullptr) return VAMREQ_NOTHING;
    read_text(dataset->dataset_name, dataset_name, size, length);
    return VAMREQ_SUCCESS;
}

int VAMREQ_get_file_name(VAMREQ_FILE context, char* name, size_t size, size_t* length) {
    const LINK_LIST* node = node_of(context);
    if (node == nullptr) return VAMREQ_END_OF_LIST;
    read_text(member_at(node)->filename, name, size, length);
    return VAMREQ_SUCCESS;
}

int VAMREQ_get_filename(VAMREQ id, char* filename, size_t size, size_t* length) {
    const VAMREQ_REQUEST_REC* request = request_of(id);
    if (request == nullptr) return VAMREQ_NOTHING;
    read_text(request->filename, filename, size, length);
    return VAMREQ_SUCCESS;
}

char* VAMREQ_perror(int status) {
    // ERR_perror's text lives in the platform's buffer; the package's contract
    // hands it out as char* and documents it as read-only.
    return const_cast<char*>(ERR_perror(status, VAMREQ_SYSTEM_ERROR, VAMREQ_errno, STATUS_TEXTS, STATUS_TEXT_COUNT));
}

int VAMREQ_filename(VAMREQ* id, const char* directory, time_t reqdate, char* filename) {
    filename[0] = '\0';
    const LINK_LIST* datasets = datasets_of(id);
    if (datasets == nullptr) return VAMREQ_NOTHING;
    const VAMREQ_DATASET_REC* first = dataset_at(datasets);
    struct tm local;
    if (!local_time(reqdate, &local)) return VAMREQ_SYSTEM_ERROR;
    int length = snprintf(filename, VAMREQ_FILENAME_SIZE, "%s%04d%02d%02d_%02d%02d%02d_%.*s_%s.areq", directory,
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, SHORT_NAME_LENGTH, first->dataset_name, first->archclass);
    if (length < 0 || length >= VAMREQ_FILENAME_SIZE) {
        filename[0] = '\0';
        errno = ENAMETOOLONG;
        return VAMREQ_SYSTEM_ERROR;
    }
    STR_lower_c(filename, filename);
    return VAMREQ_SUCCESS;
}

int VAMREQ_dump(VAMREQ* id, FILE* fd) { return write_body(id, fd, DISK_FORM); }

int VAMREQ_dump_tape(VAMREQ* id, FILE* fd) { return write_body(id, fd, TAPE_FORM); }

int VAMREQ_create_file(VAMREQ* id, const char* directory, time_t reqdate, char* filename) {
    return create_request_file(id, directory, reqdate, filename, DISK_FORM);
}

int VAMREQ_create_tape_request(VAMREQ* id, const char* directory, time_t reqdate, char* filename) {
    return create_request_file(id, directory, reqdate, filename, TAPE_FORM);
}

}  // extern "C"
