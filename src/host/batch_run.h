// batch_run.h - one run of the host over a list of datasets, and its steering.
//
// Each dataset goes through the driver in list order; one that another host
// holds (options.try_lock) is put aside and run again after the others, in
// rounds until its lock comes free. Its result is final
// when the driver returns it (a failure, a dry run's plan) or once its
// deferred hand-over is done: up to HANDOVER_BATCH_DATASETS datasets (or
// HANDOVER_BATCH_BYTES of copies) are handed over together, one flush serving
// them all. A final result is counted, written to the report at once, and a
// failure is kept for the list of what is left to do.
//
// The run stops early:
//   - after `max_failures` failed datasets (when not 0): the datasets in the
//     hand-over batch are handed over, the others are not tried;
//   - at once, whatever `max_failures`, when after a failure the database
//     does not answer even on a new connection: nothing more is tried, and
//     the datasets waiting for their hand-over are left unfinished;
//   - on a halt (SIGTERM, SIGINT), at the driver's next step boundary: the
//     halt line and the summary are written, then the halt event ends the
//     process with exit status 0.
// In every case the list file (`failed_file`) receives every dataset that is
// not finished: the failed ones, the one in hand, those waiting for their
// hand-over and those not tried, in list order, each under a comment line
// saying why, so that running that list (--list) completes the batch.
#ifndef DOLVAN_HOST_BATCH_RUN_H
#define DOLVAN_HOST_BATCH_RUN_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "dataset_list.h"
#include "dolvan_driver.h"
#include "host_common.h"

class Dolvan;
class Progress_line;
class Run_report;
class Trel_env;

// How the run goes. `options.between_steps` is the run's own (the halt check).
struct Batch_settings {
    Dolvan_run_options options;
    int max_failures = 0;  // stop after this many failed datasets; 0: never
    std::string failed_file;  // the list of what is left to do; "" for none
    bool show_plans = false;  // write each dataset's plan_text to standard output
    bool show_again = false;  // the plans are of --again
};

// The host's halt signals, as the run asks for them.
struct Batch_halt {
    std::function<const char*()> pending;  // the signal's name, or null when none arrived
    std::function<void()> deliver;  // delivers the task's halt event; does not return
};

// Runs `datasets` with `task` (built from `env`) as described above, writing
// results to `report` and the progress to `progress`. Returns the exit
// status: 0 when every dataset was archived (or already was, or planned), 2
// when one failed or the run stopped early. A list file that cannot be
// written is said on standard error and gives 2. A halt does not return.
int run_batch(Dolvan& task, const Trel_env& env, const Batch_settings& settings, const Batch_halt& halt,
              const std::vector<Dataset_ref>& datasets, Run_report& report, Progress_line& progress);

#endif
