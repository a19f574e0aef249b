// dbm_fixture.h - a fresh database from the schema for each test of the
// record access functions, on the backend that is the test's parameter.
#ifndef DOLVAN_DBM_FIXTURE_H
#define DOLVAN_DBM_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db_support.h"
#include "test_support.h"
#include "trel_kadb.h"

// Each test gets its own database, seeded with `seed()` rows. Skipped when
// the parameter's backend is not available.
class Dbm_database : public ::testing::TestWithParam<testsupport::Backend> {
protected:
    void SetUp() override {
        DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam());
        fresh_database();
    }

    // Points the layer at a new database seeded with `seed()`, so that each
    // case of a table starts from the same rows.
    void fresh_database() {
        _database.reset();
        _database.reset(new testsupport::Test_database(GetParam(), _dir.path(), seed()));
        _database->use();
    }
    void TearDown() override {
        kadb_disconnect();
        _database.reset();
    }

    // Seed rows for the test's tables; none by default.
    virtual std::string seed() const { return ""; }

    std::vector<std::string> rows(const std::string& sql) const { return _database->rows(sql); }
    void exec(const std::string& sql) const { _database->exec(sql); }

    testsupport::TempDir _dir;
    std::unique_ptr<testsupport::Test_database> _database;
};

// `rows` in ascending order: what a table holds, where the order in which a
// database keeps its rows is not the point (a server database may move an
// updated row).
inline std::vector<std::string> sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Puts `text` into the record field `field`, failing the test when it does
// not fit.
template <std::size_t N>
void set_field(char (&field)[N], const char* text) {
    ASSERT_LT(std::strlen(text), N) << "test value too long: " << text;
    std::strcpy(field, text);
}

#endif
