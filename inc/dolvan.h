// dolvan.h - the archive request task: start-up, configuration and the per-dataset operations.
//
// One Dolvan lives in the host process for the whole run. Its constructor reads
// the task's configuration resources, checks the trailer log directory and
// loads the two reference tables; any failure there writes one message and ends
// the process with exit status 1. For each dataset the host's driver sets
// `_obs`, `_archive_class` and `_areq`, then calls the operations below, which
// report failures by throwing No_entry<std::string> or Bad_val<std::string>
// (after logging them). Every operation logs through its own Msg with an empty
// caller name. Single-threaded; every database statement uses query slot 1.
#ifndef DOLVAN_H
#define DOLVAN_H

#include "dolvan_api.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "dolvan_obs.h"
#include "pipeline.h"
#include "vamreq_public.h"

class Dolvan_arch_map;
class Dolvan_valid_extension;
class Event;
class Trel_env;

// Keys and values of the task. Each text constant holds its own name;
// NAME_LENGTH is the size of the dataset-name buffers used when walking a
// request. The keys that a data id's rule set reads (DATASET_DIR,
// CONVERT_ASCII) and NAME_PLACEHOLDER come from dolvan_obs.h.
const std::string QOARCHIVES_FLAG = "QOARCHIVES_FLAG";
const std::string INGEST_DATA_DIR = "INGEST_DATA_DIR";
const std::string PROCESS_TYPE = "PROCESS_TYPE";
const std::string GENERIC = "GENERIC";
const int NAME_LENGTH = 40;
const std::string TRACK_EXT = "TRACK_EXT";
const std::string INGEST_TABLE_FILTER = "INGEST_TABLE_FILTER";
const std::string INGEST_PATH_NAME = "INGEST_PATH_NAME";
const std::string INGEST_STAGE_ID1 = "INGEST_STAGE_ID1";
const std::string INGEST_STAGE_STATUS1 = "INGEST_STAGE_STATUS1";
const std::string INGEST_STAGE_ID2 = "INGEST_STAGE_ID2";
const std::string INGEST_STAGE_STATUS2 = "INGEST_STAGE_STATUS2";
const std::string LOG_DIR = "LOG_DIR";
const std::string MISSION = "MISSION";
const std::string ASN_TABLE_DIR = "ASN_TABLE_DIR";
// The response of a vams_archive row until the archive answers its request.
// Once it has moved on, the archive has taken the request and ingest the
// dataset: its request file, ingest copies and OSF may be gone, as they
// should, and its copies are no longer its own (another dataset may replace
// them).
const std::string PENDING = "PENDING";
// The failure of update_request_members when its insert adds no row.
const std::string FAILED_MEMBER_INSERT_TEXT = "Failed to update request members table.";

class DOLVAN_API Dolvan : public Pipeline_task {
public:
    // Constructs the task and runs initialize_instance(trel). Returns only when
    // start-up succeeded; otherwise the process has ended with exit status 1.
    explicit Dolvan(const Trel_env& trel);

    // Reads the configuration, in this order: the pipeline path name, then the
    // resources MISSION, LOG_DIR, INGEST_PATH_NAME, INGEST_STAGE_ID1,
    // INGEST_STAGE_STATUS1, INGEST_STAGE_ID2, INGEST_STAGE_STATUS2,
    // INGEST_TABLE_FILTER and INGEST_PATH_ROOT. Then checks that LOG_DIR names
    // an existing entry (glob characters in it match only themselves) and
    // loads the archive class map and the valid extension table from the
    // database (the database is not touched when a resource or the log
    // directory is missing). Each failure writes one message and ends
    // the process with exit status 1:
    //   "Missing required path resource" + text   (first missing item only)
    //   "Trailer log file directory, " + dir + " does not exist. "
    //   "Error reading archive classes: " + text
    //   "Error reading valid extensions: " + text
    // Only Trel_exceptions are caught; any other exception passes on. Called
    // once, by the constructor.
    void initialize_instance(const Trel_env& trel);

    // Releases the configuration and the two reference tables. The rule set
    // `_obs` and the request `_areq` belong to the driver and are not touched.
    virtual ~Dolvan();

    // Ends the process at once with exit status 0, writing nothing and saving
    // nothing; a request being built is abandoned. The arguments are not used.
    virtual void process_halt_event(const std::string& title, Event* evt, const Trel_env& trel) override;

    // --- Request assembly ---

    // Assembles the request for the dataset in hand: adds one dataset entry
    // (kept whatever follows) with archive class `archclass`, gathers the
    // files whose extension the valid extension table allows for `obs`'s data
    // id, converts ASCII files to FITS when `_obs` asks for it (files ending in
    // ".fits" are never converted) and adds each resulting file as a member, in
    // ascending byte order of the gathered names. A converted file is the
    // member dataset directory + "/" + dataset name + "_" + lower-case
    // extension + ".fits"; a file whose content is FITS or compressed already
    // is a member under its own name (after a Msg::W warning), and a gathered
    // conversion of another gathered file is no member of its own. `obs` must
    // be `_obs`. Ends with "<n> files are collected for archiving." at Msg::I,
    // n being the number of members added.
    // Throws No_entry "No files for " + filter when nothing is gathered (after
    // " 0 file members are collected for archiving." at Msg::E), No_entry
    // "Member file " + name + " is " + what it is + ", not a regular file" for
    // a directory, FIFO, device or socket and "Cannot read member file " +
    // name for a member that cannot be opened for reading (after a Msg::E
    // message; every member is checked: a file after it has been added, a
    // trailer before it is converted), and No_entry
    // naming both files when two files would become one conversion; passes on
    // the exceptions of convert_tra, add_file_member, the rule set and the
    // valid extension table. Members added before a failure stay. Failures
    // that the system caused carry its reason (dolvan_failure.h) beside their
    // fixed text.
    void process_generic(Dolvan_obs* obs, const std::string& archclass);

    // Appends a dataset entry to `_areq` with the dataset directory of `_obs`
    // (Dolvan_obs::get_directory) followed by "/", `_obs`'s dataset name and
    // `archive_class`, and stores
    // its handle in `_set_id`. Passes on the rule set's No_entry for an absent
    // "DATASET_DIR".
    void create_dataset_entry(const std::string& archive_class);

    // Adds `filename` as a member of the dataset entry `_set_id`. On failure
    // writes "Error gathering file, " + name + line break + "Reason: " + the
    // package's text at Msg::E and throws No_entry "Error adding" + name,
    // carrying the system's reason (why the file cannot be examined).
    void add_file_member(const std::string& filename);

    // --- Trailer conversion ---

    // Converts the ASCII file `ascii_name` into the FITS table file
    // `fits_name`. `ascii_name` is looked up as it stands (glob characters in
    // it match only themselves). When no file of that name exists, returns
    // after the "Converting " message without creating anything. Otherwise the FITS
    // file is written aside and put in place whole (nothing is created or
    // emptied first; a symbolic link or another non-regular file under the
    // FITS name is refused, never followed); a failed conversion leaves no
    // file under the FITS name (an earlier one is removed: it would be taken
    // for this trailer's) and no temporary. On success it takes the
    // modification time of its ASCII source, and when lines of the text had
    // to be changed to be valid FITS text (TFITS_changed_lines) one Msg::W
    // warning names the file and how many lines. The ASCII file is never
    // changed. The failures below that the system or the conversion caused
    // carry its reason (dolvan_failure.h).
    // Throws No_entry (after a Msg::E message):
    //   "Error converting ASCII to FITS"   the file search cannot be prepared
    //   "Error converting ASCII to FITS: name of N characters (at most 4095)"
    //                                      a name does not fit the conversion
    //                                      (entry: that name); nothing is created
    //   "Error opening fits trailer"       `fits_name` is a link or not a regular
    //                                      file, or its directory cannot be
    //                                      written in (the reason says which)
    //   "Error converting text in trailer" the conversion failed
    void convert_tra(const std::string& ascii_name, const std::string& fits_name);

    // --- Archive records ---

    // Inserts the dataset's `vams_archive` row (dataset name of `_obs`, its
    // VAMS archive class, the request's archive date and file count, the
    // request time `reqdate`, type "DISK", response "PENDING", the name
    // component of the pipeline path) unless a row equal in every field but
    // the file count and catalog date is present. Returns 0 when inserted, 1
    // when such a row was present (warning at Msg::W) or the insert failed.
    // Throws Bad_val naming the field and the value when the dataset name,
    // archive class or path component does not fit its record field, before
    // any statement runs; passes on the archive class map's No_entry.
    // `_areq` must hold at least one member.
    int create_vams_archive(time_t reqdate);

    // Records one `archive_files` row per member file of the request
    // (dataset name of `_obs`, `_archive_class`, the archive date, up to three
    // characters of the file's extension): the matching rows are deleted, then
    // the row is created; their results are not examined. A member without an
    // extension is reported ("Failed to get file ext;" + name at Msg::E) and
    // skipped. Throws Bad_val when the dataset name or archive class does not
    // fit its record field, before any statement runs.
    void track_ext();

    // Stamps the request's archive date and total file count on the
    // `qoarchives` record of every dataset entry of the request. Throws
    // Bad_val when a dataset name read back from the request has NAME_LENGTH
    // characters or more, before any statement runs.
    void update_qoarchives();

    // --- Association members ---

    // Adds the record (data_id, group_name, member_name) to `request_members`;
    // the values travel as bound parameters. Throws No_entry "Entry already
    // exists in request members table for, " + group + " data id " + data id
    // when the record is present (after a Msg::E message), and No_entry
    // "Failed to update request members table." when the insert adds no row.
    void update_request_members(const std::string& data_id, const std::string& group_name,
                                const std::string& member_name);

    // True when `request_members` holds the record (data_id, group_name,
    // member_name): the existence test of update_request_members, without
    // its message. A select that fails throws No_entry naming the lookup and
    // the database's reason: a failed test is never "absent".
    bool has_request_member(const std::string& data_id, const std::string& group_name, const std::string& member_name);

    // --- Ingest hand-off ---

    // The names of all member files of `_areq`, dataset entry by dataset
    // entry, each entry's files in the order of their addition. Empty for a
    // request without members.
    std::vector<std::string> get_list_of_files();

    // The ingest directory of a member: _ingest_path_root + "/" + the
    // subdirectory + "/". The subdirectory is `_archive_class` in lower case,
    // or, for the association table (`association_table`), the rule set's
    // "ASN_TABLE_DIR". Needs `_obs`; passes on its No_entry for an absent
    // "ASN_TABLE_DIR" (asked for only when `association_table`).
    std::string ingest_directory(bool association_table) const;

    // Where ingest receives the member file `file`: ingest_directory of it
    // followed by its destination name (Dolvan_obs::get_destination_name).
    // The one computation of a member's ingest path: the copies, the reports
    // and the checks of the copies all use it.
    std::string ingest_destination(const std::string& file, bool association_table) const;

    // Copies every member file to its ingest_destination, creating the
    // directory when missing. Only the first file, and only when `copy_asn` is
    // true, is the association table. A failed copy writes
    // "Error copying file " + file + ", to " + destination at Msg::E and throws
    // No_entry "Error status on file copy" (carrying the system's reason:
    // that of the making of the directory when it could not be made, or that
    // a symbolic link stands at the destination, which is left as it is);
    // files copied before stay, later
    // ones are not copied, and no partial file is left.
    void copy_to_ingest_path(bool copy_asn);

    // Runs "osf_present -p <ingest path> -f <dataset> -t <id>" (each value one
    // argument, no shell), after writing "Spawning command: " + its command
    // line at Msg::I, and judges its run: true for exit status 55 (after a
    // Msg::W message), false for 56. A command that could not be started
    // writes "Error spawning command: " + its command line; one killed or
    // timed out writes its command line and how it ended at Msg::E. Throws
    // Bad_val "OSF_test on INGEST pipe: " + ingest path + " failed. " for any
    // status but 55 and 56 and when the command could not be started,
    // carrying the reason (dolvan_failure.h): why it could not start, how it
    // ended, or its exit status.
    bool is_duplicate_INGEST_OSF(const std::string& dataset, const std::string& id);

    // Runs "osf_create -p <ingest path> -f <dataset_name> -t <data_id>
    // -c <stage1> -s <status1> -c <stage2> -s <status2>" (each value one
    // argument, no shell) and judges its run: true for exit status 0, false
    // for any other (a command killed or timed out is such a failed command,
    // after a Msg::E message saying so). Throws No_entry "OSF_create on
    // INGEST pipe: " + ingest path + " failed. " only when the command could
    // not be started (after "Error spawning command: " + its command line).
    bool create_INGEST_OSF(const std::string& dataset_name, const std::string& data_id);

    // --- Host side (defined by the per-dataset driver) ---

    // The task instance of the process, constructed on first use from `trel`.
    static const Pipeline_task* get_instance(const Trel_env& trel);

    // Runs the whole archive of the dataset the environment names and returns
    // the driver's report.
    std::string process_request(const Trel_env& trel);

    std::string _mission;
    std::string _log_dir;
    std::string _ingest_path_name;
    std::string _ingest_stage_name1;
    std::string _ingest_stage_status1;
    std::string _ingest_stage_name2;
    std::string _ingest_stage_status2;
    std::string _asn_table_filter;
    std::string _ingest_path_root;
    std::string _path;
    Dolvan_arch_map* _archive_map;
    Dolvan_valid_extension* _ext;
    Dolvan_obs* _obs;
    VAMREQ _areq;
    VAMREQ_DATASET _set_id;
    std::string _archive_class;

private:
    Dolvan(const Dolvan&) = delete;
    Dolvan& operator=(const Dolvan&) = delete;
};

#endif
