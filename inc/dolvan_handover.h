// dolvan_handover.h - the driver's record of the archives it handed over to ingest.
//
// The table dolvan_handovers (sql/schema.sql) is the host's own: one row per
// archive request whose hand-over the driver completed (the copies flushed to
// disk and the OSF in place). With vams_archive it tells what became of an
// archive without looking at the request file or the ingest copies, which the
// archive and ingest may delete once they have taken them.
//
// An archive is named by its key: the dataset, the class of its vams_archive
// row and its archive date; each request of it adds its request date. Dates
// are date texts ("%Y%j%H%M%S", local time). Dataset names are compared in
// upper case, as vams_archive stores them.
//
// Every statement runs on query slot 1, one at a time; failures are reported
// through the platform's trel_kadb_error_handler and thrown.
#ifndef DOLVAN_HANDOVER_H
#define DOLVAN_HANDOVER_H

#include "dolvan_api.h"

#include <ctime>
#include <string>

// One archive of a dataset.
struct Dolvan_archive_key {
    std::string dataset;  // the dataset name (any case)
    std::string archclass;  // the class of its vams_archive row
    std::string archdate;  // date text of its archive date
};

// What the records say of the latest request of one archive.
struct Dolvan_archive_records {
    bool recorded = false;  // a vams_archive row of the archive exists
    std::string reqdate;  // date text of its latest request ("" when none)
    std::string response;  // that row's response ("PENDING" until the archive answers)
    bool handed_over = false;  // the hand-over of that request is recorded
    std::string osf;  // the recorded OSF outcome: "created" or "present"
    std::string handover_date;  // date text of the recorded hand-over
};

// Reads the vams_archive row of the latest request (the greatest request
// date) of `key` and its hand-over record. An archive without a row gives
// `recorded` false and empty texts. Throws Bad_val<std::string> naming the
// dataset and the database's text when the statement fails.
DOLVAN_API Dolvan_archive_records dolvan_read_archive_records(const Dolvan_archive_key& key);

// Records that the request `reqdate` of `key` was handed over at `when`, its
// OSF under data id `data_id` "created" or "present" (`osf`). A hand-over
// already recorded for that request is kept as it is. Throws
// Bad_val<std::string> naming the dataset and the database's text when the
// statement fails.
DOLVAN_API void dolvan_record_handover(const Dolvan_archive_key& key, const std::string& reqdate,
                                       const std::string& data_id, const std::string& osf, time_t when);

#endif
