// host_pg_test.cpp - many dolvan hosts on one PostgreSQL server, and a server
// that stops in the middle of a batch.
#include "host_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using testsupport::Backend;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The name of dataset number `number` of make_datasets.
std::string dataset_name(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "kd%03d", number);
    return name;
}

// `text` in upper case, as dataset names are stored.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The list text of the datasets numbered `numbers`, data id wfc.
std::string list_of(const std::vector<int>& numbers) {
    std::string list;
    for (int number : numbers) list += dataset_name(number) + " wfc\n";
    return list;
}

}  // namespace

// Hosts of their own on one PostgreSQL server: the tests need the server of
// DOLVAN_TEST_PG_URI.
class Host_pg_test : public Host_test {
protected:
    // Checks that datasets 1..`datasets` of make_datasets are recorded
    // exactly once, whole, with copies identical to their sources and an OSF
    // each.
    void expect_each_archived_once(int datasets);
};

INSTANTIATE_TEST_SUITE_P(Backends, Host_pg_test, ::testing::Values(Backend::postgresql), testsupport::backend_name);

void Host_pg_test::expect_each_archived_once(int datasets) {
    std::vector<std::string> expected;
    for (int number = 1; number <= datasets; ++number) expected.push_back(upper(dataset_name(number)));
    EXPECT_EQ(rows("select dataset_name from vams_archive where dataset_name like 'KD%' order by 1"), expected);
    // One extension row each: every member is a FITS file.
    EXPECT_EQ(rows("select dataset_name from archive_files where dataset_name like 'KD%' order by 1"), expected);
    std::vector<std::string> copies;
    for (const std::string& copy : files_under("ingest")) {
        std::string name = std::filesystem::path(copy).filename().string();
        if (name.rfind("kd", 0) == 0) copies.push_back(copy);
    }
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(3 * datasets));
    for (const std::string& copy : copies) {
        std::string name = std::filesystem::path(copy).filename().string();
        EXPECT_TRUE(same_content(at(copy), at("data/" + name.substr(0, 5) + "/" + name))) << copy;
    }
    for (int number = 1; number <= datasets; ++number)
        EXPECT_TRUE(testsupport::exists(at("osf/ingest/" + dataset_name(number) + "/wfc"))) << dataset_name(number);
}

// Eight hosts archive 200 datasets, each dataset handed to two of them (each
// host's slice overlaps its neighbour's, and neighbours walk their slices in
// opposite directions, so that they meet on the shared datasets), and the
// association to all eight: every dataset is recorded once, its members
// once, one host reports it archived and the others already archived. Every
// host converts the ASCII trailer of a dataset it is handed again.
TEST_P(Host_pg_test, ManyHostsArchiveOverlappingBatchesOnce) {
    const int hosts = 8;
    const int datasets = 200;
    const int slice = 2 * datasets / hosts;
    make_datasets(datasets);
    std::vector<int> pids;
    for (int host = 0; host < hosts; ++host) {
        std::vector<int> numbers;
        for (int i = 0; i < slice; ++i) numbers.push_back((host * slice / 2 + i) % datasets + 1);
        if (host % 2 == 1) std::reverse(numbers.begin(), numbers.end());
        std::string name = "host" + std::to_string(host);
        write_file(at(name + ".list"), "ab12ef00 asn\n" + list_of(numbers));
        pids.push_back(
            start({"--resource", "dolvan.rsc", "--list", name + ".list", "--report", name + ".jsonl"}, name));
    }
    std::multimap<std::string, std::string> statuses;
    for (int host = 0; host < hosts; ++host) {
        std::string name = "host" + std::to_string(host);
        Host_run result = wait(pids[host], name);
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        EXPECT_NE(result.out.find("failed 0"), std::string::npos) << name << ": " << result.out;
        std::multimap<std::string, std::string> own = report_statuses(at(name + ".jsonl"));
        EXPECT_EQ(own.size(), static_cast<std::size_t>(slice + 1)) << name;
        statuses.insert(own.begin(), own.end());
    }

    for (int number = 0; number <= datasets; ++number) {
        std::string dataset = number == 0 ? "ab12ef00" : dataset_name(number);
        auto range = statuses.equal_range(dataset);
        std::map<std::string, int> seen;
        for (auto it = range.first; it != range.second; ++it) ++seen[it->second];
        int handed = number == 0 ? hosts : 2;
        EXPECT_EQ(seen["archived"], 1) << dataset;
        EXPECT_EQ(seen["already archived"], handed - 1) << dataset;
    }
    expect_each_archived_once(datasets);
    EXPECT_EQ(rows("select dataset_name, archclass, file_cnt from vams_archive where dataset_name = 'AB12EF00'"),
              std::vector<std::string>{"AB12EF00|asn|3"});
    EXPECT_EQ(rows("select rqm_group_name, rqm_member_name from request_members order by 2"),
              (std::vector<std::string>{"ab12ef00|AB12EF00", "ab12ef00|AB12EF01", "ab12ef00|AB12EF02"}));
    EXPECT_EQ(count("select count(*) from archive_files where dataset_name = 'AB12EF00'"), 1);
    EXPECT_EQ(files_under("osf/ingest/ab12ef00"), std::vector<std::string>{"osf/ingest/ab12ef00/asn"});
}

// Two hosts started together on one dataset, in several rounds: one archives
// it, the other finds it archived and says so; both succeed.
TEST_P(Host_pg_test, TwoHostsOnOneDatasetArchiveItOnce) {
    const int rounds = 6;
    make_datasets(rounds);
    for (int round = 1; round <= rounds; ++round) {
        std::string dataset = dataset_name(round);
        SCOPED_TRACE(dataset);
        int first = start({"--resource", "dolvan.rsc", "--report", "first.jsonl", dataset, "wfc"}, "first");
        int second = start({"--resource", "dolvan.rsc", "--report", "second.jsonl", dataset, "wfc"}, "second");
        Host_run one = wait(first, "first");
        Host_run other = wait(second, "second");
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(other.status, 0) << other.err;
        std::multiset<std::string> seen;
        for (const char* report : {"first.jsonl", "second.jsonl"}) {
            std::multimap<std::string, std::string> statuses = report_statuses(at(report));
            ASSERT_EQ(statuses.size(), 1u) << report;
            EXPECT_EQ(statuses.begin()->first, dataset);
            seen.insert(statuses.begin()->second);
        }
        EXPECT_EQ(seen, (std::multiset<std::string>{"already archived", "archived"}));
        // The summaries say the same.
        EXPECT_NE((one.out + other.out).find("archived 1, already archived 0, failed 0"), std::string::npos);
        EXPECT_NE((one.out + other.out).find("archived 0, already archived 1, failed 0"), std::string::npos);
    }
    expect_each_archived_once(rounds);
}

// A throwaway server of the test's own, started with scripts/pg-test-server,
// so that stopping it disturbs no other test. Skipped without the PostgreSQL
// server programs.
class Host_pg_server_test : public Host_pg_test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs scripts/pg-test-server `command` on the own server; true when it
    // succeeded. `quiet`: its messages are dropped.
    bool server(const std::string& command, bool quiet = false);

    std::string _server_dir;
};

INSTANTIATE_TEST_SUITE_P(Backends, Host_pg_server_test, ::testing::Values(Backend::postgresql),
                         testsupport::backend_name);

bool Host_pg_server_test::server(const std::string& command, bool quiet) {
    std::string line = std::string(DOLVAN_PG_TEST_SERVER) + " " + command + " '" + _server_dir + "'" +
                       (quiet ? " >/dev/null 2>&1" : "");
    return std::system(line.c_str()) == 0;
}

void Host_pg_server_test::SetUp() {
    // Crash-safe commits: what the server confirmed before its halt is still
    // there after the restart, as on a production server.
    std::string command = std::string(DOLVAN_PG_TEST_SERVER) + " start --crash-safe 2>" + dir.file("pg-start.log");
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << "cannot run " << command;
    std::string exports;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) exports += buffer;
    if (pclose(pipe) != 0)
        DOLVAN_CANNOT_RUN("no throwaway PostgreSQL server could be started: " << read_file(dir.file("pg-start.log")));
    std::string uri;
    for (const std::string& line : lines_of(exports)) {
        auto value = [&](const std::string& name) {
            std::string prefix = "export " + name + "='";
            return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size(), line.size() - prefix.size() - 1) : "";
        };
        if (!value("DOLVAN_TEST_PG_URI").empty()) uri = value("DOLVAN_TEST_PG_URI");
        if (!value("DOLVAN_TEST_PG_DIR").empty()) _server_dir = value("DOLVAN_TEST_PG_DIR");
    }
    ASSERT_FALSE(uri.empty() || _server_dir.empty()) << "pg-test-server printed: " << exports;
    // The test database is made on the own server: the support code takes the
    // server from the environment.
    const char* shared = std::getenv(testsupport::pg_uri_variable);
    std::string shared_uri = shared ? shared : "";
    setenv(testsupport::pg_uri_variable, uri.c_str(), 1);
    Host_pg_test::SetUp();
    if (shared_uri.empty())
        unsetenv(testsupport::pg_uri_variable);
    else
        setenv(testsupport::pg_uri_variable, shared_uri.c_str(), 1);
}

void Host_pg_server_test::TearDown() {
    if (_server_dir.empty()) return;
    // The database goes first, while its server runs (a test that failed
    // between the halt and the restart left it stopped).
    server("restart", true);
    Host_pg_test::TearDown();
    server("stop");
}

// The server stops (as a crash would) in the middle of a batch: the dataset
// in hand fails naming the lost server, and since a reconnect does not bring
// the server back the run stops at once, listing what it did not finish;
// none is half recorded, and after the restart that list completes the
// batch with nothing doubled.
TEST_P(Host_pg_server_test, ServerStoppedMidBatchLosesNothing) {
    const int datasets = 40;
    write_file(at("batch.list"), make_datasets(datasets));
    int pid =
        start({"--resource", "dolvan.rsc", "--list", "batch.list", "--report", "first.jsonl", "--failed", "left.list"});
    wait_for_lines(at("first.jsonl"), 5);
    ASSERT_TRUE(server("halt"));
    Host_run cut = wait(pid);
    EXPECT_EQ(cut.status, 2) << cut.out << cut.err;
    std::multimap<std::string, std::string> statuses = report_statuses(at("first.jsonl"));
    std::vector<std::string> left;
    for (const std::string& line : lines_of(read_file(at("left.list"))))
        if (line[0] != '#') left.push_back(line.substr(0, line.find(' ')));
    EXPECT_NE(cut.err.find("ERROR The run stopped: the database connection is lost and a reconnect did not bring "
                           "it back: "),
              std::string::npos)
        << cut.err;
    EXPECT_LT(statuses.size(), static_cast<std::size_t>(datasets)) << "the run did not stop at the lost server";
    for (const std::string& name : left) {
        auto status = statuses.find(name);
        EXPECT_TRUE(status == statuses.end() || status->second == "failed") << name << " is finished and left";
    }
    std::size_t failed_listed = 0;
    for (const auto& entry : statuses) failed_listed += entry.second == "failed";
    EXPECT_EQ(statuses.size() - failed_listed + left.size(), static_cast<std::size_t>(datasets))
        << read_file(at("left.list")) << read_file(at("first.jsonl"));
    // Each failed dataset is named with the step it failed at and the
    // database's reason: the lost connection, or the transaction it undid.
    int failed = 0;
    for (const auto& entry : statuses) {
        if (entry.second != "failed") continue;
        ++failed;
        std::string::size_type at_line = cut.err.find("[" + entry.first + " wfc] failed at ");
        ASSERT_NE(at_line, std::string::npos) << entry.first << cut.err;
        std::string line = cut.err.substr(at_line, cut.err.find('\n', at_line) - at_line);
        EXPECT_TRUE(line.find("server") != std::string::npos || line.find("connection") != std::string::npos) << line;
    }
    EXPECT_GT(failed, 0) << "the batch ended before the server stopped";
    EXPECT_LT(failed, datasets);

    ASSERT_TRUE(server("restart"));
    // Every dataset is recorded whole or not at all: a vams_archive row comes
    // with its archive_files row; a dataset reported archived is recorded.
    EXPECT_EQ(rows("select dataset_name from vams_archive order by 1"),
              rows("select dataset_name from archive_files order by 1"));
    std::vector<std::string> recorded = rows("select lower(dataset_name) from vams_archive");
    for (const auto& entry : statuses) {
        if (entry.second != "archived") continue;
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), entry.first), recorded.end()) << entry.first;
    }

    Host_run rerun = run({"--resource", "dolvan.rsc", "--list", "left.list", "--report", "rerun.jsonl"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_NE(rerun.out.find("failed 0"), std::string::npos) << rerun.out;
    expect_each_archived_once(datasets);
    EXPECT_EQ(count("select count(*) from vams_archive"), datasets);
    EXPECT_EQ(count("select count(*) from archive_files"), datasets);
}
