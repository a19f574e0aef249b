// host_kill_test.cpp - the host killed at random moments of a batch, each
// kill followed by a rerun of the same batch: afterwards every dataset is
// archived once with all its rows, every ingest copy equals its source, and
// no temporary file is left anywhere in the installation.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

using testsupport::write_file;

namespace {

// Kills that must hit a running batch, and the batches that may be tried
// for them (a kill that comes after its batch ended does not count).
const int KILLS = 20;
const int MAX_BATCHES = 40;
const int DATASETS_PER_BATCH = 6;
// Members of each dataset the fixture makes: raw, flt and the trailer.
const int MEMBERS = 3;

unsigned kill_seed() {
    const char* seed = std::getenv("DOLVAN_KILL_SEED");
    return seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 20261222u;
}

std::string joined(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
    std::string text;
    for (; first != last; ++first) text += *first + "\n";
    return text;
}

// A file that only an interrupted write leaves: a hidden name (temporary
// request, FITS and copy files all begin with a dot).
bool is_temporary(const std::filesystem::path& file) { return file.filename().string()[0] == '.'; }

class HostKill : public Host_test {
protected:
    // Runs batch `list` to its end; fails the test unless every dataset of
    // it was archived (now or before).
    void complete(const std::string& list) {
        Host_run result = run({"--resource", "dolvan.rsc", "--list", list});
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Everything `archived` datasets must have left, checked as a whole.
    // Temporary files are gathered in _left_behind rather than failing at
    // once, so that one left file does not hide what the other kills show.
    void expect_archived_once(int archived) {
        EXPECT_EQ(count("select count(*) from vams_archive"), archived);
        EXPECT_EQ(count("select count(*) from (select dataset_name from vams_archive group by dataset_name "
                        "having count(*) > 1)"),
                  0)
            << "a dataset was archived twice";
        EXPECT_EQ(count("select count(*) from (select dataset_name, file_ext from archive_files "
                        "group by dataset_name, file_ext having count(*) > 1)"),
                  0)
            << "an archive_files row was doubled";
        EXPECT_EQ(count("select count(distinct dataset_name) from archive_files"), archived);
        EXPECT_EQ(count("select count(*) from qoarchives where obs_root like 'KD%' and cal_fcnt = " +
                        std::to_string(MEMBERS)),
                  archived)
            << "a processing record was not stamped";
        EXPECT_EQ(whole_files_under("requests").size(), static_cast<size_t>(archived));
        EXPECT_EQ(whole_files_under("osf").size(), static_cast<size_t>(archived));
        std::vector<std::string> copies = whole_files_under("ingest");
        EXPECT_EQ(copies.size(), static_cast<size_t>(MEMBERS * archived));
        for (const std::string& copy : copies) {
            std::string name = std::filesystem::path(copy).filename().string();
            EXPECT_TRUE(same_content(at(copy), at("data/" + name.substr(0, 5) + "/" + name))) << copy;
        }
        for (const std::string& file : files_under(""))
            if (is_temporary(file)) _left_behind.insert(file);
    }

    // The files below `subdir` that are not temporary ones.
    std::vector<std::string> whole_files_under(const std::string& subdir) const {
        std::vector<std::string> whole;
        for (const std::string& file : files_under(subdir))
            if (!is_temporary(file)) whole.push_back(file);
        return whole;
    }

    std::set<std::string> _left_behind;
};

}  // namespace

// Batches killed (SIGKILL) at random moments and each run again, until twenty
// kills have hit a running batch. DOLVAN_KILL_SEED chooses other moments.
TEST_P(HostKill, EveryKillIsCompletedByARerun) {
    const unsigned seed = kill_seed();
    SCOPED_TRACE("DOLVAN_KILL_SEED=" + std::to_string(seed));
    std::vector<std::string> datasets = lines_of(make_datasets(DATASETS_PER_BATCH * (MAX_BATCHES + 2)));
    std::string stamps;
    for (const std::string& line : datasets)
        stamps += "insert into qoarchives values (upper('" + line.substr(0, 5) + "'), '2020001000000', null, null);";
    exec_sql(stamps);
    int batch = 0;
    auto write_batch = [&](int number) {
        const std::string list = "batch" + std::to_string(number) + ".list";
        write_file(at(list), joined(datasets.begin() + number * DATASETS_PER_BATCH,
                                    datasets.begin() + (number + 1) * DATASETS_PER_BATCH));
        return list;
    };

    // Two batches run undisturbed (the first also makes the ingest tree); the
    // second's duration is the window the kill moments are drawn from.
    complete(write_batch(batch++));
    auto started = std::chrono::steady_clock::now();
    complete(write_batch(batch++));
    const std::chrono::duration<double> batch_time = std::chrono::steady_clock::now() - started;

    // A kill that comes after its batch has ended narrows the window for the
    // next ones, so that a batch made quicker by a calmer machine still gets
    // its kills.
    std::mt19937 moments(seed);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    double window = batch_time.count();
    int kills = 0;
    for (; kills < KILLS && batch < MAX_BATCHES + 2 && !HasFailure(); ++batch) {
        const double delay = window * fraction(moments);
        SCOPED_TRACE("batch " + std::to_string(batch) + " killed after " + std::to_string(delay) + " s");
        const std::string list = write_batch(batch);
        int pid = start({"--resource", "dolvan.rsc", "--list", list});
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        kill(pid, SIGKILL);
        if (wait(pid).status == 128 + SIGKILL)
            ++kills;
        else
            window *= 0.7;
        complete(list);
        expect_archived_once((batch + 1) * DATASETS_PER_BATCH);
    }
    EXPECT_EQ(kills, KILLS) << "kills that hit a running batch in " << batch - 2 << " batches";
    EXPECT_TRUE(_left_behind.empty()) << "temporary files left after the reruns: "
                                      << testing::PrintToString(_left_behind);
    std::printf("%d kills hit a running batch in %d batches (seed %u)\n", kills, batch - 2, seed);
}

// The kills are tried on the embedded default; the database's side of a lost
// run is the same transaction on both backends (see the host tests).
INSTANTIATE_TEST_SUITE_P(SQLite, HostKill, ::testing::Values(testsupport::Backend::sqlite), testsupport::backend_name);
