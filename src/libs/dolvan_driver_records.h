// dolvan_driver_records.h - the records step of the driver: the records of
// one dataset's archive as one transaction (the vams_archive row, the
// archive_files rows, the qoarchives stamp and the association members, all
// of them or none), under the request date chosen for it. Private to the
// library's units.
#ifndef DOLVAN_DRIVER_RECORDS_H
#define DOLVAN_DRIVER_RECORDS_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "dolvan_driver_run.h"

namespace dolvan_driver {

// The archive date of the run's request: the latest modification time of its
// members. Throws Bad_val when the request holds no member file.
time_t request_archdate(const Dataset_run& run);

// A request date for a new request of an archive already recorded: now, or
// one second after its latest request (run.records) when that is not
// earlier, so that the new request is a row of its own and its request file
// a file of its own.
time_t fresh_request_date(const Dataset_run& run);

// Chooses the request date (that of a pending vams_archive row of the same
// archive, else the first second from now, or from the fresh date when the
// dataset is archived again, whose request file name no other request
// holds), then writes the records in one transaction: committed whole, or
// rolled back. Until the database has this process's time zone, the
// transaction records it too. Sets run.reqdate and run.request_name, counts
// the rows written in the result, and notes a reused or later request date.
// The dataset's lock is held around it, so no other host tests for or
// inserts the same archive meanwhile. Throws Bad_val naming what failed and
// why; passes on the task's exceptions (rolled back too).
void record_archive(Dataset_run& run);

// The rows of the association table, counted from 1, whose member name
// (entry k of `names` is row k + 1) is empty: they name no member, and
// record_archive passes over them with one warning.
std::vector<std::size_t> unnamed_rows(const std::vector<std::string>& names);

// Tells the records whether the database holds this process's time zone
// already (found at start-up); a committed records transaction sets it too.
void set_time_zone_recorded(bool recorded);

}  // namespace dolvan_driver

#endif
