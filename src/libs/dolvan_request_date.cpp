// dolvan_request_date.cpp - choosing a request date whose file name is free.
#include "dolvan_request_date.h"

#include <cstring>
#include <fstream>
#include <vector>

#include <sys/stat.h>

#include "dbm_vams_archive.h"
#include "dolvan_common.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_str.h"
#include "trel_sys.h"
#include "vamreq_public.h"

namespace {

using Failure = Bad_val<std::string>;

// Lock names of request file names, apart from every other lock name.
const char* const LOCK_PREFIX = "dolvan request file ";

std::string base_name(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A request of its own, released with the object.
class Scratch_request {
public:
    Scratch_request() { VAMREQ_alloc(&id); }
    ~Scratch_request() { VAMREQ_free(&id); }
    Scratch_request(const Scratch_request&) = delete;
    Scratch_request& operator=(const Scratch_request&) = delete;
    VAMREQ id = 0;
};

// The value of the first line of `file` that starts with `key`, or "".
std::string line_value(const std::string& file, const char* key) {
    std::ifstream in(file);
    const std::size_t key_length = std::strlen(key);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key_length, key) == 0) return line.substr(key_length);
    }
    return "";
}

// True when `path` exists. A directory that does not exist or cannot be
// searched holds no file that could be replaced: writing the request file
// fails there with its own reason.
bool file_present(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

}  // namespace

Request_date::Request_date(VAMREQ request, const std::string& request_dir, const std::string& dataset,
                           const std::string& archive_class)
    : _request(request), _request_dir(request_dir), _dataset(dataset), _archive_class(archive_class) {}

Request_date::~Request_date() { release(); }

void Request_date::take_pending(time_t reqdate) {
    const std::string name = file_name(_request, reqdate);
    const std::string holder = holder_of(name);
    if (holder.empty()) return;
    throw Failure(name, "the request file " + name + " of the pending vams_archive row of " + _dataset +
                            " holds the request of " + holder + "; it is not replaced");
}

time_t Request_date::choose_free(time_t earliest) {
    for (int tried = 0; tried < MAX_TRIES; ++tried) {
        const time_t reqdate = earliest + tried;
        const std::string name = file_name(_request, reqdate);
        hold(LOCK_PREFIX + base_name(name));
        if (!file_present(name) && !taken_by_row(reqdate, name)) return reqdate;
        release();
    }
    throw Failure(_dataset, "no free request file name for " + _dataset + " in the " + std::to_string(MAX_TRIES) +
                                " seconds from " + DBM_vams_archive_char_t(earliest) +
                                ": each is taken by another archive request");
}

void Request_date::release() {
    if (_held.empty()) return;
    kadb_release(_held.c_str());
    _held.clear();
}

// The request file name of `request` under the request date `reqdate`.
std::string Request_date::file_name(VAMREQ request, time_t reqdate) const {
    char name[VAMREQ_FILENAME_SIZE] = "";
    if (VAMREQ_filename(&request, _request_dir.c_str(), reqdate, name) != VAMREQ_SUCCESS)
        throw Failure(_request_dir, "the request file name in " + _request_dir + " does not fit " +
                                        std::to_string(VAMREQ_FILENAME_SIZE - 1) + " characters");
    return name;
}

// The file name a request of `dataset`, in this request's class, would have.
std::string Request_date::file_name_of(const std::string& dataset, time_t reqdate) const {
    Scratch_request request;
    VAMREQ_DATASET entry = 0;
    VAMREQ_add_dataset(&request.id, "", dataset.c_str(), _archive_class.c_str(), &entry);
    return file_name(request.id, reqdate);
}

// True when a vams_archive row of the request date `reqdate` belongs to a
// request whose file would be `name`. The row's own class is not asked: two
// datasets of one name prefix are told apart by their class only in the
// rarest case, which costs no more than the next second.
bool Request_date::taken_by_row(time_t reqdate, const std::string& name) const {
    VAMS_ARCHIVE key = {};
    STR_copy_c(key.reqdate, sizeof key.reqdate, DBM_vams_archive_char_t(reqdate));
    VAMS_ARCHIVE_CON cursor = 0;
    VAMS_ARCHIVE row = {};
    std::vector<std::string> datasets;
    DBM_vams_archive_select_init(key, &cursor);
    int status = 0;
    while ((status = DBM_vams_archive_select(&cursor, &row)) == 0) datasets.push_back(row.dataset_name);
    const std::string reason = status == KADB_NO_MORE ? "" : kadb_last_error();
    DBM_vams_archive_select_end(&cursor);
    if (!reason.empty())
        throw Failure(_dataset, "the lookup of the vams_archive rows of request date " + std::string(key.reqdate) +
                                    " failed: " + reason);
    for (const std::string& dataset : datasets) {
        if (file_name_of(dataset, reqdate) == name) return true;
    }
    return false;
}

// Who the request in the file `name` is for ("dataset X, class Y"), or ""
// when there is no such file or it is this dataset's own request. Only a
// regular file is read: a symbolic link is never read through (whatever it
// names is not this request's file) and a FIFO would block the run, so
// either, like any other kind of file, throws Bad_val naming the file and
// what it is.
std::string Request_date::holder_of(const std::string& name) const {
    struct stat there;
    if (::lstat(name.c_str(), &there) != 0) return "";
    const std::string link = dolvan_link_refusal(name);
    if (!link.empty())
        throw Failure(name, "the request file " + name + " of the pending vams_archive row of " + _dataset +
                                " cannot be written: " + link);
    if (!S_ISREG(there.st_mode))
        throw Failure(name, "the request file " + name + " of the pending vams_archive row of " + _dataset + " is " +
                                SYS_file_kind(there.st_mode) + ", not a regular file; it is not replaced");
    const std::string dataset = line_value(name, VAMREQ_DATASET_LINE);
    const std::string archive_class = line_value(name, VAMREQ_CLASS_LINE);
    if (STR_upper(dataset) == STR_upper(_dataset) && STR_upper(archive_class) == STR_upper(_archive_class)) return "";
    return "dataset " + dataset + ", class " + archive_class;
}

// Holds the lock `name` against other hosts.
void Request_date::hold(const std::string& name) {
    if (kadb_hold(name.c_str()) != 0)
        throw Failure(name, "cannot lock the request file name " + name.substr(std::strlen(LOCK_PREFIX)) +
                                " against other hosts: " + kadb_last_error());
    _held = name;
}
