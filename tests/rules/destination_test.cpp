// destination_test.cpp - names of the member files in the ingest directory.
#include <gtest/gtest.h>

#include "rules_fixture.h"

using rulestest::form_items;
using rulestest::Forms;
using rulestest::labelled;
using rulestest::make_rules;
using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

const Forms NEITHER = {1, false, false, false};
const Forms RENAME = {1, false, false, true};
const Forms DANGLE = {1, false, true, false};
const Forms BOTH = {1, false, true, true};

const std::string ALREADY_FITS = "INFO|INFO|File already in FITS.  No need to rename.";
const std::string NO_DANGLE = "INFO|INFO|No dangle found for ";

struct Case {
    Forms forms;
    const char* path;
    const char* destination;
    std::string message;  // empty: no message
};

}  // namespace

// Each row: the rules in force, a member path and its destination name, with
// the INFO message it writes, if any.
TEST(DolvanObsDestination, Names) {
    const Case cases[] = {
        // The worked examples, in their order.
        {RENAME, "/in/ab12cd.trl", "ab12cd_trl.fits", ""},
        {RENAME, "/in/ab12cd_raw.fits", "ab12cd_raw.fits", ALREADY_FITS},
        {RENAME, "/in/ab12cd.fitsx", "ab12cd.fitsx", ALREADY_FITS},
        {RENAME, "/in/ab12cd.FITS", "ab12cd_FITS.fits", ""},
        {BOTH, "/in/ab12cd.raw_0042", "ab12cd_raw_0042.fits", ""},
        {DANGLE, "/in/ab12cd.raw_0042", "ab12cd.raw", ""},
        {DANGLE, "/in/ab12cd_x.raw", "ab12cd", ""},
        {DANGLE, "/in/ab12cd.raw", "ab12cd.raw", NO_DANGLE + "ab12cd.raw"},
        {NEITHER, "/in/ab12cd_raw.fits", "ab12cd_raw.fits", ""},
        // Directories never take part, underscores and dots in them included.
        {DANGLE, "/in_x/set_2/ab12cd.raw", "ab12cd.raw", NO_DANGLE + "ab12cd.raw"},
        {NEITHER, "/in/set.5/ab12cd_x", "ab12cd_x", ""},
        {RENAME, "/in_x/set.5/ab12cd.trl", "ab12cd_trl.fits", ""},
        // Only the part from the last underscore on is cut.
        {DANGLE, "/in/ab_12_cd.raw_0042", "ab_12_cd.raw", ""},
        // The platform splits at the last dot.
        {RENAME, "/in/ab12cd.raw.trl", "ab12cd.raw_trl.fits", ""},
        {RENAME, "/in/ab12cd.fits.gz", "ab12cd.fits_gz.fits", ""},
        // A name without extension gets ".fits" without an underscore.
        {RENAME, "/in.d/ab12cd", "ab12cd.fits", ""},
        {NEITHER, "ab12cd.trl", "ab12cd.trl", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.forms.rename_files ? "RENAME " : "") + (c.forms.remove_dangle ? "DANGLE " : "") +
                     c.path);
        auto rules = make_rules(dir, form_items(c.forms));
        MsgCapture capture;
        EXPECT_EQ(rules->get_destination_name(c.path), c.destination);
        EXPECT_EQ(labelled(capture),
                  c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    }
}
