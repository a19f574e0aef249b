// host_fixture.h - a fresh copy of the example installation and a way to run dolvan in it.
#ifndef DOLVAN_HOST_FIXTURE_H
#define DOLVAN_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

// What a run of the dolvan executable gave.
struct Host_run {
    int status = -1;  // exit status; 128 + signal when it was killed
    std::string out;  // standard output
    std::string err;  // standard error
};

// Each test gets its own copy of examples/demo with a database made from the
// schema and the example's seed rows. dolvan runs in that directory.
class Host_test : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs dolvan with `arguments` in the copy and waits for it.
    Host_run run(const std::vector<std::string>& arguments);
    // Starts dolvan with `arguments` in the copy; returns its process id.
    // Standard output and error go to files in the copy.
    int start(const std::vector<std::string>& arguments);
    // The same for any program: `argv` is the program and its arguments.
    int start_program(const std::vector<std::string>& argv);
    // Waits for a process started with start().
    Host_run wait(int pid);

    // Path of `name` inside the copy.
    std::string at(const std::string& name) const { return dir.file(name); }
    // Rows of `sql` on the copy's database.
    std::vector<std::string> rows(const std::string& sql) const;
    // Count of the rows of `sql` (a "select count(*)" query).
    int count(const std::string& sql) const;
    // Runs `sql` on the copy's database.
    void exec_sql(const std::string& sql) const;
    // Files (not directories) below `subdir` of the copy, relative to the copy,
    // sorted; hidden files (temporaries of interrupted writes) included.
    std::vector<std::string> files_under(const std::string& subdir) const;
    // Adds a line to the copy's resource file.
    void add_resource(const std::string& line);
    // Makes `count` datasets kd001, kd002, ... of data id wfc, each a copy of
    // ab12cd01's files under its own name; returns their list text.
    std::string make_datasets(int count);

    testsupport::TempDir dir;
};

// True when the two files hold the same bytes.
bool same_content(const std::string& a, const std::string& b);

#endif
