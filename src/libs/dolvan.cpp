// dolvan.cpp - the archive request task: start-up and the per-dataset operations.
#include "dolvan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbm_archive_files.h"
#include "dbm_update_qoarchives.h"
#include "dbm_vams_archive.h"
#include "dolvan_arch_map.h"
#include "dolvan_assembly.h"
#include "dolvan_common.h"
#include "dolvan_failure.h"
#include "dolvan_fields.h"
#include "dolvan_obs.h"
#include "dolvan_valid_extension.h"
#include "msg.h"
#include "osfile_public.h"
#include "tfits_public.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_str.h"
#include "trel_sys.h"

namespace {

// Start-up failures are fatal: one message, then exit status 1.
[[noreturn]] void fail_start_up(const std::string& text) {
    Msg msg("");
    msg << text << endm;
    std::exit(1);
}

// Constructs a reference table; a Trel_exceptions from its load ends the
// process with `failure_text` followed by the exception's text.
template <class Table>
Table* load_reference_table(const char* failure_text) {
    try {
        return new Table();
    } catch (const Trel_exceptions& e) {
        fail_start_up(failure_text + e.str());
    }
}

// One dataset entry of a request, read back with growable storage so that no
// stored text can overrun a buffer.
struct Request_entry {
    std::string dataset_name;
    std::vector<std::string> files;
};

// A text of the request read whole by `reader`, one of the package's readers
// (which report the length of the text before it is copied); empty when the
// reader finds nothing at `handle`.
std::string read_whole(int (*reader)(long, char*, std::size_t, std::size_t*), long handle) {
    std::size_t length = 0;
    if (reader(handle, nullptr, 0, &length) != VAMREQ_SUCCESS) return "";
    std::vector<char> text(length + 1, '\0');
    reader(handle, text.data(), text.size(), &length);
    return std::string(text.data(), length);
}

// The member files of the dataset entry `dataset`, in request order.
std::vector<std::string> member_files(VAMREQ_DATASET dataset) {
    std::vector<std::string> files;
    VAMREQ_FILE position = 0;
    VAMREQ_file_init(dataset, &position);
    while (VAMREQ_get_file_name(position, nullptr, 0, nullptr) == VAMREQ_SUCCESS) {
        files.push_back(read_whole(VAMREQ_get_file_name, position));
        VAMREQ_file_next(&position, nullptr);
    }
    return files;
}

// The dataset entries of `request` with their member files, in request order.
std::vector<Request_entry> read_request(VAMREQ request) {
    std::vector<Request_entry> entries;
    VAMREQ_DATASET_LIST position = 0;
    VAMREQ_DATASET dataset = 0;
    VAMREQ_dataset_init(request, &position);
    while (VAMREQ_dataset_next(&position, &dataset, nullptr, nullptr, nullptr) == VAMREQ_SUCCESS)
        entries.push_back({read_whole(VAMREQ_get_dataset_name, dataset), member_files(dataset)});
    return entries;
}

// Copies `value` into the record field `field` of `Size` bytes (at most
// Size - 1 characters and the terminator). Throws Bad_val carrying the value,
// naming the field, when it does not fit: nothing is cut silently.
template <std::size_t Size>
void set_field(char (&field)[Size], const std::string& value, const char* field_name) {
    if (!fill_field(field, value))
        throw Bad_val<std::string>(value, "Value '" + value + "' does not fit field " + field_name + " (at most " +
                                              std::to_string(Size - 1) + " characters)");
}

// The archive date of `request`: the latest modification time of its members.
time_t archive_date(VAMREQ request) {
    time_t archdate = 0;
    VAMREQ_get_archdate(request, &archdate);
    return archdate;
}

// Component `selector` of `spec` (1 the name without directory and extension,
// 2 the extension with its dot), in a buffer as long as `spec` itself.
// Returns false when the component cannot be taken.
bool file_component(const std::string& spec, int selector, std::string* component) {
    std::vector<char> buffer(spec.size() + 2, '\0');
    const bool taken = SYS_old_file_cmpnt(spec.c_str(), buffer.data(), buffer.size(), selector) == 0;
    *component = taken ? buffer.data() : "";
    return taken;
}

// The path field of the archive records: at most this many characters.
const std::size_t PATH_FIELD_LENGTH = sizeof(VAMS_ARCHIVE::path) - 1;

// Ends the process when the name component of the pipeline path `path` does
// not fit the path field of the archive records: every dataset would fail
// at its records, after its trailers had been converted.
void check_path_name(const std::string& path) {
    std::string name;
    file_component(path, 1, &name);
    if (name.size() <= PATH_FIELD_LENGTH) return;
    fail_start_up("Pipeline path name " + name + " of " + path + " has " + std::to_string(name.size()) +
                  " characters; the path field of the archive records holds at most " +
                  std::to_string(PATH_FIELD_LENGTH));
}

using Failure = Dolvan_failure<No_entry<std::string>>;

// The system's text for error number `error_number`.
std::string system_reason(int error_number) { return std::strerror(error_number); }

// The directory part of `path`, with its trailing "/" ("./" when none).
std::string directory_part(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// Why the conversion cannot put a whole file under `fits_name`: a symbolic
// link or another kind of file than a regular one stands there, or its
// directory cannot be written in. Empty when it can.
std::string conversion_target_refusal(const std::string& fits_name) {
    const std::string link = dolvan_link_refusal(fits_name);
    if (!link.empty()) return link;
    struct stat there;
    if (::lstat(fits_name.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
        return fits_name + " is " + SYS_file_kind(there.st_mode) + ", not a regular file";
    const std::string directory = directory_part(fits_name);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "cannot write in " + directory + ": " + system_reason(errno);
    return "";
}

// Refuses a name that does not fit the conversion's name buffers.
void check_conversion_name(Msg& msg, const std::string& name) {
    if (name.size() < TEXT_BUFFER_SIZE) return;
    const std::string text = "Error converting ASCII to FITS: name of " + std::to_string(name.size()) +
                             " characters (at most " + std::to_string(TEXT_BUFFER_SIZE - 1) + ")";
    msg << sev(Msg::E) << text << endm;
    throw No_entry<std::string>(name, text);
}

// True when a file of exactly the name `name` exists. The name is escaped, so
// that glob characters in it match only themselves. Returns false through
// *prepared when the search cannot be made.
bool file_exists(const std::string& name, bool* prepared) {
    std::vector<char> escaped(2 * name.size() + 1, '\0');
    long context = 0;
    *prepared =
        OSFILE_escape(name.c_str(), escaped.data(), escaped.size()) == 0 && OSFILE_init(escaped.data(), &context) == 0;
    if (!*prepared) return false;
    char found[OSFILE_NAME_SIZE] = {};
    const bool exists = OSFILE_find(&context, found) == 0;
    OSFILE_find_end(&context);
    return exists;
}

// Gives `target` the access and modification times of `source`. Returns
// false (errno telling why) when they cannot be read or set.
bool copy_file_times(const std::string& source, const std::string& target) {
    struct stat status;
    if (stat(source.c_str(), &status) != 0) return false;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs one statement on `request_members` with the three values bound as
// @data_id, @group_name and @member_name; `result` (4096 bytes) receives the
// selected group name when not null. Returns the statement's record count.
// When `lookup` names the statement, its failure throws No_entry naming it
// and the layer's reason: a failed existence test must never read as "no
// record". A failed insert shows in its count of 0.
int request_members_statement(int statement_number, const char* statement, const std::string& data_id,
                              const std::string& group_name, const std::string& member_name, char* result,
                              const char* lookup) {
    tkadb_query_setup(QUERY_SLOT, "dolvan_request_members", statement_number, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM,
                      nullptr);
    if (result) kadb_bind_string(QUERY_SLOT, "rqm_group_name", result, 0);
    kadb_string_param(QUERY_SLOT, "data_id", data_id.c_str());
    kadb_string_param(QUERY_SLOT, "group_name", group_name.c_str());
    kadb_string_param(QUERY_SLOT, "member_name", member_name.c_str());
    kadb_query(QUERY_SLOT, statement);
    const bool failed = tkadb_get_exec(QUERY_SLOT) == KADB_FAILED && lookup != nullptr;
    const std::string reason = failed ? kadb_last_error() : "";
    const int count = kadb_record_count(QUERY_SLOT);
    kadb_close_query(QUERY_SLOT);
    if (failed)
        throw No_entry<std::string>(
            "", std::string(lookup) + " of " + group_name + " member " + member_name + " failed: " + reason);
    return count;
}

}  // namespace

Dolvan::Dolvan(const Trel_env& trel)
    : Pipeline_task(), _archive_map(nullptr), _ext(nullptr), _obs(nullptr), _areq(0), _set_id(0) {
    initialize_instance(trel);
}

Dolvan::~Dolvan() {
    delete _ext;
    delete _archive_map;
}

void Dolvan::initialize_instance(const Trel_env& trel) {
    // The configuration members in the order they are read; the first missing
    // one is the one reported.
    const struct {
        std::string Dolvan::*member;
        const std::string key;
    } resources[] = {
        {&Dolvan::_mission, MISSION},
        {&Dolvan::_log_dir, LOG_DIR},
        {&Dolvan::_ingest_path_name, INGEST_PATH_NAME},
        {&Dolvan::_ingest_stage_name1, INGEST_STAGE_ID1},
        {&Dolvan::_ingest_stage_status1, INGEST_STAGE_STATUS1},
        {&Dolvan::_ingest_stage_name2, INGEST_STAGE_ID2},
        {&Dolvan::_ingest_stage_status2, INGEST_STAGE_STATUS2},
        {&Dolvan::_asn_table_filter, INGEST_TABLE_FILTER},
        {&Dolvan::_ingest_path_root, "INGEST_PATH_ROOT"},
    };
    try {
        _path = trel.get_path_name();
        for (const auto& resource : resources) this->*resource.member = trel.get_res_item(resource.key);
    } catch (const Trel_exceptions& e) {
        fail_start_up("Missing required path resource" + e.str());
    }

    check_path_name(_path);

    bool prepared = false;
    if (!file_exists(_log_dir, &prepared))
        fail_start_up("Trailer log file directory, " + _log_dir + " does not exist. ");

    _archive_map = load_reference_table<Dolvan_arch_map>("Error reading archive classes: ");
    _ext = load_reference_table<Dolvan_valid_extension>("Error reading valid extensions: ");
}

void Dolvan::process_halt_event(const std::string&, Event*, const Trel_env&) { std::exit(0); }

void Dolvan::create_dataset_entry(const std::string& archive_class) {
    const std::string directory = dolvan_dataset_directory(*_obs) + "/";
    // The directory is translated already: translating it again would expand
    // a "$" that the dataset name brought into it.
    VAMREQ_add_resolved_dataset(&_areq, directory.c_str(), _obs->get_name().c_str(), archive_class.c_str(), &_set_id);
}

void Dolvan::add_file_member(const std::string& filename) {
    const int status = VAMREQ_add_file_member(&_set_id, filename.c_str());
    if (status == 0) return;
    const std::string reason = system_reason(errno);
    Msg msg("");
    msg << sev(Msg::E) << "Error gathering file, " << filename << std::endl
        << "Reason: " << VAMREQ_perror(status) << endm;
    throw Failure("", "Error adding" + filename, reason);
}

void Dolvan::process_generic(Dolvan_obs* obs, const std::string& archclass) {
    Msg msg("");
    const std::size_t members = dolvan_assemble(*this, *obs, archclass, Dolvan_conversion::always, &msg).size();
    msg << sev(Msg::I) << static_cast<unsigned long>(members) << " files are collected for archiving." << endm;
}

void Dolvan::convert_tra(const std::string& ascii_name, const std::string& fits_name) {
    Msg msg("");
    msg << sev(Msg::I) << "Converting " << ascii_name << " to fits file, " << fits_name << endm;
    check_conversion_name(msg, ascii_name);
    check_conversion_name(msg, fits_name);

    bool prepared = false;
    errno = 0;
    const bool found = file_exists(ascii_name, &prepared);
    if (!prepared) {
        const std::string reason = errno != 0 ? system_reason(errno) : "the file search cannot be made";
        msg << sev(Msg::E) << "Error creating OSFILE context in convert_tra" << endm;
        throw Failure("", "Error converting ASCII to FITS", reason);
    }
    if (!found) return;

    // The target is shown writable before the conversion is attempted,
    // without creating or emptying it: the conversion writes a whole file and
    // renames it into place, and a symbolic link planted under the FITS name
    // is refused, never followed.
    const std::string refusal = conversion_target_refusal(fits_name);
    if (!refusal.empty()) {
        msg << sev(Msg::E) << "Error creating " << fits_name << " for fits file conversion. " << endm;
        throw Failure("", "Error opening fits trailer", refusal);
    }

    char fits_buffer[TEXT_BUFFER_SIZE];
    char ascii_buffer[TEXT_BUFFER_SIZE];
    STR_copy_c(fits_buffer, sizeof fits_buffer, fits_name.c_str());
    STR_copy_c(ascii_buffer, sizeof ascii_buffer, ascii_name.c_str());
    const int status = TFITS_table_from_text(fits_buffer, ascii_buffer);
    if (status != 0) {
        const std::string link = dolvan_link_refusal(fits_name);
        const std::string reason = link.empty() ? TFITS_perror(status) : link;
        // No file stays under the FITS name: an earlier conversion there
        // would be taken for this trailer's (never a link: it is left).
        if (link.empty()) ::unlink(fits_name.c_str());
        msg << sev(Msg::E) << "Error converting " << ascii_name << " to fits file." << std::endl
            << "Reason: " << reason << endm;
        throw Failure("", "Error converting text in trailer", reason);
    }
    if (TFITS_changed_lines > 0)
        msg << sev(Msg::W) << routine << ascii_name << ": " << TFITS_changed_lines
            << (TFITS_changed_lines == 1 ? " line" : " lines") << " changed to be valid FITS text in " << fits_name
            << " (tabs expanded to blanks, carriage returns before line feeds dropped, other bytes outside"
            << " printable ASCII written as '" << TFITS_REPLACEMENT_CHARACTER << "')" << endm;
    // The archive date is the latest member time: a conversion stamped with
    // the run time would give unchanged data a new archive date on every run.
    if (!copy_file_times(ascii_name, fits_name))
        msg << sev(Msg::W) << "Cannot give " << fits_name << " the time of " << ascii_name << ": "
            << std::strerror(errno) << endm;
    msg << sev(Msg::I) << ascii_name << " converted to fits file, " << fits_name << endm;
}

int Dolvan::create_vams_archive(time_t reqdate) {
    VAMS_ARCHIVE record;
    std::memset(&record, 0, sizeof record);
    int file_count = 0;
    const time_t archdate = archive_date(_areq);
    VAMREQ_get_count(_areq, &file_count);
    record.file_cnt = file_count;
    record.file_cnt_present = 1;

    set_field(record.dataset_name, _obs->get_name(), "dataset_name");
    set_field(record.archclass, _archive_map->get_vams_archive_class(_obs->get_data_id()), "archclass");
    set_field(record.archdate, date_text(archdate), "archdate");
    set_field(record.reqdate, date_text(reqdate), "reqdate");
    set_field(record.reqtype, "DISK", "reqtype");
    set_field(record.response, PENDING, "response");
    set_field(record.disk_date, " ", "disk_date");
    std::string path_name;
    file_component(_path, 1, &path_name);
    set_field(record.path, path_name, "path");
    set_field(record.tape_date, " ", "tape_date");
    set_field(record.saveset, " ", "saveset");
    set_field(record.archv_tape, " ", "archv_tape");

    // The copy lacks the file-count flag, so the existence test ignores the count.
    VAMS_ARCHIVE key;
    DBM_vams_archive_copy(record, &key);
    VAMS_ARCHIVE_CON cursor = 0;
    DBM_vams_archive_select_init(key, &cursor);
    VAMS_ARCHIVE row;
    const int found = DBM_vams_archive_select(&cursor, &row);
    // Only the end of the rows means "absent": a select that failed tells
    // nothing, and inserting then could record the archive twice.
    const std::string reason = found == 0 || found == KADB_NO_MORE ? "" : kadb_last_error();
    DBM_vams_archive_select_end(&cursor);
    if (!reason.empty()) {
        const std::string text =
            "The existence test of the vams_archive row of " + _obs->get_name() + " failed: " + reason;
        Msg msg("");
        msg << sev(Msg::E) << text << endm;
        throw Bad_val<std::string>(_obs->get_name(), text);
    }
    if (found == 0) {
        Msg msg("");
        msg << sev(Msg::W) << routine << "db INSERT to vams_archive will be SKIPPED; row is already present" << endm;
        return 1;
    }
    return DBM_vams_archive_create(record) == 0 ? 0 : 1;
}

void Dolvan::track_ext() {
    ARCHIVE_FILES record;
    std::memset(&record, 0, sizeof record);
    set_field(record.dataset_name, _obs->get_name(), "dataset_name");
    set_field(record.archclass, _archive_class, "archclass");
    set_field(record.archdate, date_text(archive_date(_areq)), "archdate");

    for (const Request_entry& entry : read_request(_areq)) {
        for (const std::string& file : entry.files) {
            // An empty file_ext would make the delete key match the rows of
            // every extension of the dataset: such a file is not recorded.
            std::string extension;
            if (!file_component(file, 2, &extension) || extension.size() < 2) {
                Msg msg("");
                msg << sev(Msg::E) << "Failed to get file ext;" << file << endm;
                continue;
            }
            set_field(record.file_ext, extension.substr(1, sizeof record.file_ext - 1), "file_ext");
            // The key holds the dataset's own values: literal, so that a
            // name with "%" or "_" reaches no other dataset's rows.
            int deleted = 0;
            DBM_archive_files_delete_literal(record, &deleted);
            DBM_archive_files_create(record);
        }
    }
}

void Dolvan::update_qoarchives() {
    const std::string archdate = date_text(archive_date(_areq));
    int file_count = 0;
    VAMREQ_get_count(_areq, &file_count);
    const std::vector<Request_entry> entries = read_request(_areq);
    for (const Request_entry& entry : entries) {
        if (entry.dataset_name.size() >= static_cast<std::size_t>(NAME_LENGTH))
            throw Bad_val<std::string>(entry.dataset_name, "Dataset name '" + entry.dataset_name +
                                                               "' of the request is longer than " +
                                                               std::to_string(NAME_LENGTH - 1) + " characters");
    }
    for (const Request_entry& entry : entries)
        DBM_update_qoarchives(entry.dataset_name.c_str(), archdate.c_str(), file_count);
}

bool Dolvan::has_request_member(const std::string& data_id, const std::string& group_name,
                                const std::string& member_name) {
    char found_group[TEXT_BUFFER_SIZE] = {};
    return request_members_statement(1,
                                     "select rqm_group_name from request_members where rqm_group_name = @group_name"
                                     " and rqm_member_name = @member_name and rqm_data_id = @data_id",
                                     data_id, group_name, member_name, found_group, "The request_members lookup") != 0;
}

void Dolvan::update_request_members(const std::string& data_id, const std::string& group_name,
                                    const std::string& member_name) {
    if (has_request_member(data_id, group_name, member_name)) {
        Msg msg("");
        msg << sev(Msg::E) << "Request_members already contains records for " << group_name << endm;
        throw No_entry<std::string>(
            "", "Entry already exists in request members table for, " + group_name + " data id " + data_id);
    }
    const int inserted =
        request_members_statement(2,
                                  "insert into request_members (rqm_data_id, rqm_group_name, rqm_member_name)"
                                  " values (@data_id, @group_name, @member_name)",
                                  data_id, group_name, member_name, nullptr, nullptr);
    if (inserted == 0) throw No_entry<std::string>("", FAILED_MEMBER_INSERT_TEXT);
}

std::string dolvan_link_refusal(const std::string& path) {
    struct stat there;
    if (::lstat(path.c_str(), &there) != 0 || !S_ISLNK(there.st_mode)) return "";
    return path + " is a symbolic link: it is not written through, and it and its target are left as they are";
}

std::string dolvan_copy_member(const std::string& source, const std::string& destination) {
    const std::string directory = directory_part(destination);
    errno = 0;
    const int make_error = util_create_if_dir_missing(directory.c_str()) == 0 ? 0 : errno;
    if (SYS_copy_file(source.c_str(), destination.c_str()) == 0) return "";
    const int copy_error = errno;
    if (make_error != 0) return "cannot make directory " + directory + ": " + system_reason(make_error);
    const std::string link = copy_error == ELOOP ? dolvan_link_refusal(destination) : "";
    return link.empty() ? system_reason(copy_error) : link;
}

std::vector<std::string> Dolvan::get_list_of_files() {
    std::vector<std::string> files;
    for (const Request_entry& entry : read_request(_areq))
        files.insert(files.end(), entry.files.begin(), entry.files.end());
    return files;
}

std::string Dolvan::ingest_directory(bool association_table) const {
    const std::string subdirectory = association_table ? _obs->get_res(ASN_TABLE_DIR) : STR_lower(_archive_class);
    return _ingest_path_root + "/" + subdirectory + "/";
}

std::string Dolvan::ingest_destination(const std::string& file, bool association_table) const {
    return ingest_directory(association_table) + _obs->get_destination_name(file);
}

void Dolvan::copy_to_ingest_path(bool copy_asn) {
    Msg msg("");
    const std::vector<std::string> files = get_list_of_files();
    for (std::size_t position = 0; position < files.size(); ++position) {
        const std::string& file = files[position];
        const std::string destination = ingest_destination(file, copy_asn && position == 0);
        msg << sev(Msg::I) << "Copy " << file << " to " << destination << endm;
        const std::string reason = dolvan_copy_member(file, destination);
        if (!reason.empty()) {
            msg << sev(Msg::E) << "Error copying file " << file << ", to " << destination << endm;
            throw Failure("", "Error status on file copy", reason);
        }
    }
}
