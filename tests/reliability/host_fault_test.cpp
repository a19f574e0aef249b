// host_fault_test.cpp - the host on a full disk and with directories that
// cannot be made: the run names the dataset, the step and the file, leaves no
// partial file and no OSF, and a rerun once the fault is gone archives the
// dataset exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.h"

using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const char* const DATASET = "ab12cd01";
// Bytes added to the raw image so that its copy is far larger than the
// full-disk limit of the copy case, while the database stays below it.
const size_t RAW_PADDING = 600 * 1024;
// File size limits, in the shell's 512-byte blocks.
const int COPY_LIMIT_BLOCKS = 600;  // 300 KiB: the database fits, the raw copy does not
const int TRAILER_LIMIT_BLOCKS = 4;  // 2 KiB: the FITS trailer (8640 bytes) does not fit

class HostFault : public Host_test {
protected:
    // Runs dolvan on the dataset with file size limit `blocks` (SIGXFSZ
    // ignored, so that writes fail with EFBIG instead of ending it).
    Host_run run_on_full_disk(int blocks) {
        return wait(start_program({"/bin/sh", "-c",
                                   "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\"",
                                   DOLVAN_EXE, "--resource", "dolvan.rsc", DATASET, "wfc"}));
    }

    Host_run run_dataset() { return run({"--resource", "dolvan.rsc", DATASET, "wfc"}); }

    // Gives resource item `name` the value `value` in the copy's resource file.
    void set_item(const std::string& name, const std::string& value) {
        std::string text = read_file(at("dolvan.rsc"));
        std::string::size_type start = text.find("\n" + name + " ");
        ASSERT_NE(start, std::string::npos) << name;
        std::string::size_type end = text.find('\n', start + 1);
        text.replace(start + 1, end - start - 1, name + " = " + value);
        write_file(at("dolvan.rsc"), text);
    }

    // The failed run named the dataset and its step, and told the ingest
    // pipeline nothing.
    void expect_failed_at(const Host_run& result, const std::string& step) {
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find("[" + std::string(DATASET) + " wfc] failed at " + step), std::string::npos)
            << result.err;
        EXPECT_TRUE(files_under("osf").empty()) << "an OSF announced an incomplete dataset";
        expect_no_temporary_file();
    }

    void expect_no_temporary_file() {
        for (const std::string& file : files_under(""))
            EXPECT_NE(std::filesystem::path(file).filename().string()[0], '.') << "left behind: " << file;
    }

    // After the fault is gone: one run archives the dataset once, whole.
    void expect_rerun_completes() {
        Host_run result = run_dataset();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(count("select count(*) from vams_archive"), 1);
        EXPECT_EQ(files_under("requests").size(), 1u);
        EXPECT_EQ(files_under("osf").size(), 1u);
        std::vector<std::string> copies = files_under("ingest");
        EXPECT_EQ(copies.size(), 3u);
        for (const std::string& copy : copies) {
            std::string name = std::filesystem::path(copy).filename().string();
            EXPECT_TRUE(same_content(at(copy), at("data/ab12cd01/" + name))) << copy;
        }
        expect_no_temporary_file();
    }
};

}  // namespace

// The disk fills while the raw image is copied to ingest: no part of that
// copy is left and no OSF made; the rerun completes the copies.
TEST_P(HostFault, FullDiskAtTheCopies) {
    std::ofstream(at("data/ab12cd01/ab12cd01_raw.fits"), std::ios::app) << std::string(RAW_PADDING, '\0');
    testsupport::not_valid_fits(at("data/ab12cd01/ab12cd01_raw.fits"));  // padded past its last record
    testsupport::not_valid_fits(at("ingest/wfc/ab12cd01_raw.fits"));
    Host_run result = run_on_full_disk(COPY_LIMIT_BLOCKS);
    expect_failed_at(result, "copies");
    EXPECT_NE(result.err.find("ingest/wfc/ab12cd01_raw.fits"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(at("ingest/wfc/ab12cd01_raw.fits")));
    expect_rerun_completes();
}

// The disk fills while the trailer is converted: the dataset fails before
// anything is recorded, naming the system's reason, and no file is left
// under the trailer's FITS name, neither partial nor empty; the rerun
// converts it.
TEST_P(HostFault, FullDiskAtTheTrailer) {
    Host_run result = run_on_full_disk(TRAILER_LIMIT_BLOCKS);
    expect_failed_at(result, "assembly");
    EXPECT_NE(result.err.find("data/ab12cd01/ab12cd01_trl.fits"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
    EXPECT_EQ(count("select count(*) from vams_archive"), 0);
    EXPECT_FALSE(exists(at("data/ab12cd01/ab12cd01_trl.fits"))) << "a FITS trailer was left";
    expect_rerun_completes();
}

// A request directory that cannot be made (its parent is a regular file)
// fails the dataset with the reason; once it can be made, the rerun writes
// the one request file under the recorded request date.
TEST_P(HostFault, RequestDirectoryUnderAFile) {
    write_file(at("plain"), "a regular file\n");
    set_item("INGEST_DATA_DIR", "plain/requests");
    Host_run result = run_dataset();
    expect_failed_at(result, "request file");
    EXPECT_NE(result.err.find("plain/requests/: Not a directory"), std::string::npos) << result.err;
    EXPECT_TRUE(files_under("ingest").empty());
    set_item("INGEST_DATA_DIR", "requests");
    expect_rerun_completes();
}

// An ingest root that cannot be made fails the dataset at its copies, naming
// the file; once it can be made, the rerun completes the copies and the OSF.
TEST_P(HostFault, IngestRootUnderAFile) {
    write_file(at("plain"), "a regular file\n");
    set_item("INGEST_PATH_ROOT", "plain/ingest");
    Host_run result = run_dataset();
    expect_failed_at(result, "copies");
    EXPECT_NE(result.err.find("plain/ingest/wfc/"), std::string::npos) << result.err;
    set_item("INGEST_PATH_ROOT", "ingest");
    expect_rerun_completes();
}

// File system faults do not depend on the database backend.
INSTANTIATE_TEST_SUITE_P(SQLite, HostFault, ::testing::Values(testsupport::Backend::sqlite), testsupport::backend_name);

// A batch of three datasets whose association table has the card
// "TTYPE3=" followed by 73 "=" (a value of 73 characters where CFITSIO holds
// 70, which made CFITSIO abort the whole run): the two good datasets are
// archived, the association fails at its step with the reason naming the
// file, the card and the length, and the run exits 2.
TEST_P(HostFault, MalformedAssociationTableFailsOnlyItsDataset) {
    const std::string table = at("data/ab12ef00/ab12ef00_asn.fits");
    std::string bytes = read_file(table);
    const std::string good_card = "TTYPE3  = 'MEMPRSNT'";
    std::string::size_type card = bytes.find(good_card);
    ASSERT_NE(card, std::string::npos);
    ASSERT_EQ(card % 80, 0u);
    bytes.replace(card, 80, "TTYPE3=" + std::string(73, '='));
    write_file(table, bytes);
    testsupport::not_valid_fits(table);  // a card that made CFITSIO abort, on purpose
    write_file(at("batch.list"), "ab12cd01 wfc\nab12ef00 asn\nab12cd02 wfc\n");

    Host_run result = run({"--resource", "dolvan.rsc", "--list", "batch.list"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.out.find("archived 2, already archived 0, failed 1"), std::string::npos) << result.out;
    EXPECT_EQ(rows("select dataset_name from vams_archive order by 1"),
              (std::vector<std::string>{"AB12CD01", "AB12CD02"}));
    EXPECT_EQ(count("select count(*) from request_members"), 0);
    EXPECT_NE(result.err.find("[ab12ef00 asn] failed at association: Error opening fits table"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("FITS file " + table + ", card 13 (keyword TTYPE3): a value of 73 characters"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(exists(at("osf/ingest/ab12cd01/wfc")));
    EXPECT_TRUE(exists(at("osf/ingest/ab12cd02/wfc")));
    EXPECT_FALSE(exists(at("osf/ingest/ab12ef00/asn")));
}
