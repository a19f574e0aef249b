// member_input_test.cpp - member files whose names hold blanks, line feeds
// and non-ASCII text, from the directory search to the request, the ingest
// copy and the association table.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dolvan_fits.h"
#include "dolvan_obs.h"
#include "msg.h"
#include "outside_tools.h"
#include "reliability_support.h"
#include "test_support.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_sys.h"
#include "vamreq_public.h"

using testsupport::MsgCapture;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Member_case {
    const char* label;
    std::string file;  // name in the dataset directory
    std::string extension;  // as extracted
    std::string destination;  // ingest name with RENAME_FILES
};

const Member_case MEMBER_CASES[] = {
    {"blank", "ab12cd01_raw copy.fits", "RAW COPY", "ab12cd01_raw copy.fits"},
    {"line feed", "ab12cd01_fl\nt.fits", "FL\nT", "ab12cd01_fl\nt.fits"},
    {"non-ASCII", "ab12cd01_caf\xc3\xa9.fits", "CAF\xc3\xa9", "ab12cd01_caf\xc3\xa9.fits"},
    {"blank, not FITS", "ab12cd01 log.trl", "TRL", "ab12cd01 log_trl.fits"},
};

}  // namespace

// Each odd member is gathered with its extension, added to the request,
// named for ingest and copied there byte for byte.
TEST(OddMembers, GatheredRequestedAndCopiedUnchanged) {
    TempDir dir;
    const std::string data_dir = dir.file("data");
    const std::string ingest_dir = dir.file("ingest");
    ASSERT_EQ(mkdir(data_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ingest_dir.c_str(), 0755), 0);
    std::map<std::string, std::string> expected;
    for (const Member_case& member : MEMBER_CASES) {
        write_file(data_dir + "/" + member.file, std::string("content of ") + member.label);
        expected[data_dir + "/" + member.file] = member.extension;
    }
    write_file(dir.file("task.rsc"),
               "WFC.DATASET_DIR = " + data_dir + "\nWFC.DATASET_FILTER = <DATASET_NAME>*\nWFC.RENAME_FILES = Y\n");
    Trel_env env(dir.file("task.rsc"), "");
    MsgCapture messages;
    Dolvan_obs obs(env, "ab12cd01", "wfc");
    ASSERT_EQ(obs.gather_files({"*"}), expected);

    VAMREQ id = 0;
    VAMREQ_alloc(&id);
    VAMREQ_DATASET dataset = 0;
    VAMREQ_add_dataset(&id, data_dir.c_str(), "ab12cd01", "WFC", &dataset);
    for (const Member_case& member : MEMBER_CASES) {
        SCOPED_TRACE(member.label);
        const std::string source = data_dir + "/" + member.file;
        EXPECT_EQ(VAMREQ_add_file_member(&dataset, source.c_str()), VAMREQ_SUCCESS);
        std::string destination = obs.get_destination_name(source);
        EXPECT_EQ(destination, member.destination);
        const std::string copy = ingest_dir + "/" + destination;
        ASSERT_EQ(SYS_copy_file(source.c_str(), copy.c_str()), 0);
        EXPECT_EQ(read_file(copy), read_file(source));
    }
    int count = 0;
    EXPECT_EQ(VAMREQ_get_count(id, &count), VAMREQ_SUCCESS);
    EXPECT_EQ(count, 4);
    VAMREQ_free(&id);
    EXPECT_EQ(testsupport::list_dir(ingest_dir).size(), 4u) << "a temporary copy was left";
}

// An association table (binary, as astropy writes it) whose member names hold
// blanks, a line feed and non-ASCII text reads back exactly; a member name of
// 4096 characters, far beyond its 39, stops the reading at its row with the
// rows before it kept and nothing written past a buffer.
TEST(OddMembers, AssociationNamesReadBackOrStopAtTheLongOne) {
    REQUIRE_TOOL(fitstools::have_astropy(), "astropy");
    TempDir dir;
    const std::string path = dir.file("odd_asn.fits");
    testsupport::not_valid_fits(path);  // a line feed in a member name, on purpose
    fitstools::Run made = fitstools::python(R"(
import sys
import numpy as np
from astropy.io import fits
names = np.array([b'AB 12 EF01', b'caf\xc3\xa9', b'NL\nNAME', b'N' * 39, b'M' * 4096, b'AFTER'], dtype='S4100')
primary = fits.PrimaryHDU()
primary.header['ASN_PROD'] = True
table = fits.BinTableHDU.from_columns([
    fits.Column(name='MEMNAME', format='4100A', array=names),
    fits.Column(name='MEMTYPE', format='8A', array=np.array([b'EXP-DTH'] * 6)),
    fits.Column(name='MEMPRSNT', format='L', array=[True, False, True, True, True, False]),
])
fits.HDUList([primary, table]).writeto(sys.argv[1])
)",
                                            {path});
    ASSERT_EQ(made.exit_status, 0) << made.output;

    Dolvan_fits reader(path);
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<bool> present;
    MsgCapture messages;
    try {
        reader.read_fits_table(names, types, present);
        ADD_FAILURE() << "the 4096-character member name was accepted";
    } catch (const No_entry<std::string>& e) {
        EXPECT_EQ(e.str(), "Error reading fits table");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"AB 12 EF01", "caf\xc3\xa9", "NL\nNAME", std::string(39, 'N')}));
    EXPECT_EQ(types, std::vector<std::string>(4, "EXP-DTH"));
    EXPECT_EQ(present, (std::vector<bool>{true, false, true, true}));
    EXPECT_TRUE(messages.contains("Error reading FITS table row, 4 Reason: "));
    EXPECT_TRUE(reader.is_product_present());
}

// Association files whose third column name (TTYPE3) is an unquoted value
// of 70 characters, here 0xFF bytes (found by fuzz_asn_table; 70 plain
// letters do the same). CFITSIO 4.2 copies such a value one byte past its
// column-name buffer when it opens the table, and the fortified C library
// then ends the process; the reader must instead refuse the table, also when
// the file ends inside that header (its last 2880-byte block cut short, no
// END card), and when the table is asked for again after the refusal. Each
// is read in a child, so that an abort fails this test only.
TEST(AssociationFile, MalformedColumnNameIsRefusedWithoutAbort) {
    for (const char* file : {"ttype_overflow_asn.fits", "ttype_overflow_truncated_asn.fits"}) {
        SCOPED_TRACE(file);
        const std::string path = std::string(DOLVAN_RELIABILITY_DATA "/") + file;
        ASSERT_TRUE(testsupport::exists(path));
        pid_t child = fork();
        if (child == 0) {
            Msg::set_report_level(Msg::F + 1);
            std::vector<std::string> names;
            std::vector<std::string> types;
            std::vector<bool> present;
            try {
                Dolvan_fits reader(path);
                // The reader's operations may come in any order, any number of times.
                for (int attempt = 0; attempt < 2; ++attempt) {
                    try {
                        reader.read_fits_table(names, types, present);
                    } catch (const No_entry<std::string>&) {
                    }
                    try {
                        reader.is_product_present();
                    } catch (const No_entry<std::string>&) {
                    }
                }
            } catch (const No_entry<std::string>&) {
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "reading the table ended the process"
            << (WIFSIGNALED(status) ? " with signal " + std::to_string(WTERMSIG(status)) : std::string());
    }
}
