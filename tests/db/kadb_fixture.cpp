// kadb_fixture.cpp - the database layer tests' fixture.
#include "kadb_fixture.h"
#include "trel_test_hooks.h"

std::vector<Handler_call> KadbTest::calls;

void KadbTest::SetUp() {
    DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam());
    calls.clear();
    _database.reset(new testsupport::Test_database(GetParam(), _dir.path()));
    _database->use();
    kadb_set_env(nullptr);
    kadb_set_busy_timeout(5000);
    kadb_inject_failure(0);
}

void KadbTest::TearDown() {
    for (int slot = 1; slot <= KADB_MAX_SLOTS; ++slot) kadb_close_query(slot);
    kadb_inject_failure(0);
    if (kadb_in_transaction()) kadb_rollback();
    kadb_disconnect();
    kadb_set_env(nullptr);
    _database.reset();
}

void KadbTest::setup(const char* name) { ASSERT_EQ(0, tkadb_query_setup(1, name, 1, 2, "DSQUERY", "TREL_DB", record)); }

int KadbTest::run(const std::string& sql, int* count) {
    tkadb_query_setup(1, "kadb_test_run", 1, 2, "DSQUERY", "TREL_DB", record);
    kadb_query(1, sql.c_str());
    int status = tkadb_get_exec(1);
    kadb_close_query(1);
    if (count) *count = kadb_record_count(1);
    return status;
}

void KadbTest::record(int slot, const char* query_name, const char* message) {
    calls.push_back({slot, query_name ? query_name : "(null)", message ? message : "(null)"});
}

INSTANTIATE_TEST_SUITE_P(Backends, KadbTest, testsupport::all_backends(), testsupport::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, KadbPgTest, ::testing::Values(testsupport::Backend::postgresql),
                         testsupport::backend_name);
