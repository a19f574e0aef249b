// schema_upgrade_test.cpp - dolvan_upgrade_schema is one transaction: a
// failure of any of its database operations leaves the database as it was,
// and the next upgrade completes it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_support.h"
#include "dolvan_schema.h"
#include "test_support.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_test_hooks.h"

namespace {

class Schema_upgrade_test : public ::testing::TestWithParam<testsupport::Backend> {
protected:
    void SetUp() override {
        DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam());
        _db.reset(new testsupport::Test_database(GetParam(), _dir.path()));
        // The six tables of the records alone, with a row of their own.
        _db->exec(
            "DROP TABLE dolvan_copies; DROP TABLE dolvan_settings; DROP TABLE dolvan_handovers; "
            "DROP INDEX vams_archive_dataset; "
            "DROP INDEX vams_archive_reqdate; DROP INDEX archive_files_key; DROP INDEX qoarchives_root; "
            "INSERT INTO archive_files VALUES ('OLD00001', 'wfc', '2020001000000', 'RAW')");
        _db->use();
    }
    void TearDown() override {
        kadb_inject_failure(0);
        kadb_disconnect();
        _db.reset();
    }

    // The tables and indexes of the database, read on a connection of its own.
    std::vector<std::string> catalog() const {
        return _db->rows(GetParam() == testsupport::Backend::sqlite
                             ? "select type || ' ' || name from sqlite_master order by 1"
                             : "select 'table ' || tablename from pg_tables where schemaname = 'public' union all "
                               "select 'index ' || indexname from pg_indexes where schemaname = 'public' order by 1");
    }

    testsupport::TempDir _dir;
    std::unique_ptr<testsupport::Test_database> _db;
};
INSTANTIATE_TEST_SUITE_P(Backends, Schema_upgrade_test, testsupport::all_backends(), testsupport::backend_name);

}  // namespace

// The first database operation of the upgrade fails, then the second, and so
// on until a run fails none: each failed run says what failed, leaves no
// object, no version and no transaction behind; the run that fails nothing
// completes the schema.
TEST_P(Schema_upgrade_test, EveryFailureLeavesTheDatabaseAsItWas) {
    const std::vector<std::string> before = catalog();
    int failed_runs = 0;
    for (int nth = 1; nth < 200; ++nth) {
        SCOPED_TRACE("failing database operation " + std::to_string(nth));
        kadb_inject_failure(nth);
        std::string failure;
        try {
            dolvan_upgrade_schema();
        } catch (const Trel_exceptions& e) {
            failure = e.str();
        }
        const bool pending = kadb_injection_pending() == 1;
        kadb_inject_failure(0);
        if (failure.empty()) {
            EXPECT_TRUE(pending) << "an injected failure went unnoticed";
            break;
        }
        ++failed_runs;
        EXPECT_NE(failure.find("injected failure"), std::string::npos) << failure;
        EXPECT_EQ(kadb_in_transaction(), 0);
        EXPECT_EQ(catalog(), before) << failure;
    }
    // The hold, the catalog lookups, the version read, the begin, eight
    // statements and the commit.
    EXPECT_GT(failed_runs, 10);
    const Dolvan_schema_state after = dolvan_check_schema();
    EXPECT_TRUE(after.complete());
    EXPECT_EQ(after.recorded_version, dolvan_schema_version());
    EXPECT_EQ(_db->rows("select dataset_name from archive_files"), std::vector<std::string>{"OLD00001"});
}

// The state check reports: a database of the records alone lacks the host's
// part; nothing is refused.
TEST_P(Schema_upgrade_test, CheckOfTheRecordsAlone) {
    const std::vector<std::string> before = catalog();
    const Dolvan_schema_state state = dolvan_check_schema();
    EXPECT_FALSE(state.empty);
    EXPECT_EQ(state.recorded_version, 0);
    EXPECT_EQ(state.missing.size(), 8u);
    EXPECT_TRUE(state.refused.empty());
    EXPECT_FALSE(state.complete());
    EXPECT_EQ(catalog(), before) << "check wrote something";
}
