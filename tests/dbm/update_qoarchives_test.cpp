// update_qoarchives_test.cpp - the archive stamp on processing records, against a real database of each backend.
#include "dbm_update_qoarchives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbm_fixture.h"

namespace {

class UpdateQoarchives : public Dbm_database {
protected:
    std::string seed() const override {
        return "insert into qoarchives (obs_root, proc_strt_tm) values "
               "('N8X01', '2024001100000'),"
               "('N8X01', '2024001110000'),"
               "('N8X01', '2024001110000'),"
               "('N8X01', '2024001120000'),"
               "('N8X02', '2024001130000'),"
               "('O''B;%', '2024001100000');";
    }

    std::vector<std::string> table_rows() {
        return sorted(rows("select obs_root, proc_strt_tm, cal_archdate, cal_fcnt from qoarchives"));
    }
};

struct Stamp_case {
    const char* what;
    const char* dataset_name;
    const char* archdate;
    std::vector<std::string> after;
};

// The dataset's latest records started strictly before the archive date get
// its date and count; the result says whether the statement delivered a
// result, not whether a row changed.
TEST_P(UpdateQoarchives, StampsLatestEarlierRecords) {
    const Stamp_case cases[] = {
        {"lower-case name; two records share the latest time; the one at the date is not chosen",
         "n8x01",
         "2024001120000",
         {"N8X01|2024001100000|NULL|NULL", "N8X01|2024001110000|2024001120000|3", "N8X01|2024001110000|2024001120000|3",
          "N8X01|2024001120000|NULL|NULL", "N8X02|2024001130000|NULL|NULL", "O'B;%|2024001100000|NULL|NULL"}},
        {"no record before the date",
         "N8X02",
         "2024001130000",
         {"N8X01|2024001100000|NULL|NULL", "N8X01|2024001110000|NULL|NULL", "N8X01|2024001110000|NULL|NULL",
          "N8X01|2024001120000|NULL|NULL", "N8X02|2024001130000|NULL|NULL", "O'B;%|2024001100000|NULL|NULL"}},
        {"quotes and percent sign in the name",
         "o'b;%",
         "2025001000000",
         {"N8X01|2024001100000|NULL|NULL", "N8X01|2024001110000|NULL|NULL", "N8X01|2024001110000|NULL|NULL",
          "N8X01|2024001120000|NULL|NULL", "N8X02|2024001130000|NULL|NULL", "O'B;%|2024001100000|2025001000000|3"}},
        {"a pattern is no name",
         "N8X0%",
         "2025001000000",
         {"N8X01|2024001100000|NULL|NULL", "N8X01|2024001110000|NULL|NULL", "N8X01|2024001110000|NULL|NULL",
          "N8X01|2024001120000|NULL|NULL", "N8X02|2024001130000|NULL|NULL", "O'B;%|2024001100000|NULL|NULL"}},
    };
    for (const Stamp_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_database();
        EXPECT_EQ(DBM_update_qoarchives(c.dataset_name, c.archdate, 3), 1);
        EXPECT_EQ(table_rows(), sorted(c.after));
    }
}

// A statement that fails delivers no result: 0, and the handler reports it.
TEST_P(UpdateQoarchives, FailedStatementGivesZero) {
    exec("drop table qoarchives");
    testsupport::MsgCapture messages;
    EXPECT_EQ(DBM_update_qoarchives("N8X01", "2024001120000", 3), 0);
    EXPECT_TRUE(messages.contains("DBM_update_qoarchives"));
}

// A name too long for the 4096-byte upper-case copy is refused, not cut.
TEST_P(UpdateQoarchives, RefusesOverlongName) {
    testsupport::MsgCapture messages;
    std::string name(4096, 'n');
    EXPECT_EQ(DBM_update_qoarchives(name.c_str(), "2025001000000", 3), 0);
    EXPECT_TRUE(messages.contains("4096"));
    EXPECT_EQ(rows("select count(*) from qoarchives where cal_fcnt is not null"), std::vector<std::string>{"0"});
    EXPECT_EQ(DBM_update_qoarchives(nullptr, "2025001000000", 3), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, UpdateQoarchives, testsupport::all_backends(), testsupport::backend_name);

}  // namespace
