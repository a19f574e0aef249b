// osf_store.h - the OSF store of the platform commands osf_present and osf_create.
//
// OSFs are kept as files under one root directory, named by the environment
// variable TREL_OSF_ROOT, one subdirectory per pipeline path and, inside it,
// one per dataset holding one file per data id:
//
//     $TREL_OSF_ROOT/<path>/<dataset>/<data id>
//
// An OSF file holds "name=value" lines: "path", "dataset", "data_id", then one
// "stage.<stage id>=<status>" line per stage in the order given, and, for a
// stage that a task has claimed, one "claim.<stage id>=<holder>" line after
// the stages (osf_update writes them).
//
// What the store relies on, also on a shared (NFS) file system: link() and
// rename() are atomic, and flock() locks are seen by every client (Linux's
// NFS client maps them to byte-range locks of the server). A new OSF appears
// by link() (of two creators exactly one wins); a changed OSF replaces the old
// file by rename() under the dataset's update lock "<dataset dir>/.<data id>.lock",
// so that readers always see one whole file and writers never lose each
// other's changes. Where the file system can exchange two names atomically
// (renameat2 RENAME_EXCHANGE: not NFS, where rename() is used), the new file
// is exchanged with the old, which stays as the temporary "<dataset dir>/.<data
// id>.update" and is written over by the next update: readers without the
// update lock hold it shared while they read (read_osf_shared). A lock is
// released by the kernel when its holder dies.
#ifndef TREL_OSF_STORE_H
#define TREL_OSF_STORE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "trel_osf.h"

namespace osf {

// Exit statuses shared by the commands, besides OSF_PRESENT (osf_present:
// the OSF exists), OSF_NO_SUCH_OSF (osf_present, osf_update: no such OSF)
// and OSF_NOT_AS_EXPECTED (osf_update: a condition did not hold) of
// trel_osf.h.
constexpr int EXIT_CREATED = 0;  // osf_create: the OSF was created
constexpr int EXIT_ERROR = 1;  // any command: usage or system error
constexpr int EXIT_EXISTS = 2;  // osf_create: the OSF was already there

// What a command was asked: the three keys and, for osf_create, the stages.
struct Request {
    std::string path;
    std::string dataset;
    std::string data_id;
    std::vector<std::pair<std::string, std::string>> stages;  // stage id, status
    // osf_update only: the stage statuses the OSF must show for the update to
    // be made ("-w STAGE=STATUS"), the claim holder that the conditioned
    // stages must show ("-m HOLDER"), and the holder recorded for the stages
    // set ("-k HOLDER"; without it the claims of the stages set are cleared).
    std::vector<std::pair<std::string, std::string>> conditions;
    std::string match_claim;
    bool match_claim_given = false;
    std::string claim;
    bool claim_given = false;
};

// One OSF as its file holds it.
struct Osf {
    std::string path;
    std::string dataset;
    std::string data_id;
    std::vector<std::pair<std::string, std::string>> stages;  // in file order
    std::vector<std::pair<std::string, std::string>> claims;  // stage id, holder
};

// Reads "-p PATH -f DATASET -t ID" and, when `with_stages`, any number of
// "-c STAGE -s STATUS" pairs from the arguments after the program name. Every
// option takes the next argument as its value, whatever it looks like.
// Returns false with `error` set on an unknown option, a missing value, a key
// given twice or missing, a "-s" without its "-c", or a value that is not
// acceptable (see valid_key and valid_value).
bool parse_arguments(int argc, char** argv, bool with_stages, Request& request, std::string& error);

// Reads the arguments of osf_update: "-p -f -t" as above, one or more
// "-c STAGE -s STATUS" pairs, any number of "-w STAGE=STATUS" conditions, and
// at most one "-m HOLDER" and one "-k HOLDER". Returns false with `error` set
// as parse_arguments does, and when no stage is set.
bool parse_update_arguments(int argc, char** argv, Request& request, std::string& error);

// A key (path, dataset, data id) must be non-empty, must not be "." or "..",
// and must hold neither "/" nor a control character, so that it names exactly
// one entry inside the store.
bool valid_key(const std::string& key);

// A dataset name is a key that is not the name of a path's index directory
// (".index", see osf_index.h).
bool valid_dataset(const std::string& dataset);

// A stage id or status must be non-empty and hold no control character and,
// for a stage id, no "=".
bool valid_value(const std::string& value, bool is_stage_id);

// The root directory from TREL_OSF_ROOT. Returns false with `error` set when
// the variable is unset or empty or does not name a directory.
bool store_root(std::string& root, std::string& error);

// The OSF file of `request` under `root`.
std::string osf_file(const std::string& root, const Request& request);

// Whether the OSF of `request` exists: 1 yes, 0 no, -1 on an error (`error` set).
int osf_exists(const std::string& root, const Request& request, std::string& error);

// Creates the OSF of `request` atomically: the file is written whole under a
// temporary name and then linked to its name, which fails when it exists, so of
// two concurrent creations exactly one succeeds. Returns EXIT_CREATED,
// EXIT_EXISTS, or EXIT_ERROR with `error` set.
int osf_create(const std::string& root, const Request& request, std::string& error);

// Reads the OSF file `file` into `osf`. Returns 1 when read, 0 when there is
// no such file, -1 with `error` set when it cannot be read or is not an OSF.
int read_osf(const std::string& file, Osf& osf, std::string& error);
// read_osf for a reader that does not hold the OSF's update lock: holds it
// shared for the read, since an update writes its new file over the file
// that the OSF was before the last update (see osf_update_many). An OSF never
// updated has no lock file and is read as it is. Must not be called while
// this process holds the update lock of the same OSF.
int read_osf_shared(const std::string& file, Osf& osf, std::string& error);

// Calls `work` with the OSF file `file` read (1, or 0 when there is no such
// OSF, with an empty Osf) while this process holds the OSF's update lock
// exclusively, so that no update changes it meanwhile. Returns what `work`
// was given, or -1 with `error` set when the lock cannot be taken or the
// file cannot be read (`work` is not called then).
int with_update_lock(const std::string& file, const std::function<void(int, const Osf&)>& work, std::string& error);

// The status of `stage` in `osf`, or "" when it has no such stage; the same
// for the holder of a claim.
std::string stage_status(const Osf& osf, const std::string& stage);
std::string claim_holder(const Osf& osf, const std::string& stage);

// Changes the OSF of `request` under its update lock: when every condition
// holds (each conditioned stage shows its status and, with match_claim_given,
// its claim is held by match_claim), each stage of `request.stages` takes its
// status (a stage the OSF lacks is added at the end) and its claim becomes
// `request.claim` (claim_given) or none. The new file replaces the old whole.
// Returns EXIT_CREATED (0) when changed, OSF_NOT_AS_EXPECTED when a condition
// did not hold (nothing changed), OSF_NO_SUCH_OSF when there is no such OSF, or
// EXIT_ERROR with `error` set.
int osf_update(const std::string& root, const Request& request, std::string& error);

// Makes several changes as osf_update makes one, with one flush for all of
// them (the locks of all are held until each file is replaced). results[i]
// and errors[i] are those of requests[i]. A request must not name an OSF
// that an earlier request of the same call names.
void osf_update_many(const std::string& root, const std::vector<Request>& requests, std::vector<int>& results,
                     std::vector<std::string>& errors);

}  // namespace osf

#endif
