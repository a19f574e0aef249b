// extension_test.cpp - the four forms of extension extraction, with the
// messages each form writes.
#include <gtest/gtest.h>

#include "rules_fixture.h"
#include "trel_exceptions.h"

using rulestest::form_items;
using rulestest::Forms;
using rulestest::labelled;
using rulestest::make_rules;
using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

const Forms N1 = {1, false, false, false};
const Forms N2 = {2, false, false, false};
const Forms N3 = {3, false, false, false};
const Forms N0 = {0, false, false, false};
const Forms EMBEDDED = {1, true, false, false};
const Forms DANGLE = {1, false, true, false};
const Forms DANGLE_EMBEDDED = {1, true, true, false};

const std::string UNDERSCORE_ERROR = "ERROR|ERROR|Error finding delimeter for _ext.*";
const std::string DOT_ERROR = "ERROR|ERROR|Error finding delimeters for .ext";
const std::string DANGLE_LINE = "INFO||Removing dangle from extension";
const std::string EMBEDDED_LINE = "DEBUG|DEBUG|An EMBEDDED_EXT is being searched for in ";

struct Case {
    Forms forms;
    std::string path;
    std::string extension;  // expected when `failure` is empty
    std::string failure;  // text of the Bad_val
    std::vector<std::string> log;
};

std::string could_not(const std::string& path) { return "Could not extract extract extension from " + path; }

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // The worked examples, in their order.
        {N1, "/in/ab12cd_raw.fits", "RAW", "", {}},
        {N1, "/in/ab12cd_flt_hdr.fits", "HDR", "", {}},
        {N2, "/in/ab12cd_flt_hdr.fits", "FLT_HDR", "", {}},
        {N3, "/in/ab12cd_flt_hdr.fits", "", could_not("/in/ab12cd_flt_hdr.fits"), {UNDERSCORE_ERROR}},
        {N1, "/in/ab12cd.fits", "", could_not("/in/ab12cd.fits"), {UNDERSCORE_ERROR}},
        {N1, "/in_a/ab12cd.fits", "A/AB12CD", "", {}},
        {N0, "/in/ab12cd_raw.fits", "", "", {}},
        {N1, "/in/ab12cd_raw.FITS", "FITS", "", {}},
        {N1, "/in/ab12cd_raw.fits.gz", "RAW", "", {}},
        {N1, "/in/ab12cd.trl", "TRL", "", {}},
        {N1, "/in/ab12cd.raw_0042", "RAW_0042", "", {}},
        {N1, "/in/ab12cd", "", could_not("/in/ab12cd"), {DOT_ERROR}},
        {EMBEDDED, "/in/ab12cd_log.txt", "LOG", "", {EMBEDDED_LINE + "/in/ab12cd_log.txt"}},
        {EMBEDDED, "/in/ab12cd_raw.fits", "RAW", "", {}},
        {EMBEDDED,
         "/in/ab12cd.txt",
         "",
         could_not("/in/ab12cd.txt"),
         {EMBEDDED_LINE + "/in/ab12cd.txt", UNDERSCORE_ERROR}},
        {EMBEDDED, "/in/ab12cd", "", could_not("/in/ab12cd"), {EMBEDDED_LINE + "/in/ab12cd", DOT_ERROR}},
        {DANGLE, "/in/ab12cd.raw_0042", "RAW", "", {DANGLE_LINE}},
        {DANGLE,
         "/in/ab12cd.raw",
         "",
         "Failed REMOVE_DANGLE",
         {DANGLE_LINE, "ERROR|ERROR|REMOVE_DANGLE is not allowed on extension missing dangle: /in/ab12cd.raw"}},
        {DANGLE, "/in/ab12cd.raw_0042_b", "RAW", "", {DANGLE_LINE}},
        {DANGLE, "/in/set.5/ab12cd.raw_0042", "5/AB12CD.RAW", "", {DANGLE_LINE}},
        {DANGLE, "/in/ab12cd_raw.fits", "RAW", "", {}},
        {DANGLE_EMBEDDED,
         "/in/ab12cd.raw_0042",
         "",
         could_not("/in/ab12cd.raw_0042"),
         {EMBEDDED_LINE + "/in/ab12cd.raw_0042", UNDERSCORE_ERROR}},
        // A further underscore in the directory part lets three parts through.
        {N3, "/in_x/ab12cd_flt_hdr.fits", "X/AB12CD_FLT_HDR", "", {}},
        // An underscore that starts the path ends the leftward search.
        {N1, "_raw.fits", "RAW", "", {}},
        {N2, "_raw.fits", "", could_not("_raw.fits"), {UNDERSCORE_ERROR}},
        {N2, "a__raw.fits", "_RAW", "", {}},
        // An underscore right in front of ".fits" gives an empty extension.
        {N1, "/in/ab12cd_.fits", "", "", {}},
        // The last ".fits" is the end, also with a later suffix.
        {N1, "/in/x_y.fits/ab12cd_raw.fits", "RAW", "", {}},
        {N1, "/in/ab12cd_raw.fits_b.fits", "B", "", {}},
        // Lower-case names come out in upper case, dots in the directory count.
        {N1, "/in.d/ab12cd", "D/AB12CD", "", {}},
        {DANGLE, "/in/ab12cd._", "", "", {DANGLE_LINE}},
        {DANGLE,
         "/in/ab12cd",
         "",
         "Failed REMOVE_DANGLE",
         {DANGLE_LINE, "ERROR|ERROR|REMOVE_DANGLE is not allowed on extension missing dangle: /in/ab12cd"}},
        {N1, "/in/ab12cd.", "", "", {}},
    };
    return table;
}

}  // namespace

// Each row: the rules in force, a path, and the extension or the failure with
// the exact messages of the extraction.
TEST(DolvanObsExtension, FormsAndFailures) {
    TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE("N=" + std::to_string(c.forms.number_delimeter) + (c.forms.embedded_ext ? " EMBEDDED" : "") +
                     (c.forms.remove_dangle ? " DANGLE" : "") + " " + c.path);
        auto rules = make_rules(dir, form_items(c.forms));
        MsgCapture capture;
        try {
            const std::string extension = rules->extract_extension(c.path);
            EXPECT_TRUE(c.failure.empty()) << "expected failure " << c.failure << ", got " << extension;
            EXPECT_EQ(extension, c.extension);
        } catch (const Bad_val<std::string>& failure) {
            EXPECT_EQ(failure.str(), c.failure);
            EXPECT_EQ(failure.arg, "");
        }
        EXPECT_EQ(labelled(capture), c.log);
    }
}
