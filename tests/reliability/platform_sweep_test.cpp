// platform_sweep_test.cpp - every file and process operation of one dataset's
// run, and of a batch of two with one hand-over, failed in turn, through the
// driver, on each backend: each dataset fails at a named step leaving nothing
// partial and nothing of a later step, or it completes; a clean rerun then
// leaves exactly what one clean run leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "db_support.h"
#include "dolvan.h"
#include "dolvan_driver.h"
#include "test_support.h"
#include "trel_env.h"
#include "trel_test_hooks.h"
#include "trel_kadb.h"

namespace fs = std::filesystem;

namespace {

// A dataset of the example installation.
struct Sweep_dataset {
    std::string name;
    std::string data_id;
};

// What one sweep runs: one dataset alone, or several as one batch whose
// hand-over (the flush of their request files and copies, then their OSFs)
// is done once for all, as the host runs a list.
struct Sweep_case {
    const char* label;
    std::vector<Sweep_dataset> datasets;
    bool batch;
};

const Sweep_dataset PLAIN = {"ab12cd01", "wfc"};  // two images and an ASCII trailer converted to FITS
const Sweep_dataset ASSOCIATION = {"ab12ef00", "asn"};  // an association table and its two members

const std::vector<Sweep_case> CASES = {
    {"PlainWithTrailer", {PLAIN}, false},
    {"Association", {ASSOCIATION}, false},
    {"BatchOfBoth", {PLAIN, ASSOCIATION}, true},
};

void PrintTo(const Sweep_case& sweep, std::ostream* out) { *out << sweep.label; }

// The directories a run writes into, below the installation.
const char* const WRITTEN_DIRS[] = {"data", "requests", "ingest", "osf"};

// Steps after which the records are committed: a failure there leaves them
// for the rerun to complete.
bool records_committed_before(Dolvan_step step) {
    return step == Dolvan_step::request_file || step == Dolvan_step::copies || step == Dolvan_step::osf;
}

// What a run left: the rows of the four tables it writes (without the
// columns that hold the time of the run), and every file below the written
// directories: a request file with its content, an ingest copy with the
// dataset file it holds the bytes of, the OSF store and the dataset
// directory by name only (their files carry the time they were made).
struct Run_state {
    std::vector<std::string> rows;
    std::map<std::string, std::string> files;
    bool operator==(const Run_state& other) const { return rows == other.rows && files == other.files; }
};

void PrintTo(const Run_state& state, std::ostream* out) {
    for (const std::string& row : state.rows) *out << "\n  row " << row;
    for (const auto& file : state.files) *out << "\n  file " << file.first << " (" << file.second.size() << " bytes)";
}

// The contents of a state's request files, sorted: their names carry the time
// of the run, so only their number and content can be compared.
std::vector<std::string> request_contents(const Run_state& state) {
    std::vector<std::string> contents;
    for (const auto& file : state.files) {
        if (file.first.rfind("requests/", 0) == 0) contents.push_back(file.second);
    }
    std::sort(contents.begin(), contents.end());
    return contents;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Whether `row` (columns joined by "|") is one of `dataset`'s: a column holds
// its name, in any case.
bool row_of(const std::string& row, const std::string& dataset) {
    return ("|" + upper(row) + "|").find("|" + upper(dataset) + "|") != std::string::npos;
}

// The rows of `dataset` in `state`.
std::vector<std::string> rows_of(const Run_state& state, const std::string& dataset) {
    std::vector<std::string> rows;
    for (const std::string& row : state.rows) {
        if (row_of(row, dataset)) rows.push_back(row);
    }
    return rows;
}

using Sweep_param = std::tuple<testsupport::Backend, Sweep_case>;

class Platform_sweep : public testing::TestWithParam<Sweep_param> {
protected:
    void SetUp() override {
        DOLVAN_SKIP_UNLESS_AVAILABLE(std::get<0>(GetParam()));
        fs::copy(DOLVAN_EXAMPLE_DIR, _dir.path(), fs::copy_options::recursive);
        fs::create_directory(_dir.file("osf"));
        _seed = testsupport::read_file(_dir.file("seed.sql"));
        _db.reset(new testsupport::Test_database(std::get<0>(GetParam()), _dir.path(), _seed));
        _db->use();
        _side = _db->connect();
        ASSERT_EQ(chdir(_dir.path().c_str()), 0);
        _previous_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (std::string(DOLVAN_OSF_COMMANDS_DIR) + ":" + _previous_path).c_str(), 1);
        setenv("TREL_OSF_ROOT", _dir.file("osf").c_str(), 1);
        _trel.reset(new Trel_env("dolvan.rsc", "dolvan.path"));
        kadb_set_env(_trel.get());
        _task.reset(new Dolvan(*_trel));
        for (const char* dir : WRITTEN_DIRS) _initial_files[dir] = files_in(dir);
    }

    void TearDown() override {
        SYS_inject_failure(0);
        _task.reset();
        _side.reset();
        kadb_disconnect();
        if (!_previous_path.empty()) setenv("PATH", _previous_path.c_str(), 1);
        unsetenv("TREL_OSF_ROOT");
        chdir("/");
    }

    const Sweep_case& sweep() const { return std::get<1>(GetParam()); }

    // Runs the case's datasets; a batch defers each hand-over and does them
    // together at the end.
    std::vector<Dolvan_run_result> archive() {
        Dolvan_run_options options;
        options.defer_handover = sweep().batch;
        std::vector<Dolvan_run_result> results;
        for (const Sweep_dataset& dataset : sweep().datasets)
            results.push_back(dolvan_archive_dataset(*_task, *_trel, dataset.name, dataset.data_id, options));
        if (sweep().batch) dolvan_finish_handover(*_task, results, options);
        return results;
    }

    // The dataset of the case that `file` (relative to the installation)
    // belongs to, as the clean run `clean_results` made it; "" for none.
    std::string owner(const std::string& file, const std::vector<Dolvan_run_result>& clean_results) const {
        for (const Dolvan_run_result& result : clean_results) {
            for (const Dolvan_member_copy& member : result.members) {
                if (member.destination == file) return result.dataset;
            }
            const std::string top = file.substr(0, file.find('/'));
            if ((top == "requests" && file.find("_" + result.dataset + "_") != std::string::npos) ||
                (top != "requests" && file.find("/" + result.dataset + "/") != std::string::npos))
                return result.dataset;
        }
        return "";
    }

    // Relative names of the files below `dir`, sorted; hidden ones included.
    std::vector<std::string> files_in(const std::string& dir) const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(_dir.file(dir), ignored)) {
            if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), _dir.path()).string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    Run_state state() const {
        Run_state state;
        const char* const queries[] = {
            "select 'vams_archive', dataset_name, archclass, archdate, reqtype, response, file_cnt, path "
            "from vams_archive order by 2, 3, 4",
            "select 'archive_files', dataset_name, archclass, archdate, file_ext from archive_files "
            "order by 2, 3, 4, 5",
            "select 'qoarchives', obs_root, proc_strt_tm, cal_archdate, cal_fcnt from qoarchives order by 2, 3",
            "select 'request_members', rqm_data_id, rqm_group_name, rqm_member_name from request_members "
            "order by 2, 3, 4",
            "select 'dolvan_handovers', dataset_name, archclass, archdate, data_id from dolvan_handovers "
            "order by 2, 3, 4",
            "select 'dolvan_copies', destination, dataset_name, archclass, archdate, data_id from dolvan_copies "
            "order by 2",
        };
        for (const char* query : queries) {
            for (const std::string& row : _side->rows(query)) state.rows.push_back(row);
        }
        std::map<std::string, std::string> sources;  // content -> name, of the dataset files
        for (const std::string& file : files_in("data")) {
            sources[testsupport::read_file(_dir.file(file))] = file;
            state.files[file] = "";
        }
        for (const std::string& file : files_in("osf")) state.files[file] = "";
        for (const std::string& file : files_in("requests"))
            state.files[file] = testsupport::read_file(_dir.file(file));
        for (const std::string& file : files_in("ingest")) {
            auto source = sources.find(testsupport::read_file(_dir.file(file)));
            state.files[file] = source == sources.end() ? "not a copy of a dataset file" : "copy of " + source->second;
        }
        return state;
    }

    // Back to the installation as it was before the first run: the seed rows
    // only, and no file the runs made.
    void reset() {
        _side->exec(
            "begin; delete from vams_archive; delete from archive_files; delete from request_members; "
            "delete from qoarchives; delete from archive_class_map; delete from valid_extensions; "
            "delete from dolvan_handovers; delete from dolvan_copies; " +
            _seed + "; commit;");
        fs::remove_all(_dir.file("requests"));
        fs::remove_all(_dir.file("ingest"));
        for (const char* dir : WRITTEN_DIRS) {
            const std::vector<std::string>& kept = _initial_files[dir];
            for (const std::string& file : files_in(dir)) {
                if (!std::binary_search(kept.begin(), kept.end(), file)) fs::remove(_dir.file(file));
            }
        }
    }

    // Hidden files below the written directories: temporaries of writes
    // that were not completed.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const char* dir : WRITTEN_DIRS) {
            for (const std::string& file : files_in(dir)) {
                if (fs::path(file).filename().string()[0] == '.') found.push_back(file);
            }
        }
        return found;
    }

    // Checks what the faulted run `results` left. Each file is whole: a
    // request file with a clean run's content, a copy equal to its source, no
    // file in a dataset directory that a clean run does not make. Each dataset
    // that failed at a step left nothing of a later one: no record unless the
    // records were committed before that step, no request file before its
    // step, no copy before the copies, no OSF before its step. Each dataset
    // that completed left what a clean run leaves. Rows of no dataset of the
    // case stay as they were `before`.
    void expect_whole_and_nothing_of_later_steps(const std::vector<Dolvan_run_result>& results,
                                                 const std::vector<Dolvan_run_result>& clean_results,
                                                 const Run_state& clean, const Run_state& before) {
        const Run_state now = state();
        const std::vector<std::string> clean_requests = request_contents(clean);
        std::vector<std::string> foreign_now = now.rows, foreign_before = before.rows;
        for (const Dolvan_run_result& result : results) {
            auto of_dataset = [&](const std::string& row) { return row_of(row, result.dataset); };
            foreign_now.erase(std::remove_if(foreign_now.begin(), foreign_now.end(), of_dataset), foreign_now.end());
            foreign_before.erase(std::remove_if(foreign_before.begin(), foreign_before.end(), of_dataset),
                                 foreign_before.end());
            const Dolvan_step step = result.failed_step;
            if (result.outcome != Dolvan_outcome::failed) {
                EXPECT_EQ(rows_of(now, result.dataset), rows_of(clean, result.dataset)) << result.dataset;
            } else if (!records_committed_before(step)) {
                EXPECT_EQ(rows_of(now, result.dataset), rows_of(before, result.dataset))
                    << "rows of " << result.dataset << ", failed at " << dolvan_step_name(step);
            }
        }
        EXPECT_EQ(foreign_now, foreign_before) << "rows of no dataset of the run changed";
        for (const auto& file : now.files) {
            const std::string top = file.first.substr(0, file.first.find('/'));
            if (top == "requests") {
                EXPECT_TRUE(std::binary_search(clean_requests.begin(), clean_requests.end(), file.second))
                    << file.first << " is not a whole request file";
            }
            if (top == "ingest") {
                EXPECT_EQ(file.second, clean.files.count(file.first) ? clean.files.at(file.first) : "(none)")
                    << file.first << " is not a whole copy";
            }
            if (top == "data" && clean.files.count(file.first) == 0) ADD_FAILURE() << "stray file " << file.first;
            const std::string dataset = owner(file.first, clean_results);
            for (const Dolvan_run_result& result : results) {
                if (result.dataset != dataset || result.outcome != Dolvan_outcome::failed) continue;
                const Dolvan_step step = result.failed_step;
                const char* name = dolvan_step_name(step);
                if (top == "requests" && !records_committed_before(step))
                    ADD_FAILURE() << "request file " << file.first << " of " << dataset << ", failed at " << name;
                if (top == "ingest" && step != Dolvan_step::copies && step != Dolvan_step::osf)
                    ADD_FAILURE() << "copy " << file.first << " of " << dataset << ", failed at " << name;
                if (top == "osf" && step != Dolvan_step::osf)
                    ADD_FAILURE() << "OSF " << file.first << " of " << dataset << ", failed at " << name;
            }
        }
    }

    testsupport::TempDir _dir;
    std::string _seed;
    std::unique_ptr<testsupport::Test_database> _db;
    std::unique_ptr<testsupport::Side_connection> _side;  // reads and resets the database
    std::unique_ptr<Trel_env> _trel;
    std::unique_ptr<Dolvan> _task;
    std::string _previous_path;
    std::map<std::string, std::vector<std::string>> _initial_files;
};

// The state without the request files' names.
Run_state without_request_names(Run_state state) {
    for (auto it = state.files.begin(); it != state.files.end();) {
        it = it->first.rfind("requests/", 0) == 0 ? state.files.erase(it) : std::next(it);
    }
    return state;
}

}  // namespace

// The text of a run's results, one dataset after the other.
std::string results_text(const std::vector<Dolvan_run_result>& results) {
    std::string text;
    for (const Dolvan_run_result& result : results) text += (text.empty() ? "" : "; ") + dolvan_result_text(result);
    return text;
}

// For n = 1, 2, ...: the n-th file or process operation of the run fails
// (trel_test_hooks.h), until a run makes fewer than n. After each faulted run
// every file is whole and no temporary is left, and each dataset either
// failed at a named step, with an error text and nothing of a later step, or
// completed as a clean run does; the clean rerun that follows completes
// every dataset, and the installation then holds exactly the rows, request
// files, copies and OSFs of one clean run.
TEST_P(Platform_sweep, EveryFailedOperationFailsCleanlyAndTheRerunConverges) {
    const std::vector<Dolvan_run_result> clean_results = archive();
    for (const Dolvan_run_result& result : clean_results)
        ASSERT_EQ(result.outcome, Dolvan_outcome::archived) << dolvan_result_text(result);
    const Run_state clean = state();
    ASSERT_EQ(request_contents(clean).size(), sweep().datasets.size());
    ASSERT_TRUE(temporaries().empty());

    std::map<std::string, int> faults_by_kind;
    std::map<std::string, int> failures_by_step;
    int nth = 1;
    for (;; ++nth) {
        SCOPED_TRACE("operation " + std::to_string(nth));
        reset();
        const Run_state before = state();
        SYS_inject_failure(nth);
        const std::vector<Dolvan_run_result> faulted = archive();
        const std::string kind = SYS_injected_operation();
        const long counted = SYS_operation_count();
        SYS_inject_failure(0);
        if (counted < nth) {
            for (const Dolvan_run_result& result : faulted)
                EXPECT_EQ(result.outcome, Dolvan_outcome::archived) << dolvan_result_text(result);
            break;
        }
        SCOPED_TRACE("failed " + kind + ": " + results_text(faulted));
        ++faults_by_kind[kind];
        EXPECT_TRUE(temporaries().empty()) << testing::PrintToString(temporaries());
        bool any_failed = false;
        for (const Dolvan_run_result& result : faulted) {
            if (result.outcome != Dolvan_outcome::failed) continue;
            any_failed = true;
            ++failures_by_step[dolvan_step_name(result.failed_step)];
            EXPECT_NE(result.failed_step, Dolvan_step::none);
            EXPECT_FALSE(result.error.empty());
        }
        if (!any_failed) ++failures_by_step["(none: completed)"];
        expect_whole_and_nothing_of_later_steps(faulted, clean_results, clean, before);

        for (const Dolvan_run_result& result : archive())
            EXPECT_NE(result.outcome, Dolvan_outcome::failed) << dolvan_result_text(result);
        const Run_state after = state();
        EXPECT_EQ(request_contents(after), request_contents(clean));
        EXPECT_EQ(without_request_names(after), without_request_names(clean));
        EXPECT_TRUE(temporaries().empty()) << testing::PrintToString(temporaries());
        if (testing::Test::HasFailure()) break;
    }
    // The figures of the sweep, for the reliability notes.
    std::string kinds;
    for (const auto& kind : faults_by_kind) kinds += " " + kind.first + "=" + std::to_string(kind.second);
    std::string steps;
    for (const auto& step : failures_by_step) steps += " [" + step.first + "]=" + std::to_string(step.second);
    std::printf("sweep %s: %d operations, each failed once:%s; datasets failed at:%s; %d runs\n", sweep().label,
                nth - 1, kinds.c_str(), steps.c_str(), 2 * nth);
    // Every kind of operation was reached, so no hook is left out of the run.
    for (const char* kind : {"create", "write", "copy", "fsync", "rename", "mkdir", "spawn"})
        EXPECT_GT(faults_by_kind[kind], 0) << "no " << kind << " operation was failed";
}

INSTANTIATE_TEST_SUITE_P(Backends, Platform_sweep,
                         testing::Combine(testsupport::all_backends(), testing::ValuesIn(CASES)),
                         [](const testing::TestParamInfo<Sweep_param>& info) {
                             return testing::PrintToString(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).label;
                         });
