// dolvan_driver_handover.cpp - the hand-over of one or several datasets to
// ingest: the batch flush of what they wrote, their OSFs, and the record of
// their hand-over.
#include "dolvan_driver_handover.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "dolvan.h"
#include "dolvan_driver_lock.h"
#include "dolvan_driver_osf.h"
#include "dolvan_handover.h"
#include "trel_kadb.h"
#include "trel_osf.h"
#include "trel_sys.h"
#include "trel_time.h"

namespace dolvan_driver {

namespace {

// Flushes to disk what `results` wrote (the copies, the request files, the
// converted trailers, whose entries were left to this flush): one flush of
// each file system holding them.
void flush_copies(const std::vector<Dolvan_run_result*>& results) {
    std::set<std::string> directories;
    for (const Dolvan_run_result* result : results) {
        for (const Dolvan_member_copy& member : result->members) {
            directories.insert(directory_of(member.destination));
            directories.insert(directory_of(member.source));
        }
        if (!result->request_file.empty()) directories.insert(directory_of(result->request_file));
    }
    std::vector<const char*> dirs;
    for (const std::string& dir : directories) dirs.push_back(dir.c_str());
    int failed = -1;
    if (SYS_sync_dirs(dirs.data(), static_cast<int>(dirs.size()), &failed) != 0) {
        std::string dir = failed >= 0 ? dirs[static_cast<std::size_t>(failed)] : "";
        throw Failure(dir, "cannot flush the files written in " + dir +
                               " (copies, request file, converted "
                               "trailers): " +
                               std::strerror(errno));
    }
}

// Records the hand-over of each of `done` (their OSF in place) in one
// transaction; a dataset whose record fails is failed at "hand-over", and a
// failed commit fails them all.
void record_handovers(const std::vector<Dolvan_run_result*>& done) {
    if (done.empty()) return;
    time_t now = time(nullptr);
    std::string failure;
    if (kadb_begin() != 0) failure = std::string("cannot begin the transaction: ") + kadb_last_error();
    std::vector<Dolvan_run_result*> recorded;
    for (Dolvan_run_result* result : done) {
        if (!failure.empty()) break;
        try {
            dolvan_record_handover(archive_key(*result), result->reqdate, result->ingest_data_id, result->osf, now);
            recorded.push_back(result);
        } catch (const Trel_exceptions& error) {
            fail_step(*result, Dolvan_step::hand_over, error.str());
        }
    }
    if (failure.empty() && kadb_commit() != 0)
        failure = std::string("cannot commit the hand-over records: ") + kadb_last_error();
    if (failure.empty()) return;
    if (kadb_in_transaction()) kadb_rollback();
    for (Dolvan_run_result* result : done) {
        if (result->outcome != Dolvan_outcome::failed) fail_step(*result, Dolvan_step::hand_over, failure);
    }
}

// While it lives, the OSF commands started leave the flush of their new
// OSF's directory entry to flush_osf_entries (osf_create's
// TREL_OSF_DEFER_ENTRY_SYNC): one flush of the store for the batch instead of
// one per OSF. The variable's earlier value comes back at the end.
class Deferred_osf_entries {
public:
    Deferred_osf_entries() {
        const char* before = std::getenv(OSF_DEFER_ENTRY_SYNC_VARIABLE);
        _had = before != nullptr;
        if (_had) _before = before;
        setenv(OSF_DEFER_ENTRY_SYNC_VARIABLE, "1", 1);
    }
    ~Deferred_osf_entries() {
        if (_had)
            setenv(OSF_DEFER_ENTRY_SYNC_VARIABLE, _before.c_str(), 1);
        else
            unsetenv(OSF_DEFER_ENTRY_SYNC_VARIABLE);
    }
    Deferred_osf_entries(const Deferred_osf_entries&) = delete;
    Deferred_osf_entries& operator=(const Deferred_osf_entries&) = delete;

private:
    bool _had = false;
    std::string _before;
};

// Flushes the OSF store's directories of the OSFs of `done`, before their
// hand-over is recorded: an OSF whose entry a crash could still lose must
// not count as handed over. A failure fails them all at "osf" (their OSFs
// stay; a rerun finds them and records the hand-over), and `done` is
// emptied.
void flush_osf_entries(const Dolvan& task, std::vector<Dolvan_run_result*>& done) {
    if (done.empty()) return;
    std::vector<std::string> datasets;
    for (const Dolvan_run_result* result : done) datasets.push_back(result->dataset);
    std::string error;
    if (OSF_sync_store(task._ingest_path_name, datasets, error)) return;
    for (Dolvan_run_result* result : done) fail_step(*result, Dolvan_step::osf, error);
    done.clear();
}

}  // namespace

void hand_over(Dolvan& task, const std::vector<Dolvan_run_result*>& pending, const Dolvan_run_options& options) {
    if (pending.empty()) return;
    // Whatever happens: each lock released, each result's time grown by its
    // share of the hand-over, and its outcome line written.
    struct Finish_all {
        const std::vector<Dolvan_run_result*>& results;
        std::chrono::steady_clock::time_point start;
        ~Finish_all() {
            double share = TIME_seconds_since(start) / static_cast<double>(results.size());
            for (Dolvan_run_result* result : results) {
                release_lock(*result);
                result->seconds += share;
                log_outcome(*result);
            }
        }
    } finish{pending, std::chrono::steady_clock::now()};
    for (Dolvan_run_result* result : pending) result->handover_pending = false;
    Dolvan_run_result& first = *pending.front();
    if (!run_step(
            first, options, Dolvan_step::copies, [&] { flush_copies(pending); }, Dolvan_step::flush)) {
        for (Dolvan_run_result* result : pending) {
            if (result != &first) fail_step(*result, first.failed_step, first.error);
        }
        return;
    }
    enter_step(options, Dolvan_step::osf);
    {
        Deferred_osf_entries deferred;
        create_osfs(task, pending);
    }
    std::vector<Dolvan_run_result*> done;
    for (Dolvan_run_result* result : pending) {
        if (result->outcome != Dolvan_outcome::failed && !result->osf.empty()) done.push_back(result);
    }
    flush_osf_entries(task, done);
    enter_step(options, Dolvan_step::hand_over);
    record_handovers(done);
}

}  // namespace dolvan_driver
