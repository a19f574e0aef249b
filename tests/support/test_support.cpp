// test_support.cpp - temporary directories, message capture and test databases.
#include "test_support.h"

#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dolvan-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
    }
    _path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(_path, ignored);
}

std::string TempDir::file(const std::string& name) const { return _path + "/" + name; }

MsgCapture::MsgCapture() {
    _previous = Msg::set_sink([this](const Msg_record& record) { _records.push_back(record); });
}

MsgCapture::~MsgCapture() { Msg::set_sink(_previous); }

std::vector<std::string> MsgCapture::texts() const {
    std::vector<std::string> out;
    for (const auto& record : _records) out.push_back(record.text);
    return out;
}

bool MsgCapture::has(const std::string& text) const {
    for (const auto& record : _records)
        if (record.text == text) return true;
    return false;
}

bool MsgCapture::contains(const std::string& part) const {
    for (const auto& record : _records)
        if (record.text.find(part) != std::string::npos) return true;
    return false;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return names;
    while (const dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

void exec_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return;
    }
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed on " << path << ": " << (error ? error : "?") << "\n" << sql;
        sqlite3_free(error);
    }
    sqlite3_close(db);
}

void make_database(const std::string& path, const std::string& extra_sql) {
    std::string schema = read_file(DOLVAN_SCHEMA_SQL);
    if (schema.empty()) ADD_FAILURE() << "cannot read " << DOLVAN_SCHEMA_SQL;
    exec_sql(path, schema + "\n" + extra_sql);
}

std::vector<std::string> query_rows(const std::string& path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot prepare " << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) row += "|";
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

namespace {

uid_t unprivileged_uid = 0;
gid_t unprivileged_gid = 0;

int hand_over_entry(const char* path, const struct stat*, int, struct FTW*) {
    return lchown(path, unprivileged_uid, unprivileged_gid) == 0 ? 0 : -1;
}

// In the child: drops to the unprivileged user, checks that it reaches every
// handed path, runs `body`, and ends with 0 when nothing failed.
[[noreturn]] void run_body_as_child(const std::vector<std::string>& paths, const std::function<void()>& body) {
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid) != 0 || setuid(unprivileged_uid) != 0) {
        ADD_FAILURE() << "cannot drop to the user nobody: " << std::strerror(errno);
    } else if (setuid(0) == 0) {
        ADD_FAILURE() << "the child could become root again";
    } else {
        bool reachable = true;
        for (const std::string& path : paths) {
            if (access(path.c_str(), R_OK | X_OK) != 0) {
                ADD_FAILURE() << "the user nobody cannot reach " << path << ": " << std::strerror(errno);
                reachable = false;
            }
        }
        if (reachable) body();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

void run_unprivileged(const std::vector<std::string>& paths, const std::function<void()>& body) {
    if (geteuid() != 0) {
        body();
        return;
    }
    const struct passwd* user = getpwnam("nobody");
    ASSERT_NE(user, nullptr) << "there is no user nobody to run as";
    unprivileged_uid = user->pw_uid;
    unprivileged_gid = user->pw_gid;
    for (const std::string& path : paths) {
        ASSERT_EQ(nftw(path.c_str(), hand_over_entry, 16, FTW_PHYS), 0)
            << "cannot hand " << path << " over to the user nobody: " << std::strerror(errno);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0) << "cannot fork: " << std::strerror(errno);
    if (child == 0) run_body_as_child(paths, body);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the body failed as the user nobody (its failures are printed above)";
}

}  // namespace testsupport
