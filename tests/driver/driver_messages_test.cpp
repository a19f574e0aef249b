// driver_messages_test.cpp - what a run says about the members it does not
// convert: said by the runs that assemble, in the words of what is done.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "test_support.h"

using drivertest::Driver_test;

namespace {

class Driver_messages_test : public Driver_test {};
INSTANTIATE_TEST_SUITE_P(Backends, Driver_messages_test, testsupport::all_backends(), testsupport::backend_name);

}  // namespace

// A gzip member under CONVERT_ASCII and RENAME_FILES is archived as it is:
// the warning names the name of its ingest copy, and comes only from the
// runs that assemble the request (the first, and one asked for again); a
// dry run, a verify and a rerun that finds the dataset handed over say
// nothing of a conversion.
TEST_P(Driver_messages_test, UnconvertedMemberIsReportedByRunsThatAssemble) {
    const std::string packed = at("data/ab12cd01/ab12cd01_flt.fits.gz");
    testsupport::write_file(packed, std::string("\x1f\x8b\x08\x00packed", 10));
    const std::string warning = packed +
                                " is not converted to a FITS table: its content is gzip already; it is archived as it"
                                " is, under the name ab12cd01_flt.fits_gz.fits";
    Dolvan_run_options dry;
    dry.dry_run = true;
    Dolvan_run_options again;
    again.again = true;
    const struct {
        const char* label;
        std::function<void()> run;
        bool warns;
    } steps[] = {
        {"dry run", [&] { archive("ab12cd01", "wfc", dry); }, false},
        {"verify of a new dataset", [&] { dolvan_dataset_state(*task, *env, "ab12cd01", "wfc"); }, false},
        {"first run", [&] { archive("ab12cd01", "wfc"); }, true},
        {"rerun with nothing to do", [&] { archive("ab12cd01", "wfc"); }, false},
        {"verify of an archived dataset", [&] { dolvan_dataset_state(*task, *env, "ab12cd01", "wfc"); }, false},
        {"dry run of an archived dataset", [&] { archive("ab12cd01", "wfc", dry); }, false},
        {"run asked for again", [&] { archive("ab12cd01", "wfc", again); }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        testsupport::MsgCapture capture;
        step.run();
        int conversion_warnings = 0;
        for (const Msg_record& record : capture.records())
            conversion_warnings += record.text.find("is not converted") != std::string::npos ? 1 : 0;
        EXPECT_EQ(conversion_warnings, step.warns ? 1 : 0);
        EXPECT_EQ(capture.has(warning), step.warns);
    }
    EXPECT_TRUE(testsupport::exists(at("ingest/wfc/ab12cd01_flt.fits_gz.fits")));
}
