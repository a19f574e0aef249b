// host_inspect_test.cpp - dolvan status and dolvan verify on archived
// datasets of the example, drifted in the ways an archive drifts.
#include "host_fixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <utime.h>

using testsupport::read_file;
using testsupport::write_file;

namespace {

// Every file below `dir` with its content and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    // Keyed by path, so a file added or removed makes two snapshots differ just as a changed one
    // does.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Directories are left out: a new empty directory does not show in a snapshot and needs a
        // check of its own.
        if (!entry.is_regular_file()) continue;
        struct stat status;
        stat(entry.path().c_str(), &status);
        // With the nanoseconds, a file rewritten with the same bytes within the same second still
        // shows as changed.
        files[entry.path().string()] = std::to_string(status.st_mtim.tv_sec) + "." +
                                       std::to_string(status.st_mtim.tv_nsec) + ":" + read_file(entry.path());
    }
    return files;
}

// Moves the modification time of `path` `seconds` into the future.
void touch_later(const std::string& path, int seconds) {
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    // The access time is kept. utime sets whole seconds, so the fraction of the old modification
    // time is lost; a shift of 1 or more still ends up later than before.
    struct utimbuf times = {status.st_atime, status.st_mtime + seconds};
    // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on.
    ASSERT_EQ(0, utime(path.c_str(), &times));
}

}  // namespace

class Inspect_test : public Host_test {
protected:
    // The rows of every table the archive writes, for comparing before and after.
    std::vector<std::string> all_rows() {
        std::vector<std::string> found;
        for (const char* table :
             {"vams_archive", "archive_files", "qoarchives", "request_members", "dolvan_handovers"}) {
            // Without an order the database may return the same rows differently each time.
            // Ordering by position needs at least three columns in each table listed here. The
            // table name in front of a row tells which table changed.
            for (const std::string& row : rows(std::string("select * from ") + table + " order by 1, 2, 3"))
                found.push_back(std::string(table) + ": " + row);
        }
        return found;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Inspect_test, testsupport::all_backends(), testsupport::backend_name);

// Each drift of an archived dataset is reported with its text; a request
// file that the archive consumed, and a dataset left alone, are no
// difference. Exit status 2 when anything differs, 0 when all agree.
TEST_P(Inspect_test, VerifyReportsEachDrift) {
    write_file(at("batch.list"), make_datasets(8));
    ASSERT_EQ(run({"--resource", "dolvan.rsc", "--list", "batch.list"}).status, 0);
    Host_run clean = run({"--resource", "dolvan.rsc", "verify", "--list", "batch.list"});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("verified 8, agree 8, taken 0, differ 0, files 24"), std::string::npos) << clean.out;

    std::filesystem::remove(at("ingest/wfc/kd001_raw.fits"));
    {
        std::fstream copy(at("ingest/wfc/kd002_raw.fits"), std::ios::in | std::ios::out | std::ios::binary);
        copy.seekp(100);
        copy.put('#');
    }
    testsupport::not_valid_fits(at("ingest/wfc/kd002_raw.fits"));  // its BITPIX card broken on purpose
    touch_later(at("data/kd003/kd003_raw.fits"), 100);
    exec_sql("delete from archive_files where dataset_name = 'KD004'");
    exec_sql("insert into vams_archive select * from vams_archive where dataset_name = 'KD005'");
    std::filesystem::remove(at("osf/ingest/kd006/wfc"));
    for (const std::string& request : files_under("requests")) {
        if (request.find("kd007") != std::string::npos) std::filesystem::remove(at(request));
    }

    Host_run drifted = run({"--resource", "dolvan.rsc", "verify", "--list", "batch.list"});
    EXPECT_EQ(drifted.status, 2) << drifted.err;
    struct Case {
        const char* dataset;
        std::string text;
    } cases[] = {
        {"kd001", "kd001 wfc: copy ingest/wfc/kd001_raw.fits missing"},
        {"kd002", "kd002 wfc: copy ingest/wfc/kd002_raw.fits differs from its member at byte 101"},
        {"kd003", "kd003 wfc: member " + at("data/kd003/kd003_raw.fits") + " changed since its archive date"},
        {"kd004", "kd004 wfc: archive_files row of extension FIT missing"},
        {"kd005", "kd005 wfc: vams_archive row of request "},
        {"kd006", "kd006 wfc: OSF ingest/kd006/wfc missing from the ingest pipeline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataset);
        EXPECT_NE(drifted.out.find(c.text), std::string::npos) << drifted.out;
    }
    EXPECT_NE(drifted.out.find(" doubled (2 rows)"), std::string::npos) << drifted.out;
    EXPECT_EQ(drifted.out.find("kd007"), std::string::npos) << drifted.out;
    EXPECT_EQ(drifted.out.find("kd008"), std::string::npos) << drifted.out;
    EXPECT_NE(drifted.out.find("verified 8, agree 2, taken 0, differ 6"), std::string::npos) << drifted.out;

    Host_run json = run({"--resource", "dolvan.rsc", "verify", "--json", "kd002", "wfc", "kd008", "wfc"});
    EXPECT_EQ(json.status, 2);
    std::vector<std::string> objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 2u) << json.out;
    EXPECT_FALSE(nlohmann::json::parse(objects[0])["agrees"].get<bool>());
    EXPECT_TRUE(nlohmann::json::parse(objects[1])["agrees"].get<bool>());
}

// A live archive: ingest has taken every dataset (the archive answered each
// request, and the copies, request files and OSFs are gone, as ingest and the
// archive remove them). verify counts them as taken, not as differing, exit
// status 0, and status says so; what remains checkable still is: a member
// changed since its archive date, a row missing.
TEST_P(Inspect_test, VerifyOfATakenArchive) {
    const std::vector<std::string> datasets{"ab12cd01", "wfc", "ab12cd02", "wfc", "ab12ef00", "asn"};
    std::vector<std::string> arguments{"--resource", "dolvan.rsc"};
    arguments.insert(arguments.end(), datasets.begin(), datasets.end());
    ASSERT_EQ(run(arguments).status, 0);
    exec_sql("update vams_archive set response = 'ARCHIVED'");
    for (const char* consumed : {"ingest", "requests", "osf/ingest"}) std::filesystem::remove_all(at(consumed));

    auto verify = [&](std::vector<std::string> options) {
        std::vector<std::string> command{"--resource", "dolvan.rsc", "verify"};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), datasets.begin(), datasets.end());
        return run(command);
    };
    Host_run taken = verify({});
    EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
    EXPECT_NE(taken.out.find("verified 3, agree 0, taken 3, differ 0, files 9"), std::string::npos) << taken.out;
    Host_run json = verify({"--json"});
    for (const std::string& line : lines_of(json.out)) {
        nlohmann::json object = nlohmann::json::parse(line);
        EXPECT_TRUE(object["taken"].get<bool>()) << line;
        EXPECT_TRUE(object["agrees"].get<bool>()) << line;
    }
    Host_run status = run({"--resource", "dolvan.rsc", "status", "ab12cd01", "wfc"});
    for (const char* part : {"taken         by ingest: the archive answered ARCHIVED", "(taken by ingest)",
                             "osf           ingest/ab12cd01/wfc: absent (taken by ingest)"})
        EXPECT_NE(status.out.find(part), std::string::npos) << part << " in\n" << status.out;

    touch_later(at("data/ab12cd01/ab12cd01_raw.fits"), 100);
    exec_sql("delete from archive_files where dataset_name = 'AB12CD02'");
    Host_run drifted = verify({});
    EXPECT_EQ(drifted.status, 2);
    for (const std::string& part :
         {"ab12cd01 wfc: member " + at("data/ab12cd01/ab12cd01_raw.fits") + " changed since its archive date",
          std::string("ab12cd02 wfc: archive_files row of extension FIT missing"),
          std::string("verified 3, agree 0, taken 1, differ 2")})
        EXPECT_NE(drifted.out.find(part), std::string::npos) << part << " in\n" << drifted.out;
}

// A copy that two datasets give with the same bytes is placed once and stays
// the first dataset's, with its member's time: both datasets verify, though
// the second one's member is newer than the copy.
TEST_P(Inspect_test, VerifyOfACopySharedByTwoDatasets) {
    ASSERT_EQ(run({"--resource", "dolvan.rsc", "ab12ef00", "asn"}).status, 0);
    std::filesystem::create_directories(at("data/ab12ef01"));
    write_file(at("data/ab12ef01/ab12ef01_raw.fits"), read_file(at("data/ab12ef00/ab12ef01_raw.fits")));
    touch_later(at("data/ab12ef01/ab12ef01_raw.fits"), 100);
    Host_run second = run({"--resource", "dolvan.rsc", "ab12ef01", "wfc"});
    ASSERT_EQ(second.status, 0) << second.err;

    Host_run result = run({"--resource", "dolvan.rsc", "verify", "ab12ef00", "asn", "ab12ef01", "wfc"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("verified 2, agree 2, taken 0, differ 0"), std::string::npos) << result.out;
}

// verify checks the association's request_members rows against its table:
// a row deleted, and a row naming no member of the table, each differ.
TEST_P(Inspect_test, VerifyChecksEveryAssociationMemberRow) {
    ASSERT_EQ(run({"--resource", "dolvan.rsc", "ab12ef00", "asn"}).status, 0);
    const struct {
        const char* change;
        const char* undo;
        const char* line;
    } cases[] = {
        {"delete from request_members where rqm_member_name = 'AB12EF01'",
         "insert into request_members values ('asn', 'ab12ef00', 'AB12EF01')",
         "ab12ef00 asn: request_members row of member AB12EF01 missing"},
        {"insert into request_members values ('asn', 'ab12ef00', 'AB12EF09')",
         "delete from request_members where rqm_member_name = 'AB12EF09'",
         "ab12ef00 asn: request_members row of member AB12EF09 names no member of the association table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        exec_sql(c.change);
        Host_run result = run({"--resource", "dolvan.rsc", "verify", "ab12ef00", "asn"});
        EXPECT_EQ(result.status, 2) << result.out << result.err;
        EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
        exec_sql(c.undo);
        result = run({"--resource", "dolvan.rsc", "verify", "ab12ef00", "asn"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }
}

// status names each state: new, unfinished (its OSF failed), handed over;
// a consumed request file; as text and as JSON.
TEST_P(Inspect_test, StatusShowsEachState) {
    ASSERT_EQ(run({"--resource", "dolvan.rsc", "ab12cd01", "wfc", "ab12ef00", "asn"}).status, 0);
    std::filesystem::create_directories(at("failing"));
    write_file(at("failing/osf_present"), "#!/bin/sh\nexit 56\n");
    // With this osf_create the run fails at the OSF, after the row and the copies are made, which
    // is the unfinished state wanted for ab12cd02.
    write_file(at("failing/osf_create"), "#!/bin/sh\nexit 1\n");
    // The scripts are run as programs and so need execute permission.
    chmod(at("failing/osf_present").c_str(), 0755);
    chmod(at("failing/osf_create").c_str(), 0755);
    // The same items plus one line, so this run shares the database and directories of the others.
    // The status calls below use dolvan.rsc and so not the failing commands.
    write_file(at("failing.rsc"), read_file(at("dolvan.rsc")) + "OSF_COMMAND_DIR = failing\n");
    write_file(at("failing.path"), read_file(at("dolvan.path")));
    EXPECT_EQ(run({"--resource", "failing.rsc", "ab12cd02", "wfc"}).status, 2);
    // Removing the association's request file plays the part of the ingest that consumes it; its
    // state must stay "handed over".
    for (const std::string& request : files_under("requests")) {
        if (request.find("ab12ef00") != std::string::npos) std::filesystem::remove(at(request));
    }

    Host_run text = run({"--resource", "dolvan.rsc", "status", "ab12cd01", "wfc", "ab12cd02", "wfc", "ab12ef00", "asn",
                         "kd404", "wfc"});
    EXPECT_EQ(text.status, 2) << text.err;  // kd404 has no files: its state cannot be decided
    for (const char* part :
         {"ab12cd01 wfc: handed over", "ab12cd02 wfc: unfinished", "ab12ef00 asn: handed over",
          "asn members   AB12EF00, AB12EF01, AB12EF02", "(consumed)", "osf           ingest/ab12cd01/wfc: IA=w IB=_",
          "osf           ingest/ab12cd02/wfc: absent", "kd404 wfc: undecided", "  failed at plan: "})
        EXPECT_NE(text.out.find(part), std::string::npos) << part << " in\n" << text.out;

    Host_run json = run({"--resource", "dolvan.rsc", "status", "--json", "ab12cd02", "wfc", "ab12cd03", "wfc"});
    std::vector<std::string> objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 2u) << json.out << json.err;
    nlohmann::json unfinished = nlohmann::json::parse(objects[0]);
    EXPECT_EQ(unfinished["state"], "unfinished");
    // The marks of a run stopped before its hand-over: a single row still PENDING, all three
    // copies (_raw, _flt, .trl) in place and no OSF.
    EXPECT_EQ(unfinished["vams_archive"].size(), 1u);
    EXPECT_EQ(unfinished["vams_archive"][0]["response"], "PENDING");
    EXPECT_EQ(unfinished["copies"].size(), 3u);
    EXPECT_FALSE(unfinished["osf"]["present"].get<bool>());
    EXPECT_EQ(nlohmann::json::parse(objects[1])["state"], "undecided");
}

// status and verify read only: every file of the installation (contents and
// times) and every row are the same afterwards.
TEST_P(Inspect_test, StatusAndVerifyChangeNothing) {
    // ab12cd02 is left out here but asked about below, so the commands also meet a dataset that
    // was never archived and could be tempted to create something for it.
    ASSERT_EQ(run({"--resource", "dolvan.rsc", "ab12cd01", "wfc", "ab12ef00", "asn"}).status, 0);
    std::map<std::string, std::string> files = snapshot(dir.path());
    std::vector<std::string> before = all_rows();
    for (const char* command : {"status", "verify"}) {
        SCOPED_TRACE(command);
        Host_run result =
            run({"--resource", "dolvan.rsc", command, "ab12cd01", "wfc", "ab12cd02", "wfc", "ab12ef00", "asn"});
        // 0 and 2 are both accepted, since the dataset not archived may count as a difference; 1
        // is the status of a failed start, after which an unchanged archive would prove nothing.
        EXPECT_NE(result.status, 1) << result.err;
    }
    std::map<std::string, std::string> after = snapshot(dir.path());
    // Each run() rewrites these two files itself through start_program, so they are dropped from
    // both snapshots before the comparison.
    for (const char* output : {"dolvan.stdout", "dolvan.stderr"}) {
        files.erase(at(output));
        after.erase(at(output));
    }
    EXPECT_TRUE(files == after);
    EXPECT_EQ(all_rows(), before);
    // Checked by itself because the snapshots hold files only and would miss an empty directory.
    EXPECT_FALSE(testsupport::exists(at("osf/ingest/ab12cd02")));
}

// The subcommands take no run options, and explain themselves.
TEST_P(Inspect_test, UsageAndHelp) {
    // 64 is the status for wrong usage, distinct from 2, which verify gives for differences.
    EXPECT_EQ(run({"--resource", "dolvan.rsc", "verify", "--dry-run", "ab12cd01", "wfc"}).status, 64);
    Host_run help = run({"verify", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("byte for byte"), std::string::npos) << help.out;
}
