// task_fixture.h - what the task's tests share: a resource file, a database and the directories of one task.
#ifndef DOLVAN_TASK_FIXTURE_H
#define DOLVAN_TASK_FIXTURE_H

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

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

// Installs a message sink that appends the text of each ended message above
// debug level and a line feed to `file`, flushed at once: what a death test's child logged can then
// be read by the parent. The previous sink is dropped.
void record_messages_to(const std::string& file);

}  // namespace tasktest

#endif
