// osf_index.h - the index of the OSF store: which OSFs of a pipeline path wait
// for a stage, or are in hand, without reading every OSF.
//
// A stage that polls its path wants the few OSFs whose stage is waiting ("w")
// or processing ("p"); the store keeps every OSF of its path until it is
// cleaned up, completed ones by the million. For each OSF whose stage shows
// one of those two statuses the index holds one empty entry file:
//
//     $TREL_OSF_ROOT/<path>/.index/<stage>/<status>/<data id>/<dataset>
//
// (stage and status written with "%", "/" and a leading "." as "%XX", so that
// each is one plain directory name). Listing a status's directory then costs
// what waits there, not what is stored.
//
// The OSF file stays the one truth, and the index is a hint that is checked
// against it: a reader takes an entry as a candidate, reads its OSF, and
// heals an entry whose OSF does not show that status (reconcile_index). The
// OSF commands keep the index true as they change OSFs, under the OSF's
// update lock: an update makes the entries of its new statuses before the new
// file is put in place and removes those of its old statuses after, so a
// crash in between leaves an extra entry (checked, then healed), never a
// missing one. A creation makes its entries right after the OSF appears; a
// crash in that gap, an OSF written by hand or by another tool, or an index
// entry left when an OSF was removed, is healed by the store's full sweep
// (Osf_sweep in trel_osf.h), which reads every OSF.
//
// Nothing here relies on a notification from the file system: entries are
// plain files, made with open(O_CREAT) and removed with unlink(), which every
// client of a shared (NFS) store sees. Entries are not flushed: a crash of
// the machine that loses one leaves a case the sweep heals.
#ifndef TREL_OSF_INDEX_H
#define TREL_OSF_INDEX_H

#include <string>
#include <utility>
#include <vector>

namespace osf {

// An OSF's stages: stage id, status.
using Stages = std::vector<std::pair<std::string, std::string>>;

// The name of the index directory inside a path's directory. A dataset of
// that name would be the index itself: the store refuses it.
constexpr const char* INDEX_NAME = ".index";

// Whether the index keeps entries for stage status `status` ("w" and "p").
bool indexed_status(const std::string& status);

// The index directory of pipeline path `path` under `root`.
std::string index_dir(const std::string& root, const std::string& path);

// One (stage, status) directory of an index, as a stage id and a status.
struct Index_slot {
    std::string stage;
    std::string status;
};

// One OSF named by an index entry.
struct Index_key {
    std::string dataset;
    std::string data_id;
};

// Makes the entries that are missing of every indexed status of `stages`,
// the stages of the OSF `key` of `path`. Returns false with `error` naming
// the entry when one cannot be made; the others are still made.
bool add_entries(const std::string& root, const std::string& path, const Index_key& key, const Stages& stages,
                 std::string& error);

// Removes the entries of the OSF `key` of `path` for the indexed statuses of
// `before` that `after` does not show (a stage whose status changed). A
// missing entry is no error. Returns false with `error` naming the entry
// when one cannot be removed; the others are still removed.
bool remove_entries_not_in(const std::string& root, const std::string& path, const Index_key& key, const Stages& before,
                           const Stages& after, std::string& error);

// Makes the index true for the OSF `key` of `path`: under the OSF's update
// lock, reads it, makes the missing entries of its indexed statuses, and
// removes each entry of `suspects` that it does not show (all of them when
// there is no OSF). Returns 1 (the OSF read into `stages`), 0 (no such OSF),
// or -1 with `error` set. A creation does not take the lock: an OSF that
// appears while its entry is removed is looked at again, so that its entry
// stays.
int reconcile_index(const std::string& root, const std::string& path, const Index_key& key,
                    const std::vector<Index_slot>& suspects, Stages& stages, std::string& error);

// Whether the entry of `slot` for dataset `key` of `path` exists.
bool has_entry(const std::string& root, const std::string& path, const Index_slot& slot, const Index_key& key);

// Removes the entry of `slot` for `key` of `path`; a missing one is no error.
bool remove_entry(const std::string& root, const std::string& path, const Index_slot& slot, const Index_key& key,
                  std::string& error);

// The OSFs with an entry in `slot` of `path`, in byte order of dataset, then
// data id. A path or slot without an index yet gives an empty list. Returns
// false with `error` when a directory of the index cannot be read.
bool list_entries(const std::string& root, const std::string& path, const Index_slot& slot,
                  std::vector<Index_key>& keys, std::string& error);

// Every (stage, status) directory of the index of `path` whose status is an
// indexed one. Returns false with `error` when the index cannot be read.
bool list_slots(const std::string& root, const std::string& path, std::vector<Index_slot>& slots, std::string& error);

// A stage id or status as one directory name, and back; decode_name returns
// false for a name that encode_name does not make.
std::string encode_name(const std::string& value);
bool decode_name(const std::string& name, std::string& value);

}  // namespace osf

#endif
