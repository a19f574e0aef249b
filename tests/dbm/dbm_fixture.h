// dbm_fixture.h - a fresh SQLite database from the schema for each test of
// the record access functions.
#ifndef DOLVAN_DBM_FIXTURE_H
#define DOLVAN_DBM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_support.h"
#include "test_support.h"
#include "trel_kadb.h"

// Each test gets its own database file, seeded with `seed()` rows.
class Dbm_database : public ::testing::Test {
protected:
    void SetUp() override { fresh_database(); }

    // Points the layer at a new database file seeded with `seed()`, so that
    // each case of a table starts from the same rows.
    void fresh_database() {
        _path = _dir.file("dolvan" + std::to_string(++_databases) + ".db");
        testsupport::make_database(_path, seed());
        testsupport::use_sqlite_database(_path);
    }
    void TearDown() override { kadb_disconnect(); }

    // Seed rows for the test's tables; none by default.
    virtual std::string seed() const { return ""; }

    std::vector<std::string> rows(const std::string& sql) const { return testsupport::query_rows(_path, sql); }
    void exec(const std::string& sql) const { testsupport::exec_sql(_path, sql); }

    testsupport::TempDir _dir;
    std::string _path;
    int _databases = 0;
};

// Puts `text` into the record field `field`, failing the test when it does
// not fit.
template <std::size_t N>
void set_field(char (&field)[N], const char* text) {
    ASSERT_LT(std::strlen(text), N) << "test value too long: " << text;
    std::strcpy(field, text);
}

#endif
