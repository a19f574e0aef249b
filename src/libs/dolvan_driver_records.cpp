// dolvan_driver_records.cpp - the records of one dataset's archive as one
// transaction, and the choice of its request date.
#include "dolvan_driver_records.h"

#include "dbm_archive_files.h"
#include "dbm_vams_archive.h"
#include "dolvan.h"
#include "dolvan_driver_copies.h"
#include "dolvan_fields.h"
#include "dolvan_time_zone.h"
#include "msg.h"
#include "trel_kadb.h"
#include "vamreq_public.h"

namespace dolvan_driver {

namespace {

// True once the database holds this process's time zone: found at start-up
// (dolvan_instance), or recorded by a committed records transaction.
bool time_zone_recorded = false;

// The request date of a "PENDING" vams_archive row of this dataset, class and
// archive date left by an earlier run, or -1 when there is none.
time_t pending_request_date(const Dataset_run& run, time_t archdate) {
    VAMS_ARCHIVE key = {};
    if (!fill_field(key.dataset_name, run.result.dataset) || !fill_field(key.archclass, run.vams_class) ||
        !fill_field(key.archdate, date_text(archdate)) || !fill_field(key.response, PENDING))
        return -1;  // create_vams_archive refuses such a dataset with its own message
    VAMS_ARCHIVE_CON cursor = 0;
    VAMS_ARCHIVE row = {};
    DBM_vams_archive_select_init(key, &cursor);
    int found = DBM_vams_archive_select(&cursor, &row);
    std::string reason = found == 0 || found == KADB_NO_MORE ? "" : kadb_last_error();
    DBM_vams_archive_select_end(&cursor);
    // A lookup that failed must not read as "no pending row": the archive
    // would be recorded a second time under a new request date.
    if (!reason.empty())
        throw Failure(run.result.dataset,
                      "the lookup of a pending vams_archive row of " + run.result.dataset + " failed: " + reason);
    if (found != 0) return -1;
    time_t reqdate = parse_date_text(row.reqdate);
    if (reqdate == static_cast<time_t>(-1))
        throw Failure(row.reqdate, "the pending vams_archive row of " + run.result.dataset +
                                       " has the request date \"" + std::string(row.reqdate) +
                                       "\", which is not a date text of this time zone");
    return reqdate;
}

// The request date: that of a pending row of the same archive; else the
// first second from now (or, when the dataset is archived again on purpose,
// from its fresh date) whose request file name no other request holds: the
// file name keeps only 19 characters of the dataset name.
void choose_request_date(Dataset_run& run) {
    run.request_name.reset(
        new Request_date(run.task._areq, run.settings.request_dir, run.result.dataset, run.task._archive_class));
    time_t pending = run.options.again ? -1 : pending_request_date(run, request_archdate(run));
    run.pending_row = pending != static_cast<time_t>(-1);
    if (run.pending_row) {
        run.request_name->take_pending(pending);
        run.reqdate = pending;
        run.result.notes.push_back("request date " + date_text(pending) + " of the pending archive row reused");
        return;
    }
    const time_t now = run.options.again ? fresh_request_date(run) : time(nullptr);
    run.reqdate = run.request_name->choose_free(now);
    if (run.reqdate != now)
        run.result.notes.push_back("request date " + date_text(run.reqdate) +
                                   " chosen: the request file names of the seconds before are taken");
}

// The archive_files rows of this dataset's archive: track_ext replaces the
// rows of each extension, so members sharing an extension share a row.
int archive_file_rows(const Dataset_run& run) {
    ARCHIVE_FILES key = {};
    if (!fill_field(key.dataset_name, run.result.dataset) || !fill_field(key.archclass, run.task._archive_class) ||
        !fill_field(key.archdate, date_text(request_archdate(run))))
        return 0;
    ARCHIVE_FILES_CON cursor = 0;
    ARCHIVE_FILES row = {};
    DBM_archive_files_select_init_literal(key, &cursor);
    int rows = 0;
    int status = 0;
    while ((status = DBM_archive_files_select(&cursor, &row)) == 0) ++rows;
    std::string reason = status == KADB_NO_MORE ? "" : kadb_last_error();
    DBM_archive_files_select_end(&cursor);
    if (!reason.empty())
        throw Failure(run.result.dataset,
                      "the count of the archive_files rows of " + run.result.dataset + " failed: " + reason);
    return rows;
}

// Warns once of the rows of the association table that name no member and
// so are not recorded: their number and the first few row numbers.
void warn_of_unnamed_rows(const Dataset_run& run) {
    const std::vector<std::size_t> rows = unnamed_rows(run.asn_members);
    if (rows.empty()) return;
    const std::size_t shown = 5;
    std::string numbers;
    for (std::size_t i = 0; i < rows.size() && i < shown; ++i)
        numbers += (i == 0 ? "" : ", ") + std::to_string(rows[i]);
    if (rows.size() > shown) numbers += ", ...";
    Msg msg("");
    msg << sev(Msg::W) << "Association table " << run.result.members.front().source << ": "
        << static_cast<unsigned long>(rows.size())
        << (rows.size() == 1 ? " row has no member name (MEMNAME) and is"
                             : " rows have no member name (MEMNAME) and are")
        << " not recorded in request_members (" << (rows.size() == 1 ? "row " : "rows ") << numbers << ")" << endm;
}

// Records the association's members; one already recorded (by an earlier
// run) is found by its lookup and noted, not inserted again. A row without a
// member name has nothing to record and is passed over, all such rows with
// one warning.
void record_members(Dataset_run& run) {
    warn_of_unnamed_rows(run);
    for (const std::string& member : run.asn_members) {
        if (member.empty()) continue;  // no name to record (warn_of_unnamed_rows)
        if (run.task.has_request_member(run.result.data_id, run.result.dataset, member)) {
            run.result.notes.push_back("association member " + member + " was already recorded");
            continue;
        }
        try {
            run.task.update_request_members(run.result.data_id, run.result.dataset, member);
        } catch (const No_entry<std::string>& failure) {
            // The task's text for a failed insert does not say why; the
            // layer's last failure, the insert's own, does.
            if (failure.str() != FAILED_MEMBER_INSERT_TEXT) throw;
            throw Failure(member, failure.str() + " (" + kadb_last_error() + ")");
        }
        ++run.result.rows_written;
    }
}

void write_records(Dataset_run& run) {
    // Until the database has this host's time zone, each records transaction
    // records it (or fails, when another host recorded another meanwhile).
    if (!time_zone_recorded) dolvan_record_time_zone(dolvan_time_zone());
    choose_request_date(run);
    claim_copies(run);
    int inserted = run.task.create_vams_archive(run.reqdate);
    if (inserted == 0) {
        ++run.result.rows_written;
    } else if (!run.pending_row) {
        throw Failure(run.result.dataset,
                      "the vams_archive row of " + run.result.dataset + " could not be inserted: " + kadb_last_error());
    } else {
        run.result.outcome = Dolvan_outcome::already_archived;
    }
    if (run.settings.track_ext) {
        run.task.track_ext();
        run.result.rows_written += archive_file_rows(run);
    }
    if (run.settings.qoarchives) run.task.update_qoarchives();
    record_members(run);
}

}  // namespace

time_t request_archdate(const Dataset_run& run) {
    time_t archdate = 0;
    if (VAMREQ_get_archdate(run.task._areq, &archdate) != VAMREQ_SUCCESS)
        throw Failure(run.result.dataset, "the request of " + run.result.dataset + " holds no member file");
    return archdate;
}

time_t fresh_request_date(const Dataset_run& run) {
    time_t now = time(nullptr);
    if (run.records.reqdate.empty() || date_text(now) > run.records.reqdate) return now;
    time_t latest = parse_date_text(run.records.reqdate);
    return latest == static_cast<time_t>(-1) ? now : latest + 1;
}

void record_archive(Dataset_run& run) {
    if (kadb_begin() != 0)
        throw Failure(run.result.dataset, std::string("cannot begin the transaction: ") + kadb_last_error());
    try {
        write_records(run);
    } catch (...) {
        kadb_rollback();
        throw;
    }
    // A statement of the records that failed makes the commit roll back and
    // fail, naming it: the task's operations do not examine every status.
    if (kadb_commit() != 0) {
        std::string reason = kadb_last_error();
        if (kadb_in_transaction()) kadb_rollback();
        throw Failure(run.result.dataset, "cannot commit the records: " + reason);
    }
    time_zone_recorded = true;
}

std::vector<std::size_t> unnamed_rows(const std::vector<std::string>& names) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].empty()) rows.push_back(i + 1);
    return rows;
}

void set_time_zone_recorded(bool recorded) { time_zone_recorded = recorded; }

}  // namespace dolvan_driver
