// trel_osf_sweep.cpp - the full sweep that mends the OSF store's index.
#include "trel_osf.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osf_index.h"
#include "osf_store.h"

namespace {

// Beside the index entries, in the index directory of the path: the lock
// that one sweeper holds while it sweeps, and the file whose time of change
// is the end of the last sweep.
const char* const SWEEP_LOCK = ".sweep.lock";
const char* const SWEPT = ".swept";

// Whether the last sweep recorded in `index` ended within `interval` seconds.
bool swept_lately(const std::string& index, double interval) {
    // An interval of 0 asks for a sweep every time: the clock that time()
    // reads may lag the file system's stamp of a sweep just made, which would
    // read as "within the interval".
    if (interval <= 0) return false;
    struct stat status;
    if (stat((index + "/" + SWEPT).c_str(), &status) != 0) return false;
    return static_cast<double>(std::time(nullptr) - status.st_mtime) < interval;
}

}  // namespace

struct Osf_sweep::State {
    std::string root;
    std::string path;
    std::string index;
    int lock_fd = -1;
    DIR* datasets = nullptr;  // phase one: the path's dataset directories, read as the sweep goes
    std::vector<osf::Index_slot> slots;  // phase two: the index's directories, then their entries
    std::vector<osf::Index_key> keys;
    std::size_t slot = 0;
    std::size_t key = 0;
    bool keys_listed = false;
    Counts counts;

    ~State() {
        if (datasets != nullptr) closedir(datasets);
        if (lock_fd >= 0) ::close(lock_fd);
    }

    std::string dataset_dir(const std::string& dataset) const { return root + "/" + path + "/" + dataset; }

    // Phase one for one dataset directory: each OSF's missing entries made.
    bool sweep_dataset(const std::string& dataset, std::string& error) {
        DIR* handle = opendir(dataset_dir(dataset).c_str());
        if (handle == nullptr) return errno == ENOENT || errno == ENOTDIR;
        std::vector<std::string> ids;
        while (const dirent* entry = readdir(handle)) {
            if (entry->d_name[0] != '.') ids.push_back(entry->d_name);
        }
        closedir(handle);
        for (const std::string& id : ids) {
            osf::Osf osf;
            std::string ignored;
            if (osf::read_osf_shared(dataset_dir(dataset) + "/" + id, osf, ignored) != 1) continue;
            ++counts.osfs_read;
            const int missing = missing_entries(osf::Index_key{dataset, id}, osf.stages);
            if (missing == 0) continue;
            osf::Stages stages;
            if (osf::reconcile_index(root, path, osf::Index_key{dataset, id}, {}, stages, error) < 0) return false;
            counts.entries_made += missing;
        }
        return true;
    }

    int missing_entries(const osf::Index_key& key, const osf::Stages& stages) const {
        int missing = 0;
        for (const auto& stage : stages) {
            missing += osf::indexed_status(stage.second) &&
                       !osf::has_entry(root, path, osf::Index_slot{stage.first, stage.second}, key);
        }
        return missing;
    }

    // Phase two for one entry: removed unless its OSF bears it out.
    bool check_entry(const osf::Index_slot& where, const osf::Index_key& entry, std::string& error) {
        osf::Osf osf;
        std::string ignored;
        int found = osf::read_osf_shared(dataset_dir(entry.dataset) + "/" + entry.data_id, osf, ignored);
        if (found == 1 && osf::stage_status(osf, where.stage) == where.status) return true;
        if (found < 0) return true;  // not an OSF file: nothing to bear it out or refute it
        osf::Stages stages;
        if (osf::reconcile_index(root, path, entry, {where}, stages, error) < 0) return false;
        if (!osf::has_entry(root, path, where, entry)) ++counts.entries_removed;
        return true;
    }

    // One piece of work: a dataset of phase one, or an entry (or a slot's
    // listing) of phase two. Returns 1 while more is left, 0 at the end.
    int next(std::string& error) {
        if (datasets != nullptr) {
            errno = 0;
            const dirent* entry = readdir(datasets);
            if (entry != nullptr) {
                if (entry->d_name[0] == '.') return 1;
                return sweep_dataset(entry->d_name, error) ? 1 : -1;
            }
            closedir(datasets);
            datasets = nullptr;
            return osf::list_slots(root, path, slots, error) ? 1 : -1;
        }
        if (slot >= slots.size()) return 0;
        if (!keys_listed) {
            keys_listed = true;
            key = 0;
            return osf::list_entries(root, path, slots[slot], keys, error) ? 1 : -1;
        }
        if (key >= keys.size()) {
            ++slot;
            keys_listed = false;
            return 1;
        }
        const osf::Index_key entry = keys[key++];
        return check_entry(slots[slot], entry, error) ? 1 : -1;
    }

    // Records the end of the sweep for every host of the store.
    bool record_end(std::string& error) const {
        const std::string file = index + "/" + SWEPT;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 && futimens(fd, nullptr) == 0) {
            ::close(fd);
            return true;
        }
        error = "cannot record the end of the sweep in " + file + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
};

Osf_sweep::Osf_sweep() = default;

Osf_sweep::~Osf_sweep() = default;

int Osf_sweep::start(const std::string& path, double interval_seconds, std::string& error) {
    if (running()) return 0;
    if (!osf::valid_key(path)) {
        error = "unacceptable pipeline path \"" + path + "\"";
        return -1;
    }
    _last = Counts();
    std::unique_ptr<State> state(new State());
    if (!osf::store_root(state->root, error)) return -1;
    state->path = path;
    state->index = osf::index_dir(state->root, path);
    if (swept_lately(state->index, interval_seconds)) return 0;
    const std::string path_dir = state->root + "/" + path;
    state->datasets = opendir(path_dir.c_str());
    if (state->datasets == nullptr) {
        if (errno == ENOENT) return 0;  // no OSF yet: nothing to sweep
        error = "cannot read the OSF directory " + path_dir + ": " + std::strerror(errno);
        return -1;
    }
    if (mkdir(state->index.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "cannot create the index directory " + state->index + ": " + std::strerror(errno);
        return -1;
    }
    const std::string lock = state->index + "/" + SWEEP_LOCK;
    state->lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (state->lock_fd < 0) {
        error = "cannot open the sweep's lock " + lock + ": " + std::strerror(errno);
        return -1;
    }
    if (flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return 0;
        error = "cannot lock " + lock + ": " + std::strerror(errno);
        return -1;
    }
    // Another host may have ended its sweep between the look and the lock.
    if (swept_lately(state->index, interval_seconds)) return 0;
    _state = std::move(state);
    return 1;
}

int Osf_sweep::step(std::chrono::steady_clock::time_point deadline, std::string& error) {
    if (!running()) return 0;
    for (;;) {
        int more = _state->next(error);
        if (more < 0) {
            _last = _state->counts;
            _state.reset();
            return -1;
        }
        if (more == 0) {
            bool recorded = _state->record_end(error);
            _last = _state->counts;
            _state.reset();
            return recorded ? 0 : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return 1;
    }
}

bool Osf_sweep::running() const { return _state != nullptr; }

const std::string& Osf_sweep::path() const {
    static const std::string none;
    return running() ? _state->path : none;
}

Osf_sweep::Counts Osf_sweep::counts() const { return running() ? _state->counts : _last; }
