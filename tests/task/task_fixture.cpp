// task_fixture.cpp - the shared world of the task's tests.
#include "task_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db_support.h"
#include "msg.h"
#include "trel_kadb.h"
#include "vamreq_public.h"

namespace tasktest {

const char* const REFERENCE_SEED =
    "insert into archive_class_map values ('wfc', 'CAL', '');"
    "insert into archive_class_map values ('asn', 'CAL', 'ASN');"
    "insert into valid_extensions values ('wfc', 'RAW', 'T');"
    "insert into valid_extensions values ('wfc', 'TRL', 'T');"
    "insert into valid_extensions values ('asn', 'ASN', 'T');";

namespace {

// A helper returning void, because ASSERT_EQ returns from the enclosing function and so cannot
// stand in a constructor. A failure ends only this call: the TaskWorld constructor carries on with
// the test marked as failed.
void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

}  // namespace

// The initializers depend on the order in which the class declares its members: _dir comes first
// because the database and both paths are placed inside it, and it is destroyed last, after _db.
TaskWorld::TaskWorld(testsupport::Backend backend, const std::string& seed)
    : _db(backend, _dir.path(), seed), _log_dir(_dir.file("logs")), _ingest_root(_dir.file("ingest")) {
    make_dir(_log_dir);
    make_dir(_ingest_root);
    _db.use();
    items = {
        {"MISSION", "TESTMISSION"},          {"LOG_DIR", _log_dir},
        {"INGEST_PATH_NAME", "ingest_path"}, {"INGEST_STAGE_ID1", "IN"},
        {"INGEST_STAGE_STATUS1", "w"},       {"INGEST_STAGE_ID2", "CP"},
        {"INGEST_STAGE_STATUS2", "c"},       {"INGEST_TABLE_FILTER", "*_asn.fits"},
        {"INGEST_PATH_ROOT", _ingest_root},
    };
}

std::string TaskWorld::write_resources(const std::set<std::string>& omit) const {
    std::string text;
    for (const auto& item : items) {
        if (omit.count(item.first)) continue;
        // The value goes between the quotes unescaped, so the pair MISSION, TESTMISSION becomes
        // the line MISSION = "TESTMISSION".
        text += item.first + " = \"" + item.second + "\"\n";
    }
    const std::string file = _dir.file("task.rsc");
    testsupport::write_file(file, text);
    return file;
}

void BackendTest::SetUp() { DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam()); }

void BackendTest::TearDown() { kadb_disconnect(); }

void WorldTest::SetUp() {
    BackendTest::SetUp();
    // A skip in BackendTest::SetUp returns from that function only; without this check a world
    // would still be built on a backend that cannot be used here.
    if (IsSkipped()) return;
    world.reset(new TaskWorld(GetParam()));
    prepare();
}

// Closes the layer's connection while the database and its directory still exist, then destroys
// them. After a skipped test world is null and the reset does nothing.
void WorldTest::TearDown() {
    BackendTest::TearDown();
    world.reset();
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

const char* const PATH_NAME = "/pipe/paths/archpath.path";

// Each construction writes the resource file anew from the world's items, so changes to them must
// come before it; env is built first because task and obs are constructed from it.
DatasetRun::DatasetRun(const TaskWorld& world, const std::string& dataset, const std::string& data_id,
                       const std::string& archive_class)
    : env(world.write_resources(), PATH_NAME), task(env), obs(env, dataset, data_id) {
    // The task points into this same object, so a member-wise copy would still refer to the
    // original's obs.
    task._obs = &obs;
    task._archive_class = archive_class;
    VAMREQ_alloc(&task._areq);
}

DatasetRun::~DatasetRun() { VAMREQ_free(&task._areq); }

void add_wfc_class(TaskWorld& world, const std::string& data_dir, const std::string& filter, bool convert) {
    world.items.push_back({"WFC.DATASET_DIR", data_dir});
    world.items.push_back({"WFC.DATASET_FILTER", filter});
    world.items.push_back({"WFC.CONVERT_ASCII", convert ? "Y" : "N"});
    world.items.push_back({"WFC.ASN_TABLE_DIR", "asn"});
}

void set_file_time(const std::string& path, long when) {
    // Access time, then modification time, with zero nanoseconds, so file_time reads back exactly
    // `when`.
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

long file_time(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return -1;
    return status.st_mtime;
}

std::vector<std::string> request_members(long request) {
    std::vector<std::string> members;
    VAMREQ_DATASET_LIST datasets = 0;
    VAMREQ_DATASET dataset = 0;
    VAMREQ_dataset_init(request, &datasets);
    while (VAMREQ_dataset_next(&datasets, &dataset, nullptr, nullptr, nullptr) == 0) {
        VAMREQ_FILE files = 0;
        VAMREQ_file_init(dataset, &files);
        char name[4096];
        while (VAMREQ_file_next(&files, name) == 0) members.push_back(name);
    }
    return members;
}

void record_messages_to(const std::string& file) {
    // Captures the name by value, since the sink outlives this call.
    Msg::set_sink([file](const Msg_record& record) {
        if (record.severity == Msg::D) return;
        // Opened and closed for each message, so the text is out of the stream's buffer before a
        // child process can die.
        std::ofstream out(file, std::ios::app);
        out << record.text << '\n';
    });
}

}  // namespace tasktest
