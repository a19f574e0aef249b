// task_fixture.h - what the task's tests share: a resource file, a database of either backend and the
// directories of one task.
#ifndef DOLVAN_TASK_FIXTURE_H
#define DOLVAN_TASK_FIXTURE_H

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dolvan.h"
#include "dolvan_obs.h"
#include <gtest/gtest.h>

#include "db_support.h"
#include "test_support.h"
#include "trel_env.h"
#include "trel_exceptions.h"

namespace tasktest {

// The reference rows every started task needs.
extern const char* const REFERENCE_SEED;

// One task's world in a temporary directory: a log directory, an ingest
// root, a database of one backend made from the schema and a resource file.
class TaskWorld {
public:
    // Creates the directories and the database of `backend` (schema, then
    // `seed`), and points the database layer at it through the process
    // environment, which a death test's child inherits. The backend must be
    // available (see DOLVAN_SKIP_UNLESS_AVAILABLE).
    explicit TaskWorld(testsupport::Backend backend, const std::string& seed = REFERENCE_SEED);

    // The task's nine resources in their reading order, then the given
    // extra items (data id classes). Values may be changed before
    // write_resources.
    std::vector<std::pair<std::string, std::string>> items;

    // Writes the resource file without the items named in `omit` and
    // returns its name.
    std::string write_resources(const std::set<std::string>& omit = {}) const;

    const testsupport::TempDir& dir() const { return _dir; }
    // The world's database, for seeding and reading back on a connection of
    // its own.
    const testsupport::Test_database& db() const { return _db; }
    const std::string& log_dir() const { return _log_dir; }
    const std::string& ingest_root() const { return _ingest_root; }

private:
    testsupport::TempDir _dir;
    testsupport::Test_database _db;
    std::string _log_dir;
    std::string _ingest_root;
};

// Base of the database-facing task tests: the backend is the test's
// parameter. SetUp skips the test when the backend cannot be used here;
// TearDown closes the layer's connection.
class BackendTest : public ::testing::TestWithParam<testsupport::Backend> {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A BackendTest with a world of the test's backend, seeded with
// REFERENCE_SEED, made in SetUp; prepare() then adds what a fixture needs.
class WorldTest : public BackendTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Completes the world before each test; nothing by default.
    virtual void prepare() {}

    std::unique_ptr<TaskWorld> world;
};

// `rows` in ascending byte order: what a table holds, where the order in
// which a database keeps its rows is not the point.
std::vector<std::string> sorted(std::vector<std::string> rows);

// The pipeline path every test task runs under; its name component,
// "archpath", fills the path field of archive records.
extern const char* const PATH_NAME;

// A started task with one dataset in hand: the environment read from the
// world's resource file, the task, the dataset's rule set, the archive class
// and a freshly allocated request, as the per-dataset driver prepares them.
// The request is released with the object.
class DatasetRun {
public:
    DatasetRun(const TaskWorld& world, const std::string& dataset, const std::string& data_id,
               const std::string& archive_class = "CAL");
    ~DatasetRun();
    DatasetRun(const DatasetRun&) = delete;
    DatasetRun& operator=(const DatasetRun&) = delete;

    Trel_env env;
    Dolvan task;
    Dolvan_obs obs;
};

// Adds to `world` the resource class of data id "wfc": files in `data_dir`
// matching `filter`, trailers converted when `convert`, association tables
// to the ingest subdirectory "asn".
void add_wfc_class(TaskWorld& world, const std::string& data_dir, const std::string& filter, bool convert);

// Sets the access and modification times of `path` to `when`.
void set_file_time(const std::string& path, long when);
// The modification time of `path`; -1 when it cannot be read.
long file_time(const std::string& path);

// The member file names of every dataset entry of `request`, in order.
std::vector<std::string> request_members(long request);

// The text (str()) of the No_entry<std::string> that `action` throws; "" and
// a test failure when it throws none.
template <class Action>
std::string no_entry_text(Action action) {
    try {
        action();
    } catch (const No_entry<std::string>& e) {
        return e.str();
    }
    ADD_FAILURE() << "no No_entry thrown";
    return "";
}

// Installs a message sink that appends the text of each ended message above
// debug level and a line feed to `file`, flushed at once: what a death test's child logged can then
// be read by the parent. The previous sink is dropped.
void record_messages_to(const std::string& file);

}  // namespace tasktest

#endif
