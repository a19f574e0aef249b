// driver_request_date_test.cpp - the request date the driver chooses: never
// one whose request file name another archive request holds.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver_fixture.h"

using drivertest::Driver_test;

namespace {

// Two datasets whose names share the 19 characters a request file name keeps.
const char* const FIRST = "ab12cd01_same_prefix_a";
const char* const SECOND = "ab12cd01_same_prefix_b";
const char* const SHORT_NAME = "ab12cd01_same_prefi";

// How many seconds from now the test takes for another request.
const int TAKEN_SECONDS = 4;

std::string local_text(time_t when, const char* format) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, format, &local);
    return text;
}

// The request file of a request of class wfc with request date `when`.
std::string request_file(time_t when) {
    return "requests/" + local_text(when, "%Y%m%d_%H%M%S") + "_" + SHORT_NAME + "_wfc.areq";
}

// The request date of a request file name (see request_file).
std::string file_date(const std::string& file) {
    std::string name = file.substr(file.rfind('/') + 1);
    return name.substr(0, 15);
}

class Driver_request_date_test : public Driver_test {
protected:
    void SetUp() override {
        Driver_test::SetUp();
        if (IsSkipped()) return;
        make_wfc_dataset(FIRST);
        make_wfc_dataset(SECOND);
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, Driver_request_date_test, testsupport::all_backends(), testsupport::backend_name);

}  // namespace

// While another request holds the file name of every second from now on (a
// request file of that name, or an archive row of that request date whose
// file it would be, recorded by a host that stopped before writing it), the
// second dataset is given the first second after them: its own file, and no
// other request replaced.
TEST_P(Driver_request_date_test, TakenFileNamesAreNotReplaced) {
    for (const bool by_row : {false, true}) {
        SCOPED_TRACE(by_row ? "names taken by archive rows" : "names taken by request files");
        reset_world();
        Dolvan_run_result first = archive(FIRST, "wfc");
        ASSERT_EQ(first.outcome, Dolvan_outcome::archived) << drivertest::text(first);
        const std::string first_request = testsupport::read_file(first.request_file);
        const time_t now = time(nullptr);
        const std::string first_reqdate =
            rows("select reqdate from vams_archive where dataset_name = 'AB12CD01_SAME_PREFIX_A'").at(0);
        for (time_t when = now - 1; when < now + TAKEN_SECONDS; ++when) {
            const std::string reqdate = local_text(when, "%Y%j%H%M%S");
            if (by_row && reqdate != first_reqdate) {
                exec("insert into vams_archive select dataset_name, archclass, archdate, '" + reqdate +
                     "', reqtype, response, disk_date, file_cnt, path, tape_date, saveset, archv_tape,"
                     " catalog_date from vams_archive where reqdate = '" +
                     first_reqdate + "'");
            } else if (!by_row && !testsupport::exists(request_file(when))) {
                testsupport::write_file(request_file(when), first_request);
            }
        }
        if (by_row) std::remove(first.request_file.c_str());
        const drivertest::World_state taken = state();

        Dolvan_run_result second = archive(SECOND, "wfc");
        ASSERT_EQ(second.outcome, Dolvan_outcome::archived) << drivertest::text(second);
        EXPECT_GE(file_date(second.request_file), local_text(now + TAKEN_SECONDS, "%Y%m%d_%H%M%S"))
            << second.request_file;
        EXPECT_NE(testsupport::read_file(second.request_file).find(std::string("DATASET_NAME=") + SECOND + "\n"),
                  std::string::npos);
        EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12CD01_SAME_PREFIX_B'"), 1);
        // Everything there before is still there, unchanged.
        const drivertest::World_state after = state();
        for (const std::string& file : taken.files) {
            if (file.rfind("requests/", 0) != 0) continue;
            EXPECT_NE(std::find(after.files.begin(), after.files.end(), file), after.files.end()) << file;
        }
        for (time_t when = now - 1; when < now + TAKEN_SECONDS && !by_row; ++when)
            EXPECT_EQ(testsupport::read_file(request_file(when)), first_request) << request_file(when);
    }
}

// An unfinished archive (recorded, its hand-over not) keeps its recorded
// request date; when its file name holds another dataset's request (as a
// request written before this rule could leave it), that file is neither
// taken for the archive's own nor replaced: the dataset fails at its request
// file, naming the file and the request it holds.
TEST_P(Driver_request_date_test, RecordedRequestWhoseFileHoldsAnotherRequestFails) {
    Dolvan_run_result first = archive(FIRST, "wfc");
    ASSERT_EQ(first.outcome, Dolvan_outcome::archived) << drivertest::text(first);
    exec("delete from dolvan_handovers");
    std::string other = testsupport::read_file(first.request_file);
    other.replace(other.find(FIRST), std::string(FIRST).size(), SECOND);
    testsupport::write_file(first.request_file, other);
    const drivertest::World_state before = state();

    Dolvan_run_result rerun = archive(FIRST, "wfc");
    EXPECT_EQ(rerun.outcome, Dolvan_outcome::failed);
    EXPECT_EQ(rerun.failed_step, Dolvan_step::request_file);
    EXPECT_EQ(rerun.error, "the request file " + first.request_file + " of the pending vams_archive row of " + FIRST +
                               " holds the request of dataset " + SECOND + ", class wfc; it is not replaced");
    EXPECT_EQ(state(), before);
}

// An unfinished archive whose request file name holds a symbolic link or a
// FIFO (planted by whoever can write the request directory) is refused at
// its request file without reading or writing through it: the link's target
// keeps its bytes, and a FIFO never blocks the run.
TEST_P(Driver_request_date_test, RecordedRequestWhoseNameIsNotARegularFileFails) {
    struct Case {
        const char* what;
        bool link;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a symbolic link", true,
         " cannot be written: {file} is a symbolic link: it is not written through, and it"
         " and its target are left as they are"},
        {"a FIFO", false, " is a FIFO, not a regular file; it is not replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_world();
        Dolvan_run_result first = archive(FIRST, "wfc");
        ASSERT_EQ(first.outcome, Dolvan_outcome::archived) << drivertest::text(first);
        exec("delete from dolvan_handovers");
        ASSERT_EQ(std::remove(first.request_file.c_str()), 0) << first.request_file;
        const std::string victim = "outside.txt";
        testsupport::write_file(victim, "another request's bytes\n");
        if (c.link) {
            ASSERT_EQ(symlink("../outside.txt", first.request_file.c_str()), 0) << first.request_file;
        } else {
            ASSERT_EQ(mkfifo(first.request_file.c_str(), 0600), 0) << first.request_file;
        }

        Dolvan_run_result rerun = archive(FIRST, "wfc");
        EXPECT_EQ(rerun.outcome, Dolvan_outcome::failed);
        EXPECT_EQ(rerun.failed_step, Dolvan_step::request_file);
        std::string reason = c.reason;
        const std::string::size_type at = reason.find("{file}");
        if (at != std::string::npos) reason.replace(at, 6, first.request_file);
        EXPECT_EQ(rerun.error,
                  "the request file " + first.request_file + " of the pending vams_archive row of " + FIRST + reason);
        EXPECT_EQ(testsupport::read_file(victim), "another request's bytes\n");
        struct stat there;
        ASSERT_EQ(lstat(first.request_file.c_str(), &there), 0);
        EXPECT_EQ(c.link ? S_ISLNK(there.st_mode) : S_ISFIFO(there.st_mode), true);
        std::remove(first.request_file.c_str());
    }
}
