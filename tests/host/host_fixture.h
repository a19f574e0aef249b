// host_fixture.h - a fresh copy of the example installation and a way to run dolvan in it.
#ifndef DOLVAN_HOST_FIXTURE_H
#define DOLVAN_HOST_FIXTURE_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db_support.h"
#include "test_support.h"

// What a run of the dolvan executable gave.
struct Host_run {
    int status = -1;  // exit status; 128 + signal when it was killed
    std::string out;  // standard output
    std::string err;  // standard error
};

// Each test gets its own copy of examples/demo with a database of the test's
// backend (its parameter) made from the schema and the example's seed rows;
// the copy's resource file names that database. dolvan runs in that
// directory. SetUp skips the test when the backend cannot be used here.
class Host_test : public ::testing::TestWithParam<testsupport::Backend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs dolvan with `arguments` in the copy and waits for it.
    Host_run run(const std::vector<std::string>& arguments);
    // Starts dolvan with `arguments` in the copy; returns its process id.
    // Standard output and error go to the files `output`.stdout and
    // `output`.stderr in the copy: processes running side by side need an
    // `output` each.
    int start(const std::vector<std::string>& arguments, const std::string& output = "dolvan");
    // The same for any program: `argv` is the program and its arguments.
    int start_program(const std::vector<std::string>& argv, const std::string& output = "dolvan");
    // Waits for a process started with start() under the same `output`.
    Host_run wait(int pid, const std::string& output = "dolvan");

    // Path of `name` inside the copy.
    std::string at(const std::string& name) const { return dir.file(name); }
    // Rows of `sql` on the copy's database (sort them where the order is not
    // fixed by the query).
    std::vector<std::string> rows(const std::string& sql) const;
    // Count of the rows of `sql` (a "select count(*)" query).
    int count(const std::string& sql) const;
    // Runs `sql` on the copy's database.
    void exec_sql(const std::string& sql) const;
    // Files (not directories) below `subdir` of the copy, relative to the copy,
    // sorted; hidden files (temporaries of interrupted writes) included, the
    // OSF store's index (".index") left out.
    std::vector<std::string> files_under(const std::string& subdir) const;
    // Adds a line to the copy's resource file.
    void add_resource(const std::string& line);
    // Makes `count` datasets kd001, kd002, ... of data id wfc, each a copy of
    // ab12cd01's files under its own name; returns their list text.
    std::string make_datasets(int count);

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::Test_database> db;
};

// The objects of the JSON-lines report file `path`, one a line.
std::vector<nlohmann::json> report_objects(const std::string& path);

// True when the two files hold the same bytes.
bool same_content(const std::string& a, const std::string& b);

// The lines of `text`, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);
// Waits until the file `path` holds at least `lines` lines (or 60 s pass).
void wait_for_lines(const std::string& path, std::size_t lines);
// "dataset -> status" of every line of the report file `path`.
std::multimap<std::string, std::string> report_statuses(const std::string& path);

#endif
