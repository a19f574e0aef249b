// dolvan_driver.cpp - the per-dataset driver of the archive request task.
#include "dolvan_driver.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbm_archive_files.h"
#include "dbm_vams_archive.h"
#include "dolvan.h"
#include "dolvan_arch_map.h"
#include "dolvan_common.h"
#include "dolvan_copy_owner.h"
#include "dolvan_failure.h"
#include "dolvan_fields.h"
#include "dolvan_fits.h"
#include "dolvan_handover.h"
#include "dolvan_obs.h"
#include "dolvan_request_date.h"
#include "dolvan_schema.h"
#include "dolvan_time_zone.h"
#include "dolvan_valid_extension.h"
#include "msg.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_osf.h"
#include "trel_str.h"
#include "trel_sys.h"
#include "trel_time.h"
#include "vamreq_public.h"

namespace {

const char* const OSF_TIMEOUT = "OSF_TIMEOUT";
const double DEFAULT_OSF_TIMEOUT = 60.0;

using Failure = Bad_val<std::string>;

// The driver's own items for one dataset (see the header).
struct Driver_settings {
    std::string data_type;  // lower-case process type
    bool track_ext = true;
    bool qoarchives = true;
    std::string request_dir;  // ends with "/"
    double osf_timeout = DEFAULT_OSF_TIMEOUT;
};

// True once the database holds this process's time zone: found at start-up
// (dolvan_instance), or recorded by a committed records transaction.
bool time_zone_recorded = false;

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
    Dolvan_archive_records records;  // of the planned archive (decide_state)
    std::vector<std::string> planned_sources;  // the plan's members as read (check_planned_sources)
    // Destinations that hold this run's member already, as another dataset's
    // pending copy: left as they are (claim_copy).
    std::set<std::string> shared_copies;
    bool copy_conflict = false;  // a destination belongs to another dataset's pending copy
    // The request date's file name, held against other hosts from its choice
    // until the request file is written.
    std::unique_ptr<Request_date> request_name;
};

// Hands the task back in the state it had before the dataset: no rule set,
// no request.
class Task_reset {
public:
    explicit Task_reset(Dolvan& task) : _task(task) {}
    ~Task_reset() {
        VAMREQ_free(&_task._areq);
        _task._obs = nullptr;
        _task._set_id = 0;
        _task._archive_class.clear();
    }
    Task_reset(const Task_reset&) = delete;
    Task_reset& operator=(const Task_reset&) = delete;

private:
    Dolvan& _task;
};

// Turns one of the platform's flushes off while it lives, and back on at the
// end, for files whose flush the hand-over's batch flush takes over (before
// any OSF appears): SYS_set_copy_sync for the ingest copies,
// SYS_set_entry_sync for the directory entries of the converted trailers and
// the request file.
class Batched_flush {
public:
    explicit Batched_flush(void (*set)(int)) : _set(set) { _set(0); }
    ~Batched_flush() { _set(1); }
    Batched_flush(const Batched_flush&) = delete;
    Batched_flush& operator=(const Batched_flush&) = delete;

private:
    void (*_set)(int);
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string file_name_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

unsigned long long file_size(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return 0;
    return static_cast<unsigned long long>(status.st_size);
}

// The value of `key` from the data id's class, else from the task's
// resources, else `fallback`; an absent item without fallback fails.
std::string driver_item(const Dataset_run& run, const std::string& key, const std::string* fallback) {
    std::string value;
    if (run.obs->read_optional(key, value)) return value;
    if (run.trel.has_res_item(key)) return run.trel.get_res_item(key);
    if (fallback != nullptr) return *fallback;
    throw No_entry<std::string>(key, "the item " + key + " is missing from the class of data id " + run.result.data_id +
                                         " and from the resource file " + run.trel.resource_file());
}

std::string driver_item(const Dataset_run& run, const std::string& key, const std::string& fallback) {
    return driver_item(run, key, &fallback);
}

double read_timeout(const Dataset_run& run) {
    std::string text = driver_item(run, OSF_TIMEOUT, std::to_string(static_cast<int>(DEFAULT_OSF_TIMEOUT)));
    char* end = nullptr;
    errno = 0;
    long seconds = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || seconds < 0)
        throw Failure(text, std::string(OSF_TIMEOUT) + " value \"" + text + "\" is not a whole number of seconds");
    return static_cast<double>(seconds);
}

Driver_settings read_settings(const Dataset_run& run) {
    Driver_settings settings;
    std::string process_type = driver_item(run, PROCESS_TYPE, GENERIC);
    if (process_type != GENERIC)
        throw Failure(process_type, PROCESS_TYPE + " \"" + process_type + "\" of data id " + run.result.data_id +
                                        " is not supported (only " + GENERIC + ")");
    settings.data_type = STR_lower(process_type);
    settings.track_ext = is_yes(driver_item(run, TRACK_EXT, "Y"));
    settings.qoarchives = is_yes(driver_item(run, QOARCHIVES_FLAG, "Y"));
    settings.request_dir = driver_item(run, INGEST_DATA_DIR, nullptr);
    if (settings.request_dir.empty()) throw Failure("", INGEST_DATA_DIR + " is empty");
    if (STR_lower(settings.request_dir) != settings.request_dir)
        throw Failure(settings.request_dir, INGEST_DATA_DIR + " \"" + settings.request_dir +
                                                "\" must be in lower case: request file names are lower-cased whole");
    if (!ends_with(settings.request_dir, "/")) settings.request_dir += "/";
    settings.osf_timeout = read_timeout(run);
    return settings;
}

// Records that `result`'s dataset failed at `step` with `error`; the failure
// is logged with the dataset's outcome line, once it is final.
void fail_step(Dolvan_run_result& result, const std::string& step, const std::string& error) {
    result.failed_step = step;
    result.error = error;
    result.outcome = Dolvan_outcome::failed;
    result.handover_pending = false;
}

// Runs `body` as step `step` of `result`'s dataset: a failure is recorded in
// the result with the step's name and the exception's text (false).
template <class Body>
bool guard_step(Dolvan_run_result& result, const char* step, Body body) {
    std::string error;
    try {
        body();
        return true;
    } catch (const Trel_exceptions& failure) {
        // The step's fixed text, and the system's reason when it carries one.
        error = dolvan_failure_text(failure);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    fail_step(result, step, error);
    return false;
}

// Enters step `step`: calls between_steps, then step_started with its name.
void enter_step(const Dolvan_run_options& options, const char* step) {
    if (options.between_steps) options.between_steps();
    if (options.step_started) options.step_started(step);
}

// Runs one step of `result`'s dataset after entering it: a failure is
// recorded in the result and ends the dataset (false). `started` is the name
// step_started is given, when it is not the step's.
template <class Body>
bool run_step(Dolvan_run_result& result, const Dolvan_run_options& options, const char* step, Body body,
              const char* started = nullptr) {
    enter_step(options, started != nullptr ? started : step);
    return guard_step(result, step, body);
}

std::string context_of(const Dolvan_run_result& result) { return result.dataset + " " + result.data_id; }

// The dataset's one outcome line, written when its outcome is final: an
// error for a failure, information otherwise; the headline a terminal shows
// for the dataset.
void log_outcome(const Dolvan_run_result& result) {
    Msg_context context(context_of(result));
    Msg msg("");
    msg << sev(result.outcome == Dolvan_outcome::failed ? Msg::E : Msg::I) << headline << dolvan_outcome_line(result)
        << endm;
}

template <class Body>
bool run_step(Dataset_run& run, const char* step, Body body, const char* started = nullptr) {
    return run_step(run.result, run.options, step, body, started);
}

// Refuses a data id that has no resource class, naming the class the
// resource file lacks.
void check_rule_class(const Dataset_run& run) {
    const std::string prefix = STR_upper(run.result.data_id) + ".";
    std::map<std::string, std::string> items;
    try {
        run.trel.get_res_class(prefix, items);
    } catch (const No_entry<std::string>&) {
        throw Failure(run.result.data_id, "data id " + run.result.data_id + " has no rules: no resource class " +
                                              prefix + "* in the resource file " + run.trel.resource_file());
    }
}

// The archive class of the data id, refused with a text that names the
// table when the data id has no row there.
std::string archive_class_of(const Dataset_run& run) {
    try {
        return run.task._archive_map->get_archive_class(run.result.data_id);
    } catch (const No_entry<std::string>&) {
        throw Failure(run.result.data_id,
                      "data id " + run.result.data_id + " has no row in the database table archive_class_map");
    }
}

void prepare_task(Dataset_run& run) {
    check_rule_class(run);
    run.obs.reset(new Dolvan_obs(run.trel, run.result.dataset, run.result.data_id));
    run.settings = read_settings(run);
    run.task._obs = run.obs.get();
    run.task._archive_class = archive_class_of(run);
    run.vams_class = run.task._archive_map->get_vams_archive_class(run.result.data_id);
    VAMREQ_alloc(&run.task._areq);
}

// Refuses a dataset whose directory does not exist, before the search would
// report it as a dataset without files. The directory is that of the
// dataset's composed file filter; one holding pattern characters is left to
// the search.
void check_dataset_directory(const Dataset_run& run) {
    const std::string dir = directory_of(run.obs->get_file_filter());
    if (dir.find_first_of("*?[\\") != std::string::npos) return;
    struct stat status;
    if (stat(dir.c_str(), &status) == 0) return;
    const std::string item = " (DATASET_DIR of data id " + run.result.data_id + ")";
    if (errno == ENOENT || errno == ENOTDIR)
        throw Failure(dir, "the dataset directory " + dir + " does not exist" + item);
    throw Failure(dir, "the dataset directory " + dir + item + " cannot be read: " + std::strerror(errno));
}

bool is_association_table(const Dataset_run& run, const std::string& member) {
    return fnmatch(run.task._asn_table_filter.c_str(), file_name_of(member).c_str(), 0) == 0;
}

// Only the first member (in byte order) makes a dataset an association: a
// later member that matches the filter too is archived as a plain member,
// which is worth a warning naming it.
void warn_of_later_tables(const Dataset_run& run, const std::vector<std::string>& names) {
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (!is_association_table(run, names[i])) continue;
        Msg msg("");
        msg << sev(Msg::W) << "Member " << names[i] << " of " << run.result.dataset << " matches "
            << INGEST_TABLE_FILTER << " \"" << run.task._asn_table_filter << "\" but is not the first member ("
            << names.front() << "): only the first member makes a dataset an association, so it is archived"
            << " as a plain member" << endm;
    }
}

// Fills the member list of the result from `names` (request order).
void describe_members(Dataset_run& run, const std::vector<std::string>& names) {
    run.copy_asn = !names.empty() && is_association_table(run, names.front());
    warn_of_later_tables(run, names);
    run.result.members.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        Dolvan_member_copy member;
        member.source = names[i];
        member.destination = run.task.ingest_destination(names[i], run.copy_asn && i == 0);
        member.bytes = file_size(names[i]);
        run.result.members.push_back(member);
    }
}

void assemble(Dataset_run& run) {
    check_dataset_directory(run);
    run.task.process_generic(run.obs.get(), run.task._archive_class);
    VAMREQ_set_data_type(&run.task._areq, run.settings.data_type.c_str());
    describe_members(run, run.task.get_list_of_files());
}

// The rows of the association table, counted from 1, whose member name
// (entry k of `names` is row k + 1) is empty.
std::vector<std::size_t> unnamed_rows(const std::vector<std::string>& names) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].empty()) rows.push_back(i + 1);
    return rows;
}

// Reads the association table: every row's member name, in row order. A
// table that has rows and not one member name among them is refused: its
// member column is not one of member names (a table of another kind, or
// one damaged throughout), and an association recorded without a member
// would tell ingest of none. A table without rows is an association
// without members.
void read_association(Dataset_run& run) {
    if (!run.copy_asn) return;
    std::vector<std::string> product_types;
    std::vector<bool> present;
    const std::string& path = run.result.members.front().source;
    Dolvan_fits table(path);
    table.read_fits_table(run.asn_members, product_types, present);
    if (run.asn_members.empty() || unnamed_rows(run.asn_members).size() < run.asn_members.size()) return;
    throw Failure(path, "association table " + path + ": none of its " + std::to_string(run.asn_members.size()) +
                            (run.asn_members.size() == 1 ? " row" : " rows") +
                            " names a member (MEMNAME), so it is no association that can be recorded");
}

// Warns once of the rows of the association table that name no member and
// so are not recorded: their number and the first few row numbers.
void warn_of_unnamed_rows(const Dataset_run& run) {
    const std::vector<std::size_t> rows = unnamed_rows(run.asn_members);
    if (rows.empty()) return;
    const std::size_t shown = 5;
    std::string numbers;
    for (std::size_t i = 0; i < rows.size() && i < shown; ++i)
        numbers += (i == 0 ? "" : ", ") + std::to_string(rows[i]);
    if (rows.size() > shown) numbers += ", ...";
    Msg msg("");
    msg << sev(Msg::W) << "Association table " << run.result.members.front().source << ": "
        << static_cast<unsigned long>(rows.size())
        << (rows.size() == 1 ? " row has no member name (MEMNAME) and is"
                             : " rows have no member name (MEMNAME) and are")
        << " not recorded in request_members (" << (rows.size() == 1 ? "row " : "rows ") << numbers << ")" << endm;
}

time_t request_archdate(const Dataset_run& run) {
    time_t archdate = 0;
    if (VAMREQ_get_archdate(run.task._areq, &archdate) != VAMREQ_SUCCESS)
        throw Failure(run.result.dataset, "the request of " + run.result.dataset + " holds no member file");
    return archdate;
}

// The request date of a "PENDING" vams_archive row of this dataset, class and
// archive date left by an earlier run, or -1 when there is none.
time_t pending_request_date(const Dataset_run& run, time_t archdate) {
    VAMS_ARCHIVE key = {};
    if (!fill_field(key.dataset_name, run.result.dataset) || !fill_field(key.archclass, run.vams_class) ||
        !fill_field(key.archdate, date_text(archdate)) || !fill_field(key.response, PENDING))
        return -1;  // create_vams_archive refuses such a dataset with its own message
    VAMS_ARCHIVE_CON cursor = 0;
    VAMS_ARCHIVE row = {};
    DBM_vams_archive_select_init(key, &cursor);
    int found = DBM_vams_archive_select(&cursor, &row);
    std::string reason = found == 0 || found == KADB_NO_MORE ? "" : kadb_last_error();
    DBM_vams_archive_select_end(&cursor);
    // A lookup that failed must not read as "no pending row": the archive
    // would be recorded a second time under a new request date.
    if (!reason.empty())
        throw Failure(run.result.dataset,
                      "the lookup of a pending vams_archive row of " + run.result.dataset + " failed: " + reason);
    if (found != 0) return -1;
    time_t reqdate = parse_date_text(row.reqdate);
    if (reqdate == static_cast<time_t>(-1))
        throw Failure(row.reqdate, "the pending vams_archive row of " + run.result.dataset +
                                       " has the request date \"" + std::string(row.reqdate) +
                                       "\", which is not a date text of this time zone");
    return reqdate;
}

// A request date for a new request of an archive already recorded: now, or
// one second after its latest request when that is not earlier, so that the
// new request is a row of its own and its request file a file of its own.
time_t fresh_request_date(const Dataset_run& run) {
    time_t now = time(nullptr);
    if (run.records.reqdate.empty() || date_text(now) > run.records.reqdate) return now;
    time_t latest = parse_date_text(run.records.reqdate);
    return latest == static_cast<time_t>(-1) ? now : latest + 1;
}

// The request date: that of a pending row of the same archive; else the
// first second from now (or, when the dataset is archived again on purpose,
// from its fresh date) whose request file name no other request holds: the
// file name keeps only 19 characters of the dataset name.
void choose_request_date(Dataset_run& run) {
    run.request_name.reset(
        new Request_date(run.task._areq, run.settings.request_dir, run.result.dataset, run.task._archive_class));
    time_t pending = run.options.again ? -1 : pending_request_date(run, request_archdate(run));
    run.pending_row = pending != static_cast<time_t>(-1);
    if (run.pending_row) {
        run.request_name->take_pending(pending);
        run.reqdate = pending;
        run.result.notes.push_back("request date " + date_text(pending) + " of the pending archive row reused");
        return;
    }
    const time_t now = run.options.again ? fresh_request_date(run) : time(nullptr);
    run.reqdate = run.request_name->choose_free(now);
    if (run.reqdate != now)
        run.result.notes.push_back("request date " + date_text(run.reqdate) +
                                   " chosen: the request file names of the seconds before are taken");
}

// The archive_files rows of this dataset's archive: track_ext replaces the
// rows of each extension, so members sharing an extension share a row.
int archive_file_rows(const Dataset_run& run) {
    ARCHIVE_FILES key = {};
    if (!fill_field(key.dataset_name, run.result.dataset) || !fill_field(key.archclass, run.task._archive_class) ||
        !fill_field(key.archdate, date_text(request_archdate(run))))
        return 0;
    ARCHIVE_FILES_CON cursor = 0;
    ARCHIVE_FILES row = {};
    DBM_archive_files_select_init_literal(key, &cursor);
    int rows = 0;
    int status = 0;
    while ((status = DBM_archive_files_select(&cursor, &row)) == 0) ++rows;
    std::string reason = status == KADB_NO_MORE ? "" : kadb_last_error();
    DBM_archive_files_select_end(&cursor);
    if (!reason.empty())
        throw Failure(run.result.dataset,
                      "the count of the archive_files rows of " + run.result.dataset + " failed: " + reason);
    return rows;
}

// Records the association's members; one already recorded (by an earlier
// run) is found by its lookup and noted, not inserted again. A row without a
// member name has nothing to record and is passed over, all such rows with
// one warning.
void record_members(Dataset_run& run) {
    warn_of_unnamed_rows(run);
    for (const std::string& member : run.asn_members) {
        if (member.empty()) continue;  // no name to record (warn_of_unnamed_rows)
        if (run.task.has_request_member(run.result.data_id, run.result.dataset, member)) {
            run.result.notes.push_back("association member " + member + " was already recorded");
            continue;
        }
        try {
            run.task.update_request_members(run.result.data_id, run.result.dataset, member);
        } catch (const No_entry<std::string>& failure) {
            // The task's text for a failed insert does not say why; the
            // layer's last failure, the insert's own, does.
            if (failure.str() != FAILED_MEMBER_INSERT_TEXT) throw;
            throw Failure(member, failure.str() + " (" + kadb_last_error() + ")");
        }
        ++run.result.rows_written;
    }
}

// ---- Whose each ingest copy is (dolvan_copy_owner.h) ----------------------

// This run's request as the owners of the copies name it.
Copy_request copy_request(const Dataset_run& run) {
    return Copy_request{run.result.dataset, run.vams_class, date_text(request_archdate(run)), date_text(run.reqdate),
                        run.result.data_id};
}

// The path of `destination` under the ingest root: its name in the owners'
// table, the same on every host whatever the root's own path.
std::string ingest_key(const Dataset_run& run, const std::string& destination) {
    const std::string root = run.task._ingest_path_root + "/";
    return destination.compare(0, root.size(), root) == 0 ? destination.substr(root.size()) : destination;
}

// The failure of a claim of `member`'s destination that another dataset's
// pending copy holds: names both datasets and the file.
std::string copy_conflict_text(const Dataset_run& run, const Dolvan_member_copy& member,
                               const Copy_claim_result& claim) {
    const Copy_request& owner = claim.owner;
    std::string whose = "the archive of " + owner.dataset + " (data id " + owner.data_id + ", request " +
                        owner.reqdate + "), which ingest has not taken yet";
    std::string mine = run.result.dataset + "'s member " + member.source;
    if (!claim.copy_made)
        return "the ingest copy " + member.destination + " is recorded for " + whose +
               ", and is still to be copied there: " + mine + " is not copied to it";
    return "the ingest copy " + member.destination + " belongs to " + whose + ", and holds other bytes than " + mine +
           ": it is not replaced";
}

// Claims the destination of `member` for this run before it is copied:
// refused (a failure naming both datasets) when another dataset's copy that
// ingest has not taken is there with other bytes; a destination holding the
// member's bytes as such a copy already is left as it is. `request` is the
// run's (copy_request), made once for all its members: its archive date is a
// walk over every member of the request.
void claim_copy(Dataset_run& run, const Copy_request& request, const Dolvan_member_copy& member) {
    Copy_claim_result claim =
        dolvan_claim_copy(request, ingest_key(run, member.destination), member.destination, member.source);
    if (claim.claim == Copy_claim::owned) return;
    if (claim.claim == Copy_claim::shared) {
        run.shared_copies.insert(member.destination);
        run.result.notes.push_back("copy " + member.destination + " already holds " + member.source +
                                   ", as the pending copy of " + claim.owner.dataset + ": left as it is");
        return;
    }
    run.copy_conflict = true;
    throw Failure(member.destination, copy_conflict_text(run, member, claim));
}

// Claims every destination of the run, in the records transaction: every
// destination is known from the plan, so a dataset whose copy would replace
// another's fails before anything of it is recorded.
void claim_copies(Dataset_run& run) {
    const Copy_request request = copy_request(run);
    for (const Dolvan_member_copy& member : run.result.members) claim_copy(run, request, member);
}

// Copies `member` to its destination, making the directory when missing;
// `copies` and `bytes` count it.
void copy_member(Dataset_run& run, const Dolvan_member_copy& member) {
    const std::string reason = dolvan_copy_member(member.source, member.destination);
    if (!reason.empty())
        throw Failure(member.source, "cannot copy " + member.source + " to " + member.destination + ": " + reason);
    ++run.result.copies;
    run.result.bytes += member.bytes;
}

void write_records(Dataset_run& run) {
    // Until the database has this host's time zone, each records transaction
    // records it (or fails, when another host recorded another meanwhile).
    if (!time_zone_recorded) dolvan_record_time_zone(dolvan_time_zone());
    choose_request_date(run);
    claim_copies(run);
    int inserted = run.task.create_vams_archive(run.reqdate);
    if (inserted == 0) {
        ++run.result.rows_written;
    } else if (!run.pending_row) {
        throw Failure(run.result.dataset,
                      "the vams_archive row of " + run.result.dataset + " could not be inserted: " + kadb_last_error());
    } else {
        run.result.outcome = Dolvan_outcome::already_archived;
    }
    if (run.settings.track_ext) {
        run.task.track_ext();
        run.result.rows_written += archive_file_rows(run);
    }
    if (run.settings.qoarchives) run.task.update_qoarchives();
    record_members(run);
}

// The records as one transaction: committed whole, or rolled back. The
// dataset's lock (Dataset_lock) is held around it, so no other host tests for
// or inserts the same archive meanwhile.
void record_archive(Dataset_run& run) {
    if (kadb_begin() != 0)
        throw Failure(run.result.dataset, std::string("cannot begin the transaction: ") + kadb_last_error());
    try {
        write_records(run);
    } catch (...) {
        kadb_rollback();
        throw;
    }
    // A statement of the records that failed makes the commit roll back and
    // fail, naming it: the task's operations do not examine every status.
    if (kadb_commit() != 0) {
        std::string reason = kadb_last_error();
        if (kadb_in_transaction()) kadb_rollback();
        throw Failure(run.result.dataset, "cannot commit the records: " + reason);
    }
    time_zone_recorded = true;
}

void write_request_file(Dataset_run& run) {
    const std::string& dir = run.settings.request_dir;
    if (util_create_if_dir_missing(dir.c_str()) != 0)
        throw Failure(dir, "cannot create the request directory " + dir + ": " + std::strerror(errno));
    char name[VAMREQ_FILENAME_SIZE] = "";
    errno = 0;
    int status = run.options.tape_request ? VAMREQ_create_tape_request(&run.task._areq, dir.c_str(), run.reqdate, name)
                                          : VAMREQ_create_file(&run.task._areq, dir.c_str(), run.reqdate, name);
    int reason = errno;
    const std::string link = status != VAMREQ_SUCCESS && reason == ELOOP ? dolvan_link_refusal(name) : "";
    if (status != VAMREQ_SUCCESS)
        throw Failure(dir, "cannot write the request file in " + dir + ":" + VAMREQ_perror(status) + "(" +
                               (link.empty() ? std::strerror(reason) : link) + ")");
    run.result.request_file = name;
    // The file now holds the name; other hosts may choose again.
    if (run.request_name) run.request_name->release();
}

// Flushes to disk what `results` wrote (the copies, the request files, the
// converted trailers, whose entries were left to this flush): one flush of
// each file system holding them.
void flush_copies(const std::vector<Dolvan_run_result*>& results) {
    std::set<std::string> directories;
    for (const Dolvan_run_result* result : results) {
        for (const Dolvan_member_copy& member : result->members) {
            directories.insert(directory_of(member.destination));
            directories.insert(directory_of(member.source));
        }
        if (!result->request_file.empty()) directories.insert(directory_of(result->request_file));
    }
    std::vector<const char*> dirs;
    for (const std::string& dir : directories) dirs.push_back(dir.c_str());
    int failed = -1;
    if (SYS_sync_dirs(dirs.data(), static_cast<int>(dirs.size()), &failed) != 0) {
        std::string dir = failed >= 0 ? dirs[static_cast<std::size_t>(failed)] : "";
        throw Failure(dir, "cannot flush the files written in " + dir +
                               " (copies, request file, converted trailers): " + std::strerror(errno));
    }
}

// The copies of a new archive: every member, but those whose destination
// holds it already as another dataset's pending copy (claim_copies).
void copy_members(Dataset_run& run) {
    Batched_flush batch(SYS_set_copy_sync);
    if (!run.shared_copies.empty()) {
        for (const Dolvan_member_copy& member : run.result.members) {
            if (run.shared_copies.count(member.destination) == 0) copy_member(run, member);
        }
        return;
    }
    run.task.copy_to_ingest_path(run.copy_asn);
    run.result.copies = static_cast<int>(run.result.members.size());
    for (const Dolvan_member_copy& member : run.result.members) run.result.bytes += member.bytes;
}

// One dataset's OSF step as a chain of commands: the test first, so that an
// OSF that ingest already works on is never touched; without an OSF the
// creation; when the creation does not succeed, a second test, since an OSF
// that another host created meanwhile is no failure.
struct Osf_chain {
    enum Stage { test, create, retest };
    Dolvan_run_result* result = nullptr;
    Stage stage = test;
    std::vector<std::string> command;  // of the stage
    std::string creation_end;  // how a creation that did not succeed ended
};

// osf_present's answer; its failure names how the command ended when it was
// killed or timed out.
bool osf_answer(const Dolvan& task, const Osf_chain& chain, const Dolvan_command_run& run) {
    try {
        return task.osf_present_answer(chain.command, run);
    } catch (const Bad_val<std::string>& failure) {
        if (run.how.empty()) throw;
        throw Failure(failure.arg, failure.str() + "(osf_present " + run.how + ")");
    }
}

// Judges the run of `chain`'s command and moves the chain on. True when it
// has a next command to run; false when the OSF step of its dataset is done
// (result.osf set). Throws for a failure of the step.
bool judge_osf_run(const Dolvan& task, Osf_chain& chain, const Dolvan_command_run& run) {
    Dolvan_run_result& result = *chain.result;
    switch (chain.stage) {
        case Osf_chain::test:
            if (osf_answer(task, chain, run)) break;
            chain.stage = Osf_chain::create;
            return true;
        case Osf_chain::create:
            if (task.osf_create_answer(chain.command, run)) {
                result.osf = "created";
                return false;
            }
            chain.creation_end = run.how.empty() ? "ended with exit status " + std::to_string(run.status) : run.how;
            chain.stage = Osf_chain::retest;
            return true;
        case Osf_chain::retest:
            if (osf_answer(task, chain, run)) break;
            throw Failure(result.dataset, "osf_create " + chain.creation_end + " for " + result.dataset + " (data id " +
                                              result.ingest_data_id + ")");
    }
    result.osf = "present";
    return false;
}

// Judges a run of `chain`'s command as a step of its dataset: a failure is
// recorded in the result. True when the chain has a next command.
bool advance_osf_chain(const Dolvan& task, Osf_chain& chain, const Dolvan_command_run& run) {
    Msg_context context(context_of(*chain.result));
    bool next = false;
    guard_step(*chain.result, "osf", [&] { next = judge_osf_run(task, chain, run); });
    return next;
}

// Starts the command of `chain`'s stage as `child`, limited to its dataset's
// OSF timeout. A command that cannot be started is judged at once. True when
// a command runs; false when the chain has ended.
bool launch_osf_command(const Dolvan& task, Osf_chain& chain, SYS_child& child) {
    for (;;) {
        const Dolvan_run_result& result = *chain.result;
        Msg_context context(context_of(result));
        chain.command = chain.stage == Osf_chain::create
                            ? task.osf_create_command(result.dataset, result.ingest_data_id)
                            : task.osf_present_command(result.dataset, result.ingest_data_id);
        if (chain.stage != Osf_chain::create) task.announce_command(chain.command);
        std::vector<std::string> words = chain.command;
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        SYS_set_spawn_timeout(result.osf_timeout);
        if (SYS_spawn_start(argv.data(), &child) == 0) return true;
        if (!advance_osf_chain(task, chain, Dolvan_command_run())) return false;
    }
}

// How many OSF commands run side by side: one per processor.
std::size_t osf_commands_at_once() {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 1 ? static_cast<std::size_t>(processors) : 1;
}

// The OSF steps of the `pending` datasets, whose copies are flushed: the
// commands of several datasets run side by side, each dataset's in its order.
// The OSF commands running side by side: child i runs chain i's command.
struct Osf_commands {
    std::vector<Osf_chain> chains;
    std::vector<SYS_child> children;
};

// Writes a line of an OSF command's standard error into the log, as a
// warning naming the command, under its dataset's context.
void log_command_error_line(const SYS_child* child, const char* line, void* data) {
    const Osf_commands& commands = *static_cast<const Osf_commands*>(data);
    std::size_t index = static_cast<std::size_t>(child - commands.children.data());
    if (index >= commands.chains.size() || line[0] == '\0') return;
    Msg_context context(context_of(*commands.chains[index].result));
    Msg msg("");
    msg << sev(Msg::W) << child->program << " (standard error): " << line << endm;
}

// Captures the standard error of the OSF commands started while it lives.
class Osf_error_capture {
public:
    explicit Osf_error_capture(Osf_commands& commands) {
        SYS_set_spawn_error_handler(log_command_error_line, &commands);
    }
    ~Osf_error_capture() { SYS_set_spawn_error_handler(nullptr, nullptr); }
    Osf_error_capture(const Osf_error_capture&) = delete;
    Osf_error_capture& operator=(const Osf_error_capture&) = delete;
};

void create_osfs(const Dolvan& task, const std::vector<Dolvan_run_result*>& pending) {
    const std::size_t width = osf_commands_at_once();
    Osf_commands commands;
    std::vector<Osf_chain>& chains = commands.chains;
    std::vector<SYS_child>& children = commands.children;
    Osf_error_capture capture(commands);
    std::size_t next = 0;
    for (;;) {
        while (chains.size() < width && next < pending.size()) {
            Osf_chain chain;
            chain.result = pending[next++];
            SYS_child child;
            if (!launch_osf_command(task, chain, child)) continue;
            chains.push_back(chain);
            children.push_back(child);
        }
        if (chains.empty()) return;
        int ended = SYS_spawn_wait_any(children.data(), children.size());
        if (ended < 0) {  // none running: cannot happen while chains are active
            std::string reason = std::string("cannot wait for the OSF commands: ") + std::strerror(errno);
            for (Osf_chain& chain : chains) fail_step(*chain.result, "osf", reason);
            for (; next < pending.size(); ++next) fail_step(*pending[next], "osf", reason);
            return;
        }
        std::size_t slot = static_cast<std::size_t>(ended);
        if (advance_osf_chain(task, chains[slot], Dolvan::command_run(children[slot])) &&
            launch_osf_command(task, chains[slot], children[slot]))
            continue;
        chains.erase(chains.begin() + ended);
        children.erase(children.begin() + ended);
    }
}

// The archive `result` concerns.
Dolvan_archive_key archive_key(const Dolvan_run_result& result) {
    return Dolvan_archive_key{result.dataset, result.archclass, result.archdate};
}

// Gives up the dataset lock that `result` holds, if any.
void release_lock(Dolvan_run_result& result) {
    if (result.held_lock.empty()) return;
    kadb_release(result.held_lock.c_str());
    result.held_lock.clear();
}

// Records the hand-over of each of `done` (their OSF in place) in one
// transaction; a dataset whose record fails is failed at "hand-over", and a
// failed commit fails them all.
void record_handovers(const std::vector<Dolvan_run_result*>& done) {
    if (done.empty()) return;
    time_t now = time(nullptr);
    std::string failure;
    if (kadb_begin() != 0) failure = std::string("cannot begin the transaction: ") + kadb_last_error();
    std::vector<Dolvan_run_result*> recorded;
    for (Dolvan_run_result* result : done) {
        if (!failure.empty()) break;
        try {
            dolvan_record_handover(archive_key(*result), result->reqdate, result->ingest_data_id, result->osf, now);
            recorded.push_back(result);
        } catch (const Trel_exceptions& error) {
            fail_step(*result, "hand-over", error.str());
        }
    }
    if (failure.empty() && kadb_commit() != 0)
        failure = std::string("cannot commit the hand-over records: ") + kadb_last_error();
    if (failure.empty()) return;
    if (kadb_in_transaction()) kadb_rollback();
    for (Dolvan_run_result* result : done) {
        if (result->outcome != Dolvan_outcome::failed) fail_step(*result, "hand-over", failure);
    }
}

// While it lives, the OSF commands started leave the flush of their new
// OSF's directory entry to flush_osf_entries (osf_create's
// TREL_OSF_DEFER_ENTRY_SYNC): one flush of the store for the batch instead of
// one per OSF. The variable's earlier value comes back at the end.
class Deferred_osf_entries {
public:
    Deferred_osf_entries() {
        const char* before = std::getenv(OSF_DEFER_ENTRY_SYNC_VARIABLE);
        _had = before != nullptr;
        if (_had) _before = before;
        setenv(OSF_DEFER_ENTRY_SYNC_VARIABLE, "1", 1);
    }
    ~Deferred_osf_entries() {
        if (_had)
            setenv(OSF_DEFER_ENTRY_SYNC_VARIABLE, _before.c_str(), 1);
        else
            unsetenv(OSF_DEFER_ENTRY_SYNC_VARIABLE);
    }
    Deferred_osf_entries(const Deferred_osf_entries&) = delete;
    Deferred_osf_entries& operator=(const Deferred_osf_entries&) = delete;

private:
    bool _had = false;
    std::string _before;
};

// Flushes the OSF store's directories of the OSFs of `done`, before their
// hand-over is recorded: an OSF whose entry a crash could still lose must
// not count as handed over. A failure fails them all at "osf" (their OSFs
// stay; a rerun finds them and records the hand-over), and `done` is
// emptied.
void flush_osf_entries(const Dolvan& task, std::vector<Dolvan_run_result*>& done) {
    if (done.empty()) return;
    std::vector<std::string> datasets;
    for (const Dolvan_run_result* result : done) datasets.push_back(result->dataset);
    std::string error;
    if (OSF_sync_store(task._ingest_path_name, datasets, error)) return;
    for (Dolvan_run_result* result : done) fail_step(*result, "osf", error);
    done.clear();
}

// Flushes the copies of the `pending` results, creates their OSFs and records
// their hand-over; each failure is recorded in its result. A failed flush
// fails them all. Every dataset lock of `pending` is released at the end.
void hand_over(Dolvan& task, const std::vector<Dolvan_run_result*>& pending, const Dolvan_run_options& options) {
    if (pending.empty()) return;
    // Whatever happens: each lock released, each result's time grown by its
    // share of the hand-over, and its outcome line written.
    struct Finish_all {
        const std::vector<Dolvan_run_result*>& results;
        std::chrono::steady_clock::time_point start;
        ~Finish_all() {
            double share = TIME_seconds_since(start) / static_cast<double>(results.size());
            for (Dolvan_run_result* result : results) {
                release_lock(*result);
                result->seconds += share;
                log_outcome(*result);
            }
        }
    } finish{pending, std::chrono::steady_clock::now()};
    for (Dolvan_run_result* result : pending) result->handover_pending = false;
    Dolvan_run_result& first = *pending.front();
    if (!run_step(
            first, options, "copies", [&] { flush_copies(pending); }, "flush")) {
        for (Dolvan_run_result* result : pending) {
            if (result != &first) fail_step(*result, first.failed_step, first.error);
        }
        return;
    }
    enter_step(options, "osf");
    {
        Deferred_osf_entries deferred;
        create_osfs(task, pending);
    }
    std::vector<Dolvan_run_result*> done;
    for (Dolvan_run_result* result : pending) {
        if (result->outcome != Dolvan_outcome::failed && !result->osf.empty()) done.push_back(result);
    }
    flush_osf_entries(task, done);
    enter_step(options, "hand-over");
    record_handovers(done);
}

// The members a run makes of the dataset's gathered, allowed files (see
// Dolvan::plan_members), after adding the dataset's entry to the request.
// Throws as process_generic does when nothing is gathered.
std::vector<Dolvan_member> gathered_members(Dataset_run& run) {
    Dolvan_obs& obs = *run.obs;
    check_dataset_directory(run);
    run.task.create_dataset_entry(run.task._archive_class);
    std::map<std::string, std::string> files =
        obs.gather_files(run.task._ext->get_valid_extension_list(run.result.data_id));
    if (files.empty()) throw No_entry<std::string>("", "No files for " + obs.get_file_filter());
    return Dolvan::plan_members(obs, obs.do_FITS_conversion(), files);
}

// The plan: what process_generic would add, without converting anything. A
// planned conversion stands in the request as its ASCII source, whose
// modification time the FITS file takes, so the archive date is right.
void plan_members(Dataset_run& run) {
    std::vector<std::string> names;
    for (const Dolvan_member& member : gathered_members(run)) {
        names.push_back(member.name);
        run.task.add_file_member(member.source);
        run.planned_sources.push_back(member.source);
    }
    describe_members(run, names);
}

// Checks every planned member readable, as process_generic checks it, so
// that a dataset to be archived fails before anything of it is done, also in
// a dry run. Made once the state is known, and only for a dataset that is to
// be archived: one handed over already is not read again, so that an
// archived dataset whose file has since become unreadable is found handed
// over, not failed, and a rerun opens no member.
void check_planned_sources(Dataset_run& run) {
    for (const std::string& source : run.planned_sources) Dolvan::check_readable(source);
}

// True when `copy` exists with the size and the modification time of
// `original`: a whole copy (copies take their source's time) or conversion
// (a FITS trailer takes its source's time) of it.
bool made_from(const std::string& original, const std::string& copy) {
    struct stat source, made;
    if (stat(original.c_str(), &source) != 0 || stat(copy.c_str(), &made) != 0) return false;
    return source.st_mtim.tv_sec == made.st_mtim.tv_sec && source.st_mtim.tv_nsec == made.st_mtim.tv_nsec;
}

bool same_copy(const std::string& source, const std::string& destination) {
    return made_from(source, destination) && file_size(source) == file_size(destination);
}

// The assembly of an unfinished archive: as process_generic, but a trailer
// is converted only when its conversion is missing or was not made from the
// trailer as it is now.
void assemble_unfinished(Dataset_run& run) {
    std::vector<std::string> names;
    for (const Dolvan_member& member : gathered_members(run)) {
        // Every member is checked readable, as process_generic checks it.
        if (member.converted) Dolvan::check_readable(member.source);
        // A link under the FITS name is never taken for the conversion:
        // convert_tra refuses it.
        if (member.converted && (!made_from(member.source, member.name) || !dolvan_link_refusal(member.name).empty()))
            run.task.convert_tra(member.source, member.name);
        Dolvan::report_unconverted(*run.obs, member);
        run.task.add_file_member(member.name);
        if (!member.converted) Dolvan::check_readable(member.name);
        names.push_back(member.name);
    }
    VAMREQ_set_data_type(&run.task._areq, run.settings.data_type.c_str());
    describe_members(run, names);
}

// The request file's name under the run's request date.
std::string request_file_name(Dataset_run& run) {
    char name[VAMREQ_FILENAME_SIZE] = "";
    if (VAMREQ_filename(&run.task._areq, run.settings.request_dir.c_str(), run.reqdate, name) != VAMREQ_SUCCESS)
        throw Failure(run.settings.request_dir, "the request file name in " + run.settings.request_dir +
                                                    " does not fit " + std::to_string(VAMREQ_FILENAME_SIZE - 1) +
                                                    " characters");
    return name;
}

// The request file of an unfinished archive, unless it was written already
// (it appears only whole, under the name of its request date). A file of that
// name holding another dataset's request is not taken for it, nor replaced.
void write_missing_request_file(Dataset_run& run) {
    Request_date(run.task._areq, run.settings.request_dir, run.result.dataset, run.task._archive_class)
        .take_pending(run.reqdate);
    std::string name = request_file_name(run);
    struct stat status;
    if (stat(name.c_str(), &status) != 0) {
        write_request_file(run);
        return;
    }
    run.result.request_file = name;
    run.result.notes.push_back("request file " + name + " was written already");
}

// The copies of an unfinished archive that are missing or differ from their
// member, each claimed first (another dataset may have placed its own copy
// there meanwhile); `copies` and `bytes` count those made now.
void copy_missing_members(Dataset_run& run) {
    Batched_flush batch(SYS_set_copy_sync);
    const Copy_request request = copy_request(run);
    for (const Dolvan_member_copy& member : run.result.members) {
        if (same_copy(member.source, member.destination)) continue;
        claim_copy(run, request, member);
        if (run.shared_copies.count(member.destination) == 0) copy_member(run, member);
    }
}

// The request date an unfinished archive keeps: that of its row.
void take_recorded_request_date(Dataset_run& run) {
    run.reqdate = parse_date_text(run.records.reqdate);
    if (run.reqdate == static_cast<time_t>(-1))
        throw Failure(run.records.reqdate, "the request date \"" + run.records.reqdate +
                                               "\" of the vams_archive row of " + run.result.dataset +
                                               " is not a date text");
    run.result.notes.push_back("request date " + run.records.reqdate + " of the unfinished archive kept");
}

// The state of the planned archive from its records (see the header).
Dolvan_state state_of(const Dolvan_archive_records& records) {
    if (!records.recorded) return Dolvan_state::new_archive;
    if (records.handed_over || records.response != PENDING) return Dolvan_state::handed_over;
    return Dolvan_state::unfinished;
}

// One line saying what decided the state of `run`.
std::string state_basis(const Dataset_run& run) {
    const Dolvan_archive_records& records = run.records;
    std::string archive =
        run.result.dataset + " (class " + run.result.archclass + ", archive date " + run.result.archdate + ")";
    if (!records.recorded) return "no vams_archive row of " + archive;
    std::string request = "request " + records.reqdate + " of " + archive;
    if (records.handed_over) return request + " handed over " + records.handover_date + " (OSF " + records.osf + ")";
    if (records.response != PENDING) return request + " answered " + records.response + " by the archive";
    return request + " " + PENDING + ", its hand-over not recorded";
}

// Reads the records of the planned archive and decides the dataset's state.
void decide_state(Dataset_run& run) {
    run.result.archclass = run.vams_class;
    run.result.archdate = date_text(request_archdate(run));
    run.records = dolvan_read_archive_records(archive_key(run.result));
    run.result.state = state_of(run.records);
}

// True when the decided state leaves nothing to do: handed over, and not
// asked for again.
bool nothing_to_do(const Dataset_run& run) {
    return run.result.state == Dolvan_state::handed_over && !run.options.again;
}

// The steps before anything is done: rules, plan, state; a dataset to be
// archived then has its planned members checked readable, a failure of its
// plan.
bool decide(Dataset_run& run) {
    if (!run_step(run, "rules", [&] { prepare_task(run); })) return false;
    if (!run_step(run, "plan", [&] { plan_members(run); })) return false;
    if (!run_step(run, "state", [&] { decide_state(run); })) return false;
    return nothing_to_do(run) || guard_step(run.result, "plan", [&] { check_planned_sources(run); });
}

// The request date a run would use: an unfinished or handed-over archive's
// own (or a fresh one when archived again), else now.
time_t planned_request_date(const Dataset_run& run) {
    if (run.options.again) return fresh_request_date(run);
    if (run.result.state == Dolvan_state::new_archive) return time(nullptr);
    time_t recorded = parse_date_text(run.records.reqdate);
    return recorded == static_cast<time_t>(-1) ? time(nullptr) : recorded;
}

void plan_request_file(Dataset_run& run) {
    run.reqdate = planned_request_date(run);
    run.result.request_file = request_file_name(run);
    run.result.reqdate = date_text(run.reqdate);
}

// A dataset that a run would find handed over comes out as that run would
// give it, already archived: only a dataset a run would work on is planned,
// so that the counts and the report of a dry run say what a run would do.
void dry_run(Dataset_run& run) {
    if (!decide(run)) return;
    if (!run_step(run, "request file", [&] { plan_request_file(run); })) return;
    run.result.notes.push_back(state_basis(run));
    run.result.outcome = nothing_to_do(run) ? Dolvan_outcome::already_archived : Dolvan_outcome::planned;
}

// Holds the lock of one dataset from its plan or its assembly to its hand-over
// record, so that two hosts handed the same dataset never gather, convert,
// record, copy or hand it over at the same time: the second finds it handed
// over.
class Dataset_lock {
public:
    explicit Dataset_lock(const std::string& dataset) : _name("dolvan dataset " + STR_upper(dataset)) {}
    ~Dataset_lock() {
        if (_held) kadb_release(_name.c_str());
    }
    Dataset_lock(const Dataset_lock&) = delete;
    Dataset_lock& operator=(const Dataset_lock&) = delete;
    // Takes the lock, waiting at most the database's busy timeout. With
    // `try_only`, returns false at once when another host holds it.
    bool take(bool try_only) {
        if (!_first_failure.empty()) throw Failure(_name, _first_failure);
        int status = try_only ? kadb_try_hold(_name.c_str()) : kadb_hold(_name.c_str());
        if (status == KADB_HELD_ELSEWHERE) return false;
        if (status != 0) throw Failure(_name, failure_text());
        _held = true;
        return true;
    }
    // Takes the lock before any step, waiting at most the busy timeout. A
    // failure leaves the lock not taken and is kept for take() to report in
    // its step, without waiting again.
    void take_first() {
        if (kadb_hold(_name.c_str()) == 0)
            _held = true;
        else
            _first_failure = failure_text();
    }
    // Takes the lock only when no other host holds it, without waiting;
    // false when another host holds it. A failure of the lock itself leaves
    // the lock not taken, for take() to report in its step.
    bool try_take_quietly() {
        int status = kadb_try_hold(_name.c_str());
        _held = status == 0;
        return status != KADB_HELD_ELSEWHERE;
    }
    bool held() const { return _held; }
    // Hands the held lock to `result`, for release_lock after its hand-over.
    void hand_to(Dolvan_run_result& result) {
        if (!_held) return;
        result.held_lock = _name;
        _held = false;
    }

private:
    static std::string failure_text() {
        return "cannot lock the dataset against other hosts: " + std::string(kadb_last_error());
    }

    std::string _name;
    bool _held = false;
    std::string _first_failure;  // of take_first, for take() to report
};

// Takes the dataset's lock and reads its records again under it: another
// host may have archived it since the state was decided. False when the
// lock is held elsewhere and the run only tries it. A lock taken before the
// state was decided needs no second reading.
bool lock_and_confirm(Dataset_run& run, Dataset_lock& lock) {
    if (lock.held()) return true;
    if (!lock.take(run.options.try_lock)) return false;
    run.records = dolvan_read_archive_records(archive_key(run.result));
    run.result.state = state_of(run.records);
    return true;
}

// The steps of a new archive (or of one asked for again).
bool archive_new(Dataset_run& run) {
    if (!run_step(run, "assembly", [&] { assemble(run); })) return false;
    if (!run_step(run, "association", [&] { read_association(run); })) return false;
    run.result.outcome =
        run.result.state == Dolvan_state::new_archive ? Dolvan_outcome::archived : Dolvan_outcome::already_archived;
    if (run.options.again) run.result.outcome = Dolvan_outcome::archived;
    if (!run_step(run, "records", [&] { record_archive(run); })) {
        // A copy that would replace another dataset's fails the copies,
        // found before any record was kept.
        if (run.copy_conflict) run.result.failed_step = "copies";
        return false;
    }
    return run_step(run, "request file", [&] { write_request_file(run); }) &&
           run_step(run, "copies", [&] { copy_members(run); });
}

// The missing steps of an unfinished archive: its records stand.
bool archive_unfinished(Dataset_run& run) {
    if (!run_step(run, "assembly", [&] {
            take_recorded_request_date(run);
            assemble_unfinished(run);
        }))
        return false;
    run.result.outcome = Dolvan_outcome::already_archived;
    return run_step(run, "request file", [&] { write_missing_request_file(run); }) &&
           run_step(run, "copies", [&] { copy_missing_members(run); });
}

// Marks `run`'s dataset handed over already: nothing is done.
void found_handed_over(Dataset_run& run) {
    run.result.outcome = Dolvan_outcome::already_archived;
    run.result.reqdate = run.records.reqdate;
    run.result.notes.push_back(state_basis(run));
}

// Puts `run`'s dataset aside: another host holds its lock.
void put_aside(Dataset_run& run) {
    run.result.outcome = Dolvan_outcome::put_aside;
    run.result.notes.push_back("another host holds the lock of " + run.result.dataset);
}

void archive(Dataset_run& run) {
    Dataset_lock lock(run.result.dataset);
    // Hosts that share a list (the run only tries locks) meet mostly
    // datasets that another host holds: such a dataset is put aside before
    // anything of it is read, and one whose lock is taken now has its state
    // decided under the lock. A caller that runs the dataset alone takes it
    // first too (lock_first), waiting.
    if (run.options.try_lock) {
        if (!lock.try_take_quietly()) return put_aside(run);
    } else if (run.options.lock_first) {
        lock.take_first();
    }
    if (!decide(run)) return;
    if (nothing_to_do(run)) return found_handed_over(run);
    bool locked = false;
    if (!run_step(run, "lock", [&] { locked = lock_and_confirm(run, lock); })) return;
    if (!locked) return put_aside(run);
    if (nothing_to_do(run)) return found_handed_over(run);
    // The plan's request gave way to the real assembly's.
    VAMREQ_free(&run.task._areq);
    run.task._set_id = 0;
    VAMREQ_alloc(&run.task._areq);
    bool unfinished = run.result.state == Dolvan_state::unfinished && !run.options.again;
    {
        Batched_flush entries(SYS_set_entry_sync);
        if (!(unfinished ? archive_unfinished(run) : archive_new(run))) return;
    }
    run.result.reqdate = date_text(run.reqdate);
    run.result.ingest_data_id = run.obs->get_ingest_dataid();
    run.result.osf_timeout = run.settings.osf_timeout;
    run.result.handover_pending = true;
    lock.hand_to(run.result);
}

// Runs a check of start-up; its failure ends the process with exit status
// 1 after one message, as the task's own start-up failures do.
template <class Check>
void start_up_check(Check check) {
    try {
        check();
    } catch (const Trel_exceptions& failure) {
        Msg msg("");
        msg << sev(Msg::E) << failure.str() << endm;
        std::exit(1);
    }
}

// The time zone check of start-up (see dolvan_time_zone.h): before the
// task, the resource item "TIME_ZONE" becomes the process's zone; once the
// task has started (its own checks come first), the zone is compared with
// the one the database has recorded, if any. Nothing is written: the first
// records transaction records the zone.
void agree_time_zone(const Trel_env& trel, bool with_database) {
    start_up_check([&] {
        if (with_database)
            time_zone_recorded = dolvan_agree_time_zone(trel);
        else
            dolvan_apply_time_zone(trel);
    });
}

}  // namespace

const char* dolvan_state_name(Dolvan_state state) {
    switch (state) {
        case Dolvan_state::undecided: return "undecided";
        case Dolvan_state::new_archive: return "new";
        case Dolvan_state::unfinished: return "unfinished";
        case Dolvan_state::handed_over: return "handed over";
    }
    return "undecided";
}

const char* dolvan_outcome_name(Dolvan_outcome outcome) {
    switch (outcome) {
        case Dolvan_outcome::archived: return "archived";
        case Dolvan_outcome::already_archived: return "already archived";
        case Dolvan_outcome::planned: return "planned";
        case Dolvan_outcome::failed: return "failed";
        case Dolvan_outcome::put_aside: return "put aside";
    }
    return "failed";
}

Dolvan& dolvan_instance(const Trel_env& trel) {
    // Constructed once and never destroyed: the task lives as long as the
    // process, and a halt ends the process from inside one of its operations.
    static Dolvan* instance = nullptr;
    if (instance == nullptr) {
        kadb_set_env(&trel);
        agree_time_zone(trel, false);
        // Before the task, which reads the reference tables: a database
        // without the schema is refused naming the remedy.
        start_up_check([&] { dolvan_require_schema(trel.resource_file()); });
        instance = new Dolvan(trel);
        agree_time_zone(trel, true);
        Dolvan_obs::warn_of_kept_placeholders(trel);
    }
    return *instance;
}

Dolvan_run_result dolvan_archive_dataset(Dolvan& task, const Trel_env& trel, const std::string& dataset,
                                         const std::string& data_id, const Dolvan_run_options& options) {
    auto start = std::chrono::steady_clock::now();
    Dolvan_run_result result;
    result.dataset = dataset;
    result.data_id = data_id;
    {
        Msg_context context(context_of(result));
        Task_reset reset(task);
        Dataset_run run(task, trel, options, result);
        if (options.dry_run)
            dry_run(run);
        else
            archive(run);
    }
    result.seconds = TIME_seconds_since(start);
    if (result.handover_pending && !options.defer_handover)
        hand_over(task, {&result}, options);  // writes the outcome line
    else if (!result.handover_pending)
        log_outcome(result);
    return result;
}

Dolvan_state_report dolvan_dataset_state(Dolvan& task, const Trel_env& trel, const std::string& dataset,
                                         const std::string& data_id) {
    Dolvan_run_result result;
    result.dataset = dataset;
    result.data_id = data_id;
    Dolvan_run_options options;
    Task_reset reset(task);
    Dataset_run run(task, trel, options, result);
    Dolvan_state_report report;
    report.dataset = dataset;
    report.data_id = data_id;
    if (decide(run)) guard_step(result, "state", [&] { plan_request_file(run); });
    report.state = result.failed_step.empty() ? result.state : Dolvan_state::undecided;
    report.failed_step = result.failed_step;
    report.error = result.error;
    report.archclass = result.archclass;
    report.archdate = result.archdate;
    report.members = result.members;
    report.association = run.copy_asn;
    report.request_file = result.request_file;
    report.recorded = run.records.recorded;
    report.reqdate = run.records.reqdate;
    report.response = run.records.response;
    report.handover_recorded = run.records.handed_over;
    report.osf = run.records.osf;
    report.handover_date = run.records.handover_date;
    if (report.state != Dolvan_state::undecided) report.basis = state_basis(run);
    return report;
}

void dolvan_finish_handover(Dolvan& task, std::vector<Dolvan_run_result>& results, const Dolvan_run_options& options) {
    std::vector<Dolvan_run_result*> pending;
    for (Dolvan_run_result& result : results) {
        if (result.handover_pending) pending.push_back(&result);
    }
    hand_over(task, pending, options);
}

unsigned long long dolvan_member_bytes(const Dolvan_run_result& result) {
    unsigned long long bytes = 0;
    for (const Dolvan_member_copy& member : result.members) bytes += member.bytes;
    return bytes;
}

std::string dolvan_outcome_line(const Dolvan_run_result& result) {
    std::string line = dolvan_outcome_name(result.outcome);
    line += result.outcome == Dolvan_outcome::failed ? " at " + result.failed_step + ": " + result.error + ";" : ":";
    char figures[96];
    std::snprintf(figures, sizeof figures, " %zu members, %llu bytes, %.3f s", result.members.size(),
                  dolvan_member_bytes(result), result.seconds);
    return line + figures;
}

std::string dolvan_result_text(const Dolvan_run_result& result) {
    std::string text = result.dataset + " " + result.data_id + ": " + dolvan_outcome_name(result.outcome);
    if (result.outcome == Dolvan_outcome::failed) text += " at " + result.failed_step + ": " + result.error;
    return text;
}

// The process's task, as dolvan_instance constructs it.
const Pipeline_task* Dolvan::get_instance(const Trel_env& trel) { return &dolvan_instance(trel); }

// Archives the dataset named by the environment's items "DATASET_NAME" and
// "DATA_ID" with default options; returns dolvan_result_text of the run.
// Throws the environment's No_entry when either item is missing.
std::string Dolvan::process_request(const Trel_env& trel) {
    return dolvan_result_text(dolvan_archive_dataset(*this, trel, trel.get_res_item("DATASET_NAME"),
                                                     trel.get_res_item("DATA_ID"), Dolvan_run_options()));
}
