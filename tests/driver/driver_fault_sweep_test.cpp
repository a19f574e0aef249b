// driver_fault_sweep_test.cpp - every database operation of one dataset's
// run failed in turn, as SQLite proves its own failure paths: the first, then
// the second, and so on until a run fails nothing.
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "trel_kadb.h"
#include "trel_test_hooks.h"

using drivertest::Driver_test;
using drivertest::World_state;

namespace {

class Driver_fault_sweep : public Driver_test {};
INSTANTIATE_TEST_SUITE_P(Backends, Driver_fault_sweep, testsupport::all_backends(), testsupport::backend_name);

// No run of the example's datasets has this many database operations: a
// sweep that gets here has a run that never ends its injections.
const int MAX_OPERATIONS = 100;

// The steps that run database operations before the hand-over: a failure
// there keeps nothing of the dataset.
bool step_before_handover(Dolvan_step step) {
    return step == Dolvan_step::state || step == Dolvan_step::lock || step == Dolvan_step::records;
}

// The step that records the hand-over, last: a failure there keeps
// everything but that record, which the rerun adds.
const Dolvan_step HANDOVER_STEP = Dolvan_step::hand_over;
const char* const HANDOVER_TABLE = "dolvan_handovers";

}  // namespace

// For every n, the n-th database operation of a dataset's run fails (a plain
// dataset with a trailer, and an association). Each such run either fails at
// the step the operation belongs to, saying so, or completes exactly as a
// clean run does. A failure up to the records keeps nothing of the dataset
// (no row, request file, copy or OSF: the world is as before the run); one
// in the hand-over record, the last step, keeps all but that record. A rerun
// without faults then leaves exactly what one clean run leaves.
TEST_P(Driver_fault_sweep, EveryFailedOperationFailsItsStepOrCompletes) {
    int runs = 0;
    int injected = 0;
    for (const char* dataset : {"ab12cd01 wfc", "ab12ef00 asn"}) {
        const std::string name = std::string(dataset).substr(0, 8);
        const std::string data_id = std::string(dataset).substr(9);
        reset_world();
        const World_state before = state();
        Dolvan_run_result clean_result = archive(name, data_id);
        ASSERT_EQ(clean_result.outcome, Dolvan_outcome::archived) << drivertest::text(clean_result);
        const World_state clean = state();
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(dataset) + ", operation " + std::to_string(nth) + " failed");
            ASSERT_LT(nth, MAX_OPERATIONS);
            reset_world();
            kadb_inject_failure(nth);
            Dolvan_run_result result = archive(name, data_id);
            const bool reached = kadb_injection_pending() == 0;
            kadb_inject_failure(0);
            ++runs;
            if (!reached) {
                EXPECT_EQ(result.outcome, Dolvan_outcome::archived) << drivertest::text(result);
                EXPECT_EQ(state(), clean);
                std::cout << dataset << ": " << nth - 1 << " database operations, each failed once\n";
                break;
            }
            ++injected;
            if (result.outcome == Dolvan_outcome::failed) {
                EXPECT_NE(result.error.find("injected failure"), std::string::npos) << result.error;
                if (result.failed_step == HANDOVER_STEP)
                    EXPECT_EQ(state(), clean.without(HANDOVER_TABLE)) << drivertest::text(result);
                else if (step_before_handover(result.failed_step))
                    EXPECT_EQ(state(), before) << drivertest::text(result);
                else
                    ADD_FAILURE() << "a database failure in a step without statements: " << drivertest::text(result);
            } else {
                EXPECT_EQ(state(), clean) << drivertest::text(result);
            }
            Dolvan_run_result rerun = archive(name, data_id);
            ++runs;
            EXPECT_NE(rerun.outcome, Dolvan_outcome::failed) << drivertest::text(rerun);
            EXPECT_EQ(state(), clean);
            EXPECT_EQ(rerun.request_file.empty(), false);
        }
    }
    std::cout << injected << " faults injected, " << runs << " runs\n";
}
