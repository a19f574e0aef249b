// osf_store.cpp - the OSF store of the platform commands.
#include "osf_store.h"

#include "osf_index.h"
#include "trel_wfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osf {

namespace {

bool has_control_character(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Stores `value` into `slot` unless the slot is already filled.
bool set_once(std::string& slot, bool& seen, const std::string& value) {
    if (seen) return false;
    slot = value;
    seen = true;
    return true;
}

// Makes directory `dir` unless it is there. It is looked up first: mkdir()
// takes its parent's lock for writing even when `dir` exists, and every
// creator of an OSF passes through the same few directories.
bool make_directory(const std::string& dir, std::string& error) {
    struct stat status;
    if (stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
    error = "cannot create directory " + dir + ": " + std::strerror(errno);
    return false;
}

// Writes `content` whole into `fd` and, when `flush`, flushes it.
bool write_whole(int fd, const std::string& content, bool flush = true) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        done += static_cast<size_t>(put);
    }
    return !flush || fsync(fd) == 0;
}

std::string osf_content(const Osf& osf) {
    std::string content = "path=" + osf.path + "\n" + "dataset=" + osf.dataset + "\n" + "data_id=" + osf.data_id + "\n";
    for (const auto& stage : osf.stages) content += "stage." + stage.first + "=" + stage.second + "\n";
    for (const auto& claim : osf.claims) content += "claim." + claim.first + "=" + claim.second + "\n";
    return content;
}

// The new OSF that osf_create makes of `request`.
Osf osf_of(const Request& request) {
    Osf osf;
    osf.path = request.path;
    osf.dataset = request.dataset;
    osf.data_id = request.data_id;
    osf.stages = request.stages;
    return osf;
}

// The value of `key` in `pairs`, or "" when absent.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
    for (const auto& pair : pairs) {
        if (pair.first == key) return pair.second;
    }
    return "";
}

// Sets `key` to `value` in `pairs`, appending it when absent.
void set_value(std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key,
               const std::string& value) {
    for (auto& pair : pairs) {
        if (pair.first == key) {
            pair.second = value;
            return;
        }
    }
    pairs.emplace_back(key, value);
}

void erase_value(std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (it->first == key) {
            pairs.erase(it);
            return;
        }
    }
}

// Stores one "name=value" line of an OSF file into `osf`; false when the
// line is not one an OSF file holds.
bool take_line(const std::string& line, Osf& osf) {
    std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) return false;
    std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    if (name == "path") {
        osf.path = value;
    } else if (name == "dataset") {
        osf.dataset = value;
    } else if (name == "data_id") {
        osf.data_id = value;
    } else if (name.compare(0, 6, "stage.") == 0) {
        osf.stages.emplace_back(name.substr(6), value);
    } else if (name.compare(0, 6, "claim.") == 0) {
        osf.claims.emplace_back(name.substr(6), value);
    } else {
        return false;
    }
    return true;
}

// The hidden file "<dataset dir>/.<data id><suffix>" beside the OSF file
// `file`: its update lock (".lock") and its update's temporary (".update").
std::string beside(const std::string& file, const char* suffix) {
    std::string::size_type slash = file.rfind('/');
    std::string::size_type name = slash == std::string::npos ? 0 : slash + 1;
    return file.substr(0, name) + "." + file.substr(name) + suffix;
}

// Holds the update lock of one OSF for the life of the object: exclusive for
// a writer, which makes the lock file when it is missing; shared for a
// reader, which needs none when there is no lock file (an OSF never updated
// was never written over). False held() with errno set when it fails.
class Update_lock {
public:
    enum Kind { writer, reader };
    Update_lock(const std::string& osf_file, Kind kind) : _name(beside(osf_file, ".lock")) {
        _fd = kind == writer ? ::open(_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666)
                             : ::open(_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (_fd < 0) {
            _held = kind == reader && errno == ENOENT;
            return;
        }
        while (flock(_fd, kind == writer ? LOCK_EX : LOCK_SH) != 0) {
            if (errno == EINTR) continue;
            int reason = errno;
            ::close(_fd);
            _fd = -1;
            errno = reason;
            return;
        }
        _held = true;
    }
    ~Update_lock() {
        if (_fd >= 0) ::close(_fd);
    }
    Update_lock(const Update_lock&) = delete;
    Update_lock& operator=(const Update_lock&) = delete;
    bool held() const { return _held; }
    const std::string& name() const { return _name; }

private:
    std::string _name;
    int _fd = -1;
    bool _held = false;
};

// Whether every condition of `request` holds for `osf`.
bool conditions_hold(const Osf& osf, const Request& request) {
    for (const auto& condition : request.conditions) {
        if (stage_status(osf, condition.first) != condition.second) return false;
        if (request.match_claim_given && claim_holder(osf, condition.first) != request.match_claim) return false;
    }
    return true;
}

// One change being made: its lock held and its new content written, not yet
// flushed, to its temporary (still open as `fd`).
struct Pending_update {
    std::unique_ptr<Update_lock> lock;
    int fd = -1;
    std::string temporary;
    std::string file;
    Osf before;  // the OSF as the update found it
    Osf after;  // the OSF as the update leaves it
    std::string root;  // the store's root
    std::string path;  // the OSF's pipeline path
    Index_key key;  // the OSF's dataset and data id
    int* result = nullptr;
    std::string* error = nullptr;
};

// The text of a change made whose index entry could not be kept: the OSF
// stays right, and the store's sweep mends its index.
std::string index_warning(const std::string& reason) {
    return reason + " (the OSF is changed; the store's next sweep mends its index)";
}

// Ends `pending` as failed with `reason` about `what`: the index entries
// made for its new statuses go again (the lock is still held).
void fail_pending(Pending_update& pending, const std::string& what, int reason) {
    if (pending.fd >= 0) ::close(pending.fd);
    pending.fd = -1;
    ::unlink(pending.temporary.c_str());
    std::string ignored;
    remove_entries_not_in(pending.root, pending.path, pending.key, pending.after.stages, pending.before.stages,
                          ignored);
    *pending.error = "cannot write " + what + ": " + std::strerror(reason);
    *pending.result = EXIT_ERROR;
}

// Takes the OSF's lock, checks the conditions and writes the changed OSF to
// the fixed temporary ".<data id>.update" (a dead writer's is overwritten:
// the lock is held). Returns the status; on EXIT_CREATED `pending` holds the
// open temporary.
int prepare_update(const std::string& root, const Request& request, Pending_update& pending, std::string& error) {
    std::string file = osf_file(root, request);
    std::string dataset_dir = root + "/" + request.path + "/" + request.dataset;
    struct stat status;
    if (stat(dataset_dir.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return OSF_NO_SUCH_OSF;
        error = "cannot look up " + dataset_dir + ": " + std::strerror(errno);
        return EXIT_ERROR;
    }
    pending.lock.reset(new Update_lock(file, Update_lock::writer));
    if (!pending.lock->held()) {
        error = "cannot lock " + file + " for its update: " + std::strerror(errno);
        return EXIT_ERROR;
    }
    Osf osf;
    int found = read_osf(file, osf, error);
    if (found <= 0) return found == 0 ? OSF_NO_SUCH_OSF : EXIT_ERROR;
    if (!conditions_hold(osf, request)) return OSF_NOT_AS_EXPECTED;
    pending.before = osf;
    for (const auto& stage : request.stages) {
        set_value(osf.stages, stage.first, stage.second);
        if (request.claim_given)
            set_value(osf.claims, stage.first, request.claim);
        else
            erase_value(osf.claims, stage.first);
    }
    pending.file = file;
    pending.temporary = beside(file, ".update");
    // The temporary left by the last update (the OSF before it) is written
    // over in place, not truncated: its block is kept instead of freed.
    const std::string content = osf_content(osf);
    pending.fd =
        ::open(pending.temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (pending.fd < 0) {
        error = "cannot create " + pending.temporary + ": " + std::strerror(errno);
        return EXIT_ERROR;
    }
    if (!write_whole(pending.fd, content, false) || ftruncate(pending.fd, static_cast<off_t>(content.size())) != 0) {
        int reason = errno;
        ::close(pending.fd);
        pending.fd = -1;
        ::unlink(pending.temporary.c_str());
        error = "cannot write " + pending.temporary + ": " + std::strerror(reason);
        return EXIT_ERROR;
    }
    // The entries of the new statuses exist before the new file is in
    // place: a crash in between leaves an extra entry, never a missing one.
    pending.after = osf;
    pending.root = root;
    pending.path = request.path;
    pending.key = Index_key{request.dataset, request.data_id};
    std::string index_error;
    if (!add_entries(root, pending.path, pending.key, osf.stages, index_error)) error = index_warning(index_error);
    return EXIT_CREATED;
}

// Puts the flushed temporary of `update` in place of its OSF: exchanged with
// it where the file system can, so that the old OSF becomes the temporary of
// the next update and no file is removed (a removal frees the file's block,
// which costs a discard on a file system mounted with online discard, and
// creating files soon after many removals is slow); elsewhere (a network
// file system) renamed over it. False with errno set when it fails.
bool put_in_place(const Pending_update& update) {
    if (::renameat2(AT_FDCWD, update.temporary.c_str(), AT_FDCWD, update.file.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    return ::rename(update.temporary.c_str(), update.file.c_str()) == 0;
}

// Flushes the temporaries of `pending` to disk: one fsync for one, one flush
// of the whole file system for several (one journal commit serves them all).
// Returns 0, or the errno of the failed flush.
int flush_pending(std::vector<Pending_update>& pending) {
    if (pending.empty()) return 0;
    int flushed = pending.size() == 1 ? fsync(pending.front().fd) : syncfs(pending.front().fd);
    return flushed == 0 ? 0 : errno;
}

}  // namespace

bool valid_key(const std::string& key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
           !has_control_character(key);
}

bool valid_dataset(const std::string& dataset) { return valid_key(dataset) && dataset != INDEX_NAME; }

bool valid_value(const std::string& value, bool is_stage_id) {
    if (value.empty() || has_control_character(value)) return false;
    return !(is_stage_id && value.find('=') != std::string::npos);
}

namespace {

enum class Command_kind { keys_only, create, update };

// Splits a condition "STAGE=STATUS" at its first "=" (a stage id holds none).
bool parse_condition(const std::string& text, std::pair<std::string, std::string>& condition) {
    std::string::size_type equals = text.find('=');
    if (equals == std::string::npos) return false;
    condition.first = text.substr(0, equals);
    condition.second = text.substr(equals + 1);
    return valid_value(condition.first, true) && valid_value(condition.second, false);
}

// The option loop of every command; `kind` says which options it takes.
bool parse_options(int argc, char** argv, Command_kind kind, Request& request, std::string& error) {
    bool seen_path = false, seen_dataset = false, seen_id = false;
    bool stage_open = false;
    bool with_stages = kind != Command_kind::keys_only;
    bool is_update = kind == Command_kind::update;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            error = "option " + option + " needs a value";
            return false;
        }
        std::string value = argv[++i];
        bool ok = true;
        if (option == "-p") {
            ok = set_once(request.path, seen_path, value) && valid_key(value);
        } else if (option == "-f") {
            ok = set_once(request.dataset, seen_dataset, value) && valid_dataset(value);
        } else if (option == "-t") {
            ok = set_once(request.data_id, seen_id, value) && valid_key(value);
        } else if (with_stages && option == "-c") {
            ok = !stage_open && valid_value(value, true);
            request.stages.emplace_back(value, "");
            stage_open = true;
        } else if (with_stages && option == "-s") {
            ok = stage_open && valid_value(value, false);
            if (ok) request.stages.back().second = value;
            stage_open = false;
        } else if (is_update && option == "-w") {
            std::pair<std::string, std::string> condition;
            ok = parse_condition(value, condition);
            request.conditions.push_back(condition);
        } else if (is_update && option == "-m") {
            ok = set_once(request.match_claim, request.match_claim_given, value) && valid_value(value, false);
        } else if (is_update && option == "-k") {
            ok = set_once(request.claim, request.claim_given, value) && valid_value(value, false);
        } else {
            error = "unknown option " + option;
            return false;
        }
        if (!ok) {
            error = "unacceptable or repeated value for " + option + ": \"" + value + "\"";
            return false;
        }
    }
    if (stage_open) {
        error = "stage " + request.stages.back().first + " has no status (-s)";
        return false;
    }
    if (!seen_path || !seen_dataset || !seen_id) {
        error = "-p PATH, -f DATASET and -t ID are all required";
        return false;
    }
    if (is_update && request.stages.empty()) {
        error = "no stage to set: give at least one -c STAGE -s STATUS";
        return false;
    }
    return true;
}

}  // namespace

bool parse_arguments(int argc, char** argv, bool with_stages, Request& request, std::string& error) {
    return parse_options(argc, argv, with_stages ? Command_kind::create : Command_kind::keys_only, request, error);
}

bool parse_update_arguments(int argc, char** argv, Request& request, std::string& error) {
    return parse_options(argc, argv, Command_kind::update, request, error);
}

bool store_root(std::string& root, std::string& error) {
    const char* value = std::getenv(OSF_ROOT_VARIABLE);
    if (value == nullptr || *value == '\0') {
        error = std::string(OSF_ROOT_VARIABLE) + " is not set: it must name the OSF root directory";
        return false;
    }
    struct stat status;
    if (stat(value, &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = std::string(OSF_ROOT_VARIABLE) + "=" + value + " is not a directory";
        return false;
    }
    root = value;
    return true;
}

std::string osf_file(const std::string& root, const Request& request) {
    return root + "/" + request.path + "/" + request.dataset + "/" + request.data_id;
}

int osf_exists(const std::string& root, const Request& request, std::string& error) {
    std::string file = osf_file(root, request);
    struct stat status;
    if (lstat(file.c_str(), &status) == 0) {
        // Not an OSF: a link is neither taken for one nor written through,
        // and a FIFO, directory or device in its place is no OSF either (taken
        // for one, the dataset would count as handed over with none).
        if (S_ISLNK(status.st_mode)) {
            error = file + " is a symbolic link, not an OSF: it and its target are left as they are";
            return -1;
        }
        if (!S_ISREG(status.st_mode)) {
            error = file + " is not a regular file, not an OSF: it is left as it is";
            return -1;
        }
        return 1;
    }
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    error = "cannot look up " + file + ": " + std::strerror(errno);
    return -1;
}

// The permission bits of a new file under the process's umask (read
// without changing it for longer than this single-threaded command needs).
static mode_t mode_under_umask(mode_t mode) {
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

int osf_create(const std::string& root, const Request& request, std::string& error) {
    std::string path_dir = root + "/" + request.path;
    std::string dataset_dir = path_dir + "/" + request.dataset;
    if (!make_directory(path_dir, error) || !make_directory(dataset_dir, error)) return EXIT_ERROR;
    std::string file = osf_file(root, request);
    // The whole-file writer's locked temporary: a killed creator's is taken
    // over by the next creator of the same OSF. No replacing: the first
    // creator wins, whole.
    SYS_wfile* writer = SYS_wfile_open(file.c_str(), SYS_WFILE_NO_REPLACE);
    if (writer == nullptr) {
        error = "cannot create a file in " + dataset_dir + ": " + std::strerror(errno);
        return EXIT_ERROR;
    }
    std::string content = osf_content(osf_of(request));
    if (fchmod(SYS_wfile_fd(writer), mode_under_umask(0666)) != 0 ||
        SYS_wfile_write(writer, content.data(), content.size()) != 0) {
        error = "cannot write " + std::string(SYS_wfile_path(writer)) + ": " + std::strerror(errno);
        SYS_wfile_abort(writer);
        return EXIT_ERROR;
    }
    if (SYS_wfile_commit(writer) == 0) {
        // After the OSF appears, never before: an entry found is always
        // checked against its OSF, and a crash in the gap is mended by the
        // sweep, which finds the OSF itself.
        std::string index_error;
        if (!add_entries(root, request.path, Index_key{request.dataset, request.data_id}, request.stages, index_error))
            error = index_warning(index_error);
        return EXIT_CREATED;
    }
    if (errno == EEXIST) return EXIT_EXISTS;
    error = "cannot create " + file + ": " + std::strerror(errno);
    return EXIT_ERROR;
}

int read_osf(const std::string& file, Osf& osf, std::string& error) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        error = "cannot open " + file + ": " + std::strerror(errno);
        return -1;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + file + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    osf = Osf();
    std::string::size_type start = 0;
    while (start < content.size()) {
        std::string::size_type end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        if (!take_line(content.substr(start, end - start), osf)) {
            error = file + " is not an OSF file: unexpected line \"" + content.substr(start, end - start) + "\"";
            return -1;
        }
        start = end + 1;
    }
    return 1;
}

int with_update_lock(const std::string& file, const std::function<void(int, const Osf&)>& work, std::string& error) {
    Update_lock lock(file, Update_lock::writer);
    if (!lock.held()) {
        // No dataset directory: no OSF, and nothing to lock.
        if (errno == ENOENT || errno == ENOTDIR) {
            work(0, Osf());
            return 0;
        }
        error = "cannot lock " + lock.name() + ": " + std::strerror(errno);
        return -1;
    }
    Osf osf;
    int found = read_osf(file, osf, error);
    if (found < 0) return -1;
    work(found, osf);
    return found;
}

int read_osf_shared(const std::string& file, Osf& osf, std::string& error) {
    Update_lock lock(file, Update_lock::reader);
    if (!lock.held()) {
        error = "cannot lock " + lock.name() + " to read " + file + ": " + std::strerror(errno);
        return -1;
    }
    return read_osf(file, osf, error);
}

std::string stage_status(const Osf& osf, const std::string& stage) { return value_of(osf.stages, stage); }

std::string claim_holder(const Osf& osf, const std::string& stage) { return value_of(osf.claims, stage); }

void osf_update_many(const std::string& root, const std::vector<Request>& requests, std::vector<int>& results,
                     std::vector<std::string>& errors) {
    results.assign(requests.size(), EXIT_ERROR);
    errors.assign(requests.size(), "");
    std::vector<Pending_update> pending;
    pending.reserve(requests.size());
    // The locks are taken in the byte order of the OSF files, whatever the
    // order of the requests: two writers locking overlapping sets of OSFs
    // then never wait for each other in a circle.
    std::vector<std::size_t> order(requests.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return osf_file(root, requests[a]) < osf_file(root, requests[b]); });
    for (std::size_t i : order) {
        Pending_update update;
        results[i] = prepare_update(root, requests[i], update, errors[i]);
        if (results[i] != EXIT_CREATED) continue;
        update.result = &results[i];
        update.error = &errors[i];
        pending.push_back(std::move(update));
    }
    int flush_errno = flush_pending(pending);
    for (Pending_update& update : pending) {
        if (flush_errno != 0) {
            fail_pending(update, update.temporary, flush_errno);
            continue;
        }
        int closed = ::close(update.fd);
        update.fd = -1;
        if (closed != 0) {
            fail_pending(update, update.temporary, errno);
            continue;
        }
        if (!put_in_place(update)) {
            fail_pending(update, update.file, errno);
            continue;
        }
        std::string index_error;
        if (!remove_entries_not_in(root, update.path, update.key, update.before.stages, update.after.stages,
                                   index_error))
            *update.error = index_warning(index_error);
    }
}

int osf_update(const std::string& root, const Request& request, std::string& error) {
    std::vector<int> results;
    std::vector<std::string> errors;
    osf_update_many(root, {request}, results, errors);
    error = errors.front();
    return results.front();
}

}  // namespace osf
