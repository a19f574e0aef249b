/* dbm_update_qoarchives.h - stamps an archive on a dataset's processing record.
 *
 * The table qoarchives holds processing records of datasets (root name
 * obs_root, start time proc_strt_tm). An archive request writes its archive
 * date and file count into the dataset's latest record that started strictly
 * before the archive date. Usable from C and C++.
 */
#ifndef DOLVAN_DBM_UPDATE_QOARCHIVES_H
#define DOLVAN_DBM_UPDATE_QOARCHIVES_H

#include "dolvan_api.h"

DOLVAN_BEGIN_C

/* Sets cal_archdate to `vams_archdate` and cal_fcnt to `cal_fcnt` in every
 * qoarchives row of the dataset `dataset_name` (compared in upper case with
 * obs_root) whose proc_strt_tm is the greatest of that dataset lying strictly
 * before `vams_archdate` (dates as "%Y%j%H%M%S" texts, compared as texts).
 * All values are bound parameters; the statement runs on query slot 1 and
 * database errors are reported by trel_kadb_error_handler.
 * Returns 1 when the statement delivered at least one result, 0 otherwise
 * (also when it failed, when an argument is null, or when the dataset name
 * exceeds 4095 characters, which is reported through the handler). The
 * result tells nothing about how many rows changed. */
int DBM_update_qoarchives(const char* dataset_name, const char* vams_archdate, int cal_fcnt);

DOLVAN_END_C

#endif
