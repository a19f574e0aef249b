// dolvan_driver.cpp - the per-dataset driver of the archive request task: its
// steps in their order, and its entry points.
#include "dolvan_driver.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>

#include <fnmatch.h>
#include <sys/stat.h>

#include "dolvan.h"
#include "dolvan_arch_map.h"
#include "dolvan_assembly.h"
#include "dolvan_common.h"
#include "dolvan_driver_copies.h"
#include "dolvan_driver_handover.h"
#include "dolvan_driver_lock.h"
#include "dolvan_driver_records.h"
#include "dolvan_driver_run.h"
#include "dolvan_failure.h"
#include "dolvan_fields.h"
#include "dolvan_fits.h"
#include "dolvan_handover.h"
#include "dolvan_obs.h"
#include "dolvan_request_date.h"
#include "dolvan_schema.h"
#include "dolvan_time_zone.h"
#include "msg.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_str.h"
#include "trel_sys.h"
#include "trel_time.h"
#include "vamreq_public.h"

using namespace dolvan_driver;

namespace {

const char* const OSF_TIMEOUT = "OSF_TIMEOUT";

// Runs one step of `run`'s dataset (dolvan_driver::run_step).
bool run_step(Dataset_run& run, Dolvan_step step, const std::function<void()>& body) {
    return dolvan_driver::run_step(run.result, run.options, step, body);
}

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

// The driver's own assembly of the dataset's request (dolvan_assemble, with
// `conversion`), after checking its directory: the result's member list
// describes the members added. Throws as process_generic does, without its
// messages.
std::vector<Dolvan_member> assemble_members(Dataset_run& run, Dolvan_conversion conversion) {
    check_dataset_directory(run);
    const std::vector<Dolvan_member> members =
        dolvan_assemble(run.task, *run.obs, run.task._archive_class, conversion, nullptr);
    std::vector<std::string> names;
    for (const Dolvan_member& member : members) names.push_back(member.name);
    describe_members(run, names);
    return members;
}

// The plan: what process_generic would add, without converting or opening
// anything. A planned conversion stands in the request as its ASCII source,
// whose modification time the FITS file takes, so the archive date is right.
void plan_members(Dataset_run& run) {
    for (const Dolvan_member& member : assemble_members(run, Dolvan_conversion::never))
        run.planned_sources.push_back(member.source);
}

// Checks every planned member readable, as process_generic checks it, so
// that a dataset to be archived fails before anything of it is done, also in
// a dry run. Made once the state is known, and only for a dataset that is to
// be archived: one handed over already is not read again, so that an
// archived dataset whose file has since become unreadable is found handed
// over, not failed, and a rerun opens no member.
void check_planned_sources(Dataset_run& run) {
    for (const std::string& source : run.planned_sources) dolvan_check_readable(source);
}

// True when `destination` is a whole copy of `source`: made from it
// (dolvan_made_from) and of its size.
bool same_copy(const std::string& source, const std::string& destination) {
    return dolvan_made_from(source, destination) && file_size(source) == file_size(destination);
}

// The assembly of an unfinished archive: as process_generic, but a trailer
// is converted only when its conversion is missing or was not made from the
// trailer as it is now.
void assemble_unfinished(Dataset_run& run) {
    assemble_members(run, Dolvan_conversion::when_stale);
    VAMREQ_set_data_type(&run.task._areq, run.settings.data_type.c_str());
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
    if (!run_step(run, Dolvan_step::rules, [&] { prepare_task(run); })) return false;
    if (!run_step(run, Dolvan_step::plan, [&] { plan_members(run); })) return false;
    if (!run_step(run, Dolvan_step::state, [&] { decide_state(run); })) return false;
    return nothing_to_do(run) || guard_step(run.result, Dolvan_step::plan, [&] { check_planned_sources(run); });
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
    if (!run_step(run, Dolvan_step::request_file, [&] { plan_request_file(run); })) return;
    run.result.notes.push_back(state_basis(run));
    run.result.outcome = nothing_to_do(run) ? Dolvan_outcome::already_archived : Dolvan_outcome::planned;
}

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
    if (!run_step(run, Dolvan_step::assembly, [&] { assemble(run); })) return false;
    if (!run_step(run, Dolvan_step::association, [&] { read_association(run); })) return false;
    run.result.outcome =
        run.result.state == Dolvan_state::new_archive ? Dolvan_outcome::archived : Dolvan_outcome::already_archived;
    if (run.options.again) run.result.outcome = Dolvan_outcome::archived;
    if (!run_step(run, Dolvan_step::records, [&] { record_archive(run); })) {
        // A copy that would replace another dataset's fails the copies,
        // found before any record was kept.
        if (run.copy_conflict) run.result.failed_step = Dolvan_step::copies;
        return false;
    }
    return run_step(run, Dolvan_step::request_file, [&] { write_request_file(run); }) &&
           run_step(run, Dolvan_step::copies, [&] { copy_members(run); });
}

// The missing steps of an unfinished archive: its records stand.
bool archive_unfinished(Dataset_run& run) {
    if (!run_step(run, Dolvan_step::assembly, [&] {
            take_recorded_request_date(run);
            assemble_unfinished(run);
        }))
        return false;
    run.result.outcome = Dolvan_outcome::already_archived;
    return run_step(run, Dolvan_step::request_file, [&] { write_missing_request_file(run); }) &&
           run_step(run, Dolvan_step::copies, [&] { copy_missing_members(run); });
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
    if (!run_step(run, Dolvan_step::lock, [&] { locked = lock_and_confirm(run, lock); })) return;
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
            set_time_zone_recorded(dolvan_agree_time_zone(trel));
        else
            dolvan_apply_time_zone(trel);
    });
}

}  // namespace

namespace dolvan_driver {

void fail_step(Dolvan_run_result& result, Dolvan_step step, const std::string& error) {
    result.failed_step = step;
    result.error = error;
    result.outcome = Dolvan_outcome::failed;
    result.handover_pending = false;
}

bool guard_step(Dolvan_run_result& result, Dolvan_step step, const std::function<void()>& body) {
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

void enter_step(const Dolvan_run_options& options, Dolvan_step step) {
    if (options.between_steps) options.between_steps();
    if (options.step_started) options.step_started(step);
}

bool run_step(Dolvan_run_result& result, const Dolvan_run_options& options, Dolvan_step step,
              const std::function<void()>& body, Dolvan_step started) {
    enter_step(options, started != Dolvan_step::none ? started : step);
    return guard_step(result, step, body);
}

}  // namespace dolvan_driver

const char* dolvan_step_name(Dolvan_step step) {
    // No default: the compiler names a step added without a name.
    switch (step) {
        case Dolvan_step::none: return "";
        case Dolvan_step::rules: return "rules";
        case Dolvan_step::plan: return "plan";
        case Dolvan_step::state: return "state";
        case Dolvan_step::lock: return "lock";
        case Dolvan_step::assembly: return "assembly";
        case Dolvan_step::association: return "association";
        case Dolvan_step::records: return "records";
        case Dolvan_step::request_file: return "request file";
        case Dolvan_step::copies: return "copies";
        case Dolvan_step::flush: return "flush";
        case Dolvan_step::osf: return "osf";
        case Dolvan_step::hand_over: return "hand-over";
    }
    return "";
}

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
    if (decide(run)) guard_step(result, Dolvan_step::state, [&] { plan_request_file(run); });
    report.state = result.failed_step == Dolvan_step::none ? result.state : Dolvan_state::undecided;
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
    line += result.outcome == Dolvan_outcome::failed
                ? std::string(" at ") + dolvan_step_name(result.failed_step) + ": " + result.error + ";"
                : ":";
    char figures[96];
    std::snprintf(figures, sizeof figures, " %zu members, %llu bytes, %.3f s", result.members.size(),
                  dolvan_member_bytes(result), result.seconds);
    return line + figures;
}

std::string dolvan_result_text(const Dolvan_run_result& result) {
    std::string text = result.dataset + " " + result.data_id + ": " + dolvan_outcome_name(result.outcome);
    if (result.outcome == Dolvan_outcome::failed)
        text += std::string(" at ") + dolvan_step_name(result.failed_step) + ": " + result.error;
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
