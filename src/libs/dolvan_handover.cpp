// dolvan_handover.cpp - the hand-over records of the driver (table dolvan_handovers).
#include "dolvan_handover.h"

#include "dbm_vams_archive.h"
#include "dolvan_common.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_str.h"

namespace {

// Wide enough for every column read: the widest, reqdate, holds 23 characters.
const int FIELD_SIZE = 64;

// The latest request first; of two rows of one request date (which differ in
// a column of no concern here) either serves.
const char* const LATEST_REQUEST =
    "SELECT v.reqdate AS reqdate, v.response AS response, h.osf AS osf, h.handed_over AS handed_over"
    " FROM vams_archive v LEFT JOIN dolvan_handovers h"
    " ON h.dataset_name = v.dataset_name AND h.archclass = v.archclass"
    " AND h.archdate = v.archdate AND h.reqdate = v.reqdate"
    " WHERE v.dataset_name = @dataset_name AND v.archclass = @archclass AND v.archdate = @archdate"
    " ORDER BY v.reqdate DESC LIMIT 1";

// A row that collides with a unique key of the table is skipped without an error, so the row
// already there keeps its osf and hand-over date.
const char* const RECORD_HANDOVER =
    "INSERT INTO dolvan_handovers (dataset_name, archclass, archdate, reqdate, data_id, osf, handed_over)"
    " VALUES (@dataset_name, @archclass, @archdate, @reqdate, @data_id, @osf, @handed_over)"
    " ON CONFLICT DO NOTHING";

// Binds the parameters both statements share, so it has to run after the slot's setup and before
// the query executes. Only the dataset name is upper-cased; class and archive date must already be
// spelled as stored.
void bind_key(const Dolvan_archive_key& key) {
    kadb_string_param(QUERY_SLOT, "dataset_name", STR_upper(key.dataset).c_str());
    kadb_string_param(QUERY_SLOT, "archclass", key.archclass.c_str());
    kadb_string_param(QUERY_SLOT, "archdate", key.archdate.c_str());
}

// `what` completes the sentence: "read the archive records" gives "cannot read the archive records
// of <dataset> (class ...)".
[[noreturn]] void fail(const Dolvan_archive_key& key, const std::string& what) {
    throw Bad_val<std::string>(key.dataset, "cannot " + what + " of " + key.dataset + " (class " + key.archclass +
                                                ", archive date " + key.archdate + "): " + kadb_last_error());
}

}  // namespace

// A request without a hand-over still yields its date and response, because of the left join; an
// archive without any request yields default records.
Dolvan_archive_records dolvan_read_archive_records(const Dolvan_archive_key& key) {
    char reqdate[FIELD_SIZE] = "", response[FIELD_SIZE] = "", osf[FIELD_SIZE] = "", handed_over[FIELD_SIZE] = "";
    tkadb_query_setup(QUERY_SLOT, "dolvan_archive_records", 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM,
                      trel_kadb_error_handler);
    kadb_bind_string(QUERY_SLOT, "reqdate", reqdate, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "response", response, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "osf", osf, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "handed_over", handed_over, FIELD_SIZE);
    bind_key(key);
    kadb_query(QUERY_SLOT, LATEST_REQUEST);
    int fetched = tkadb_get_exec(QUERY_SLOT);
    // Closed before the result is judged, so the throw and the early return below leave no query
    // open in the shared slot.
    kadb_close_query(QUERY_SLOT);
    // Must precede the next test, which takes every other non-zero result as no row: a database
    // error would otherwise pass for an unrecorded archive.
    if (fetched == KADB_FAILED) fail(key, "read the archive records");
    Dolvan_archive_records records;
    if (fetched != 0) return records;
    records.recorded = true;
    records.reqdate = reqdate;
    records.response = response;
    records.osf = osf;
    records.handover_date = handed_over;
    records.handed_over = !records.handover_date.empty();
    return records;
}

// `reqdate` must match the request's row in vams_archive, since the read joins on it; otherwise
// the hand-over is stored but not found.
void dolvan_record_handover(const Dolvan_archive_key& key, const std::string& reqdate, const std::string& data_id,
                            const std::string& osf, time_t when) {
    tkadb_query_setup(QUERY_SLOT, "dolvan_record_handover", 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM,
                      trel_kadb_error_handler);
    bind_key(key);
    kadb_string_param(QUERY_SLOT, "reqdate", reqdate.c_str());
    kadb_string_param(QUERY_SLOT, "data_id", data_id.c_str());
    kadb_string_param(QUERY_SLOT, "osf", osf.c_str());
    // 1 February 2024, 13:05:09 local time becomes "2024032130509". The read reports a hand-over
    // only when this text is not empty.
    kadb_string_param(QUERY_SLOT, "handed_over", DBM_vams_archive_char_t(when));
    kadb_query(QUERY_SLOT, RECORD_HANDOVER);
    int status = tkadb_get_exec(QUERY_SLOT);
    kadb_close_query(QUERY_SLOT);
    if (status != 0) fail(key, "record the hand-over of request " + reqdate);
}
