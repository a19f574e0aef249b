// trel_osf.cpp - the OSF store in process, over the store of the OSF commands.
#include "trel_osf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>

#include "osf_index.h"
#include "osf_store.h"
#include "trel_sys.h"

namespace {

// The names of the visible entries of `dir`; false when it cannot be read
// (a missing directory is an empty list).
bool visible_entries(const std::string& dir, std::vector<std::string>& names, std::string& error) {
    // Cleared first, so a directory that does not exist leaves an empty list and not the names of
    // an earlier call.
    names.clear();
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        // A dataset directory that disappears between the listing of its parent and this open
        // therefore counts as empty and does not fail the caller's whole listing.
        if (errno == ENOENT) return true;
        error = "cannot read the OSF directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* entry = readdir(handle)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(handle);
    // readdir promises no order; sorting here is what makes OSF_list_stage return its entries by
    // dataset and then by data id.
    std::sort(names.begin(), names.end());
    return true;
}

// The flag tells valid_value which half of the pair it is given, the name (true) or its value
// (false). An empty list passes, which suits the optional conditions; valid_change tests
// separately that there is something to set.
bool valid_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& pair : pairs) {
        if (!osf::valid_value(pair.first, true) || !osf::valid_value(pair.second, false)) return false;
    }
    return true;
}

// The holder texts are checked only when their flags are on, although request_of copies them
// either way.
bool valid_change(const Osf_change& change) {
    return osf::valid_key(change.path) && osf::valid_dataset(change.dataset) && osf::valid_key(change.data_id) &&
           !change.set.empty() && valid_pairs(change.set) && valid_pairs(change.when) &&
           (!change.match_holder || osf::valid_value(change.holder_match, false)) &&
           (!change.record_holder || osf::valid_value(change.holder, false));
}

}  // namespace

// Reads each visible OSF under the path, so the cost grows with the whole pipeline and not with
// the number of matches. After a failure, `entries` may hold what was found up to then.
bool OSF_list_stage(const std::string& path, const std::string& stage, std::vector<Osf_entry>& entries,
                    std::string& error) {
    entries.clear();
    std::string root;
    if (!osf::valid_key(path)) {
        error = "unacceptable pipeline path \"" + path + "\"";
        return false;
    }
    if (!osf::store_root(root, error)) return false;
    std::vector<std::string> datasets, ids;
    std::string path_dir = root + "/" + path;
    if (!visible_entries(path_dir, datasets, error)) return false;
    for (const std::string& dataset : datasets) {
        if (!visible_entries(path_dir + "/" + dataset, ids, error)) return false;
        for (const std::string& id : ids) {
            osf::Osf osf;
            std::string ignored;
            // An OSF that cannot be read, or that went away since the directory was listed, is
            // passed over; one such file does not fail the listing.
            if (osf::read_osf_shared(path_dir + "/" + dataset + "/" + id, osf, ignored) != 1) continue;
            std::string status = osf::stage_status(osf, stage);
            if (status.empty()) continue;
            entries.push_back(Osf_entry{dataset, id, status, osf::claim_holder(osf, stage)});
        }
    }
    return true;
}

namespace {

// The OSFs that the index names for `stage` showing `status`, each checked
// against its OSF; an entry that its OSF does not bear out is mended.
bool indexed_osfs(const std::string& root, const std::string& path, const osf::Index_slot& slot,
                  std::vector<Osf_entry>& entries, std::string& error) {
    // Matches are appended and `entries` is not cleared, because the caller gathers several
    // statuses into the same list.
    std::vector<osf::Index_key> keys;
    if (!osf::list_entries(root, path, slot, keys, error)) return false;
    for (const osf::Index_key& key : keys) {
        osf::Osf osf;
        std::string ignored;
        int found = osf::read_osf_shared(root + "/" + path + "/" + key.dataset + "/" + key.data_id, osf, ignored);
        if (found == 1 && osf::stage_status(osf, slot.stage) == slot.status) {
            entries.push_back(Osf_entry{key.dataset, key.data_id, slot.status, osf::claim_holder(osf, slot.stage)});
            continue;
        }
        if (found < 0) continue;  // not an OSF file: left to the sweep, which says nothing either
        // Reached when the OSF was not found or shows another status. The entry stays out of the
        // result whether or not the mending works, so the outcome and its text are dropped.
        osf::Stages stages;
        osf::reconcile_index(root, path, key, {slot}, stages, ignored);
    }
    return true;
}

}  // namespace

// Results are grouped in the order of `statuses`, and a status given twice yields its entries
// twice. Indexed statuses are looked up through the index; the others need a full listing.
bool OSF_list_stage_statuses(const std::string& path, const std::string& stage,
                             const std::vector<std::string>& statuses, std::vector<Osf_entry>& entries,
                             std::string& error) {
    entries.clear();
    if (!osf::valid_key(path)) {
        error = "unacceptable pipeline path \"" + path + "\"";
        return false;
    }
    std::string root;
    if (!osf::store_root(root, error)) return false;
    std::vector<Osf_entry> all;
    bool listed_all = false;
    for (const std::string& status : statuses) {
        if (osf::indexed_status(status)) {
            if (!indexed_osfs(root, path, osf::Index_slot{stage, status}, entries, error)) return false;
            continue;
        }
        // The full listing is made at most once, at the first status without an index, and then
        // filtered for each later one. It goes into `all` because OSF_list_stage clears its
        // output, which would lose the matches already in `entries`.
        if (!listed_all && !OSF_list_stage(path, stage, all, error)) return false;
        listed_all = true;
        for (const Osf_entry& entry : all) {
            if (entry.status == status) entries.push_back(entry);
        }
    }
    return true;
}

// Returns 1 with `stages` filled, or -1 for a bad name or when there is no store root; otherwise
// it passes on the result of the read, with `stages` left empty.
int OSF_read_stages(const std::string& path, const std::string& dataset, const std::string& data_id,
                    std::vector<std::pair<std::string, std::string>>& stages, std::string& error) {
    stages.clear();
    if (!osf::valid_key(path) || !osf::valid_key(dataset) || !osf::valid_key(data_id)) {
        error = "unacceptable OSF name " + path + "/" + dataset + "/" + data_id;
        return -1;
    }
    std::string root;
    if (!osf::store_root(root, error)) return -1;
    osf::Osf osf;
    int found = osf::read_osf_shared(root + "/" + path + "/" + dataset + "/" + data_id, osf, error);
    if (found == 1) stages = osf.stages;
    return found;
}

namespace {

osf::Request request_of(const Osf_change& change) {
    osf::Request request;
    request.path = change.path;
    request.dataset = change.dataset;
    request.data_id = change.data_id;
    request.stages = change.set;
    request.conditions = change.when;
    request.match_claim_given = change.match_holder;
    request.match_claim = change.holder_match;
    request.claim_given = change.record_holder;
    request.claim = change.holder;
    return request;
}

}  // namespace

void OSF_update_many(const std::vector<Osf_change>& changes, std::vector<int>& statuses,
                     std::vector<std::string>& errors) {
    // Each change starts as an error, so those that never reach the store keep that status beside
    // their own text.
    statuses.assign(changes.size(), OSF_UPDATE_ERROR);
    errors.assign(changes.size(), "");
    std::string root, root_error;
    bool have_root = osf::store_root(root, root_error);
    std::vector<osf::Request> requests;
    // positions[k] is the index in `changes` of requests[k]. With three changes of which the
    // second is refused, it holds 0 and 2, and results[1] goes to statuses[2].
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!have_root) {
            errors[i] = root_error;
        } else if (!valid_change(changes[i])) {
            errors[i] =
                "unacceptable OSF change of " + changes[i].path + "/" + changes[i].dataset + "/" + changes[i].data_id;
        } else {
            requests.push_back(request_of(changes[i]));
            positions.push_back(i);
        }
    }
    if (requests.empty()) return;
    std::vector<int> results;
    std::vector<std::string> texts;
    osf::osf_update_many(root, requests, results, texts);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        statuses[positions[k]] = results[k];
        errors[positions[k]] = texts[k];
    }
}

bool OSF_sync_store(const std::string& path, const std::vector<std::string>& datasets, std::string& error) {
    std::string root;
    if (!osf::store_root(root, error)) return false;
    std::vector<std::string> dirs;
    for (const std::string& dataset : datasets) dirs.push_back(root + "/" + path + "/" + dataset);
    // These pointers refer to the strings in `dirs`, so that list must be complete before the
    // first is taken, since growth could move the strings, and must stay unchanged until the call
    // returns.
    std::vector<const char*> names;
    for (const std::string& dir : dirs) names.push_back(dir.c_str());
    // Stays -1 when the call names no failing directory; the message then gives the store root.
    int failed = -1;
    if (SYS_sync_dirs(names.data(), static_cast<int>(names.size()), &failed) == 0) return true;
    error = "cannot flush the OSF directory " + (failed >= 0 ? dirs[static_cast<std::size_t>(failed)] : root) + ": " +
            std::strerror(errno);
    return false;
}

// A batch of one: OSF_update_many sizes both lists to the number of changes, so front() has an
// element even when the change is refused.
int OSF_update(const Osf_change& change, std::string& error) {
    std::vector<int> statuses;
    std::vector<std::string> errors;
    OSF_update_many({change}, statuses, errors);
    error = errors.front();
    return statuses.front();
}
