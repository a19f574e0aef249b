// dolvan_driver_handover.h - the hand-over of datasets to ingest, for one
// dataset at the end of its run or for several together
// (dolvan_finish_handover): one flush of what they wrote (the copies, the
// request files, the converted trailers), their OSFs (no OSF appears before
// the flush is done), one flush of the OSF store, and the record of each
// hand-over in the table dolvan_handovers (dolvan_handover.h). Private to the
// library's units.
#ifndef DOLVAN_DRIVER_HANDOVER_H
#define DOLVAN_DRIVER_HANDOVER_H

#include <vector>

#include "dolvan_driver_run.h"

namespace dolvan_driver {

// Flushes the copies of the `pending` results, creates their OSFs and records
// their hand-over; each failure is recorded in its result (a failed flush
// fails them all at "copies"; a failed flush of the OSF store fails them at
// "osf"; a failed record at "hand-over"). Steps are entered through
// `options` (flush, osf, hand-over). Whatever happens, every dataset lock of
// `pending` is released at the end, each result's time grows by its share of
// the hand-over, and its outcome line is written.
void hand_over(Dolvan& task, const std::vector<Dolvan_run_result*>& pending, const Dolvan_run_options& options);

}  // namespace dolvan_driver

#endif
