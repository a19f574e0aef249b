// host_archive_test.cpp - dolvan archiving the example's datasets end to end.
#include "host_fixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::vector<std::string> RESOURCE{"--resource", "dolvan.rsc"};

std::vector<std::string> with_resource(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), RESOURCE.begin(), RESOURCE.end());
    return arguments;
}

std::vector<nlohmann::json> report_lines(const std::string& path) {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : lines_of(read_file(path))) objects.push_back(nlohmann::json::parse(line));
    return objects;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Host_test, testsupport::all_backends(), testsupport::backend_name);

// One dataset with a trailer: the request file, the rows of the tables, the
// FITS trailer, copies identical to their sources and the OSF.
TEST_P(Host_test, ArchivesOneDatasetWithEveryArtefact) {
    Host_run result = run(with_resource({"--report", "run.jsonl", "ab12cd01", "wfc"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("archived 1, already archived 0, failed 0, files 3"), std::string::npos) << result.out;

    std::vector<std::string> requests = files_under("requests");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("_ab12cd01_wfc.areq"), std::string::npos) << requests[0];
    std::vector<std::string> lines = lines_of(read_file(at(requests[0])));
    ASSERT_EQ(lines.size(), 9u) << read_file(at(requests[0]));
    EXPECT_EQ(lines[0].rfind("ARCHDATE=", 0), 0u);
    std::vector<std::string> expected{"DATATYPE=generic",
                                      "#",
                                      "DATASET_NAME=ab12cd01",
                                      "ARCHIVE_CLASS=wfc",
                                      "DIRECTORY=" + at("data/ab12cd01/"),
                                      "COUNT=3",
                                      "#",
                                      "END_FILE"};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);

    std::vector<std::string> vams = rows(
        "select dataset_name, archclass, reqtype, response, file_cnt, path "
        "from vams_archive");
    EXPECT_EQ(vams, std::vector<std::string>{"AB12CD01|wfc|DISK|PENDING|3|dolvan"});
    // Every member is a FITS file, so the archive has one extension row.
    std::vector<std::string> extensions = rows("select dataset_name, file_ext from archive_files");
    EXPECT_EQ(extensions.size(), 1u);
    // The latest processing record before the archive date gets the stamp.
    EXPECT_EQ(rows("select proc_strt_tm, cal_fcnt from qoarchives where obs_root = 'AB12CD01' order by 1"),
              (std::vector<std::string>{"2020001080000|NULL", "2021100120000|3"}));
    std::vector<std::string> archdate = rows("select archdate from vams_archive");
    EXPECT_EQ(rows("select cal_archdate from qoarchives where cal_fcnt = 3"), archdate);

    std::string trailer = at("data/ab12cd01/ab12cd01_trl.fits");
    ASSERT_TRUE(exists(trailer));
    EXPECT_EQ(read_file(trailer).rfind("SIMPLE  =", 0), 0u);
    EXPECT_NE(read_file(trailer).find("ab12cd01: flat field applied"), std::string::npos);

    EXPECT_EQ(files_under("ingest"),
              (std::vector<std::string>{"ingest/wfc/ab12cd01_flt.fits", "ingest/wfc/ab12cd01_raw.fits",
                                        "ingest/wfc/ab12cd01_trl.fits"}));
    EXPECT_TRUE(same_content(at("ingest/wfc/ab12cd01_raw.fits"), at("data/ab12cd01/ab12cd01_raw.fits")));
    EXPECT_TRUE(same_content(at("ingest/wfc/ab12cd01_flt.fits"), at("data/ab12cd01/ab12cd01_flt.fits")));
    EXPECT_TRUE(same_content(at("ingest/wfc/ab12cd01_trl.fits"), trailer));

    std::string osf = read_file(at("osf/ingest/ab12cd01/wfc"));
    EXPECT_NE(osf.find("stage.IA=w"), std::string::npos) << osf;
    EXPECT_NE(osf.find("stage.IB=_"), std::string::npos) << osf;

    std::vector<nlohmann::json> report = report_lines(at("run.jsonl"));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["status"], "archived");
    EXPECT_EQ(report[0]["copies"], 3);
    EXPECT_EQ(report[0]["rows_written"], 2);
    EXPECT_EQ(report[0]["osf"], "created");
    EXPECT_EQ(report[0]["request_file"], requests[0]);
}

// An association: its table goes to the ASN_TABLE_DIR subdirectory, its
// members are recorded, the vams_archive row takes the association class.
TEST_P(Host_test, ArchivesAnAssociationWithItsMembers) {
    Host_run result = run(with_resource({"ab12ef00", "asn"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(rows("select rqm_data_id, rqm_group_name, rqm_member_name from request_members order by 3"),
              (std::vector<std::string>{"asn|ab12ef00|AB12EF00", "asn|ab12ef00|AB12EF01", "asn|ab12ef00|AB12EF02"}));
    EXPECT_EQ(rows("select dataset_name, archclass, file_cnt from vams_archive"),
              std::vector<std::string>{"AB12EF00|asn|3"});
    EXPECT_EQ(files_under("ingest"),
              (std::vector<std::string>{"ingest/asn/ab12ef00_asn.fits", "ingest/wfc/ab12ef01_raw.fits",
                                        "ingest/wfc/ab12ef02_raw.fits"}));
    EXPECT_TRUE(same_content(at("ingest/asn/ab12ef00_asn.fits"), at("data/ab12ef00/ab12ef00_asn.fits")));
    EXPECT_TRUE(exists(at("osf/ingest/ab12ef00/asn")));
}

// A dataset whose ingest copy would replace, with other bytes, the pending
// copy of an association's member (ab12ef01 of data id wfc, and the
// association ab12ef00's ingest/wfc/ab12ef01_raw.fits) fails at its copies,
// naming both datasets and the file, exit status 2; the association still
// verifies, and the dataset has nothing recorded.
TEST_P(Host_test, CopyNeverReplacesAnotherDatasetsPendingCopy) {
    ASSERT_EQ(run(with_resource({"ab12ef00", "asn"})).status, 0);
    std::filesystem::create_directories(at("data/ab12ef01"));
    write_file(at("data/ab12ef01/ab12ef01_raw.fits"), read_file(at("data/ab12cd01/ab12cd01_raw.fits")));

    Host_run result = run(with_resource({"ab12ef01", "wfc"}));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.out.find("archived 0, already archived 0, failed 1"), std::string::npos) << result.out;
    for (const char* named : {"failed at copies: the ingest copy ingest/wfc/ab12ef01_raw.fits belongs to the archive "
                              "of AB12EF00 (data id asn",
                              "ab12ef01's member "})
        EXPECT_NE(result.err.find(named), std::string::npos) << named << " in " << result.err;
    EXPECT_TRUE(same_content(at("ingest/wfc/ab12ef01_raw.fits"), at("data/ab12ef00/ab12ef01_raw.fits")));
    EXPECT_EQ(count("select count(*) from vams_archive where dataset_name = 'AB12EF01'"), 0);
    EXPECT_FALSE(exists(at("osf/ingest/ab12ef01")));

    Host_run verify = run(with_resource({"verify", "ab12ef00", "asn"}));
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// A second run of an archived dataset changes nothing: no second row, the
// same request file, the OSF left, exit status 0.
TEST_P(Host_test, SecondRunChangesNothing) {
    ASSERT_EQ(run(with_resource({"ab12cd01", "wfc", "ab12ef00", "asn"})).status, 0);
    std::vector<std::string> requests = files_under("requests");
    std::vector<std::string> before = rows("select * from vams_archive order by 1");
    std::string osf = read_file(at("osf/ingest/ab12cd01/wfc"));

    Host_run again = run(with_resource({"--report", "again.jsonl", "ab12cd01", "wfc", "ab12ef00", "asn"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("archived 0, already archived 2, failed 0"), std::string::npos) << again.out;
    EXPECT_EQ(rows("select * from vams_archive order by 1"), before);
    EXPECT_EQ(count("select count(*) from archive_files"), 2);
    EXPECT_EQ(count("select count(*) from request_members"), 3);
    EXPECT_EQ(files_under("requests"), requests);
    EXPECT_EQ(read_file(at("osf/ingest/ab12cd01/wfc")), osf);
    // The converted trailer is not gathered as a member of its own.
    EXPECT_EQ(count("select file_cnt from vams_archive where dataset_name = 'AB12CD01'"), 3);
    for (const nlohmann::json& line : report_lines(at("again.jsonl"))) {
        EXPECT_EQ(line["status"], "already archived");
        EXPECT_EQ(line["state"], "handed over");
        EXPECT_EQ(line["osf"], "");  // no OSF command ran
    }
}

// A run cut short after its records were committed (the request file, the
// copies and the OSF not yet made) is completed by the rerun under the request
// date of the pending row: no second row, the request file under its name.
TEST_P(Host_test, RerunCompletesAnUnfinishedArchiveUnderItsRequestDate) {
    ASSERT_EQ(run(with_resource({"ab12cd01", "wfc"})).status, 0);
    // As an earlier run on 1 January 2025 at midnight (TZ=UTC) would have left it.
    exec_sql("update vams_archive set reqdate = '2025001000000'");
    std::filesystem::remove_all(at("requests"));
    std::filesystem::remove_all(at("ingest"));
    std::filesystem::remove_all(at("osf/ingest"));

    Host_run again = run(with_resource({"--report", "again.jsonl", "ab12cd01", "wfc"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(files_under("requests"), std::vector<std::string>{"requests/20250101_000000_ab12cd01_wfc.areq"});
    EXPECT_EQ(rows("select reqdate from vams_archive"), std::vector<std::string>{"2025001000000"});
    EXPECT_EQ(files_under("ingest").size(), 3u);
    EXPECT_TRUE(exists(at("osf/ingest/ab12cd01/wfc")));
    std::vector<nlohmann::json> report = report_lines(at("again.jsonl"));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["status"], "already archived");
}

// A data id class with <DATASET_NAME> in both its directory and its filter
// is warned of when dolvan starts, naming the class, before any dataset of
// it fails; the other classes run as usual.
TEST_P(Host_test, PlaceholderInDirectoryAndFilterIsWarnedOfAtStartUp) {
    add_resource("ST.DATASET_DIR = data/<DATASET_NAME>");
    add_resource("ST.DATASET_FILTER = <DATASET_NAME>_*.fits");
    Host_run result = run(with_resource({"--dry-run", "ab12cd01", "wfc"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Data id class ST: <DATASET_NAME> stands in both ST.DATASET_DIR and ST.DATASET_FILTER"),
              std::string::npos)
        << result.err;
}

// --dry-run names the members, their destinations and the request file, and
// writes no file, row or OSF.
TEST_P(Host_test, DryRunWritesNothing) {
    Host_run result = run(with_resource({"--dry-run", "ab12cd01", "wfc", "ab12ef00", "asn"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("member " + at("data/ab12cd01/ab12cd01_trl.fits") + " -> ingest/wfc/ab12cd01_trl.fits"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("member " + at("data/ab12ef00/ab12ef00_asn.fits") + " -> ingest/asn/ab12ef00_asn.fits"),
              std::string::npos);
    EXPECT_NE(result.out.find("request file requests/"), std::string::npos);
    EXPECT_NE(result.out.find("_ab12cd01_wfc.areq"), std::string::npos);
    EXPECT_FALSE(exists(at("requests")));
    EXPECT_FALSE(exists(at("ingest")));
    EXPECT_FALSE(exists(at("data/ab12cd01/ab12cd01_trl.fits")));
    EXPECT_FALSE(exists(at("osf")));
    for (const char* table : {"vams_archive", "archive_files", "request_members"})
        EXPECT_EQ(count(std::string("select count(*) from ") + table), 0) << table;
    EXPECT_EQ(count("select count(*) from qoarchives where cal_fcnt is not null"), 0);
}

// The disk form or, on request, the tape form of the request file.
TEST_P(Host_test, TapeRequestOnRequest) {
    ASSERT_EQ(run(with_resource({"--tape", "ab12cd02", "wfc"})).status, 0);
    std::vector<std::string> requests = files_under("requests");
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> lines = lines_of(read_file(at(requests[0])));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "SAVESET=ab12cd02_wfc.bck");
    EXPECT_EQ(lines.back(), "END");
}

// Usage errors exit 64 with a message naming what was wrong; --help explains
// the items; start-up failures exit 1.
TEST_P(Host_test, UsageAndStartUpErrors) {
    write_file(at("bad.list"), "ab12cd01 wfc\nab12cd02\n");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"ab12cd01", "wfc"}, 64, "--resource is required"},
        {with_resource({}), 64, "no dataset given"},
        {with_resource({"ab12cd01"}), 64, "\"ab12cd01\" has no data id"},
        {with_resource({"--bogus", "ab12cd01", "wfc"}), 64, "--bogus"},
        {with_resource({"-v", "-q", "ab12cd01", "wfc"}), 64, "excludes"},
        {with_resource({"--list", "bad.list"}), 64, "bad.list line 2"},
        {with_resource({"--list", "missing.list"}), 1, "cannot open the dataset list missing.list"},
        {{"--resource", "missing.rsc", "ab12cd01", "wfc"}, 1, "missing.rsc"},
        {{"--resource", "dolvan.rsc", "--path", "x/averyverylongpathname.path", "ab12cd01", "wfc"},
         1,
         "cannot read the pipeline path file x/averyverylongpathname.path: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) shown += argument + " ";
        SCOPED_TRACE(shown);
        Host_run result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE((result.err + result.out).find(c.message), std::string::npos) << result.err;
    }
    Host_run help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* item : {"INGEST_DATA_DIR", "OSF_TIMEOUT", "TREL_OSF_ROOT", "INGEST_TABLE_FILTER", "TASK_STAGE_ID",
                             "TASK_NEXT_STAGE_ID", "POLL_INTERVAL", "CLAIM_LEASE", "OSF_SWEEP_INTERVAL",
                             "SUMMARY_INTERVAL", "dolvan db check", "Example"})
        EXPECT_NE(help.out.find(item), std::string::npos) << item;
}

// Under a file-size limit (ulimit -f) a member too large to copy fails its
// dataset cleanly, naming the system's reason; the process is not killed by
// SIGXFSZ and goes on to the next dataset.
TEST_P(Host_test, FileSizeLimitFailsTheDatasetWithItsReason) {
    write_file(at("data/ab12cd01/ab12cd01_raw.fits"), std::string(4 << 20, 'x'));
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\"", DOLVAN_EXE};
    for (const std::string& argument : with_resource({"ab12cd01", "wfc", "ab12cd02", "wfc"})) argv.push_back(argument);
    Host_run result = wait(start_program(argv));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("[ab12cd01 wfc] failed at copies: Error status on file copy: File too large"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("archived 1, already archived 0, failed 1"), std::string::npos) << result.out;
}
