// dolvan_driver_run.h - what the rooms of the per-dataset driver share: one
// dataset's run (Dataset_run), the running of its steps (a failure recorded
// in the result with its step), and the dataset's outcome line. The steps,
// the running of them and the entry points are in dolvan_driver.cpp; the
// records transaction, the ingest copies, the OSF chain, the hand-over and
// the dataset lock have rooms of their own (dolvan_driver_records.h,
// dolvan_driver_copies.h, dolvan_driver_osf.h, dolvan_driver_handover.h,
// dolvan_driver_lock.h). Private to the library's units.
#ifndef DOLVAN_DRIVER_RUN_H
#define DOLVAN_DRIVER_RUN_H

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dolvan_driver.h"
#include "dolvan_handover.h"
#include "dolvan_obs.h"
#include "dolvan_request_date.h"
#include "trel_exceptions.h"

class Dolvan;
class Trel_env;

namespace dolvan_driver {

const double DEFAULT_OSF_TIMEOUT = 60.0;

// The failures of the driver's own checks.
using Failure = Bad_val<std::string>;

// The driver's own items for one dataset (see dolvan_driver.h).
struct Driver_settings {
    std::string data_type;  // lower-case process type
    bool track_ext = true;
    bool qoarchives = true;
    std::string request_dir;  // ends with "/"
    double osf_timeout = DEFAULT_OSF_TIMEOUT;
};

// Everything one dataset's run shares between its steps.
struct Dataset_run {
    Dataset_run(Dolvan& task_, const Trel_env& trel_, const Dolvan_run_options& options_, Dolvan_run_result& result_)
        : task(task_), trel(trel_), options(options_), result(result_) {}
    Dolvan& task;
    const Trel_env& trel;
    const Dolvan_run_options& options;
    Dolvan_run_result& result;
    std::unique_ptr<Dolvan_obs> obs;
    Driver_settings settings;
    std::string vams_class;
    bool copy_asn = false;
    std::vector<std::string> asn_members;
    time_t reqdate = 0;
    bool pending_row = false;  // the request date came from a pending row
    Dolvan_archive_records records;  // of the planned archive (decided with the state)
    std::vector<std::string> planned_sources;  // the plan's members as read, checked once the state is known
    // Destinations that hold this run's member already, as another dataset's
    // pending copy: left as they are (claim_copy).
    std::set<std::string> shared_copies;
    bool copy_conflict = false;  // a destination belongs to another dataset's pending copy
    // The request date's file name, held against other hosts from its choice
    // until the request file is written.
    std::unique_ptr<Request_date> request_name;
};

// The running of the steps, defined with the steps in dolvan_driver.cpp.

// Records that `result`'s dataset failed at `step` with `error`; the failure
// is logged with the dataset's outcome line, once it is final.
void fail_step(Dolvan_run_result& result, Dolvan_step step, const std::string& error);

// Runs `body` as step `step` of `result`'s dataset: a failure (an exception
// of the platform or the task, or a std::exception) is recorded in the result
// with the step and the exception's text, and the system's reason when it
// carries one (false). Other exceptions pass on.
bool guard_step(Dolvan_run_result& result, Dolvan_step step, const std::function<void()>& body);

// Enters step `step`: calls between_steps, then step_started with the step.
void enter_step(const Dolvan_run_options& options, Dolvan_step step);

// Runs one step of `result`'s dataset after entering it: a failure is
// recorded in the result and ends the dataset (false). `started` is the step
// step_started is given, when it is not `step` itself (none: `step`).
bool run_step(Dolvan_run_result& result, const Dolvan_run_options& options, Dolvan_step step,
              const std::function<void()>& body, Dolvan_step started = Dolvan_step::none);

// The message context of `result`'s dataset: "<dataset> <data id>".
std::string context_of(const Dolvan_run_result& result);

// The dataset's one outcome line, written when its outcome is final: an
// error for a failure, information otherwise; the headline a terminal shows
// for the dataset.
void log_outcome(const Dolvan_run_result& result);

// The archive `result` concerns.
Dolvan_archive_key archive_key(const Dolvan_run_result& result);

// The directory part of `path` ("." when it has none).
std::string directory_of(const std::string& path);

}  // namespace dolvan_driver

#endif
