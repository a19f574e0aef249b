// dolvan_driver.h - the per-dataset driver: one dataset's whole archive run.
//
// The driver prepares the task for one dataset (rule set, archive class,
// request), decides what the dataset needs, runs the steps it needs in an
// order that a kill at any moment cannot turn into a half-done or doubled
// archive, and reports what it did. The steps, in order:
//
//   rules         the rule set, the archive classes and the driver's items
//                 (below), before anything is written
//   plan          the files the run would archive and its archive date (the
//                 latest modification time of the members; a converted
//                 trailer takes its source's), converting nothing
//   state         the dataset's state from the plan and the records (below)
//   lock          the dataset's lock against other hosts, held until its
//                 hand-over is recorded
//   assembly      the request (process_generic) and its data type
//   association   the association table is read when the first member
//                 matches "INGEST_TABLE_FILTER" (glob on the file name)
//   records       one transaction: the claims of the ingest copies
//                 (dolvan_copies: whose each copy is), the vams_archive row,
//                 the archive_files rows, the qoarchives stamp and the
//                 association members; all of them or none. A copy that
//                 would replace, with other bytes, another dataset's copy
//                 that ingest has not taken yet (its archive's response
//                 still "PENDING") fails the dataset at "copies", naming both
//                 datasets and the file, with nothing of it recorded
//   request file  written whole under the committed request date
//   copies        the members into the ingest tree, flushed to disk as one
//                 batch before the OSF may announce them; a destination that
//                 holds the member's bytes already, as another dataset's
//                 pending copy, is left as it is (and that dataset's)
//   osf           the OSF unless one is present: osf_create (atomic, it
//                 refuses an existing OSF), and when it does not succeed
//                 osf_present to tell "already there" from a failure; last,
//                 since the OSF tells ingest that the dataset is complete
//   hand-over     the hand-over recorded in the table dolvan_handovers
//
// The state of a dataset, decided from the plan and the records before
// anything is done (dolvan_dataset_state):
//   new           no vams_archive row of this dataset, class and archive date
//                 in any response: every step is run;
//   handed over   the latest request of that archive was handed over: its
//                 hand-over is recorded, or its row's response is no longer
//                 "PENDING" (the archive has seen it). Nothing is converted,
//                 written, copied, locked or spawned;
//   unfinished    recorded, its hand-over not: an earlier run was cut short
//                 between its records and its hand-over. Only what is missing
//                 is done, under the request date of that row: a trailer
//                 conversion that is missing or older than its source, the
//                 request file when it is missing, the copies that are
//                 missing or differ from their member (size, modification
//                 time), each claimed first as a new archive's are, the OSF
//                 unless present, the hand-over record.
// A dataset that changed (another archive date) is a new archive. The state
// never rests on the request file or the copies, which the archive and
// ingest may delete.
//
// The flush, the OSF and the hand-over record may be deferred and done for
// several datasets together (Dolvan_run_options::defer_handover and
// dolvan_finish_handover): one flush then serves them all, and their OSF
// commands run side by side.
//
// Items the driver reads, each from the data id's resource class first, then
// from the task's resources:
//   "PROCESS_TYPE"     how the request is assembled; only "GENERIC" is known
//                      (default GENERIC). Its lower-case form is the request's
//                      data type (DATATYPE line of the request file).
//   "TRACK_EXT"        yes/no: record the archive_files rows (default yes)
//   "QOARCHIVES_FLAG"  yes/no: stamp the qoarchives records (default yes)
//   "INGEST_DATA_DIR"  directory of the request files (required); created when
//                      missing; must be in lower case, since the request file's
//                      whole name is lower-cased
//   "OSF_TIMEOUT"      seconds an OSF command may run before it is ended and
//                      its step fails (default 60; 0 waits forever)
//
// Messages: every message written while a dataset is in hand carries the
// context "<dataset> <data id>" (Msg_context), so that its log line says
// which dataset it is about. Each dataset ends with one outcome line
// (dolvan_outcome_line), written once its outcome is final: at the end of
// dolvan_archive_dataset, or after its deferred hand-over. The outcome line
// is the dataset's headline (msg.h): the one line a terminal shows of it.
//
// The task's host-side members are thin wrappers over this API:
// Dolvan::get_instance(trel) is dolvan_instance(trel), and
// Dolvan::process_request(trel) archives the dataset named by the
// environment's items "DATASET_NAME" and "DATA_ID" with default options and
// returns dolvan_result_text of the result (the environment's No_entry passes
// on when either item is missing).
//
// Single-threaded, like the task; every database statement uses query slot 1.
#ifndef DOLVAN_DRIVER_H
#define DOLVAN_DRIVER_H

#include "dolvan_api.h"

#include <functional>
#include <string>
#include <vector>

class Dolvan;
class Trel_env;

// What a run of one dataset came to.
enum class Dolvan_outcome {
    archived,  // a new archive: recorded now, request written, copied, OSF in place
    already_archived,  // its vams_archive row was there: handed over already,
    // or unfinished and completed now (see the state)
    planned,  // dry run of a dataset a run would work on: nothing was written
    // (a dry run of one handed over is already_archived, as the run would be)
    failed,  // a step failed; see failed_step and error
    put_aside  // another host holds its lock (try_lock): nothing was done
};

// The name of an outcome as reports show it: "archived", "already archived",
// "planned", "failed" or "put aside".
DOLVAN_API const char* dolvan_outcome_name(Dolvan_outcome outcome);

// The steps of a run (see above), in their order, as reports name them:
// "rules", "plan", "state", "lock", "assembly", "association", "records",
// "request file", "copies", "flush" (the flush of the copies, whose failure
// is reported at "copies"), "osf" and "hand-over"; none is no step (the
// failed step of a run that did not fail), named "".
enum class Dolvan_step {
    none,
    rules,
    plan,
    state,
    lock,
    assembly,
    association,
    records,
    request_file,
    copies,
    flush,
    osf,
    hand_over
};

// The name of a step, as above.
DOLVAN_API const char* dolvan_step_name(Dolvan_step step);

// The state of a dataset (see above); undecided when a step before the
// decision failed.
enum class Dolvan_state { undecided, new_archive, unfinished, handed_over };

// The name of a state: "undecided", "new", "unfinished" or "handed over".
DOLVAN_API const char* dolvan_state_name(Dolvan_state state);

// How to run a dataset.
struct Dolvan_run_options {
    // Decide the state and work out the members, their ingest destinations
    // and the request file's name; write no file, row or OSF.
    bool dry_run = false;
    // Write the tape form of the request file instead of the disk form.
    bool tape_request = false;
    // Archive the dataset anew whatever its state: a new request (request
    // date now, a new vams_archive row), request file, copies and OSF.
    bool again = false;
    // Do not wait for a dataset whose lock another host holds: the result is
    // then put_aside, and the caller may run it again later (without this).
    // The lock is then tried before any step, so a dataset put aside has
    // entered none and nothing of it was read.
    bool try_lock = false;
    // Take the dataset's lock before any step, waiting for it as the "lock"
    // step would: for a caller that expects to run the dataset alone (a
    // watch that has claimed it), whose state is then read once, under the
    // lock. A lock that cannot be taken is reported at "lock", without a
    // second wait. try_lock comes first when both are set.
    bool lock_first = false;
    // Stop after the copies and leave their flush, the OSF and the hand-over
    // record to dolvan_finish_handover (the result is then handover_pending;
    // the dataset stays locked until then).
    bool defer_handover = false;
    // Called between steps (and before the first). The host delivers a halt
    // event here, so that a halt never lands inside a platform call. May be
    // empty.
    std::function<void()> between_steps;
    // Called as each step starts, after between_steps, with the step: those
    // of the list above, and Dolvan_step::flush for the flush of the copies
    // (whose failure is reported at Dolvan_step::copies); osf and hand_over
    // once for all the datasets of a hand-over. For timing the steps; may be
    // empty.
    std::function<void(Dolvan_step step)> step_started;
};

// One member file of the dataset and where ingest receives it.
struct Dolvan_member_copy {
    std::string source;  // the member as the request holds it
    std::string destination;  // its path in the ingest tree
    unsigned long long bytes = 0;  // its size (0 when it does not exist yet)
};

// The report of one dataset's run.
struct Dolvan_run_result {
    std::string dataset;
    std::string data_id;
    Dolvan_outcome outcome = Dolvan_outcome::failed;
    Dolvan_step failed_step = Dolvan_step::none;  // the step that failed; none otherwise
    std::string error;  // the failure's text; "" otherwise
    std::vector<Dolvan_member_copy> members;
    std::string request_file;  // name of the request file (written or planned)
    // Rows inserted or replaced: the vams_archive row when inserted, the
    // archive_files rows of the archive (one per extension of its members),
    // each association member recorded. The qoarchives stamp is not counted
    // (its statement reports no row count).
    int rows_written = 0;
    int copies = 0;  // member files copied to ingest
    unsigned long long bytes = 0;  // their total size
    std::string osf;  // "created", "present", or "" when not reached
    std::vector<std::string> notes;  // things worth telling that are no failure
    // The state the dataset was found in, and the archive it concerns: the
    // class of its vams_archive row, its archive date and the request date of
    // this run (date texts; "" until known).
    Dolvan_state state = Dolvan_state::undecided;
    std::string archclass;
    std::string archdate;
    std::string reqdate;
    // The hand-over still to do (defer_handover): the copies' flush, the
    // OSF under `ingest_data_id`, its commands limited to `osf_timeout` s,
    // and its record; `held_lock` names the dataset lock held until then.
    bool handover_pending = false;
    std::string ingest_data_id;
    double osf_timeout = 0.0;
    // Seconds the dataset took: its own steps and its share of the hand-over.
    double seconds = 0.0;
    std::string held_lock;
};

// What the state of a dataset rests on (dolvan_dataset_state).
struct Dolvan_state_report {
    std::string dataset;
    std::string data_id;
    Dolvan_state state = Dolvan_state::undecided;
    Dolvan_step failed_step = Dolvan_step::none;  // when undecided: the step that failed (rules, plan, state)
    std::string error;  // and why
    std::string archclass;  // the class of the dataset's vams_archive rows
    std::string archdate;  // date text of the archive date a run would give
    // The members a run would archive (a trailer by its FITS conversion) and
    // their ingest destinations; `bytes` of what exists now.
    std::vector<Dolvan_member_copy> members;
    // The dataset is an association: its first member is the association
    // table (it matches "INGEST_TABLE_FILTER").
    bool association = false;
    std::string request_file;  // the request file's name under the request date a run would use
    // The latest request of this archive, as recorded.
    bool recorded = false;  // a vams_archive row exists
    std::string reqdate;  // its request date text
    std::string response;  // its response
    bool handover_recorded = false;
    std::string osf;  // the recorded OSF outcome
    std::string handover_date;  // date text of the recorded hand-over
    std::string basis;  // one line saying what decided the state
};

// The task of the process, constructed on the first call from `trel` (the
// database layer is handed `trel` first, so that its items "DSQUERY" and
// "TREL_DB" may come from the resource file); later calls return the same task
// whatever they pass. `trel` must live as long as the process uses the task.
// Before the task, the resource item "TIME_ZONE" (when given) becomes the
// process's time zone; after it, the zone is recorded in the database at its
// first use, or compared with the one recorded (dolvan_time_zone.h). A
// start-up failure, a zone other than the database's included, ends the
// process with exit status 1.
DOLVAN_API Dolvan& dolvan_instance(const Trel_env& trel);

// Archives the dataset `dataset` of data id `data_id` with the task `task`,
// through the steps above; `trel` is the environment the task was built
// from. Never throws for a failure of the dataset: the result says which step
// failed and why, the records' transaction is rolled back, and nothing is
// half-visible (files appear whole, rows by transaction). The task's `_obs`,
// `_areq`, `_set_id` and `_archive_class` describe the dataset during the
// call and are reset afterwards. Exceptions thrown by `between_steps` pass
// through; it is never called while the records' transaction is open.
DOLVAN_API Dolvan_run_result dolvan_archive_dataset(Dolvan& task, const Trel_env& trel, const std::string& dataset,
                                                    const std::string& data_id, const Dolvan_run_options& options);

// The state of the dataset `dataset` of data id `data_id` and what it rests
// on, as dolvan_archive_dataset would find it now: the plan (the gathered,
// allowed files and the archive date, without converting anything) and the
// records of that archive. Has no side effect: nothing is converted, written,
// locked or spawned; the task is left as it was. Never throws for a failure
// of the dataset: the report is then undecided with the step and the reason.
DOLVAN_API Dolvan_state_report dolvan_dataset_state(Dolvan& task, const Trel_env& trel, const std::string& dataset,
                                                    const std::string& data_id);

// Completes the deferred hand-over of every result in `results` that is
// handover_pending: one flush of the directories that received their copies,
// then the OSF of each dataset, several datasets' OSF commands side by side
// (no OSF appears before the flush is done), then the hand-over records; each
// dataset's lock is released after its record. A failure is recorded in its
// result (a failed flush fails all of them at "copies"); results that are not
// pending are left as they are. `options.between_steps` is called before the
// flush, before the OSFs and before the records.
DOLVAN_API void dolvan_finish_handover(Dolvan& task, std::vector<Dolvan_run_result>& results,
                                       const Dolvan_run_options& options);

// The total size of the result's members, in bytes.
DOLVAN_API unsigned long long dolvan_member_bytes(const Dolvan_run_result& result);

// The outcome line of a result, as the driver logs it (with the dataset's
// "[<dataset> <data id>]" context) once the outcome is final: "<outcome>:
// N members, N bytes, S s", a failure as "failed at <step>: <error>; N
// members, ...". Members and bytes are those of the dataset's members.
DOLVAN_API std::string dolvan_outcome_line(const Dolvan_run_result& result);

// One line of text for a result: "<dataset> <data id>: <outcome>", then for a
// failure " at <step>: <error>".
DOLVAN_API std::string dolvan_result_text(const Dolvan_run_result& result);

#endif
