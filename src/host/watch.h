// watch.h - dolvan as a running stage of its pipeline: the watch mode.
//
// In watch mode the host polls the OSF store of its own pipeline path (the
// name component of the pipeline path file) for OSFs whose stage for this
// task ("TASK_STAGE_ID") is waiting ("w"). Each one it claims atomically
// (waiting -> processing "p", the claim naming this host, this process and the
// time; of several hosts exactly one wins), archives through the same driver
// as a batch run, and marks complete ("c") or error ("e"); on success the
// next stage ("TASK_NEXT_STAGE_ID", when configured) becomes waiting. A
// dataset in error is not tried again until an operator sets its stage
// waiting again (osf_update ... -c STAGE -s w).
//
// The host's loop drives the task's events: a time event at every poll, an
// OSF event for every dataset claimed, the reinit event on SIGHUP (the host
// then loads the archive class map and the valid extensions again), and the
// halt event on SIGTERM or SIGINT at the next step boundary, after the claim
// in hand has been given back (its stage waiting again).
//
// A claim whose holder is gone is released (set waiting again) and said in
// the log: on this host when the holding process no longer exists, from
// another host when the claim is older than "CLAIM_LEASE" seconds.
//
// The poll finds the waiting and processing OSFs through the store's index
// (OSF_list_stage_statuses), at a cost that grows with them, not with the
// store. Once every "OSF_SWEEP_INTERVAL" seconds one of the hosts sharing
// the store sweeps the index whole (Osf_sweep), in slices while it waits
// between polls, so that an OSF the index missed (written by hand, or a
// crash between an OSF's change and its entry) is found within that time.
// With --once a sweep that is due is finished before the end.
//
// Every "SUMMARY_INTERVAL" seconds the watch writes the summary of what it
// did so far ("Summary so far: ...") on standard output and in the log; at
// its end (a halt, or --once) the run's summary, as a batch run does: on
// standard output and as the log's last line ("Summary: ...").
//
// Resource items: "TASK_STAGE_ID" (required), "TASK_NEXT_STAGE_ID" (optional),
// "POLL_INTERVAL" (seconds, fractions allowed; default 5), "CLAIM_LEASE"
// (seconds; default 3600), "OSF_SWEEP_INTERVAL" (seconds; default 3600),
// "SUMMARY_INTERVAL" (seconds; default 600; 0 for none).
#ifndef DOLVAN_HOST_WATCH_H
#define DOLVAN_HOST_WATCH_H

#include <functional>
#include <string>

#include "dolvan_driver.h"

class Dolvan;
class Run_report;
class Trel_env;

struct Watch_settings {
    std::string path;  // the pipeline path polled
    std::string stage;  // this task's stage
    std::string next_stage;  // set waiting after a success; "" for none
    double poll_interval = 5.0;
    double lease = 3600.0;
    double sweep_interval = 3600.0;  // the least time between two sweeps of the store's index
    double summary_interval = 600.0;  // between two summary lines; 0: none
    bool once = false;  // stop when nothing is waiting (after its work)
};

// What the loop asks of the host's signal handling.
struct Watch_signals {
    std::function<bool()> halt_pending;  // a halt signal arrived
    std::function<bool()> take_reinit;  // SIGHUP arrived (cleared by the call)
    std::function<void()> halt;  // delivers the halt event; does not return
};

// Reads the watch items of `env` for the task `task` into `settings` (`once`
// is left as it is). Returns false with `error` naming the item and its
// value when one is missing or not acceptable.
bool read_watch_settings(const Dolvan& task, const Trel_env& env, Watch_settings& settings, std::string& error);

// Runs the watch loop with `options` (dry_run must be false) until a halt, or
// with `settings.once` until nothing is waiting. Each dataset is counted in
// `report`. Returns the exit status: 0, or with `once` 2 when a dataset failed.
int run_watch(Dolvan& task, const Trel_env& env, const Watch_settings& settings, Dolvan_run_options options,
              Run_report& report, const Watch_signals& signals);

#endif
