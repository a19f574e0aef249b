// inspect.cpp - dolvan status and dolvan verify.
#include "inspect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "dbm_archive_files.h"
#include "dbm_vams_archive.h"
#include "dolvan.h"
#include "dolvan_arch_map.h"
#include "dolvan_driver.h"
#include "dolvan_fits.h"
#include "dolvan_handover.h"
#include "dolvan_obs.h"
#include "host_common.h"
#include "run_report.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_osf.h"
#include "trel_str.h"
#include "trel_sys.h"
#include "trel_time.h"

namespace {

// Members and their copies are compared in blocks of this size: the memory
// of a verify does not grow with the files.
const std::size_t COMPARE_BLOCK = 1 << 20;
// Size of the buffer that read_asn_members binds to rqm_member_name, terminating null included: a
// name of up to 64 characters fits.
const std::size_t MEMBER_NAME_SIZE = 65;

// One vams_archive row of a dataset.
struct Archive_row {
    std::string archclass;
    std::string archdate;
    // Tells apart several requests for the same class and archive date; two rows that agree in all
    // three are reported as doubled by check_rows.
    std::string reqdate;
    std::string response;
    int file_cnt = 0;
    std::string path;
};

// One member's ingest copy as the files show it now.
struct Copy_view {
    Dolvan_member_copy member;
    // Each presence flag governs the values after it: when the file is absent they stay 0, which
    // then says nothing about a size or a time.
    bool source_present = false;
    long long source_mtime = 0;
    bool copy_present = false;
    unsigned long long copy_bytes = 0;
    long long copy_mtime = 0;
};

// What the records and the files hold of one dataset.
struct Inspection {
    // Filled for every inspection. When its state is undecided the other fields keep their
    // defaults, so readers must test for that first.
    Dolvan_state_report state;
    std::string archive_class;  // the class of its archive_files rows
    std::string ingest_data_id;  // the data id of its OSF in the ingest pipeline
    std::vector<Archive_row> rows;
    std::vector<std::string> extensions;  // archive_files rows of the planned archive
    std::vector<std::string> asn_members;  // its request_members rows
    // The members its association table names (read by verify only).
    std::vector<std::string> table_members;
    bool table_read = false;
    // The archive has answered its latest request: ingest has taken it, and
    // its copies, request file and OSF may be gone.
    bool taken = false;
    bool request_present = false;
    // One entry for each of state.members, in the same order, whether or not the files exist; its
    // size is therefore the member count that check_rows compares with the record.
    std::vector<Copy_view> copies;
    int osf_found = 0;  // 1 present, 0 absent, -1 unreadable
    std::vector<std::pair<std::string, std::string>> osf_stages;
    // Status prints these as "unreadable" lines without changing its exit status, while verify
    // turns each into a difference.
    std::vector<std::string> errors;  // what could not be read
};

using Failure = Bad_val<std::string>;

// Returns true only when the whole value fits. Callers throw otherwise, because a shortened key
// could select the rows of another dataset.
bool copy_field(char* field, std::size_t size, const std::string& value) {
    return STR_copy_c(field, size, value.c_str()) == 0;
}

// The vams_archive rows of `dataset`, every class and date.
std::vector<Archive_row> read_archive_rows(const std::string& dataset) {
    // Only the dataset name is set in the zeroed key; class and dates stay empty so that they do
    // not narrow the selection.
    VAMS_ARCHIVE key = {};
    if (!copy_field(key.dataset_name, sizeof key.dataset_name, dataset))
        throw Failure(dataset, "the dataset name " + dataset + " does not fit the vams_archive record");
    VAMS_ARCHIVE_CON cursor = 0;
    // One record that each fetch fills again, so the loop copies its fields into an Archive_row
    // before fetching the next.
    VAMS_ARCHIVE row = {};
    std::vector<Archive_row> rows;
    DBM_vams_archive_select_init(key, &cursor);
    int status = 0;
    while ((status = DBM_vams_archive_select(&cursor, &row)) == 0)
        rows.push_back(Archive_row{row.archclass, row.archdate, row.reqdate, row.response, row.file_cnt, row.path});
    DBM_vams_archive_select_end(&cursor);
    // The loop ends on any status but 0, and only KADB_NO_MORE means that all rows were read.
    // Without this test a failure halfway would pass for a short list of rows.
    if (status != KADB_NO_MORE)
        throw Failure(dataset, "cannot read the vams_archive rows of " + dataset + ": " + kadb_last_error());
    // Oldest archive date first, then oldest request. The dates are compared as text, here and in
    // Verifier, so their format must sort as text in time order.
    std::sort(rows.begin(), rows.end(), [](const Archive_row& a, const Archive_row& b) {
        return a.archdate != b.archdate ? a.archdate < b.archdate : a.reqdate < b.reqdate;
    });
    return rows;
}

// The extensions of the archive_files rows of one archive (one entry per row).
std::vector<std::string> read_extensions(const std::string& dataset, const std::string& archclass,
                                         const std::string& archdate) {
    ARCHIVE_FILES key = {};
    if (!copy_field(key.dataset_name, sizeof key.dataset_name, dataset) ||
        !copy_field(key.archclass, sizeof key.archclass, archclass) ||
        !copy_field(key.archdate, sizeof key.archdate, archdate))
        throw Failure(dataset, "the archive of " + dataset + " does not fit the archive_files record");
    ARCHIVE_FILES_CON cursor = 0;
    ARCHIVE_FILES row = {};
    std::vector<std::string> extensions;
    DBM_archive_files_select_init_literal(key, &cursor);
    int status = 0;
    while ((status = DBM_archive_files_select(&cursor, &row)) == 0) extensions.push_back(STR_upper(row.file_ext));
    DBM_archive_files_select_end(&cursor);
    if (status != KADB_NO_MORE)
        throw Failure(dataset, "cannot read the archive_files rows of " + dataset + ": " + kadb_last_error());
    // Duplicates are kept on purpose: check_rows counts equal entries to find doubled rows.
    std::sort(extensions.begin(), extensions.end());
    return extensions;
}

// The members recorded for the association `dataset` of `data_id`.
std::vector<std::string> read_asn_members(const std::string& data_id, const std::string& dataset) {
    // Bound to the result column below, so each successful fetch overwrites it; the loop copies it
    // into the vector at once. It must stay alive until the query is closed.
    char member[MEMBER_NAME_SIZE] = "";
    tkadb_query_setup(QUERY_SLOT, "dolvan_status_members", 2, 1, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, nullptr);
    kadb_bind_string(QUERY_SLOT, "rqm_member_name", member, sizeof member);
    kadb_string_param(QUERY_SLOT, "data_id", data_id.c_str());
    kadb_string_param(QUERY_SLOT, "group_name", dataset.c_str());
    kadb_query(QUERY_SLOT,
               "select rqm_member_name from request_members where rqm_data_id = @data_id"
               " and rqm_group_name = @group_name order by rqm_member_name");
    std::vector<std::string> members;
    int status = 0;
    while ((status = tkadb_get_exec(QUERY_SLOT)) == 0) members.push_back(member);
    // Closed before the status is judged, so that the throw below does not leave the shared
    // QUERY_SLOT open for the next statement.
    kadb_close_query(QUERY_SLOT);
    if (status != KADB_NO_MORE)
        throw Failure(dataset, "cannot read the request_members of " + dataset + ": " + kadb_last_error());
    return members;
}

// Follows symbolic links and accepts regular files only. A directory, a dangling link and a path
// that cannot be examined all give false, and `status` is to be used only after true.
bool stat_file(const std::string& path, struct stat& status) {
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Takes a snapshot of both files. Nothing is opened or compared here, so status can show the
// copies of large datasets cheaply; verify reads the contents later.
Copy_view view_copy(const Dolvan_member_copy& member) {
    Copy_view view;
    view.member = member;
    struct stat status;
    if (stat_file(member.source, status)) {
        view.source_present = true;
        view.source_mtime = status.st_mtime;
    }
    // The same stat buffer serves both files, so the member's time has to be saved before this
    // call overwrites it.
    if (stat_file(member.destination, status)) {
        view.copy_present = true;
        view.copy_bytes = static_cast<unsigned long long>(status.st_size);
        view.copy_mtime = status.st_mtime;
    }
    return view;
}

// Runs `body`, keeping what it throws as an error of the inspection.
template <class Body>
void gather(Inspection& inspection, Body body) {
    // Each part of an inspection runs in its own call, so one that fails leaves a message and the
    // parts after it are still tried. Fields that `body` had not yet set keep their earlier
    // values.
    try {
        body();
    } catch (const Trel_exceptions& failure) {
        inspection.errors.push_back(failure.str());
    } catch (const std::exception& failure) {
        inspection.errors.push_back(failure.what());
    }
}

// The member names of the association table `table`, as the archive run
// reads and records them.
std::vector<std::string> read_table_members(const std::string& table) {
    std::vector<std::string> members, product_types;
    std::vector<bool> present;
    // The reader fills three lists, of which only the names are used. They are sorted below for a
    // steady order of report lines.
    Dolvan_fits(table).read_fits_table(members, product_types, present);
    std::sort(members.begin(), members.end());
    return members;
}

// What the records and the files hold of dataset `ref`; `with_table` reads
// the association table of an association too.
Inspection inspect(Dolvan& task, const Trel_env& env, const Dataset_ref& ref, bool with_table) {
    Inspection inspection;
    // This comes first because the archive date, the members and the request file it works out are
    // the input of the steps below.
    inspection.state = dolvan_dataset_state(task, env, ref.dataset, ref.data_id);
    // An undecided dataset has no plan to compare with, so nothing more is read and the callers
    // report only the failed step and its error.
    if (inspection.state.state == Dolvan_state::undecided) return inspection;
    // Both conditions are needed: without a recorded request there is no answer to speak of, and a
    // response still PENDING means that the copies, request file and OSF should still be in place.
    inspection.taken = inspection.state.recorded && inspection.state.response != PENDING;
    gather(inspection, [&] {
        // archive_class is used by the archive_files query and ingest_data_id by the OSF lookup,
        // so this part has to run before them.
        inspection.archive_class = task._archive_map->get_archive_class(ref.data_id);
        inspection.ingest_data_id = Dolvan_obs(env, ref.dataset, ref.data_id).get_ingest_dataid();
    });
    gather(inspection, [&] { inspection.rows = read_archive_rows(ref.dataset); });
    gather(inspection, [&] {
        // Reads the rows for the archive date that the members give now, not for the latest
        // recorded one. This is why Verifier checks extensions only when the two dates are equal.
        inspection.extensions = read_extensions(ref.dataset, inspection.archive_class, inspection.state.archdate);
    });
    gather(inspection, [&] { inspection.asn_members = read_asn_members(ref.data_id, ref.dataset); });
    // The table is read from the first member's source. The test for an empty member list guards
    // the index 0, and status passes with_table as false, which saves reading the file.
    if (with_table && inspection.state.association && !inspection.state.members.empty())
        gather(inspection, [&] {
            inspection.table_members = read_table_members(inspection.state.members[0].source);
            // Set only after the read has succeeded. If it throws, the flag stays false and
            // check_asn_members does not take an empty list for a table without members.
            inspection.table_read = true;
        });
    struct stat status;
    inspection.request_present =
        !inspection.state.request_file.empty() && ::stat(inspection.state.request_file.c_str(), &status) == 0;
    for (const Dolvan_member_copy& member : inspection.state.members) inspection.copies.push_back(view_copy(member));
    std::string error;
    // The result keeps three cases apart: 1, 0 and -1. For -1 the reason goes to `errors`, so
    // verify reports an unreadable OSF as such and not as missing.
    inspection.osf_found =
        OSF_read_stages(task._ingest_path_name, ref.dataset, inspection.ingest_data_id, inspection.osf_stages, error);
    if (inspection.osf_found < 0) inspection.errors.push_back(error);
    return inspection;
}

// Gives the stages in the order read, as "name=value" separated by single blanks; for example the
// pairs (A, 1) and (B, 2) give "A=1 B=2".
std::string stages_text(const std::vector<std::pair<std::string, std::string>>& stages) {
    std::string text;
    for (const auto& stage : stages) text += (text.empty() ? "" : " ") + stage.first + "=" + stage.second;
    return text;
}

std::string osf_name(const Dolvan& task, const Inspection& inspection) {
    return task._ingest_path_name + "/" + inspection.state.dataset + "/" + inspection.ingest_data_id;
}

// An empty list gives "none", so that a line of the status text does not end after its label.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "none" : text;
}

// "present", "consumed" (recorded, and taken away by the archive) or "not
// written" (nothing recorded yet).
const char* request_file_state(const Inspection& inspection) {
    if (inspection.request_present) return "present";
    return inspection.state.recorded ? "consumed" : "not written";
}

// The OSF's stages, or why there is none.
std::string osf_state(const Inspection& inspection) {
    if (inspection.osf_found == 1) return stages_text(inspection.osf_stages);
    return inspection.taken ? "absent (taken by ingest)" : "absent";
}

// The status of one dataset as text, one fact a line.
std::string status_text(const Dolvan& task, const Inspection& inspection) {
    const Dolvan_state_report& state = inspection.state;
    std::ostringstream text;
    text << state.dataset << " " << state.data_id << ": " << dolvan_state_name(state.state) << "\n";
    // Only the failed step is shown, since none of the facts printed below were gathered for an
    // undecided dataset.
    if (state.state == Dolvan_state::undecided) {
        text << "  failed at " << dolvan_step_name(state.failed_step) << ": " << state.error << "\n";
        return text.str();
    }
    text << "  basis         " << state.basis << "\n";
    if (inspection.taken) text << "  taken         by ingest: the archive answered " << state.response << "\n";
    text << "  archive       class " << state.archclass << ", archive date " << state.archdate << "\n";
    for (const Archive_row& row : inspection.rows)
        text << "  vams_archive  class " << row.archclass << ", archive date " << row.archdate << ", request "
             << row.reqdate << ", " << row.response << ", " << row.file_cnt << " files, path " << row.path << "\n";
    if (inspection.rows.empty()) text << "  vams_archive  no row\n";
    text << "  archive_files " << joined(inspection.extensions) << "\n";
    if (!inspection.asn_members.empty()) text << "  asn members   " << joined(inspection.asn_members) << "\n";
    text << "  request file  " << state.request_file << " (" << request_file_state(inspection) << ")\n";
    // The same absence is normal once ingest has taken the dataset and a fault before that, so the
    // word for it is chosen once for all copies.
    const std::string gone = inspection.taken ? "taken by ingest" : "missing";
    for (const Copy_view& copy : inspection.copies)
        text << "  copy          " << copy.member.source << " -> " << copy.member.destination
             << (copy.copy_present ? " (present, " + std::to_string(copy.copy_bytes) + " bytes)" : " (" + gone + ")")
             << "\n";
    text << "  osf           " << osf_name(task, inspection) << ": " << osf_state(inspection) << "\n";
    if (state.handover_recorded) text << "  hand-over     " << state.handover_date << " (OSF " << state.osf << ")\n";
    for (const std::string& error : inspection.errors) text << "  unreadable    " << error << "\n";
    return text.str();
}

// One object a dataset. An undecided dataset has only the names, the state, failed_step and error,
// so a reader must look at "state" before using the other keys.
nlohmann::json status_json(const Dolvan& task, const Inspection& inspection) {
    const Dolvan_state_report& state = inspection.state;
    nlohmann::json object = {
        {"dataset", state.dataset}, {"data_id", state.data_id}, {"state", dolvan_state_name(state.state)}};
    if (state.state == Dolvan_state::undecided) {
        object["failed_step"] = dolvan_step_name(state.failed_step);
        object["error"] = state.error;
        return object;
    }
    // Created as an array, here and for the copies, so that no entries give [] in the output; a
    // default json value would be written as null.
    nlohmann::json rows = nlohmann::json::array();
    for (const Archive_row& row : inspection.rows)
        rows.push_back({{"archclass", row.archclass},
                        {"archdate", row.archdate},
                        {"reqdate", row.reqdate},
                        {"response", row.response},
                        {"file_cnt", row.file_cnt},
                        {"path", row.path}});
    nlohmann::json copies = nlohmann::json::array();
    for (const Copy_view& copy : inspection.copies)
        copies.push_back({{"source", copy.member.source},
                          {"destination", copy.member.destination},
                          {"present", copy.copy_present},
                          {"bytes", copy.copy_bytes}});
    // Created as an object for the same reason: without stages it is written as {}. The stage
    // names become its keys, so a name that came twice would keep its last value.
    nlohmann::json stages = nlohmann::json::object();
    for (const auto& stage : inspection.osf_stages) stages[stage.first] = stage.second;
    object["basis"] = state.basis;
    object["taken"] = inspection.taken;
    object["archclass"] = state.archclass;
    object["archdate"] = state.archdate;
    object["vams_archive"] = rows;
    object["archive_files"] = inspection.extensions;
    object["asn_members"] = inspection.asn_members;
    object["request_file"] = {{"name", state.request_file}, {"state", request_file_state(inspection)}};
    object["copies"] = copies;
    object["osf"] = {{"name", osf_name(task, inspection)}, {"present", inspection.osf_found == 1}, {"stages", stages}};
    object["handover"] = {{"recorded", state.handover_recorded}, {"date", state.handover_date}, {"osf", state.osf}};
    object["errors"] = inspection.errors;
    return object;
}

// ---- verify ---------------------------------------------------------------

// Compares a member with its copy byte for byte in blocks. Returns "" when
// they are the same, else what differs (a byte counted from 1, as cmp counts
// it); `bytes` counts the bytes read of `source`.
std::string compare_files(const std::string& source, const std::string& copy, std::vector<char>& buffers,
                          unsigned long long& bytes) {
    unsigned long long difference = 0;
    int failed = 0;
    // `status` below 0 is a read failure, 0 means equal, above 0 different. After a failure
    // `failed` says which file it was, 0 for the source; after a difference `difference` gives the
    // place.
    int status =
        SYS_compare_files(source.c_str(), copy.c_str(), buffers.data(), COMPARE_BLOCK, &difference, &bytes, &failed);
    if (status < 0) return "cannot read " + (failed == 0 ? source : copy) + ": " + std::strerror(errno);
    if (status == 0) return "";
    // No differing byte was found though the files differ, so one is longer than the other. Were
    // byte 4097 the first to differ, the line below would say "at byte 4097".
    if (difference == 0) return "differs from its member in size";
    return "differs from its member at byte " + std::to_string(difference);
}

// The extension archive_files records for a member: the first three
// characters of its file extension, in upper case.
std::string record_extension(const std::string& file) {
    // The component is a part of the file name, so a buffer a little longer than the whole name
    // holds it.
    std::vector<char> buffer(file.size() + 2, '\0');
    if (SYS_old_file_cmpnt(file.c_str(), buffer.data(), buffer.size(), 2) != 0) return "";
    std::string extension = buffer.data();
    // The component starts with its dot, which substr skips: ".fits" gives "FIT" and ".gz" gives
    // "GZ". An empty component or a lone dot gives "", which check_rows leaves out.
    return extension.size() < 2 ? "" : STR_upper(extension.substr(1, 3));
}

// The date text of the local time `when`, as the records hold dates.
std::string date_text(long long when) { return DBM_vams_archive_char_t(static_cast<time_t>(when)); }

// The differences of one dataset, each a line naming what differs.
class Verifier {
public:
    // Keeps references only, so the task, the inspection and the buffers must outlive the
    // Verifier. `buffers` must hold two blocks of COMPARE_BLOCK bytes, one for each file compared.
    Verifier(const Dolvan& task, const Inspection& inspection, std::vector<char>& buffers)
        : _task(task), _inspection(inspection), _buffers(buffers) {}

    // Goes from the record to the files and stops where later checks would have nothing valid to
    // compare with. An empty result means agreement; call it once for each Verifier, as the
    // differences pile up in it.
    std::vector<std::string> run() {
        const Dolvan_state_report& state = _inspection.state;
        if (state.state == Dolvan_state::undecided) {
            differ("cannot be verified: failed at " + std::string(dolvan_step_name(state.failed_step)) + ": " +
                   state.error);
            return _differences;
        }
        // What could not be read counts as a difference, so a dataset is not said to agree on the
        // strength of checks that lacked their data. The checks that can still be made go on.
        for (const std::string& error : _inspection.errors) differ("cannot be verified: " + error);
        const Archive_row* recorded = recorded_archive();
        if (recorded == nullptr) {
            differ("no archive recorded (no vams_archive row)");
            return _differences;
        }
        // With another archive date the members now describe a different archive: the extensions
        // were read for the new date, and the file count and copies belong to the new plan.
        // Comparing them with the old row would only add misleading lines, so just the change is
        // explained.
        if (recorded->archdate != state.archdate) {
            changed_members(*recorded);
            return _differences;
        }
        check_rows(*recorded);
        // Done before the branch for taken datasets because the request_members rows are records
        // and are expected to remain after ingest has taken the files.
        check_asn_members();
        // Ingest has taken the dataset: its copies, request file and OSF
        // are gone as they should be; its members still are what was
        // archived.
        if (_inspection.taken) {
            check_taken_members(*recorded);
            return _differences;
        }
        check_copies();
        // Only 0 is reported here; -1 has already been reported through the inspection's errors.
        if (_inspection.osf_found == 0)
            differ("OSF " + osf_name(_task, _inspection) + " missing from the ingest pipeline");
        return _differences;
    }

    // Bytes read of the members by compare_files, complete once run has returned. It stays 0 for a
    // taken dataset, whose copies are not compared.
    unsigned long long bytes() const { return _bytes; }

private:
    void differ(const std::string& text) { _differences.push_back(text); }

    // The row of the archive a run would give, else the latest archive of
    // the dataset's class (its members changed since), else none.
    const Archive_row* recorded_archive() const {
        // Classes are compared without regard to case. If the planned date is D4 and the rows have
        // D1 and D3, the result is the D3 row, whose date then differs from the plan and leads run
        // to changed_members. The pointer refers into the inspection's rows.
        const Archive_row* latest = nullptr;
        for (const Archive_row& row : _inspection.rows) {
            if (STR_upper(row.archclass) != STR_upper(_inspection.state.archclass)) continue;
            if (row.archdate == _inspection.state.archdate) return &row;
            if (latest == nullptr || row.archdate > latest->archdate) latest = &row;
        }
        return latest;
    }

    // Names each member modified after the archive date of `recorded`;
    // returns how many were.
    int members_changed_since(const Archive_row& recorded) {
        int changed = 0;
        for (const Copy_view& copy : _inspection.copies) {
            // A missing member has no time to compare; check_taken_members reports it on its own
            // line.
            if (!copy.source_present) continue;
            std::string modified = date_text(copy.source_mtime);
            // An equal date means unchanged, since a member modified exactly at the archive date
            // may be the one that gave it.
            if (modified <= recorded.archdate) continue;
            differ("member " + copy.member.source + " changed since its archive date " + recorded.archdate +
                   " (modified " + modified + ")");
            ++changed;
        }
        return changed;
    }

    // The dates are known to differ. If no member is newer than the record, for example because
    // the newest one was removed, the second message still tells both dates, so the difference is
    // not lost.
    void changed_members(const Archive_row& recorded) {
        if (members_changed_since(recorded) == 0)
            differ("the members no longer give the archive date " + recorded.archdate + " (now " +
                   _inspection.state.archdate + ")");
    }

    // The members of a dataset that ingest has taken: each still there and
    // unchanged since its archive date.
    void check_taken_members(const Archive_row& recorded) {
        for (const Copy_view& copy : _inspection.copies) {
            if (!copy.source_present) differ("member " + copy.member.source + " missing from the dataset");
        }
        // The count is not needed here: the call is made for the lines it adds.
        members_changed_since(recorded);
    }

    // Every member the association table names has its request_members
    // row, and every row names a member of the table.
    void check_asn_members() {
        // False for a dataset that is no association and for a table that could not be read; in
        // both cases there is nothing to hold the rows against.
        if (!_inspection.table_read) return;
        const std::vector<std::string>& table = _inspection.table_members;
        const std::vector<std::string>& rows = _inspection.asn_members;
        for (const std::string& member : table) {
            if (std::find(rows.begin(), rows.end(), member) == rows.end())
                differ("request_members row of member " + member + " missing");
        }
        // The loop above finds table members without a row; this one finds rows without a table
        // member. Both are needed, as equal counts could hide one of each.
        for (const std::string& member : rows) {
            if (std::find(table.begin(), table.end(), member) == table.end())
                differ("request_members row of member " + member + " names no member of the association table");
        }
    }

    // Checks the records against the planned archive. It relies on `recorded` having the same
    // archive date as the plan, which run makes sure of before calling it.
    void check_rows(const Archive_row& recorded) {
        int same_request = 0;
        for (const Archive_row& row : _inspection.rows) {
            // Each comparison adds 0 or 1. `recorded` is itself among the rows, so 1 is the normal
            // result and 2 is reported as "doubled (2 rows)".
            same_request += STR_upper(row.archclass) == STR_upper(recorded.archclass) &&
                            row.archdate == recorded.archdate && row.reqdate == recorded.reqdate;
        }
        if (same_request > 1)
            differ("vams_archive row of request " + recorded.reqdate + " doubled (" + std::to_string(same_request) +
                   " rows)");
        int members = static_cast<int>(_inspection.copies.size());
        if (recorded.file_cnt != members)
            differ("vams_archive file count " + std::to_string(recorded.file_cnt) + ", but the archive has " +
                   std::to_string(members) + " members");
        // A set, because members that share an extension share one archive_files row: a.fits and
        // b.fits together expect a single FIT.
        std::set<std::string> expected;
        for (const Copy_view& copy : _inspection.copies) {
            std::string extension = record_extension(copy.member.source);
            if (!extension.empty()) expected.insert(extension);
        }
        for (const std::string& extension : expected) {
            // Exactly one row is right for each expected extension. Both sides are in upper case
            // already, by read_extensions and record_extension, so a plain comparison will do.
            long found = std::count(_inspection.extensions.begin(), _inspection.extensions.end(), extension);
            if (found == 0) differ("archive_files row of extension " + extension + " missing");
            if (found > 1)
                differ("archive_files row of extension " + extension + " doubled (" + std::to_string(found) + " rows)");
        }
        // Goes through the rows and not a set, so an extension without a member that has two rows
        // is reported twice.
        for (const std::string& extension : _inspection.extensions) {
            if (expected.count(extension) == 0)
                differ("archive_files row of extension " + extension + " matches no member");
        }
    }

    // Reports at most one missing file a member, the member itself before its copy, and reads
    // contents only when both are there.
    void check_copies() {
        for (const Copy_view& copy : _inspection.copies) {
            const std::string& destination = copy.member.destination;
            if (!copy.source_present) {
                differ("member " + copy.member.source + " missing from the dataset");
                continue;
            }
            if (!copy.copy_present) {
                differ("copy " + destination + " missing");
                continue;
            }
            // A copy that holds its member's bytes agrees whatever its time:
            // one that another dataset placed with the same bytes keeps
            // that dataset's member's time.
            std::string difference = compare_files(copy.member.source, destination, _buffers, _bytes);
            if (difference.empty()) continue;
            // The age is only an added hint once the bytes differ: a stale copy gets this line and
            // the one below, a newer copy with wrong bytes only the one below.
            if (copy.copy_mtime < copy.source_mtime)
                differ("copy " + destination + " older than its member " + copy.member.source);
            differ("copy " + destination + " " + difference);
        }
    }

    const Dolvan& _task;
    const Inspection& _inspection;
    // Shared with the other datasets of the run and overwritten by each comparison, so nothing may
    // be kept in it between files.
    std::vector<char>& _buffers;
    std::vector<std::string> _differences;
    unsigned long long _bytes = 0;
};

}  // namespace

int run_status(Dolvan& task, const Trel_env& env, const std::vector<Dataset_ref>& datasets,
               const Inspect_options& options) {
    int undecided = 0;
    for (const Dataset_ref& ref : datasets) {
        Inspection inspection = inspect(task, env, ref, false);
        // Adds 1 for an undecided dataset. This alone makes the exit status 2: missing copies or
        // unreadable parts are shown but still give 0, as judging them is left to verify.
        undecided += inspection.state.state == Dolvan_state::undecided;
        if (options.json)
            std::cout << status_json(task, inspection).dump() << "\n";
        else
            std::cout << status_text(task, inspection);
    }
    std::cout << std::flush;
    return undecided == 0 ? 0 : 2;
}

int run_verify(Dolvan& task, const Trel_env& env, const std::vector<Dataset_ref>& datasets,
               const Inspect_options& options, Progress_line& progress) {
    // Two blocks of 1 MiB, one for the member and one for the copy, allocated once and lent to
    // each Verifier in turn.
    std::vector<char> buffers(2 * COMPARE_BLOCK);
    auto start = std::chrono::steady_clock::now();
    int agreeing = 0, taken = 0, differing = 0;
    unsigned long long bytes = 0, files = 0;
    for (std::size_t i = 0; i < datasets.size(); ++i) {
        // Shown before the dataset is read, so the counts cover only the datasets already
        // finished.
        progress.show(i, datasets[i].dataset, differing, bytes, TIME_seconds_since(start));
        Inspection inspection = inspect(task, env, datasets[i], true);
        Verifier verifier(task, inspection, buffers);
        std::vector<std::string> differences = verifier.run();
        bytes += verifier.bytes();
        // Counts the planned members, even of datasets whose files were not compared; `bytes`
        // counts only what was really read, so the two need not go together.
        files += inspection.copies.size();
        // The progress line is taken away before results are written, so that the two do not run
        // into each other on a terminal.
        progress.clear();
        const std::string name = datasets[i].dataset + " " + datasets[i].data_id;
        if (options.json) {
            std::cout << nlohmann::json({{"dataset", datasets[i].dataset},
                                         {"data_id", datasets[i].data_id},
                                         {"agrees", differences.empty()},
                                         {"taken", inspection.taken},
                                         {"differences", differences}})
                             .dump()
                      << "\n";
        } else {
            for (const std::string& difference : differences) std::cout << name << ": " << difference << "\n";
        }
        // Each dataset falls into exactly one count, and differences come first: a taken dataset
        // with a changed member is "differ", not "taken". One clean, one taken and one with four
        // differences give agree 1, taken 1, differ 1.
        if (!differences.empty())
            ++differing;
        else if (inspection.taken)
            ++taken;
        else
            ++agreeing;
    }
    progress.clear();
    char summary[160];
    // With JSON the summary goes to standard error, so that standard output holds nothing but one
    // object a line for a program to read.
    std::snprintf(summary, sizeof summary,
                  "verified %zu, agree %d, taken %d, differ %d, files %llu, bytes %llu, elapsed %.2f s",
                  datasets.size(), agreeing, taken, differing, files, bytes, TIME_seconds_since(start));
    (options.json ? std::cerr : std::cout) << summary << std::endl;
    // One differing dataset is enough for 2, and an undecided one counts as differing. Taken
    // datasets without differences do not spoil the 0, nor does an empty list.
    return differing == 0 ? 0 : 2;
}
