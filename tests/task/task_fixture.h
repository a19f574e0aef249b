// task_fixture.h - what the task's tests share: a resource file, a database and the directories of one task.
#ifndef DOLVAN_TASK_FIXTURE_H
#define DOLVAN_TASK_FIXTURE_H

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dolvan.h"
#include "dolvan_obs.h"
#include <gtest/gtest.h>

#include "test_support.h"
#include "trel_env.h"
#include "trel_exceptions.h"

namespace tasktest {

// The reference rows every started task needs.
extern const char* const REFERENCE_SEED;

// One task's world in a temporary directory: a log directory, an ingest
// root, a SQLite database made from the schema and a resource file.
class TaskWorld {
public:
    // Creates the directories and the database (schema, then `seed`), and
    // points the database layer at it.
    explicit TaskWorld(const std::string& seed = REFERENCE_SEED);

    // The task's nine resources in their reading order, then the given
    // extra items (data id classes). Values may be changed before
    // write_resources.
    std::vector<std::pair<std::string, std::string>> items;

    // Writes the resource file without the items named in `omit` and
    // returns its name.
    std::string write_resources(const std::set<std::string>& omit = {}) const;

    const testsupport::TempDir& dir() const { return _dir; }
    const std::string& db_file() const { return _db_file; }
    const std::string& log_dir() const { return _log_dir; }
    const std::string& ingest_root() const { return _ingest_root; }

private:
    testsupport::TempDir _dir;
    std::string _db_file;
    std::string _log_dir;
    std::string _ingest_root;
};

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
