// database_fault_test.cpp - a database locked by another connection past the
// layer's wait, and database files that cannot be used (not a database,
// truncated, missing, a directory, unreadable): each statement fails with a
// reported reason naming the file, and no file is created or changed.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db_support.h"
#include "dbm_vams_archive.h"
#include "reliability_support.h"
#include "test_support.h"
#include "trel_kadb.h"

using testsupport::MsgCapture;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

// The layer's wait for a locked database in these tests, short so that the
// test stays quick; the lock is held far longer.
const int BUSY_WAIT_MS = 100;

VAMS_ARCHIVE archive_record() {
    VAMS_ARCHIVE record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.dataset_name, "ab12cd01");
    std::strcpy(record.archclass, "WFC");
    std::strcpy(record.archdate, "2023318222000");
    std::strcpy(record.reqdate, "2023318222000");
    std::strcpy(record.reqtype, "DISK");
    std::strcpy(record.response, "PENDING");
    record.file_cnt = 3;
    return record;
}

// The number of vams_archive rows of the record's dataset the layer delivers
// (a failed select delivers none and is reported through the handler).
int archive_rows() {
    VAMS_ARCHIVE_CON cursor = 0;
    int status = DBM_vams_archive_select_init(archive_record(), &cursor);
    int rows = 0;
    VAMS_ARCHIVE found;
    while (status == 0 && DBM_vams_archive_select(&cursor, &found) == 0) ++rows;
    DBM_vams_archive_select_end(&cursor);
    return rows;
}

// A second connection that holds the write lock of a database while it lives.
class Write_lock {
public:
    explicit Write_lock(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(_db);
    }
    ~Write_lock() {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(_db);
    }
    Write_lock(const Write_lock&) = delete;
    Write_lock& operator=(const Write_lock&) = delete;

private:
    sqlite3* _db = nullptr;
};

class DatabaseFault : public ::testing::Test {
protected:
    void SetUp() override { kadb_set_busy_timeout(BUSY_WAIT_MS); }
    void TearDown() override {
        kadb_disconnect();
        kadb_set_busy_timeout(5000);
    }
    TempDir _dir;
};

}  // namespace

// Past the wait, the insert fails saying the database is locked and writes
// nothing; a transaction cannot begin either. Once the other connection lets
// go, the same insert records the row once.
TEST_F(DatabaseFault, LockedPastTheWaitFailsAndRecordsNothing) {
    const std::string path = _dir.file("dolvan.db");
    testsupport::make_database(path);
    testsupport::use_sqlite_database(path);
    ASSERT_EQ(archive_rows(), 0);  // connected before the lock is taken
    MsgCapture messages;
    {
        Write_lock lock(path);
        EXPECT_NE(DBM_vams_archive_create(archive_record()), 0);
        EXPECT_TRUE(messages.contains("database is locked")) << testing::PrintToString(messages.texts());
        EXPECT_NE(kadb_begin(), 0);
        EXPECT_EQ(kadb_in_transaction(), 0);
    }
    EXPECT_EQ(testsupport::query_rows(path, "select count(*) from vams_archive"), std::vector<std::string>{"0"});
    EXPECT_EQ(DBM_vams_archive_create(archive_record()), 0);
    EXPECT_EQ(archive_rows(), 1);
}

namespace {

struct Broken_case {
    const char* label;
    // Puts the broken database at `path` (in directory `dir`) and returns the
    // path the layer is pointed at.
    std::function<std::string(const TempDir& dir)> make;
    const char* reason;  // a part of the reported failure
};

std::vector<Broken_case> broken_cases() {
    return {
        {"text file",
         [](const TempDir& dir) {
             std::string path = dir.file("text.db");
             std::string text;
             for (int line = 0; line < 100; ++line) text += "this is a text file, not a database\n";
             testsupport::write_file(path, text);
             return path;
         },
         "file is not a database"},
        {"truncated database",
         [](const TempDir& dir) {
             std::string path = dir.file("truncated.db");
             testsupport::make_database(path);
             EXPECT_EQ(truncate(path.c_str(), 100), 0);
             return path;
         },
         "database disk image is malformed"},
        {"missing file", [](const TempDir& dir) { return dir.file("absent.db"); }, "unable to open database file"},
        {"directory",
         [](const TempDir& dir) {
             std::string path = dir.file("directory.db");
             EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
             return path;
         },
         "unable to open database file"},
        {"parent is a regular file",
         [](const TempDir& dir) { return reliability::blocked_dir(dir.path()) + "/dolvan.db"; },
         "unable to open database file"},
    };
}

// A snapshot of every entry of `dir` with its content, to show nothing changed.
std::vector<std::string> snapshot(const std::string& dir) {
    std::vector<std::string> state;
    for (const std::string& name : testsupport::list_dir(dir))
        state.push_back(name + "=" + read_file(dir + "/" + name));
    return state;
}

}  // namespace

// Each unusable file fails the statement with a reported reason naming the
// file; the file is not repaired, replaced or created.
TEST_F(DatabaseFault, UnusableFilesFailWithTheirReason) {
    for (const Broken_case& broken : broken_cases()) {
        SCOPED_TRACE(broken.label);
        TempDir dir;
        const std::string path = broken.make(dir);
        const std::vector<std::string> before = snapshot(dir.path());
        testsupport::use_sqlite_database(path);
        MsgCapture messages;
        EXPECT_NE(DBM_vams_archive_create(archive_record()), 0);
        EXPECT_EQ(archive_rows(), 0);
        EXPECT_TRUE(messages.contains("Database error in DBM_vams_archive_select: "));
        EXPECT_TRUE(messages.contains(broken.reason)) << testing::PrintToString(messages.texts());
        EXPECT_TRUE(messages.contains(path)) << "the failure does not name the file";
        EXPECT_EQ(snapshot(dir.path()), before);
        kadb_disconnect();
    }
}

// A database file the process may not read. Root reads anyway, so the insert
// runs as an ordinary user.
TEST_F(DatabaseFault, UnreadableFileFailsWithItsReason) {
    const std::string path = _dir.file("locked_away.db");
    testsupport::make_database(path);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    testsupport::use_sqlite_database(path);
    testsupport::run_unprivileged({_dir.path()}, [&] {
        MsgCapture messages;
        EXPECT_NE(DBM_vams_archive_create(archive_record()), 0);
        EXPECT_TRUE(messages.contains("unable to open database file")) << testing::PrintToString(messages.texts());
    });
    chmod(path.c_str(), 0600);
    EXPECT_EQ(testsupport::query_rows(path, "select count(*) from vams_archive"), std::vector<std::string>{"0"});
}
