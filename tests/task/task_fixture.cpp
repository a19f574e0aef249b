// task_fixture.cpp - the shared world of the task's tests.
#include "task_fixture.h"

#include <cstdio>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db_support.h"
#include "msg.h"

namespace tasktest {

const char* const REFERENCE_SEED =
    "insert into archive_class_map values ('wfc', 'CAL', '');"
    "insert into archive_class_map values ('asn', 'CAL', 'ASN');"
    "insert into valid_extensions values ('wfc', 'RAW', 'T');"
    "insert into valid_extensions values ('wfc', 'TRL', 'T');"
    "insert into valid_extensions values ('asn', 'ASN', 'T');";

namespace {

void make_dir(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

}  // namespace

TaskWorld::TaskWorld(const std::string& seed)
    : _db_file(_dir.file("trel.db")), _log_dir(_dir.file("logs")), _ingest_root(_dir.file("ingest")) {
    make_dir(_log_dir);
    make_dir(_ingest_root);
    testsupport::make_database(_db_file, seed);
    testsupport::use_sqlite_database(_db_file);
    items = {
        {"MISSION", "TESTMISSION"},
        {"LOG_DIR", _log_dir},
        {"INGEST_PATH_NAME", "ingest_path"},
        {"INGEST_STAGE_ID1", "IN"},
        {"INGEST_STAGE_STATUS1", "w"},
        {"INGEST_STAGE_ID2", "CP"},
        {"INGEST_STAGE_STATUS2", "c"},
        {"INGEST_TABLE_FILTER", "*_asn.fits"},
        {"INGEST_PATH_ROOT", _ingest_root},
    };
}

std::string TaskWorld::write_resources(const std::set<std::string>& omit) const {
    std::string text;
    for (const auto& item : items) {
        if (omit.count(item.first)) continue;
        text += item.first + " = \"" + item.second + "\"\n";
    }
    const std::string file = _dir.file("task.rsc");
    testsupport::write_file(file, text);
    return file;
}

void record_messages_to(const std::string& file) {
    Msg::set_sink([file](const Msg_record& record) {
        if (record.severity == Msg::D) return;
        std::ofstream out(file, std::ios::app);
        out << record.text << '\n';
    });
}

}  // namespace tasktest
