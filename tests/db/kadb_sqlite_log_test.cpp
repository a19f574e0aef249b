// kadb_sqlite_log_test.cpp - how the SQLite backend brings its commits to
// disk: each commit's log flushed once, after the write lock is released, a
// failed flush failing the commit, and the log checkpointed as it grows.
//
// The flushes are watched through a VFS that passes every call to the
// system's own and counts the flushes of the log (the WAL file); at each one
// it tries the write lock from a connection of its own. It can also fail the
// flushes, as a disk that refuses them would.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "kadb_fixture.h"

namespace {

struct Watch {
    int log_flushes = 0;
    int flushes_under_write_lock = 0;
    bool fail_log_flushes = false;
    sqlite3* probe = nullptr;  // tries the write lock at each flush
};
Watch watch;

sqlite3_vfs* system_vfs = nullptr;

// A file of the watching VFS: its own methods, then the system's file.
struct Watched_file {
    sqlite3_file base;
    bool log;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

Watched_file* watched(sqlite3_file* file) { return reinterpret_cast<Watched_file*>(file); }
const sqlite3_io_methods* real_methods(sqlite3_file* file) { return watched(file)->real()->pMethods; }

// True when another connection can take the write lock now.
bool write_lock_free() {
    if (watch.probe == nullptr) return true;
    if (sqlite3_exec(watch.probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_exec(watch.probe, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
}

int watched_sync(sqlite3_file* file, int flags) {
    if (watched(file)->log) {
        ++watch.log_flushes;
        if (watch.fail_log_flushes) return SQLITE_IOERR_FSYNC;
        if (!write_lock_free()) ++watch.flushes_under_write_lock;
    }
    return real_methods(file)->xSync(watched(file)->real(), flags);
}

int watched_close(sqlite3_file* file) {
    sqlite3_file* real = watched(file)->real();
    int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    file->pMethods = nullptr;
    return rc;
}

// Every other method passes the call on unchanged.
#define PASS(method, ...) real_methods(file)->method(watched(file)->real(), ##__VA_ARGS__)
const sqlite3_io_methods watched_methods = {
    3,
    watched_close,
    [](sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) { return PASS(xRead, data, amount, offset); },
    [](sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        return PASS(xWrite, data, amount, offset);
    },
    [](sqlite3_file* file, sqlite3_int64 size) { return PASS(xTruncate, size); },
    watched_sync,
    [](sqlite3_file* file, sqlite3_int64* size) { return PASS(xFileSize, size); },
    [](sqlite3_file* file, int lock) { return PASS(xLock, lock); },
    [](sqlite3_file* file, int lock) { return PASS(xUnlock, lock); },
    [](sqlite3_file* file, int* out) { return PASS(xCheckReservedLock, out); },
    [](sqlite3_file* file, int op, void* arg) { return PASS(xFileControl, op, arg); },
    [](sqlite3_file* file) { return PASS(xSectorSize); },
    [](sqlite3_file* file) { return PASS(xDeviceCharacteristics); },
    [](sqlite3_file* file, int page, int size, int extend, void volatile** map) {
        return PASS(xShmMap, page, size, extend, map);
    },
    [](sqlite3_file* file, int offset, int n, int flags) { return PASS(xShmLock, offset, n, flags); },
    [](sqlite3_file* file) { PASS(xShmBarrier); },
    [](sqlite3_file* file, int remove) { return PASS(xShmUnmap, remove); },
    [](sqlite3_file* file, sqlite3_int64 offset, int amount, void** pages) {
        return PASS(xFetch, offset, amount, pages);
    },
    [](sqlite3_file* file, sqlite3_int64 offset, void* page) { return PASS(xUnfetch, offset, page); },
};
#undef PASS

int watched_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    Watched_file* own = watched(file);
    own->log = (flags & SQLITE_OPEN_WAL) != 0;
    file->pMethods = nullptr;
    int rc = system_vfs->xOpen(system_vfs, name, own->real(), flags, out_flags);
    if (own->real()->pMethods != nullptr) file->pMethods = &watched_methods;
    return rc;
}

sqlite3_vfs watching_vfs;

// Makes the watching VFS the default, so that the layer's connections use
// it.
void install_watching_vfs() {
    if (system_vfs == nullptr) {
        system_vfs = sqlite3_vfs_find(nullptr);
        watching_vfs = *system_vfs;
        watching_vfs.zName = "watching";
        watching_vfs.pNext = nullptr;
        watching_vfs.szOsFile = static_cast<int>(sizeof(Watched_file)) + system_vfs->szOsFile;
        watching_vfs.xOpen = watched_open;
    }
    sqlite3_vfs_register(&watching_vfs, 1);
}

// Makes the system's VFS the default again, for the tests that follow.
void remove_watching_vfs() {
    sqlite3_vfs_unregister(&watching_vfs);
    sqlite3_vfs_register(system_vfs, 1);
}

class KadbSqliteLogTest : public KadbTest {
protected:
    void SetUp() override {
        install_watching_vfs();
        KadbTest::SetUp();
        seed("create table bulk (data blob)");
        watch = Watch();
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_open_v2(_database->name().c_str(), &watch.probe, SQLITE_OPEN_READWRITE, system_vfs->zName));
    }
    void TearDown() override {
        KadbTest::TearDown();
        sqlite3_close_v2(watch.probe);
        watch = Watch();
        remove_watching_vfs();
    }
    std::string log_file() const { return _database->name() + "-wal"; }
};

}  // namespace

// A transaction's commit and a statement outside a transaction each flush
// the log once, and never while the write lock keeps other connections out.
TEST_P(KadbSqliteLogTest, EachCommitFlushesTheLogOnceAfterTheWriteLockIsReleased) {
    // The first commit starts the log, whose header SQLite flushes itself.
    EXPECT_EQ(0, run("insert into archive_files values ('DA', 'CAL', '1', 'FIT')"));
    watch.log_flushes = watch.flushes_under_write_lock = 0;
    EXPECT_EQ(0, run("insert into archive_files values ('D0', 'CAL', '1', 'FIT')"));
    EXPECT_EQ(1, watch.log_flushes) << "a statement outside a transaction is a commit";
    for (int transaction = 1; transaction <= 3; ++transaction) {
        ASSERT_EQ(0, kadb_begin());
        std::string dataset = "D" + std::to_string(transaction);
        EXPECT_EQ(0, run("insert into archive_files values ('" + dataset + "', 'CAL', '1', 'FIT')"));
        EXPECT_EQ(0, run("insert into archive_files values ('" + dataset + "', 'CAL', '1', 'RAW')"));
        EXPECT_EQ(transaction, watch.log_flushes) << "nothing is flushed before the commit";
        ASSERT_EQ(0, kadb_commit());
        EXPECT_EQ(1 + transaction, watch.log_flushes);
    }
    EXPECT_EQ(0, watch.flushes_under_write_lock);
    EXPECT_EQ(std::vector<std::string>{"8"}, rows("select count(*) from archive_files"));
    // Reading flushes nothing.
    EXPECT_EQ(0, run("select count(*) from archive_files"));
    EXPECT_EQ(4, watch.log_flushes);
}

// A commit whose log cannot be flushed is a failed commit, with the
// database's reason: the caller must not take its records as on disk.
TEST_P(KadbSqliteLogTest, FailedLogFlushFailsTheCommit) {
    ASSERT_EQ(0, kadb_begin());
    EXPECT_EQ(0, run("insert into archive_files values ('DS', 'CAL', '1', 'FIT')"));
    watch.fail_log_flushes = true;
    EXPECT_NE(0, kadb_commit());
    EXPECT_NE(std::string::npos, std::string(kadb_last_error()).find("disk I/O error")) << kadb_last_error();
    EXPECT_EQ(0, kadb_rollback()) << "the caller ends the failed transaction, as after any failed commit";
    watch.fail_log_flushes = false;
    EXPECT_EQ(0, run("insert into archive_files values ('DT', 'CAL', '1', 'FIT')")) << "the connection goes on";
}

// The log is checkpointed as it grows, as SQLite's own commits do: written
// again from its start, it stays near the checkpoint's length (about 1000
// pages) however much is committed.
TEST_P(KadbSqliteLogTest, LogIsCheckpointedAsItGrows) {
    for (int commit = 0; commit < 100; ++commit)
        ASSERT_EQ(0, run("insert into bulk values (zeroblob(200000))")) << "commit " << commit;
    struct stat log;
    ASSERT_EQ(0, stat(log_file().c_str(), &log)) << log_file();
    const long page = std::stol(rows("pragma page_size").at(0));
    EXPECT_LT(log.st_size, 2000 * page) << "100 commits of about 50 pages each, checkpointed at 1000";
    EXPECT_EQ(std::vector<std::string>{"100"}, rows("select count(*) from bulk"));
}

INSTANTIATE_TEST_SUITE_P(Backends, KadbSqliteLogTest, ::testing::Values(testsupport::Backend::sqlite),
                         testsupport::backend_name);
