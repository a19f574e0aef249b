// host_records_test.cpp - dolvan keeps every record true: one request file per
// request, one time zone per database, one pipeline path file that exists.
#include "host_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

using testsupport::read_file;

namespace {

namespace fs = std::filesystem;

class Host_records_test : public Host_test {
protected:
    // Makes dataset `name` of data id wfc from ab12cd01's files.
    void make_dataset(const std::string& name) {
        const std::string target = at("data/" + name);
        fs::create_directories(target);
        for (const char* suffix : {"_raw.fits", "_flt.fits", ".trl"})
            fs::copy_file(at("data/ab12cd01/ab12cd01") + suffix, target + "/" + name + suffix);
    }
    // The DATASET_NAME of each request file, by file name.
    std::map<std::string, std::string> requests() const {
        std::map<std::string, std::string> found;
        for (const std::string& file : files_under("requests")) {
            const std::string text = read_file(at(file));
            const std::string::size_type line = text.find("DATASET_NAME=");
            found[file] = line == std::string::npos ? "" : text.substr(line + 13, text.find('\n', line) - line - 13);
        }
        return found;
    }
    // Expects one request file per dataset of `datasets`, each holding its
    // own dataset's request, and one vams_archive row each.
    void expect_one_request_each(const std::set<std::string>& datasets) const {
        std::set<std::string> holders;
        for (const auto& request : requests()) holders.insert(request.second);
        EXPECT_EQ(holders, datasets);
        EXPECT_EQ(requests().size(), datasets.size());
        EXPECT_EQ(count("select count(*) from vams_archive"), static_cast<int>(datasets.size()));
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, Host_records_test, testsupport::all_backends(), testsupport::backend_name);

// Names sharing the 19 characters that a request file name keeps.
const char* const SAME_PREFIX[] = {"ab12cd01_same_prefix_a", "ab12cd01_same_prefix_b", "ab12cd01_same_prefix_c"};

}  // namespace

// Datasets whose request files would share a name when archived in the same
// second, in one batch: each gets a request file of its own.
TEST_P(Host_records_test, DatasetsOfOneRequestFileNameInOneBatch) {
    std::vector<std::string> arguments = {"--resource", "dolvan.rsc"};
    for (const char* name : SAME_PREFIX) {
        make_dataset(name);
        arguments.insert(arguments.end(), {name, "wfc"});
    }
    Host_run result = run(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    expect_one_request_each({SAME_PREFIX[0], SAME_PREFIX[1], SAME_PREFIX[2]});
}

// Hosts archiving such datasets at the same moment never choose one request
// file: each request keeps its own.
TEST_P(Host_records_test, HostsAtOnceChooseTheirOwnRequestFiles) {
    std::set<std::string> datasets;
    for (int round = 0; round < 3; ++round) {
        std::vector<int> hosts;
        for (int host = 0; host < 3; ++host) {
            const std::string name = "round" + std::to_string(round) + "_same_prefix_" + std::to_string(host);
            make_dataset(name);
            datasets.insert(name);
            hosts.push_back(start({"--resource", "dolvan.rsc", name, "wfc"}, "host" + std::to_string(host)));
        }
        for (int host = 0; host < 3; ++host) {
            Host_run result = wait(hosts[host], "host" + std::to_string(host));
            EXPECT_EQ(result.status, 0) << result.err;
        }
    }
    expect_one_request_each(datasets);
}

// The pipeline path file must exist, and its name must fit the path field of
// the archive records: otherwise dolvan does not start (exit 1), naming the
// file, and records nothing.
TEST_P(Host_records_test, PathFileMissingOrNameTooLongStopsTheStart) {
    testsupport::write_file(at("averyverylongpathname.path"), "STAGE = ARCHIVE\n");
    const struct {
        const char* path_file;
        const char* message;
    } cases[] = {
        {"missing.path", "cannot read the pipeline path file missing.path: No such file or directory"},
        {"averyverylongpathname.path",
         "Pipeline path name averyverylongpathname of averyverylongpathname.path has 21 "
         "characters; the path field of the archive records holds at most 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_file);
        Host_run result = run({"--resource", "dolvan.rsc", "--path", c.path_file, "ab12cd01", "wfc"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(count("select count(*) from vams_archive"), 0);
    }
    Host_run result = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(rows("select path from vams_archive"), std::vector<std::string>{"dolvan"});
}

namespace {

// Sets TZ for the programs the test starts, and puts it back.
class Zone_for_children {
public:
    explicit Zone_for_children(const char* zone) {
        const char* now = std::getenv("TZ");
        _saved = now ? now : "";
        _had = now != nullptr;
        setenv("TZ", zone, 1);
    }
    ~Zone_for_children() {
        if (_had)
            setenv("TZ", _saved.c_str(), 1);
        else
            unsetenv("TZ");
    }
    Zone_for_children(const Zone_for_children&) = delete;
    Zone_for_children& operator=(const Zone_for_children&) = delete;

private:
    std::string _saved;
    bool _had = false;
};

}  // namespace

// The first host records its time zone in the database; a host in another
// zone does not start (exit 1, naming both zones) and records nothing, where
// it would have archived the unchanged dataset a second time under other
// dates. Another name of the same zone starts, and so does a host whose
// resource item TIME_ZONE names the database's zone: its dates are that
// zone's, so the dataset is found archived. An unknown TIME_ZONE is refused.
TEST_P(Host_records_test, HostsOfOneDatabaseShareOneTimeZone) {
    Host_run first = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(rows("select setting, value from dolvan_settings where setting = 'time_zone'"),
              std::vector<std::string>{"time_zone|Etc/UTC"});
    const std::vector<std::string> requests = files_under("requests");
    {
        Zone_for_children zone("America/New_York");
        Host_run other = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
        EXPECT_EQ(other.status, 1) << other.err;
        EXPECT_NE(other.err.find("this host's time zone America/New_York is not the time zone Etc/UTC of the database"),
                  std::string::npos)
            << other.err;
    }
    {
        Zone_for_children zone("UTC");
        Host_run alias = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
        EXPECT_EQ(alias.status, 0) << alias.err;
    }
    {
        Zone_for_children zone("America/New_York");
        add_resource("TIME_ZONE = Etc/UTC");
        Host_run configured = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
        EXPECT_EQ(configured.status, 0) << configured.err;
        EXPECT_NE(configured.out.find("already archived 1"), std::string::npos) << configured.out;
    }
    EXPECT_EQ(count("select count(*) from vams_archive"), 1);
    EXPECT_EQ(files_under("requests"), requests);
    EXPECT_EQ(rows("select value from dolvan_settings where setting = 'time_zone'"),
              std::vector<std::string>{"Etc/UTC"});

    std::string resources = read_file(at("dolvan.rsc"));
    resources.replace(resources.find("TIME_ZONE = Etc/UTC"), 19, "TIME_ZONE = Mars/Olympus_Mons");
    testsupport::write_file(at("dolvan.rsc"), resources);
    Host_run unknown = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
    EXPECT_EQ(unknown.status, 1) << unknown.err;
    EXPECT_NE(unknown.err.find("TIME_ZONE \"Mars/Olympus_Mons\" of dolvan.rsc is no time zone the system knows"),
              std::string::npos)
        << unknown.err;
}
