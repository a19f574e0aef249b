// kadb_fixture.h - a fresh database made from the schema for each database
// layer test, and short ways to run statements through the layer.
#ifndef DOLVAN_KADB_FIXTURE_H
#define DOLVAN_KADB_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "trel_kadb.h"

// What one handler call received.
struct Handler_call {
    int slot;
    std::string query_name;
    std::string message;
};

class KadbTest : public ::testing::Test {
protected:
    // Makes db.sqlite from the schema plus `seed`, points the layer at it
    // through the process environment and forgets any resource file.
    void SetUp() override;
    // Rolls back what a test left open and closes the connection.
    void TearDown() override;

    void seed(const std::string& sql) { testsupport::exec_sql(_db, sql); }
    // Rows of `sql` read with a connection of their own.
    std::vector<std::string> rows(const std::string& sql) { return testsupport::query_rows(_db, sql); }

    // Sets up slot 1 under `name` with the recording handler.
    void setup(const char* name = "kadb_test");
    // Runs a statement without rows on slot 1: returns the first result of
    // tkadb_get_exec and leaves the record count in `count`.
    int run(const std::string& sql, int* count = nullptr);

    // A handler that records its calls in `calls`.
    static void record(int slot, const char* query_name, const char* message);
    static std::vector<Handler_call> calls;

    testsupport::TempDir _dir;
    std::string _db;
};

#endif
