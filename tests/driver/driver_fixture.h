// driver_fixture.h - a copy of the example installation archived in-process
// through the per-dataset driver, with a database of the test's backend, the
// real OSF commands, and the state a run leaves behind for comparison.
#ifndef DOLVAN_DRIVER_FIXTURE_H
#define DOLVAN_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "db_support.h"
#include "dolvan.h"
#include "dolvan_driver.h"
#include "test_support.h"
#include "trel_env.h"

namespace drivertest {

// What runs leave behind that a rerun must reproduce exactly: the rows of
// the four tables the archive writes, of the hand-over records and of the
// copies' owners, and every file of the request directory, the ingest tree,
// the OSF store and the dataset directories but for the trailers converted
// there (relative name, size and a hash of the content). Sorted. The request date, which a run
// chooses when it starts, is shown as <reqdate> in the rows and the request
// file names, the date of a hand-over as <handed over>.
struct World_state {
    std::vector<std::string> rows;
    std::vector<std::string> files;
    bool operator==(const World_state& other) const { return rows == other.rows && files == other.files; }
    bool operator!=(const World_state& other) const { return !(*this == other); }
    // The same state without the rows of `table`.
    World_state without(const std::string& table) const;
};
void PrintTo(const World_state& state, std::ostream* out);

// Each test gets its own copy of examples/demo with a database of the test's
// backend (schema, then the example's seed rows) and a task constructed from
// the copy's resource file; the test runs in the copy's directory, with the
// OSF commands of the build tree on PATH and the copy's OSF store in
// TREL_OSF_ROOT. SetUp skips the test when the backend cannot be used here.
class Driver_test : public ::testing::TestWithParam<testsupport::Backend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Archives one dataset through dolvan_archive_dataset.
    Dolvan_run_result archive(const std::string& dataset, const std::string& data_id,
                              const Dolvan_run_options& options = Dolvan_run_options());
    // Puts the copy back as it was before any run: the seed rows only, and no
    // hand-over record, request file, copy, OSF or converted trailer.
    void reset_world();
    World_state state() const;
    // Makes dataset `name` of data id wfc: a copy of ab12cd01's files under
    // its own name, with the modification times of the originals.
    void make_wfc_dataset(const std::string& name);

    std::string at(const std::string& name) const { return dir.file(name); }
    std::vector<std::string> rows(const std::string& sql) const { return db->rows(sql); }
    int count(const std::string& sql) const;
    void exec(const std::string& sql) const { db->exec(sql); }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::Test_database> db;
    std::unique_ptr<Trel_env> env;
    std::unique_ptr<Dolvan> task;

private:
    std::string _saved_cwd;
    std::string _saved_path;
};

// The text of a result for failure messages: dolvan_result_text.
std::string text(const Dolvan_run_result& result);

}  // namespace drivertest

#endif
