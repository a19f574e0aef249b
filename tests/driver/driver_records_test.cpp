// driver_records_test.cpp - the records step of the driver: one transaction
// whose every failed statement fails the dataset, with nothing of it kept.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "trel_kadb.h"

using drivertest::Driver_test;
using testsupport::Backend;

namespace {

// A trigger refusing every `event` ("insert", "update", "delete") on `table`,
// in each backend's own form.
std::string refuse(Backend backend, const std::string& event, const std::string& table) {
    const std::string name = "refuse_" + event + "_" + table;
    if (backend == Backend::sqlite)
        return "create trigger " + name + " before " + event + " on " + table +
               " begin select raise(abort, 'refused by the test'); end;";
    return "create or replace function " + name +
           "() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$;"
           "create trigger " +
           name + " before " + event + " on " + table + " for each row execute function " + name + "();";
}

class Driver_records_test : public Driver_test {};
INSTANTIATE_TEST_SUITE_P(Backends, Driver_records_test, testsupport::all_backends(), testsupport::backend_name);

}  // namespace

// A statement of the records that the database refuses fails the dataset at
// its records step, naming the statement; nothing of the dataset is kept (no
// row, request file, copy or OSF), and once the cause is gone a rerun
// archives it as a clean run does. Cases: the archive_files insert, the
// qoarchives update, the request_members insert, and the archive_files
// delete of an archive asked for again, which would otherwise double the
// row.
TEST_P(Driver_records_test, RefusedStatementFailsTheRecords) {
    const struct {
        const char* event;
        const char* table;
        const char* named;  // how the failure names the statement
        bool rerun;  // refused when the archived dataset is asked for again
    } cases[] = {
        {"insert", "archive_files", "its statement DBM_archive_files_create failed: ", false},
        {"update", "qoarchives", "its statement DBM_update_qoarchives failed: ", false},
        {"delete", "archive_files", "its statement DBM_archive_files_delete failed: ", true},
        {"insert", "request_members", "Failed to update request members table. (dolvan_request_members: ", false},
    };
    for (const auto& c : cases) {
        for (const char* dataset : {"ab12cd01 wfc", "ab12ef00 asn"}) {
            const std::string name = std::string(dataset).substr(0, 8);
            const std::string data_id = std::string(dataset).substr(9);
            if (std::string(c.table) == "request_members" && data_id != "asn") continue;
            SCOPED_TRACE(std::string(c.event) + " " + c.table + ", " + dataset);
            reset_world();
            const drivertest::World_state before = state();
            ASSERT_EQ(archive(name, data_id).outcome, Dolvan_outcome::archived);
            const drivertest::World_state clean = state();
            if (!c.rerun) reset_world();
            const drivertest::World_state kept = state();
            exec(refuse(GetParam(), c.event, c.table));
            Dolvan_run_options options;
            options.again = c.rerun;
            Dolvan_run_result result = archive(name, data_id, options);
            EXPECT_EQ(result.outcome, Dolvan_outcome::failed) << drivertest::text(result);
            EXPECT_EQ(result.failed_step, Dolvan_step::records);
            EXPECT_NE(result.error.find(c.named), std::string::npos) << result.error;
            EXPECT_NE(result.error.find("refused by the test"), std::string::npos) << result.error;
            EXPECT_EQ(state(), kept);
            exec(std::string("drop trigger refuse_") + c.event + "_" + c.table +
                 (GetParam() == Backend::sqlite ? "" : std::string(" on ") + c.table) + ";");
            result = archive(name, data_id);
            EXPECT_NE(result.outcome, Dolvan_outcome::failed) << drivertest::text(result);
            EXPECT_EQ(state(), clean);
            EXPECT_NE(state(), before);
        }
    }
}
