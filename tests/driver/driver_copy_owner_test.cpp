// driver_copy_owner_test.cpp - one dataset's ingest copy never replaces
// another dataset's copy that ingest has yet to take.
//
// The example's association ab12ef00 hands over its member copy
// ingest/wfc/ab12ef01_raw.fits. A dataset ab12ef01 of data id wfc whose file
// of that name is given here gives the same destination.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "trel_kadb.h"

using drivertest::Driver_test;
using testsupport::read_file;
using testsupport::write_file;

namespace fs = std::filesystem;

namespace {

const char* const SHARED_COPY = "ingest/wfc/ab12ef01_raw.fits";
const char* const ASN_MEMBER = "data/ab12ef00/ab12ef01_raw.fits";
const char* const OWN_MEMBER = "data/ab12ef01/ab12ef01_raw.fits";

class Driver_copy_owner_test : public Driver_test {
protected:
    // Makes the dataset ab12ef01 of data id wfc: one file, holding `content`.
    void make_ab12ef01(const std::string& content) {
        fs::create_directories(at("data/ab12ef01"));
        write_file(at(OWN_MEMBER), content);
    }
    // The owner of the shared copy, as its row names it.
    std::vector<std::string> owner() const {
        return rows("select dataset_name from dolvan_copies where destination = 'wfc/ab12ef01_raw.fits'");
    }
    // The bytes of the association's member, which its copy must keep.
    std::string asn_bytes() const { return read_file(at(ASN_MEMBER)); }
    // Other bytes than the association member's.
    std::string other_bytes() const { return read_file(at("data/ab12cd01/ab12cd01_raw.fits")); }
};
INSTANTIATE_TEST_SUITE_P(Backends, Driver_copy_owner_test, testsupport::all_backends(), testsupport::backend_name);

// Runs one statement on the layer's connection; true when it succeeded.
bool run_sql(const std::string& sql, int* count = nullptr) {
    tkadb_query_setup(1, "copy_owner_test", 1, 2, nullptr, nullptr, nullptr);
    if (count != nullptr) kadb_bind_int(1, "n", count);
    kadb_query(1, sql.c_str());
    int status = tkadb_get_exec(1);
    kadb_close_query(1);
    return status == 0;
}

// Another host in the middle of its records transaction: a child process
// that has claimed the shared copy for the association's archive and not
// committed yet. On go() it waits until another connection waits for its
// row (PostgreSQL, whose transactions run side by side; SQLite's run one at
// a time), then commits.
class Claim_in_flight {
public:
    Claim_in_flight(bool wait_for_waiter, const std::string& claim) {
        kadb_disconnect();
        if (pipe(_to_parent) != 0 || pipe(_to_child) != 0) return;
        _pid = fork();
        if (_pid == 0) _exit(child(wait_for_waiter, claim));
        char ready = 0;
        _ready = _pid > 0 && read(_to_parent[0], &ready, 1) == 1 && ready == 'y';
    }
    ~Claim_in_flight() { end(); }
    Claim_in_flight(const Claim_in_flight&) = delete;
    Claim_in_flight& operator=(const Claim_in_flight&) = delete;
    bool ready() const { return _ready; }
    void go() {
        char go = 'g';
        if (write(_to_child[1], &go, 1) != 1) ADD_FAILURE() << "cannot tell the other host to commit";
    }
    // The child's exit status: 0 when it committed (having seen a waiter,
    // when asked to wait for one).
    int end() {
        if (_pid <= 0) return -1;
        int status = 0;
        if (waitpid(_pid, &status, 0) != _pid) status = -1;
        _pid = -1;
        for (int fd : {_to_parent[0], _to_parent[1], _to_child[0], _to_child[1]}) close(fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int child(bool wait_for_waiter, const std::string& claim) {
        char byte = kadb_begin() == 0 && run_sql(claim) ? 'y' : 'n';
        if (write(_to_parent[1], &byte, 1) != 1 || byte != 'y') return 2;
        if (read(_to_child[0], &byte, 1) != 1) return 3;
        bool waiter = !wait_for_waiter;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!waiter && std::chrono::steady_clock::now() < deadline) {
            int waiting = 0;
            if (!run_sql("select count(*) as n from pg_locks"
                         " where not granted and pg_backend_pid() = any(pg_blocking_pids(pid))",
                         &waiting))
                return 4;
            waiter = waiting > 0;
            if (!waiter) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls for the event
        }
        if (kadb_commit() != 0) return 5;
        return waiter ? 0 : 6;
    }

    int _to_parent[2] = {-1, -1};
    int _to_child[2] = {-1, -1};
    int _pid = -1;
    bool _ready = false;
};

}  // namespace

// The association's copy waits for ingest (its response PENDING). A dataset
// whose copy would replace it with other bytes fails at its copies step,
// naming both datasets and the file, with nothing of it recorded, written or
// copied; the same bytes are no conflict and stay the association's; once
// ingest has taken the association (its response moved on) the copy is no
// longer its own, and the dataset replaces it.
TEST_P(Driver_copy_owner_test, AnotherDatasetsPendingCopyIsNeverReplaced) {
    const struct {
        const char* label;
        bool same_bytes;  // ab12ef01's file holds the association member's bytes
        bool taken;  // ingest has taken the association first
        Dolvan_outcome outcome;
        const char* owner;  // of the shared copy afterwards
    } cases[] = {
        {"other bytes, pending", false, false, Dolvan_outcome::failed, "AB12EF00"},
        {"same bytes, pending", true, false, Dolvan_outcome::archived, "AB12EF00"},
        {"other bytes, taken", false, true, Dolvan_outcome::archived, "AB12EF01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset_world();
        fs::remove_all(at("data/ab12ef01"));
        ASSERT_EQ(archive("ab12ef00", "asn").outcome, Dolvan_outcome::archived);
        if (c.taken) exec("update vams_archive set response = 'ARCHIVED' where dataset_name = 'AB12EF00'");
        const std::string bytes = c.same_bytes ? asn_bytes() : other_bytes();
        make_ab12ef01(bytes);
        const fs::file_time_type copy_time = fs::last_write_time(at(SHARED_COPY));
        const drivertest::World_state before = state();

        Dolvan_run_result result = archive("ab12ef01", "wfc");
        EXPECT_EQ(result.outcome, c.outcome) << drivertest::text(result);
        EXPECT_EQ(owner(), std::vector<std::string>{c.owner});
        if (c.outcome == Dolvan_outcome::failed) {
            EXPECT_EQ(result.failed_step, Dolvan_step::copies);
            for (const std::string& named : {std::string("ingest/wfc/ab12ef01_raw.fits"), std::string("AB12EF00"),
                                             std::string("ab12ef01's member ")})
                EXPECT_NE(result.error.find(named), std::string::npos) << named << " in " << result.error;
            EXPECT_EQ(state(), before);
            EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12EF01'"), 0);
        }
        if (c.taken) {
            EXPECT_EQ(read_file(at(SHARED_COPY)), bytes);
        } else {
            EXPECT_EQ(read_file(at(SHARED_COPY)), asn_bytes());
            EXPECT_TRUE(fs::last_write_time(at(SHARED_COPY)) == copy_time);
        }
    }
}

// A dataset whose files changed replaces its own earlier copies, as before:
// its new archive owns them.
TEST_P(Driver_copy_owner_test, OwnEarlierCopyIsReplaced) {
    make_ab12ef01(other_bytes());
    ASSERT_EQ(archive("ab12ef01", "wfc").outcome, Dolvan_outcome::archived);
    const std::string changed = read_file(at("data/ab12cd02/ab12cd02_raw.fits"));
    ASSERT_NE(changed, other_bytes());
    write_file(at(OWN_MEMBER), changed);
    fs::last_write_time(at(OWN_MEMBER), fs::last_write_time(at(OWN_MEMBER)) + std::chrono::seconds(10));

    Dolvan_run_result result = archive("ab12ef01", "wfc");
    EXPECT_EQ(result.outcome, Dolvan_outcome::archived) << drivertest::text(result);
    EXPECT_EQ(read_file(at(SHARED_COPY)), changed);
    EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12EF01'"), 2);
    EXPECT_EQ(rows("select archdate from dolvan_copies"),
              rows("select max(archdate) from vams_archive where dataset_name = 'AB12EF01'"));
}

// The rerun of an unfinished archive claims each copy it must make again: one
// that another dataset's pending archive placed there meanwhile (its owner
// was not recorded for the unfinished one, as by a host of an earlier
// version) fails the rerun at its copies, and stays as it is.
TEST_P(Driver_copy_owner_test, RerunDoesNotReplaceACopyPlacedMeanwhile) {
    make_ab12ef01(other_bytes());
    ASSERT_EQ(archive("ab12ef01", "wfc").outcome, Dolvan_outcome::archived);
    exec("delete from dolvan_handovers; delete from dolvan_copies");
    fs::remove(at(SHARED_COPY));
    ASSERT_EQ(archive("ab12ef00", "asn").outcome, Dolvan_outcome::archived);

    Dolvan_run_result rerun = archive("ab12ef01", "wfc");
    EXPECT_EQ(rerun.state, Dolvan_state::unfinished);
    EXPECT_EQ(rerun.outcome, Dolvan_outcome::failed) << drivertest::text(rerun);
    EXPECT_EQ(rerun.failed_step, Dolvan_step::copies);
    EXPECT_NE(rerun.error.find("AB12EF00"), std::string::npos) << rerun.error;
    EXPECT_EQ(read_file(at(SHARED_COPY)), asn_bytes());
    EXPECT_EQ(owner(), std::vector<std::string>{"AB12EF00"});

    // Once ingest has taken the association, the rerun completes.
    exec("update vams_archive set response = 'ARCHIVED' where dataset_name = 'AB12EF00'");
    rerun = archive("ab12ef01", "wfc");
    EXPECT_EQ(rerun.outcome, Dolvan_outcome::already_archived) << drivertest::text(rerun);
    EXPECT_EQ(read_file(at(SHARED_COPY)), other_bytes());
    EXPECT_EQ(owner(), std::vector<std::string>{"AB12EF01"});
}

// Two hosts archive, at the same moment, two datasets whose copies would
// replace each other: the other host has claimed the shared copy for the
// association in its records transaction, not committed yet. This run's
// claim waits for that transaction on the row's key and decides on what it
// committed: the copy is the association's, still to be made, so this
// dataset is refused with nothing recorded, whatever the timing.
TEST_P(Driver_copy_owner_test, ClaimsOfTwoHostsAtOnceMeetOnTheKey) {
    make_ab12ef01(other_bytes());
    exec(
        "insert into vams_archive values ('AB12EF00', 'asn', '2020001000000', '2020001000001', 'DISK', 'PENDING',"
        " ' ', 3, 'dolvan', ' ', ' ', ' ', ' ')");
    const bool side_by_side = GetParam() == testsupport::Backend::postgresql;
    Claim_in_flight other(side_by_side,
                          "insert into dolvan_copies values ('wfc/ab12ef01_raw.fits', 'AB12EF00', 'asn',"
                          " '2020001000000', '2020001000001', 'asn')");
    ASSERT_TRUE(other.ready());
    Dolvan_run_options options;
    options.step_started = [&](Dolvan_step step) {
        if (step == Dolvan_step::records) other.go();
    };

    Dolvan_run_result result = archive("ab12ef01", "wfc", options);
    EXPECT_EQ(other.end(), 0);  // committed, after this run waited for it
    EXPECT_EQ(result.outcome, Dolvan_outcome::failed) << drivertest::text(result);
    EXPECT_EQ(result.failed_step, Dolvan_step::copies);
    EXPECT_NE(result.error.find("is still to be copied there"), std::string::npos) << result.error;
    EXPECT_EQ(owner(), std::vector<std::string>{"AB12EF00"});
    EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12EF01'"), 0);
    EXPECT_FALSE(testsupport::exists(at(SHARED_COPY)));
}
