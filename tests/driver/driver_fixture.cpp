// driver_fixture.cpp - the example copy archived in-process, and its state.
#include "driver_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include "trel_kadb.h"
#include "trel_test_hooks.h"

namespace fs = std::filesystem;

namespace drivertest {

namespace {

// The directories a run writes into, besides the dataset directories.
const char* const OUTPUT_DIRS[] = {"requests", "ingest", "osf"};

// Rows of the tables an archive writes, each prefixed with its table; the
// request and hand-over dates are left out (a run chooses them as it goes),
// and so is how a hand-over found the OSF (created, or present when a rerun
// completes a hand-over whose record failed).
const char* const STATE_QUERIES[] = {
    "select 'vams_archive', dataset_name, archclass, archdate, '<reqdate>', reqtype, response, disk_date,"
    " file_cnt, path, tape_date, saveset, archv_tape, catalog_date from vams_archive",
    "select 'archive_files', dataset_name, archclass, archdate, file_ext from archive_files",
    "select 'qoarchives', obs_root, proc_strt_tm, cal_archdate, cal_fcnt from qoarchives",
    "select 'request_members', rqm_data_id, rqm_group_name, rqm_member_name from request_members",
    "select 'dolvan_handovers', dataset_name, archclass, archdate, '<reqdate>', data_id, '<osf>', '<handed over>'"
    " from dolvan_handovers",
    "select 'dolvan_copies', destination, dataset_name, archclass, archdate, '<reqdate>', data_id from dolvan_copies",
};

// A request file's name begins with its request date "YYYYmmdd_HHMMSS".
const std::size_t REQUEST_DATE_LENGTH = 15;

std::string current_directory() {
    std::error_code ignored;
    return fs::current_path(ignored).string();
}

// "<name> <size> <hash of the content>" of one file below the copy, the
// creation date of a FITS file left out.
std::string file_entry(const fs::path& file, const std::string& name) {
    std::string content = testsupport::without_creation_date(testsupport::read_file(file.string()));
    return name + " " + std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>()(content));
}

// True for a trailer converted beside its source: the assembly's work,
// which every run redoes, not a record of the archive.
bool is_converted_trailer(const std::string& top, const fs::path& file) {
    const std::string name = file.filename().string();
    return top == "data" && name.size() > 9 && name.compare(name.size() - 9, 9, "_trl.fits") == 0;
}

// The seed statements of the processing records, from the example's seed.
std::string qoarchives_seed(const std::string& seed) {
    std::string::size_type start = seed.find("INSERT INTO qoarchives");
    return start == std::string::npos ? std::string() : seed.substr(start);
}

}  // namespace

World_state World_state::without(const std::string& table) const {
    World_state state = *this;
    state.rows.clear();
    for (const std::string& row : rows) {
        if (row.compare(0, table.size() + 1, table + "|") != 0) state.rows.push_back(row);
    }
    return state;
}

void PrintTo(const World_state& state, std::ostream* out) {
    *out << "rows:";
    for (const std::string& row : state.rows) *out << "\n  " << row;
    *out << "\nfiles:";
    for (const std::string& file : state.files) *out << "\n  " << file;
}

void Driver_test::SetUp() {
    DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam());
    fs::copy(DOLVAN_EXAMPLE_DIR, dir.path(), fs::copy_options::recursive);
    fs::remove(at("make_fits.py"));
    fs::create_directories(at("osf"));
    db.reset(new testsupport::Test_database(GetParam(), dir.path(), testsupport::read_file(at("seed.sql"))));
    testsupport::write_file(at("dolvan.rsc"), db->with_items(testsupport::read_file(at("dolvan.rsc"))));
    db->use();
    _saved_cwd = current_directory();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const char* path = std::getenv("PATH");
    _saved_path = path ? path : "";
    setenv("PATH", (std::string(DOLVAN_OSF_COMMANDS_DIR) + ":" + _saved_path).c_str(), 1);
    setenv("TREL_OSF_ROOT", at("osf").c_str(), 1);
    env.reset(new Trel_env("dolvan.rsc", "dolvan.path"));
    kadb_set_env(env.get());
    task.reset(new Dolvan(*env));
}

void Driver_test::TearDown() {
    kadb_inject_failure(0);
    task.reset();
    kadb_disconnect();
    kadb_set_env(nullptr);
    env.reset();
    if (!_saved_cwd.empty() && chdir(_saved_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << _saved_cwd;
    if (!_saved_path.empty()) setenv("PATH", _saved_path.c_str(), 1);
    unsetenv("TREL_OSF_ROOT");
    db.reset();
}

Dolvan_run_result Driver_test::archive(const std::string& dataset, const std::string& data_id,
                                       const Dolvan_run_options& options) {
    return dolvan_archive_dataset(*task, *env, dataset, data_id, options);
}

void Driver_test::reset_world() {
    exec(
        "delete from vams_archive; delete from archive_files; delete from request_members;"
        " delete from qoarchives; delete from dolvan_handovers;"
        " delete from dolvan_copies;");
    exec(qoarchives_seed(testsupport::read_file(at("seed.sql"))));
    for (const char* output : OUTPUT_DIRS) fs::remove_all(at(output));
    fs::create_directories(at("osf"));
    std::vector<fs::path> conversions;
    for (const auto& entry : fs::recursive_directory_iterator(at("data"))) {
        if (is_converted_trailer("data", entry.path())) conversions.push_back(entry.path());
    }
    for (const fs::path& conversion : conversions) fs::remove(conversion);
}

World_state Driver_test::state() const {
    World_state state;
    for (const char* query : STATE_QUERIES) {
        std::vector<std::string> table = rows(query);
        state.rows.insert(state.rows.end(), table.begin(), table.end());
    }
    std::sort(state.rows.begin(), state.rows.end());
    for (const char* top : {"requests", "ingest", "osf", "data"}) {
        if (!fs::exists(at(top))) continue;
        for (const auto& entry : fs::recursive_directory_iterator(at(top))) {
            if (!entry.is_regular_file() || is_converted_trailer(top, entry.path())) continue;
            std::string name = fs::relative(entry.path(), dir.path()).string();
            if (std::string(top) == "requests" && entry.path().filename().string().size() > REQUEST_DATE_LENGTH)
                name = std::string("requests/<reqdate>") + entry.path().filename().string().substr(REQUEST_DATE_LENGTH);
            state.files.push_back(file_entry(entry.path(), name));
        }
    }
    std::sort(state.files.begin(), state.files.end());
    return state;
}

void Driver_test::make_wfc_dataset(const std::string& name) {
    const std::string target = at("data/" + name);
    fs::create_directories(target);
    for (const char* suffix : {"_raw.fits", "_flt.fits", ".trl"}) {
        const std::string to = target + "/" + name + suffix;
        fs::copy_file(at("data/ab12cd01/ab12cd01") + suffix, to, fs::copy_options::overwrite_existing);
        fs::last_write_time(to, fs::last_write_time(at("data/ab12cd01/ab12cd01") + suffix));
    }
}

int Driver_test::count(const std::string& sql) const {
    std::vector<std::string> result = rows(sql);
    return result.size() == 1 ? std::stoi(result[0]) : -1;
}

std::string text(const Dolvan_run_result& result) { return dolvan_result_text(result); }

}  // namespace drivertest
