// dolvan_driver.h - the per-dataset driver: one dataset's whole archive run.
//
// The driver prepares the task for one dataset (rule set, archive class,
// request), runs every step of the archive in an order that a kill at any
// moment cannot turn into a half-done or doubled archive, and reports what it
// did. The steps, in order:
//
//   rules         the rule set, the archive classes and the driver's items
//                 (below), before anything is written
//   assembly      the request (process_generic) and its data type
//   association   the association table is read when the first member
//                 matches "INGEST_TABLE_FILTER" (glob on the file name)
//   records       one transaction: the vams_archive row, the archive_files
//                 rows, the qoarchives stamp and the association members;
//                 all of them or none
//   request file  written whole under the committed request date
//   copies        the members into the ingest tree, flushed to disk as one
//                 batch before the OSF may announce them
//   osf           the OSF unless one is present: osf_create (atomic, it
//                 refuses an existing OSF), and when it does not succeed
//                 osf_present to tell "already there" from a failure; last,
//                 since the OSF tells ingest that the dataset is complete
//
// The flush and the OSF (the hand-over) may be deferred and done for several
// datasets together (Dolvan_run_options::defer_handover and
// dolvan_finish_handover): one flush then serves them all.
//
// A rerun finishes what an earlier run left undone without doubling
// anything: a vams_archive row still "PENDING" with the same archive date
// lends its request date, so the existence test of create_vams_archive
// recognises the row and the request file keeps its name and is replaced
// whole; archive_files rows are replaced; association members already
// recorded are noted, not fatal; an OSF already present is not created again.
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
// dolvan_archive_dataset, or after its deferred hand-over.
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

#include <functional>
#include <string>
#include <vector>

class Dolvan;
class Trel_env;

// What a run of one dataset came to.
enum class Dolvan_outcome {
    archived,          // recorded now, request written, copied, OSF in place
    already_archived,  // its vams_archive row was there; the rest was completed
    planned,           // dry run: nothing was written
    failed             // a step failed; see failed_step and error
};

// The name of an outcome as reports show it: "archived", "already archived",
// "planned" or "failed".
const char* dolvan_outcome_name(Dolvan_outcome outcome);

// How to run a dataset.
struct Dolvan_run_options {
    // Work out the members, their ingest destinations and the request file's
    // name, and write no file, row or OSF.
    bool dry_run = false;
    // Write the tape form of the request file instead of the disk form.
    bool tape_request = false;
    // Stop after the copies and leave their flush and the OSF to
    // dolvan_finish_handover (the result is then handover_pending).
    bool defer_handover = false;
    // Called between steps (and before the first). The host delivers a halt
    // event here, so that a halt never lands inside a platform call. May be
    // empty.
    std::function<void()> between_steps;
    // Called as each step starts, after between_steps, with the step's name:
    // those of the list above, and "flush" for the flush of the copies (whose
    // failure is reported at "copies"). For timing the steps; may be empty.
    std::function<void(const char* step)> step_started;
};

// One member file of the dataset and where ingest receives it.
struct Dolvan_member_copy {
    std::string source;       // the member as the request holds it
    std::string destination;  // its path in the ingest tree
    unsigned long long bytes = 0;  // its size (0 when it does not exist yet)
};

// The report of one dataset's run.
struct Dolvan_run_result {
    std::string dataset;
    std::string data_id;
    Dolvan_outcome outcome = Dolvan_outcome::failed;
    std::string failed_step;  // the step that failed (names above); "" otherwise
    std::string error;        // the failure's text; "" otherwise
    std::vector<Dolvan_member_copy> members;
    std::string request_file;  // name of the request file (written or planned)
    // Rows inserted or replaced: the vams_archive row when inserted, the
    // archive_files rows of the archive (one per extension of its members),
    // each association member recorded. The qoarchives stamp is not counted
    // (its statement reports no row count).
    int rows_written = 0;
    int copies = 0;                  // member files copied to ingest
    unsigned long long bytes = 0;    // their total size
    std::string osf;                 // "created", "present", or "" when not reached
    std::vector<std::string> notes;  // things worth telling that are no failure
    // The hand-over still to do (defer_handover): the copies' flush and the
    // OSF under `ingest_data_id`, its commands limited to `osf_timeout` s.
    bool handover_pending = false;
    std::string ingest_data_id;
    double osf_timeout = 0.0;
    // Seconds the dataset took: its own steps and its share of the hand-over.
    double seconds = 0.0;
};

// The task of the process, constructed on the first call from `trel` (the
// database layer is handed `trel` first, so that its items "DSQUERY" and
// "TREL_DB" may come from the resource file); later calls return the same task
// whatever they pass. `trel` must live as long as the process uses the task. A
// start-up failure ends the process with exit status 1.
Dolvan& dolvan_instance(const Trel_env& trel);

// Archives the dataset `dataset` of data id `data_id` with the task `task`,
// through the steps above; `trel` is the environment the task was built
// from. Never throws for a failure of the dataset: the result says which step
// failed and why, the records' transaction is rolled back, and nothing is
// half-visible (files appear whole, rows by transaction). The task's `_obs`,
// `_areq`, `_set_id` and `_archive_class` describe the dataset during the
// call and are reset afterwards. Exceptions thrown by `between_steps` pass
// through; it is never called while the records' transaction is open.
Dolvan_run_result dolvan_archive_dataset(Dolvan& task, const Trel_env& trel, const std::string& dataset,
                                         const std::string& data_id, const Dolvan_run_options& options);

// Completes the deferred hand-over of every result in `results` that is
// handover_pending: one flush of the directories that received their copies,
// then the OSF of each dataset, in order. A failure is recorded in its result
// (a failed flush fails all of them at "copies"); results that are not
// pending are left as they are. `options.between_steps` is called before the
// flush and before each OSF.
void dolvan_finish_handover(Dolvan& task, std::vector<Dolvan_run_result>& results, const Dolvan_run_options& options);

// The total size of the result's members, in bytes.
unsigned long long dolvan_member_bytes(const Dolvan_run_result& result);

// The outcome line of a result, as the driver logs it (with the dataset's
// "[<dataset> <data id>]" context) once the outcome is final: "<outcome>:
// N members, N bytes, S s", a failure as "failed at <step>: <error>; N
// members, ...". Members and bytes are those of the dataset's members.
std::string dolvan_outcome_line(const Dolvan_run_result& result);

// One line of text for a result: "<dataset> <data id>: <outcome>", then for a
// failure " at <step>: <error>".
std::string dolvan_result_text(const Dolvan_run_result& result);

#endif
