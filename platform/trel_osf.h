// trel_osf.h - the OSF store seen from a task's host: the OSFs of a pipeline
// path, found, claimed and changed in process.
//
// The store is the one the commands osf_present, osf_create and osf_update
// keep under the directory named by the environment variable TREL_OSF_ROOT
// (see those commands): these calls are the same operations without a child
// process, for a host that polls its pipeline. They are atomic against the
// commands and against each other, on one machine and across the machines
// that share the store.
#ifndef TREL_OSF_H
#define TREL_OSF_H

#include "trel_api.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One OSF of a pipeline path as a poll sees it.
struct Osf_entry {
    std::string dataset;
    std::string data_id;
    std::string status;  // the status of the stage polled for
    std::string holder;  // the holder of that stage's claim, or ""
};

// Every OSF of pipeline path `path` that has stage `stage`, in byte order of
// dataset and data id. Entries that are not OSF files (hidden files, a file
// that cannot be parsed) are skipped. Returns false with `error` set when
// TREL_OSF_ROOT is not a directory or the path's directory cannot be read; a
// path without any OSF yet gives an empty list.
TREL_NODISCARD TREL_API bool OSF_list_stage(const std::string& path, const std::string& stage,
                                            std::vector<Osf_entry>& entries, std::string& error);

// The stage statuses that the store's index keeps: waiting and processing.
#define OSF_INDEXED_STATUSES \
    { "w", "p" }

// The OSFs of pipeline path `path` whose stage `stage` shows one of
// `statuses`, in byte order of dataset and data id within each status, in
// the order of `statuses`. For a status the store's index keeps (see
// OSF_INDEXED_STATUSES) they are found through the index, at a cost that
// grows with what shows that status, not with the store; each is read from
// its OSF, which is the truth, and an index entry that its OSF does not
// bear out is removed on the way. An OSF that the index does not know (one
// written by hand, a crash in the gap) is found once a sweep has mended the
// index (Osf_sweep). For any other status every OSF is read, as
// OSF_list_stage does. Returns false with `error` set as OSF_list_stage does.
TREL_API bool OSF_list_stage_statuses(const std::string& path, const std::string& stage,
                                      const std::vector<std::string>& statuses, std::vector<Osf_entry>& entries,
                                      std::string& error);

// A full sweep of the index of one pipeline path, made in steps so that a
// host can poll between them: it reads every OSF of the path and makes the
// index entries that are missing, then checks every entry of the index
// against its OSF and removes those it does not bear out. Each change is
// made under its OSF's update lock, so a sweep may run while OSFs change.
// Of the hosts that share a store, one sweeps a path at a time, and only
// when the last sweep of the path ended longer ago than the interval asked
// for (the time is kept in the index, beside the store).
class TREL_API Osf_sweep {
public:
    // What a sweep did so far.
    struct Counts {
        long long osfs_read = 0;
        long long entries_made = 0;
        long long entries_removed = 0;
    };

    Osf_sweep();
    ~Osf_sweep();
    Osf_sweep(const Osf_sweep&) = delete;
    Osf_sweep& operator=(const Osf_sweep&) = delete;

    // Starts a sweep of `path` when one is due: no sweep of it ever ended, or
    // the last ended more than `interval_seconds` ago, and no other process
    // sweeps it now. Returns 1 when started, 0 when none is due (or one is
    // running already, here or elsewhere), -1 with `error` set when the
    // store cannot be read.
    int start(const std::string& path, double interval_seconds, std::string& error);

    // Sweeps on until `deadline` or the sweep's end. Returns 1 while more is
    // left, 0 when the sweep ended (its end is recorded and the path is free
    // for the next), -1 with `error` set when it failed (the sweep is over;
    // it is due again). Without a sweep running, returns 0.
    int step(std::chrono::steady_clock::time_point deadline, std::string& error);

    bool running() const;
    // The path swept, while a sweep runs; "" otherwise.
    const std::string& path() const;
    // What the running sweep did so far, or the last one in all.
    Counts counts() const;

private:
    struct State;
    std::unique_ptr<State> _state;
    Counts _last;
};

// The stages of the OSF of `dataset` and `data_id` in pipeline path `path`,
// in the order of its file. Returns 1 when it exists, 0 when it does not, -1
// with `error` set when it cannot be read (or the names are not acceptable).
TREL_NODISCARD TREL_API int OSF_read_stages(const std::string& path, const std::string& dataset,
                                            const std::string& data_id,
                                            std::vector<std::pair<std::string, std::string>>& stages,
                                            std::string& error);

// The environment variable that makes osf_create leave the flush of the new
// OSF's directory entry to its caller (value "1"): the OSF's content is
// still flushed before it appears, and the caller flushes the store with
// OSF_sync_store before relying on the OSFs. A command that does not know it
// flushes as usual.
#define OSF_DEFER_ENTRY_SYNC_VARIABLE "TREL_OSF_DEFER_ENTRY_SYNC"

// The environment variable naming the root directory of the store.
#define OSF_ROOT_VARIABLE "TREL_OSF_ROOT"

// Flushes to disk the directories of the OSFs of `datasets` in pipeline path
// `path` (their file systems, each once: SYS_sync_dirs). Returns false with
// `error` set (naming the directory) when one cannot be flushed.
TREL_NODISCARD TREL_API bool OSF_sync_store(const std::string& path, const std::vector<std::string>& datasets,
                                            std::string& error);

// A change of one OSF's stages, made only when its conditions hold.
struct Osf_change {
    std::string path;
    std::string dataset;
    std::string data_id;
    std::vector<std::pair<std::string, std::string>> set;  // stage, new status
    std::vector<std::pair<std::string, std::string>> when;  // stage, required status
    // With `match_holder`, each stage of `when` must be claimed by `holder_match`.
    bool match_holder = false;
    std::string holder_match;
    // With `record_holder`, the stages set are claimed by `holder`; otherwise
    // their claims are cleared.
    bool record_holder = false;
    std::string holder;
};

// Status values of OSF_update, as the command osf_update exits, and the exit
// statuses of osf_present: OSF_PRESENT when the OSF exists, OSF_NO_SUCH_OSF
// when it does not.
enum { OSF_UPDATED = 0, OSF_UPDATE_ERROR = 1, OSF_NOT_AS_EXPECTED = 3, OSF_PRESENT = 55, OSF_NO_SUCH_OSF = 56 };

// Makes `change` under the OSF's update lock (see osf_update). Returns one of
// the statuses above; on OSF_UPDATE_ERROR `error` says why (also for keys or
// values the commands refuse).
TREL_NODISCARD TREL_API int OSF_update(const Osf_change& change, std::string& error);

// Makes several changes as OSF_update makes one, with one flush to disk for
// all of them; statuses[i] and errors[i] are those of changes[i]. No two
// changes may name the same OSF.
TREL_API void OSF_update_many(const std::vector<Osf_change>& changes, std::vector<int>& statuses,
                              std::vector<std::string>& errors);

#endif
