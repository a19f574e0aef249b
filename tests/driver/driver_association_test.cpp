// driver_association_test.cpp - the association members the driver records
// from the table's rows, and the rows it cannot record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "outside_tools.h"
#include "test_support.h"

using drivertest::Driver_test;

namespace {

class Driver_association_test : public Driver_test {
protected:
    // Replaces the example association's table by one whose rows name
    // `members` ("" for a row without a member name).
    void write_table(const std::vector<std::string>& members) {
        testsupport::write_file(at("data/ab12ef00/ab12ef00_asn.fits"),
                                fitstools::association_primary() + fitstools::association_rows(members));
    }
    std::vector<std::string> recorded_members() const {
        return rows("select rqm_member_name from request_members order by rqm_member_name");
    }
    // The warnings whose text mentions the table's rows without a name.
    static std::vector<std::string> unnamed_warnings(const testsupport::MsgCapture& capture) {
        std::vector<std::string> texts;
        for (const Msg_record& record : capture.records())
            if (record.severity == Msg::W && record.text.find("no member name") != std::string::npos)
                texts.push_back(record.text);
        return texts;
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, Driver_association_test, testsupport::all_backends(), testsupport::backend_name);

}  // namespace

// Rows without a member name are not recorded, the named ones are; one
// warning says how many were passed over and which (the first five row
// numbers, counted from 1), however many there are. A table without rows is
// an association without members.
TEST_P(Driver_association_test, RowsWithoutNameAreNotRecordedWithOneWarning) {
    const std::vector<std::string> eight_gaps = {"", "AB12EF01", "", "", "", "", "AB12EF02", "", "", ""};
    const struct {
        const char* label;
        std::vector<std::string> table;
        std::vector<std::string> recorded;
        std::string warning;  // the end of the one warning; "" for none
    } cases[] = {
        {"all named", {"AB12EF00", "AB12EF01"}, {"AB12EF00", "AB12EF01"}, ""},
        {"one gap",
         {"AB12EF01", "", "AB12EF02"},
         {"AB12EF01", "AB12EF02"},
         ": 1 row has no member name (MEMNAME) and is not recorded in request_members (row 2)"},
        {"eight gaps",
         eight_gaps,
         {"AB12EF01", "AB12EF02"},
         ": 8 rows have no member name (MEMNAME) and are not recorded in request_members (rows 1, 3, 4, 5, 6, ...)"},
        {"no rows", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset_world();
        write_table(c.table);
        testsupport::MsgCapture capture;
        Dolvan_run_result result = archive("ab12ef00", "asn");
        EXPECT_EQ(result.outcome, Dolvan_outcome::archived) << drivertest::text(result);
        EXPECT_EQ(recorded_members(), c.recorded);
        const std::vector<std::string> warnings = unnamed_warnings(capture);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        const std::string expected = at("data/ab12ef00/ab12ef00_asn.fits") + c.warning;
        EXPECT_EQ(warnings[0], "Association table " + expected);
    }
}

// A table with rows of which none names a member is no association: the
// dataset fails at its association step, before anything is recorded,
// written or copied, and archives once the table is mended.
TEST_P(Driver_association_test, TableWithoutAnyMemberNameFailsBeforeTheRecords) {
    reset_world();
    const drivertest::World_state before = state();
    write_table({"", "", ""});
    const drivertest::World_state unnamed = state();
    Dolvan_run_result result = archive("ab12ef00", "asn");
    EXPECT_EQ(result.outcome, Dolvan_outcome::failed) << drivertest::text(result);
    EXPECT_EQ(result.failed_step, Dolvan_step::association);
    EXPECT_EQ(result.error, "association table " + at("data/ab12ef00/ab12ef00_asn.fits") +
                                ": none of its 3 rows names a member (MEMNAME), so it is no association that can be"
                                " recorded");
    EXPECT_EQ(state(), unnamed);
    write_table({"AB12EF01", "", "AB12EF02"});
    result = archive("ab12ef00", "asn");
    EXPECT_EQ(result.outcome, Dolvan_outcome::archived) << drivertest::text(result);
    EXPECT_EQ(recorded_members(), (std::vector<std::string>{"AB12EF01", "AB12EF02"}));
    EXPECT_NE(state(), before);
}
