// host_rerun_test.cpp - dolvan run again: the three states of a dataset, --again, --dry-run, hosts sharing a list.
#include "host_fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

using testsupport::exists;
using testsupport::read_file;
using testsupport::without_creation_date;
using testsupport::write_file;

namespace fs = std::filesystem;

namespace {

// The inode of `path` (0 when it does not exist): a file written again whole
// gets a new one.
ino_t inode_of(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Each dataset's "status/state" in the report `path`.
std::map<std::string, std::string> outcomes(const std::string& path) {
    std::map<std::string, std::string> found;
    for (const nlohmann::json& line : report_objects(path))
        found[line["dataset"].get<std::string>()] =
            line["status"].get<std::string>() + "/" + line["state"].get<std::string>();
    return found;
}

}  // namespace

class Host_rerun_test : public Host_test {
protected:
    Host_run dolvan(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--resource", "dolvan.rsc"});
        return run(arguments);
    }
    // What ingest and the archive leave of a handed-over dataset once they
    // have taken it: no request file, no copies, no OSF.
    void consume_everything() {
        fs::remove_all(at("requests"));
        fs::remove_all(at("ingest"));
        fs::remove_all(at("osf/ingest"));
    }
    // Archives ab12cd01 with an osf_create that never ends and kills dolvan
    // (and the command) once it has started: the records, the request file
    // and the copies are in place, the OSF and the hand-over record are not.
    // The resource file to restore afterwards is left in _resources.
    void kill_before_the_osf() {
        _resources = read_file(at("dolvan.rsc"));
        fs::create_directories(at("stuck"));
        write_file(at("stuck/osf_present"), "#!/bin/sh\nexit 56\n");
        write_file(at("stuck/osf_create"), "#!/bin/sh\necho $$ > started\nexec sleep 60\n");
        fs::permissions(at("stuck/osf_present"), fs::perms::owner_all);
        fs::permissions(at("stuck/osf_create"), fs::perms::owner_all);
        add_resource("OSF_COMMAND_DIR = stuck");
        int pid = start({"--resource", "dolvan.rsc", "ab12cd01", "wfc"});
        for (int i = 0; i < 6000 && read_file(at("started")).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(read_file(at("started")).empty()) << "osf_create was never started";
        kill(pid, SIGKILL);
        wait(pid);
        kill(std::stoi(read_file(at("started"))), SIGKILL);
    }
    std::string _resources;
};

INSTANTIATE_TEST_SUITE_P(Backends, Host_rerun_test, testsupport::all_backends(), testsupport::backend_name);

// A rerun of a handed-over batch whose request files the archive consumed
// and whose copies and OSFs ingest deleted does nothing: no conversion, no
// request file, copy or OSF, no ERROR line; each dataset is "handed over".
TEST_P(Host_rerun_test, HandedOverDatasetIsLeftAloneAfterIngestTookIt) {
    ASSERT_EQ(dolvan({"ab12cd01", "wfc", "ab12ef00", "asn"}).status, 0);
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), 2);
    ino_t trailer = inode_of(at("data/ab12cd01/ab12cd01_trl.fits"));
    consume_everything();

    Host_run again = dolvan({"--report", "again.jsonl", "ab12cd01", "wfc", "ab12ef00", "asn"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("archived 0, already archived 2, failed 0, files 0, bytes 0"), std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("new 0, unfinished 0, handed over 2"), std::string::npos) << again.out;
    EXPECT_EQ(again.err.find("ERROR"), std::string::npos) << again.err;
    EXPECT_FALSE(exists(at("requests")));
    EXPECT_FALSE(exists(at("ingest")));
    EXPECT_FALSE(exists(at("osf/ingest")));  // neither OSF command ran
    EXPECT_EQ(inode_of(at("data/ab12cd01/ab12cd01_trl.fits")), trailer);  // not converted again
    EXPECT_EQ(count("select count(*) from vams_archive"), 2);
    EXPECT_EQ(outcomes(at("again.jsonl")),
              (std::map<std::string, std::string>{{"ab12cd01", "already archived/handed over"},
                                                  {"ab12ef00", "already archived/handed over"}}));
}

// A row the archive has answered (its response no longer PENDING) counts as
// handed over even without a hand-over record of the host's.
TEST_P(Host_rerun_test, ArchiveRowAnsweredByTheArchiveIsHandedOver) {
    ASSERT_EQ(dolvan({"ab12cd01", "wfc"}).status, 0);
    exec_sql("update vams_archive set response = 'COMPLETE'");
    exec_sql("delete from dolvan_handovers");
    consume_everything();

    Host_run again = dolvan({"--report", "again.jsonl", "ab12cd01", "wfc"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(outcomes(at("again.jsonl"))["ab12cd01"], "already archived/handed over");
    EXPECT_EQ(rows("select response from vams_archive"), std::vector<std::string>{"COMPLETE"});
    EXPECT_FALSE(exists(at("requests")));
    EXPECT_FALSE(exists(at("ingest")));
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), 0);
}

// dolvan killed while osf_create runs (after the records, the request file
// and the copies): the rerun finds the dataset unfinished and does only what
// is missing, once: the copy lost meanwhile, the OSF, the hand-over record;
// the request file and the other copies stay as they were. A third run finds
// it handed over.
TEST_P(Host_rerun_test, KillBetweenRecordsAndOsfIsCompletedOnce) {
    ASSERT_NO_FATAL_FAILURE(kill_before_the_osf());
    ASSERT_EQ(count("select count(*) from vams_archive"), 1);
    ASSERT_EQ(count("select count(*) from dolvan_handovers"), 0);
    std::vector<std::string> requests = files_under("requests");
    ASSERT_EQ(requests.size(), 1u);
    ino_t request = inode_of(at(requests[0]));
    ino_t kept_copy = inode_of(at("ingest/wfc/ab12cd01_raw.fits"));
    fs::remove(at("ingest/wfc/ab12cd01_flt.fits"));

    write_file(at("dolvan.rsc"), _resources);
    Host_run rerun = dolvan({"--report", "rerun.jsonl", "ab12cd01", "wfc"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    std::vector<nlohmann::json> report = report_objects(at("rerun.jsonl"));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["state"], "unfinished");
    EXPECT_EQ(report[0]["status"], "already archived");
    EXPECT_EQ(report[0]["copies"], 1);
    EXPECT_EQ(report[0]["osf"], "created");
    EXPECT_EQ(report[0]["rows_written"], 0);
    EXPECT_EQ(files_under("requests"), requests);
    EXPECT_EQ(inode_of(at(requests[0])), request);
    EXPECT_EQ(inode_of(at("ingest/wfc/ab12cd01_raw.fits")), kept_copy);
    EXPECT_TRUE(same_content(at("ingest/wfc/ab12cd01_flt.fits"), at("data/ab12cd01/ab12cd01_flt.fits")));
    EXPECT_TRUE(exists(at("osf/ingest/ab12cd01/wfc")));
    EXPECT_EQ(count("select count(*) from vams_archive"), 1);
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), 1);
    EXPECT_EQ(count("select count(*) from dolvan_handovers h, vams_archive v where h.reqdate = v.reqdate"), 1);

    Host_run third = dolvan({"--report", "third.jsonl", "ab12cd01", "wfc"});
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(outcomes(at("third.jsonl"))["ab12cd01"], "already archived/handed over");
}

// The directory entries of the request file and of the converted trailer
// reach the disk with the hand-over's batch flush, so a crash before it may
// lose them: the rerun of the unfinished archive writes the request file
// again under its recorded name and converts the trailer again, and the
// dataset is handed over once.
TEST_P(Host_rerun_test, EntriesLostBeforeTheBatchFlushAreWrittenAgain) {
    ASSERT_NO_FATAL_FAILURE(kill_before_the_osf());
    std::vector<std::string> requests = files_under("requests");
    ASSERT_EQ(requests.size(), 1u);
    const std::string request = read_file(at(requests[0]));
    const std::string trailer = read_file(at("data/ab12cd01/ab12cd01_trl.fits"));
    ASSERT_FALSE(trailer.empty());
    fs::remove(at(requests[0]));
    fs::remove(at("data/ab12cd01/ab12cd01_trl.fits"));

    write_file(at("dolvan.rsc"), _resources);
    Host_run rerun = dolvan({"--report", "rerun.jsonl", "ab12cd01", "wfc"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(outcomes(at("rerun.jsonl"))["ab12cd01"], "already archived/unfinished");
    EXPECT_EQ(files_under("requests"), requests);
    EXPECT_EQ(read_file(at(requests[0])), request);
    // The trailer is converted anew: the same file but for its creation date.
    EXPECT_EQ(without_creation_date(read_file(at("data/ab12cd01/ab12cd01_trl.fits"))), without_creation_date(trailer));
    EXPECT_TRUE(exists(at("osf/ingest/ab12cd01/wfc")));
    EXPECT_EQ(count("select count(*) from vams_archive"), 1);
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), 1);
}

// --again archives a handed-over dataset anew on purpose: a second request
// (its own row, request file and hand-over record), the copies made again;
// the run after it finds the new request handed over.
TEST_P(Host_rerun_test, AgainArchivesAnewOnPurpose) {
    ASSERT_EQ(dolvan({"ab12cd01", "wfc"}).status, 0);
    consume_everything();

    Host_run again = dolvan({"--again", "--report", "again.jsonl", "ab12cd01", "wfc"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(outcomes(at("again.jsonl"))["ab12cd01"], "archived/handed over");
    EXPECT_EQ(count("select count(*) from vams_archive"), 2);
    EXPECT_EQ(count("select count(distinct reqdate) from vams_archive"), 2);
    EXPECT_EQ(count("select count(distinct archdate) from vams_archive"), 1);
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), 2);
    EXPECT_EQ(files_under("requests").size(), 1u);
    EXPECT_EQ(files_under("ingest").size(), 3u);
    EXPECT_TRUE(exists(at("osf/ingest/ab12cd01/wfc")));

    Host_run after = dolvan({"--report", "after.jsonl", "ab12cd01", "wfc"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(outcomes(at("after.jsonl"))["ab12cd01"], "already archived/handed over");
    EXPECT_EQ(count("select count(*) from vams_archive"), 2);
}

// A dataset whose files changed (a later archive date) is a new archive.
TEST_P(Host_rerun_test, ChangedDatasetIsANewArchive) {
    ASSERT_EQ(dolvan({"ab12cd01", "wfc"}).status, 0);
    fs::path raw = at("data/ab12cd01/ab12cd01_raw.fits");
    fs::last_write_time(raw, fs::last_write_time(raw) + std::chrono::hours(1));

    Host_run again = dolvan({"--report", "again.jsonl", "ab12cd01", "wfc"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(outcomes(at("again.jsonl"))["ab12cd01"], "archived/new");
    EXPECT_EQ(count("select count(distinct archdate) from vams_archive"), 2);
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), 2);
}

// --dry-run tells each dataset's state, what it rests on and what a run
// would do, and changes nothing. A dataset handed over is counted and
// reported as a run would give it, already archived, not as planned.
TEST_P(Host_rerun_test, DryRunShowsEachState) {
    ASSERT_EQ(dolvan({"ab12cd01", "wfc", "ab12cd02", "wfc"}).status, 0);
    exec_sql("delete from dolvan_handovers where dataset_name = 'AB12CD02'");
    std::vector<std::string> before = files_under(".");

    Host_run plan =
        dolvan({"--dry-run", "--report", "plan.jsonl", "ab12cd01", "wfc", "ab12cd02", "wfc", "ab12ef00", "asn"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    const std::string asn_member =
        "member " + at("data/ab12ef00/ab12ef00_asn.fits") + " -> ingest/asn/ab12ef00_asn.fits";
    for (const std::string& expected :
         {std::string("ab12cd01 wfc: handed over; would nothing"), std::string("(OSF created)"),
          std::string("ab12cd02 wfc: unfinished; would complete it"),
          std::string("PENDING, its hand-over not recorded"), std::string("ab12ef00 asn: new; would archive it"),
          std::string("no vams_archive row of ab12ef00"), asn_member,
          std::string("planned 2, archived 0, already archived 1, failed 0, files "),
          std::string("new 1, unfinished 1, handed over 1")})
        EXPECT_NE(plan.out.find(expected), std::string::npos) << expected << "\n" << plan.out;
    EXPECT_EQ(plan.out.find("member " + at("data/ab12cd01/")), std::string::npos) << plan.out;
    std::map<std::string, std::string> reported = outcomes(at("plan.jsonl"));
    EXPECT_EQ(reported["ab12cd01"], "already archived/handed over");
    EXPECT_EQ(reported["ab12cd02"], "planned/unfinished");
    EXPECT_EQ(reported["ab12ef00"], "planned/new");
    before.push_back("plan.jsonl");
    std::sort(before.begin(), before.end());
    EXPECT_EQ(files_under("."), before);
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), 1);
}

// Four hosts given the same list share the work: each dataset is archived
// by exactly one of them (one row, one OSF, one hand-over record) and found
// handed over by the others; every host succeeds.
TEST_P(Host_rerun_test, FourHostsOnOneListArchiveEachDatasetOnce) {
    const int hosts = 4;
    const int datasets = 40;
    write_file(at("batch.list"), make_datasets(datasets));
    std::vector<int> pids;
    for (int host = 0; host < hosts; ++host) {
        std::string name = "host" + std::to_string(host);
        pids.push_back(start({"--resource", "dolvan.rsc", "--list", "batch.list", "--report", name + ".jsonl"}, name));
    }
    std::map<std::string, int> archived_by;
    for (int host = 0; host < hosts; ++host) {
        std::string name = "host" + std::to_string(host);
        Host_run result = wait(pids[host], name);
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        std::vector<nlohmann::json> report = report_objects(at(name + ".jsonl"));
        EXPECT_EQ(report.size(), static_cast<std::size_t>(datasets)) << name;
        for (const nlohmann::json& line : report) {
            if (line["status"] == "archived")
                ++archived_by[line["dataset"].get<std::string>()];
            else
                EXPECT_EQ(line["status"], "already archived") << name << " " << line.dump();
        }
    }
    EXPECT_EQ(archived_by.size(), static_cast<std::size_t>(datasets));
    for (const auto& dataset : archived_by) EXPECT_EQ(dataset.second, 1) << dataset.first;
    EXPECT_EQ(count("select count(*) from vams_archive"), datasets);
    EXPECT_EQ(count("select count(*) from dolvan_handovers"), datasets);
    EXPECT_EQ(files_under("osf").size(), static_cast<std::size_t>(datasets));
    EXPECT_EQ(files_under("requests").size(), static_cast<std::size_t>(datasets));
}
