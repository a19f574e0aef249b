// inspect.h - `dolvan status` and `dolvan verify`: what became of datasets,
// and whether what was handed over still is what the datasets hold.
//
// Both read only: they convert, write, copy, lock and spawn nothing, and
// leave the files and the database as they were. They see a dataset as the
// archive run would (the driver's plan and state, dolvan_dataset_state) and
// add what the records and the files hold of it.
//
// status: for each dataset its state (new, unfinished, handed over, or
// undecided with the step that failed), whether ingest has taken it, its
// vams_archive rows with their responses, the archive_files extensions and the association members of
// its archive, its request file (present, or consumed by the archive), its
// ingest copies and its OSF in the ingest pipeline with the stages.
//
// verify: for each recorded dataset, every ingest copy is read again and
// compared with its member byte for byte (streaming, in blocks of bounded
// size), and the records are checked against the files: one vams_archive
// row for the archive's request, its file count, an archive_files row per
// extension of the members, a request_members row per member that an
// association's table names (and no other), the OSF present. Each difference
// names the dataset, the file or row, and what differs: a copy missing,
// differing (at a byte counted from 1, as cmp counts) or older than its
// member, a member changed since its archive date, a row missing or doubled,
// the OSF missing. A consumed request file is no difference. A dataset that
// ingest has taken (the archive answered its latest request: its response is
// no longer "PENDING") has its copies, request file and OSF legitimately
// gone: it is counted as taken, not as differing, and only its rows and its
// members (present, unchanged since the archive date) are checked.
#ifndef DOLVAN_HOST_INSPECT_H
#define DOLVAN_HOST_INSPECT_H

#include <string>
#include <vector>

#include "dataset_list.h"

class Dolvan;
class Progress_line;
class Trel_env;

// How the datasets are shown.
struct Inspect_options {
    bool json = false;  // one JSON object a line per dataset instead of text
};

// Shows the status of each of `datasets` on standard output. Returns 0, or 2
// when the state of a dataset could not be decided.
int run_status(Dolvan& task, const Trel_env& env, const std::vector<Dataset_ref>& datasets,
               const Inspect_options& options);

// Verifies each of `datasets`, writes each difference (and, with json, one
// object a line per dataset) on standard output and the summary at the end.
// `progress` is drawn before each dataset. Returns 0 when everything agrees,
// 2 when anything differs or could not be checked.
int run_verify(Dolvan& task, const Trel_env& env, const std::vector<Dataset_ref>& datasets,
               const Inspect_options& options, Progress_line& progress);

#endif
