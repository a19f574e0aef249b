// driver_lock_test.cpp - the dataset lock that keeps hosts sharing a list out
// of each other's datasets.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "trel_kadb.h"

using drivertest::Driver_test;

namespace {

namespace fs = std::filesystem;

class Driver_lock_test : public Driver_test {};

// The database layer's wait for a lock when no test shortens it.
const int DEFAULT_BUSY_TIMEOUT_MS = 5000;
INSTANTIATE_TEST_SUITE_P(Backends, Driver_lock_test, testsupport::all_backends(), testsupport::backend_name);

}  // namespace

// A dataset whose lock another host holds is put aside, when the run only
// tries locks, before any step: even a dataset that has lost its files is
// not read (it would fail its plan). Waiting for the lock instead fails the
// dataset at "lock" after the busy timeout. Once the other host has ended,
// the dataset is archived as usual.
TEST_P(Driver_lock_test, DatasetHeldElsewhereIsPutAsideUnread) {
    const fs::path saved = at("saved_ab12cd01");
    fs::rename(at("data/ab12cd01"), saved);
    testsupport::Lock_holder other("dolvan dataset AB12CD01");
    ASSERT_TRUE(other.holds());

    std::vector<Dolvan_step> steps;
    Dolvan_run_options trying;
    trying.try_lock = true;
    trying.step_started = [&](Dolvan_step step) { steps.push_back(step); };
    Dolvan_run_result result = archive("ab12cd01", "wfc", trying);
    EXPECT_EQ(result.outcome, Dolvan_outcome::put_aside) << drivertest::text(result);
    EXPECT_TRUE(steps.empty()) << dolvan_step_name(steps.front());
    EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12CD01'"), 0);

    fs::rename(saved, at("data/ab12cd01"));
    kadb_set_busy_timeout(200);
    result = archive("ab12cd01", "wfc");
    EXPECT_EQ(result.outcome, Dolvan_outcome::failed) << drivertest::text(result);
    EXPECT_EQ(result.failed_step, Dolvan_step::lock);
    EXPECT_NE(result.error.find("cannot lock the dataset against other hosts"), std::string::npos) << result.error;

    // end() returns once the lock is free; the run after it waits for no
    // other host, and keeps the default wait for anything else.
    EXPECT_TRUE(other.end());
    kadb_set_busy_timeout(DEFAULT_BUSY_TIMEOUT_MS);
    steps.clear();
    result = archive("ab12cd01", "wfc", trying);
    EXPECT_EQ(result.outcome, Dolvan_outcome::archived) << drivertest::text(result);
    EXPECT_NE(std::find(steps.begin(), steps.end(), Dolvan_step::lock), steps.end());
    EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12CD01'"), 1);
}

// A run that takes the lock first (a watch that has claimed the dataset)
// waits for it once, before any step: held elsewhere past the busy timeout,
// the dataset fails at "lock" with the lock's reason, unless its records show
// it handed over already, which needs no lock. Once the other host has ended,
// the dataset is archived with the lock taken before its state was read.
TEST_P(Driver_lock_test, LockTakenFirstIsWaitedForOnce) {
    Dolvan_run_options first;
    first.lock_first = true;
    std::vector<Dolvan_step> steps;
    first.step_started = [&](Dolvan_step step) { steps.push_back(step); };
    kadb_set_busy_timeout(200);
    {
        testsupport::Lock_holder other("dolvan dataset AB12CD01");
        ASSERT_TRUE(other.holds());
        Dolvan_run_result result = archive("ab12cd01", "wfc", first);
        EXPECT_EQ(result.outcome, Dolvan_outcome::failed) << drivertest::text(result);
        EXPECT_EQ(result.failed_step, Dolvan_step::lock);
        EXPECT_NE(result.error.find("cannot lock the dataset against other hosts"), std::string::npos) << result.error;
        EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12CD01'"), 0);
        EXPECT_TRUE(other.end());
    }
    kadb_set_busy_timeout(DEFAULT_BUSY_TIMEOUT_MS);

    steps.clear();
    Dolvan_run_result result = archive("ab12cd01", "wfc", first);
    EXPECT_EQ(result.outcome, Dolvan_outcome::archived) << drivertest::text(result);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), Dolvan_step::lock), 1);
    EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12CD01'"), 1);

    kadb_set_busy_timeout(200);
    testsupport::Lock_holder other("dolvan dataset AB12CD01");
    ASSERT_TRUE(other.holds());
    result = archive("ab12cd01", "wfc", first);
    EXPECT_EQ(result.outcome, Dolvan_outcome::already_archived) << drivertest::text(result);
    EXPECT_EQ(result.state, Dolvan_state::handed_over);
    EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12CD01'"), 1);
}
