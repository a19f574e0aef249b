// host_records_test.cpp - dolvan keeps every record true: one request file per
// request, one time zone per database, one pipeline path file that exists.
#include "host_fixture.h"

#include <filesystem>
#include <map>
#include <set>

using testsupport::read_file;

namespace {

namespace fs = std::filesystem;

class Host_records_test : public Host_test {
protected:
    // Makes dataset `name` of data id wfc from ab12cd01's files.
    void make_dataset(const std::string& name)
    {
        const std::string target = at("data/" + name);
        fs::create_directories(target);
        for (const char* suffix : {"_raw.fits", "_flt.fits", ".trl"})
            fs::copy_file(at("data/ab12cd01/ab12cd01") + suffix, target + "/" + name + suffix);
    }
    // The DATASET_NAME of each request file, by file name.
    std::map<std::string, std::string> requests() const
    {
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
    void expect_one_request_each(const std::set<std::string>& datasets) const
    {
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
TEST_P(Host_records_test, DatasetsOfOneRequestFileNameInOneBatch)
{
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
TEST_P(Host_records_test, HostsAtOnceChooseTheirOwnRequestFiles)
{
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
TEST_P(Host_records_test, PathFileMissingOrNameTooLongStopsTheStart)
{
    testsupport::write_file(at("averyverylongpathname.path"), "STAGE = ARCHIVE\n");
    const struct {
        const char* path_file;
        const char* message;
    } cases[] = {
        {"missing.path", "cannot read the pipeline path file missing.path: No such file or directory"},
        {"averyverylongpathname.path", "Pipeline path name averyverylongpathname of averyverylongpathname.path has 21 "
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
