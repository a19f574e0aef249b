// host_index_test.cpp - dolvan on a populated archive database: every
// statement of a run is served by an index, and a dataset whose name holds
// LIKE wildcards reaches no other dataset's rows.
#include "host_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

const char* const PLAN_LOG_VARIABLE = "TREL_KADB_PLAN_LOG";

// Datasets of the populated archive: thousands of rows in every table the
// run writes, enough for each database's planner to prefer an index.
const int POPULATED_DATASETS = 3000;

// Configuration tables, a row per data id or per setting: they never grow
// with the archive, and reading them whole (the task loads the first two
// once at start-up) is what a planner rightly prefers for so few rows.
const std::vector<std::string> TABLES_READ_WHOLE{"archive_class_map", "valid_extensions", "dolvan_settings"};

class Host_index_test : public Host_test {
protected:
    void TearDown() override {
        unsetenv(PLAN_LOG_VARIABLE);
        Host_test::TearDown();
    }

    // Makes the dataset `name` of data id wfc: ab12cd01's files under the
    // new name, with their modification times, so that its archive date is
    // that of ab12cd01.
    void copy_dataset(const std::string& name) {
        const std::string target = at("data/" + name);
        fs::create_directories(target);
        for (const char* suffix : {"_raw.fits", "_flt.fits", ".trl"}) {
            const std::string source = at("data/ab12cd01/ab12cd01") + suffix;
            const std::string copy = target + "/" + name + suffix;
            fs::copy_file(source, copy);
            fs::last_write_time(copy, fs::last_write_time(source));
        }
    }

    std::vector<std::string> archive_files_of(const std::string& dataset) const {
        std::vector<std::string> found = rows("select dataset_name, archclass, archdate, file_ext from archive_files");
        std::vector<std::string> of_dataset;
        for (const std::string& row : found) {
            if (row.rfind(dataset + "|", 0) == 0) of_dataset.push_back(row);
        }
        std::sort(of_dataset.begin(), of_dataset.end());
        return of_dataset;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Host_index_test, testsupport::all_backends(), testsupport::backend_name);

// A dataset named "ab12cd0_" or "%" of the same class and archive date as
// ab12cd01 replaces its own archive_files rows and leaves ab12cd01's as they
// were, and its verify sees only its own: the keys made from a dataset's
// name match it literally.
TEST_P(Host_index_test, WildcardsInADatasetNameReachNoOtherDataset) {
    ASSERT_EQ(run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"}).status, 0);
    const std::vector<std::string> first = archive_files_of("AB12CD01");
    ASSERT_EQ(first.size(), 1u);
    const std::string archdate = rows("select archdate from vams_archive")[0];
    for (const std::string name : {"ab12cd0_", "%"}) {
        SCOPED_TRACE(name);
        copy_dataset(name);
        Host_run result = run({"--resource", "dolvan.rsc", "--report", "run.jsonl", name, "wfc"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(archive_files_of("AB12CD01"), first);
        std::string upper = name == "%" ? "%" : "AB12CD0_";
        EXPECT_EQ(archive_files_of(upper), std::vector<std::string>{upper + "|wfc|" + archdate + "|FIT"});
        // The run counts its own rows: its vams_archive row and its one
        // archive_files row.
        EXPECT_EQ(nlohmann::json::parse(testsupport::read_file(at("run.jsonl")))["rows_written"], 2);
        // Its verify sees its own archive_files row alone, none doubled.
        Host_run verified = run({"--resource", "dolvan.rsc", "verify", name, "wfc"});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }
}

// Every statement of a run over the example's datasets (two with trailers,
// an association) against an archive of thousands of datasets, and of the
// status and verify views of them, is served by an index: its plan reads no
// table whole but the configuration tables.
TEST_P(Host_index_test, EveryStatementOfARunIsServedByAnIndex) {
    exec_sql(testsupport::populated_archive_sql(POPULATED_DATASETS));
    const std::string plan_log = at("plans.log");
    setenv(PLAN_LOG_VARIABLE, plan_log.c_str(), 1);
    const std::vector<std::string> datasets{"ab12cd01", "wfc", "ab12cd02", "wfc", "ab12ef00", "asn"};
    std::vector<std::string> arguments{"--resource", "dolvan.rsc"};
    arguments.insert(arguments.end(), datasets.begin(), datasets.end());
    Host_run result = run(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("archived 3, already archived 0, failed 0"), std::string::npos) << result.out;
    // Archived again, a dataset claims its copies from its earlier archive.
    Host_run again = run({"--resource", "dolvan.rsc", "--again", "ab12cd01", "wfc"});
    ASSERT_EQ(again.status, 0) << again.err;
    // The operator's views of the archive run statements of their own.
    for (const char* inspect : {"status", "verify"}) {
        std::vector<std::string> view{"--resource", "dolvan.rsc", inspect};
        view.insert(view.end(), datasets.begin(), datasets.end());
        Host_run viewed = run(view);
        EXPECT_EQ(viewed.status, 0) << inspect << ": " << viewed.err;
    }

    std::vector<testsupport::Planned_statement> statements = testsupport::read_plan_log(plan_log);
    std::set<std::string> query_names;
    for (const testsupport::Planned_statement& statement : statements) {
        SCOPED_TRACE(statement.query_name + ": " + statement.sql);
        query_names.insert(statement.query_name);
        std::string plan;
        for (const std::string& line : statement.plan) plan += "\n  " + line;
        EXPECT_EQ(testsupport::unserved_plan_line(statement, TABLES_READ_WHOLE), "") << plan;
    }
    // The run went through every kind of statement of the records.
    for (const char* name :
         {"DBM_vams_archive_select", "DBM_vams_archive_create", "DBM_archive_files_delete", "DBM_archive_files_create",
          "DBM_archive_files_select", "DBM_update_qoarchives", "dolvan_request_members", "dolvan_status_members",
          "dolvan_copy_owner_insert", "dolvan_copy_owner", "dolvan_copy_owner_replace"})
        EXPECT_EQ(query_names.count(name), 1u) << name;
}

}  // namespace
