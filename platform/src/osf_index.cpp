// osf_index.cpp - the index of the OSF store's waiting and processing OSFs.
#include "osf_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osf_store.h"

namespace osf {

namespace {

// indexed_status searches this table, so it alone decides which statuses add_entries makes entries
// for, remove_entries_not_in drops and list_slots reports.
const char* const INDEXED_STATUSES[] = {"w", "p"};

// The directory of `slot` in the index of `path`.
std::string slot_dir(const std::string& root, const std::string& path, const Index_slot& slot) {
    // Stage and status are escaped because valid_value lets them hold a "/": stage "a/b" with
    // status "w" ends in "a%2Fb/w".
    return index_dir(root, path) + "/" + encode_name(slot.stage) + "/" + encode_name(slot.status);
}

std::string entry_file(const std::string& root, const std::string& path, const Index_slot& slot, const Index_key& key) {
    // The key goes in unescaped, so both parts must satisfy valid_key. The data id comes above the
    // dataset here, the reverse of the OSF file's own path.
    return slot_dir(root, path, slot) + "/" + key.data_id + "/" + key.dataset;
}

// Makes each missing directory from the index directory of `path` down to
// `dir` (which lies inside it).
bool make_index_dirs(const std::string& root, const std::string& path, const std::string& dir, std::string& error) {
    const std::string top = index_dir(root, path);
    // The first pass makes the index directory itself, and each later one the prefix up to the
    // next "/". The last component has no "/" after it, so it is made after the loop. The path's
    // own directory is not made: without it the first mkdir() fails.
    for (std::string::size_type at = top.size(); at != std::string::npos; at = dir.find('/', at + 1)) {
        std::string part = dir.substr(0, at);
        // EEXIST counts as success, since another process may make the same directory at the same
        // moment.
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create the index directory " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
    error = "cannot create the index directory " + dir + ": " + std::strerror(errno);
    return false;
}

// Makes the empty entry `file` (its directories when they are missing).
bool make_entry(const std::string& root, const std::string& path, const std::string& file, std::string& error) {
    // The entry is tried first, as its directories mostly outlive earlier entries. Only ENOENT
    // leads to making them and to one second try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Without O_EXCL an entry that is already there opens and counts as made, so adding twice
        // is harmless.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != ENOENT || attempt > 0) break;
        if (!make_index_dirs(root, path, file.substr(0, file.rfind('/')), error)) return false;
    }
    error = "cannot make the index entry " + file + ": " + std::strerror(errno);
    return false;
}

// The names of the entries of `dir` other than "." and ".."; a missing
// directory has none.
bool entry_names(const std::string& dir, std::vector<std::string>& names, std::string& error) {
    names.clear();
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        // ENOTDIR makes a stray plain file inside the index read as an empty directory, so one
        // such file does not fail a whole listing.
        if (errno == ENOENT || errno == ENOTDIR) return true;
        error = "cannot read the index directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* entry = readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(handle);
    return true;
}

// "%" is escaped to keep decoding unambiguous, "/" because it would split the name, and a leading
// "." so that no name is "." or "..".
bool needs_escape(char c, bool first) { return c == '%' || c == '/' || (first && c == '.'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `stages` shows the status of `slot` for its stage.
bool shows(const Stages& stages, const Index_slot& slot) {
    // The first pair with the stage's id decides, as in stage_status; a stage that is absent shows
    // no status.
    for (const auto& stage : stages) {
        if (stage.first == slot.stage) return stage.second == slot.status;
    }
    return false;
}

}  // namespace

bool indexed_status(const std::string& status) {
    return std::find(std::begin(INDEXED_STATUSES), std::end(INDEXED_STATUSES), status) != std::end(INDEXED_STATUSES);
}

std::string index_dir(const std::string& root, const std::string& path) { return root + "/" + path + "/" + INDEX_NAME; }

std::string encode_name(const std::string& value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string name;
    for (std::string::size_type i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (!needs_escape(value[i], i == 0)) {
            name += value[i];
            continue;
        }
        // The byte's high half gives the first digit and its low half the second: a leading "." is
        // 0x2E and becomes "%2E".
        name += '%';
        name += digits[c >> 4];
        name += digits[c & 15];
    }
    return name;
}

bool decode_name(const std::string& name, std::string& value) {
    value.clear();
    for (std::string::size_type i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            // A bare character that encode_name would have escaped marks a name it did not write.
            if (needs_escape(name[i], i == 0)) return false;
            value += name[i];
            continue;
        }
        // Both digits must lie inside the name: "%2" has size 2, so i + 2 is already past its end.
        if (i + 2 >= name.size()) return false;
        int high = hex_value(name[i + 1]), low = hex_value(name[i + 2]);
        if (high < 0 || low < 0) return false;
        value += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return !value.empty();
}

bool add_entries(const std::string& root, const std::string& path, const Index_key& key, const Stages& stages,
                 std::string& error) {
    bool all = true;
    for (const auto& stage : stages) {
        if (!indexed_status(stage.second)) continue;
        std::string failure;
        if (make_entry(root, path, entry_file(root, path, Index_slot{stage.first, stage.second}, key), failure))
            continue;
        // The first failure is the one reported; the loop still goes on to the other stages.
        if (all) error = failure;
        all = false;
    }
    return all;
}

bool remove_entries_not_in(const std::string& root, const std::string& path, const Index_key& key, const Stages& before,
                           const Stages& after, std::string& error) {
    bool all = true;
    for (const auto& stage : before) {
        // A stage going from "w" to "p" loses its "w" entry, while an unchanged stage keeps its
        // own. fail_pending passes the two lists the other way round to undo the entries of a
        // failed update.
        if (!indexed_status(stage.second) || shows(after, Index_slot{stage.first, stage.second})) continue;
        std::string failure;
        if (remove_entry(root, path, Index_slot{stage.first, stage.second}, key, failure)) continue;
        if (all) error = failure;
        all = false;
    }
    return all;
}

int reconcile_index(const std::string& root, const std::string& path, const Index_key& key,
                    const std::vector<Index_slot>& suspects, Stages& stages, std::string& error) {
    const std::string file = root + "/" + path + "/" + key.dataset + "/" + key.data_id;
    bool kept = true;
    // The lock stays held while the callback runs, so no update can change the OSF between the
    // read and the index changes. When the lock or the read fails, the callback is not run and
    // `stages` keeps what the caller passed.
    int found = with_update_lock(
        file,
        [&](int exists, const Osf& osf) {
            stages = exists == 1 ? osf.stages : Stages();
            kept = exists != 1 || add_entries(root, path, key, stages, error);
            for (const Index_slot& slot : suspects) {
                // remove_entry stands left of the && so that it runs even after an earlier
                // failure. With no OSF `stages` is empty, and every suspect goes.
                if (!shows(stages, slot)) kept = remove_entry(root, path, slot, key, error) && kept;
            }
        },
        error);
    if (found < 0) return -1;
    Osf appeared;
    std::string ignored;
    // osf_create may have put the OSF in place and made its entries after the locked read found
    // nothing, and the removal above may then have taken one. Reading again and adding restores
    // it; a failed second read leaves the result at 0.
    if (found == 0 && read_osf(file, appeared, ignored) == 1) {
        stages = appeared.stages;
        found = 1;
        kept = add_entries(root, path, key, stages, error) && kept;
    }
    return kept ? found : -1;
}

bool has_entry(const std::string& root, const std::string& path, const Index_slot& slot, const Index_key& key) {
    struct stat status;
    // lstat() looks at the entry itself, so a symbolic link counts as present whatever it points
    // to.
    return lstat(entry_file(root, path, slot, key).c_str(), &status) == 0;
}

bool remove_entry(const std::string& root, const std::string& path, const Index_slot& slot, const Index_key& key,
                  std::string& error) {
    const std::string file = entry_file(root, path, slot, key);
    // Only the file goes; its directories stay for the next entry, so a slot can exist with
    // nothing in it.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
    error = "cannot remove the index entry " + file + ": " + std::strerror(errno);
    return false;
}

bool list_entries(const std::string& root, const std::string& path, const Index_slot& slot,
                  std::vector<Index_key>& keys, std::string& error) {
    keys.clear();
    const std::string dir = slot_dir(root, path, slot);
    std::vector<std::string> data_ids, datasets;
    if (!entry_names(dir, data_ids, error)) return false;
    for (const std::string& data_id : data_ids) {
        if (!entry_names(dir + "/" + data_id, datasets, error)) return false;
        for (const std::string& dataset : datasets) {
            // Names that could not be keys are passed over, since callers build OSF paths from
            // what is listed.
            if (valid_key(dataset) && valid_key(data_id)) keys.push_back(Index_key{dataset, data_id});
        }
    }
    // Entries arrive grouped by data id and in no set directory order, so the order by dataset has
    // to be made here.
    std::sort(keys.begin(), keys.end(), [](const Index_key& a, const Index_key& b) {
        return a.dataset != b.dataset ? a.dataset < b.dataset : a.data_id < b.data_id;
    });
    return true;
}

bool list_slots(const std::string& root, const std::string& path, std::vector<Index_slot>& slots, std::string& error) {
    slots.clear();
    const std::string top = index_dir(root, path);
    std::vector<std::string> stages, statuses;
    if (!entry_names(top, stages, error)) return false;
    for (const std::string& stage_name : stages) {
        Index_slot slot;
        if (!decode_name(stage_name, slot.stage)) continue;
        if (!entry_names(top + "/" + stage_name, statuses, error)) return false;
        for (const std::string& status_name : statuses) {
            // `slot` keeps its stage while each pass decodes a new status into it, and push_back
            // stores a copy.
            if (decode_name(status_name, slot.status) && indexed_status(slot.status)) slots.push_back(slot);
        }
    }
    return true;
}

}  // namespace osf
