// test_support.cpp - temporary directories, message capture and test databases.
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

// Gives tests their scratch directories, child processes, message capture and SQLite databases,
// with failures recorded in gtest so that a helper goes on or returns instead of throwing. A
// temporary directory checks itself as it goes: its destructor collects the FITS files left
// inside, links them into a second, unchecked directory, runs fitsverify once over the links and
// matches the verdict lines to the files by order. Files that are invalid on purpose must be
// marked before that moment, in a set that lives as long as the process. The database helpers open
// and close a connection on each call, so no handle outlives them. Running a body unprivileged
// forks, and only the child's exit status and output come back.
extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Writes `input` to `fd` and closes it; a reader that stops early is fine.
void feed(int fd, const std::string& input) {
    size_t done = 0;
    while (done < input.size()) {
        // write may take only part of the data, so the loop goes on from what has been accepted so
        // far.
        ssize_t count = write(fd, input.data() + done, input.size() - done);
        if (count <= 0) break;
        done += static_cast<size_t>(count);
    }
    // Closing is what gives the child its end of input; a program that reads standard input to the
    // end would otherwise wait forever.
    close(fd);
}

// Longest output of a child process read: a program that goes on past it
// is ended, so that one looping on its output cannot exhaust the test.
const size_t OUTPUT_LIMIT = 16 << 20;

// Reads `fd` to its end or to OUTPUT_LIMIT bytes; false when cut there.
bool drain(int fd, std::string& out) {
    char buffer[65536];
    ssize_t count;
    // The size is tested before each read, so the text may pass the limit by up to one buffer less
    // a byte. Output of exactly OUTPUT_LIMIT bytes counts as cut too.
    while (out.size() < OUTPUT_LIMIT && (count = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(count));
    close(fd);
    return out.size() < OUTPUT_LIMIT;
}

// The files marked with not_valid_fits.
std::set<std::string>& invalid_on_purpose() {
    static std::set<std::string> paths;
    return paths;
}

// True when the regular file `path` starts with a SIMPLE card.
bool is_fits_file(const fs::path& path) {
    // The nine bytes of head are compared without a terminating null. A file shorter than nine
    // bytes fails the read and so is not taken for FITS.
    std::ifstream in(path, std::ios::binary);
    char head[9] = {};
    return in.read(head, sizeof head) && std::memcmp(head, "SIMPLE  =", sizeof head) == 0;
}

// The FITS files under `dir` that verify_fits_files checks, sorted.
std::vector<std::string> fits_files_under(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ignored;
    // With an error code in place of exceptions, a directory that cannot be opened yields the end
    // iterator and the result is empty.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !it->is_regular_file(ignored)) continue;
        // The marked paths are compared as plain strings, so a path must be marked in the spelling
        // the walk produces: `dir`, a slash and the relative name, as TempDir::file builds it.
        if (invalid_on_purpose().count(it->path().string()) || !is_fits_file(it->path())) continue;
        found.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting makes the link numbers in verify_fits_files the same
    // from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

bool have_fitsverify() {
    // The exit status is -1 when the program cannot be started, so any status from 0 up means it
    // exists, even if it rejects the option. The static keeps the answer, so the probe runs once
    // per process.
    static const bool found = run_program({"fitsverify", "-h"}).exit_status >= 0;
    return found;
}

// Feeds all the input first, then reads the output to its end, then waits for the child. Each
// early return closes the pipe ends opened so far and leaves exit_status at -1.
Run run_program(const std::vector<std::string>& argv, const std::string& input) {
    Run result;
    int in_pipe[2];
    int out_pipe[2];
    if (pipe(in_pipe) != 0) return result;
    if (pipe(out_pipe) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    // The child must not keep the write end of its own standard input, or it would never see the
    // end of input there.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer. The other entries point
    // into the strings of `argv`, which outlive the call.
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copies of the child's ends. While it held the write end of the
    // output pipe, drain would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (spawned != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return result;
    }
    feed(in_pipe[1], input);
    // A child cut off at the limit may still be running, so it is killed before the wait. One
    // ended by the signal has not exited normally and keeps exit_status -1.
    if (!drain(out_pipe[0], result.output)) kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

// Must be called before the directory holding the file is checked; for a TempDir that means before
// its destructor runs. Marking a path twice changes nothing.
void not_valid_fits(const std::string& path) { invalid_on_purpose().insert(path); }

// The links go into a TempDir made with no_check: its destructor would otherwise find the linked
// files and call this function again, without end.
void verify_fits_files(const std::string& dir) {
    const std::vector<std::string> files = fits_files_under(dir);
    // Comes before the look for fitsverify, so a test that leaves no FITS files never needs the
    // program.
    if (files.empty()) return;
    if (!have_fitsverify()) {
        if (std::getenv("CI") != nullptr)
            ADD_FAILURE() << "fitsverify is not installed: the FITS files under " << dir << " cannot be checked";
        return;
    }
    // fitsverify reads brackets and other characters of a name as CFITSIO's
    // extended file syntax: it is given plain names, links to the files.
    TempDir links_dir(TempDir::no_check);
    // Its memory is bounded: a header may declare rows of any size.
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v 4000000 && exec fitsverify -q \"$@\"", "fitsverify"};
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string link = links_dir.file(std::to_string(i) + ".fits");
        if (symlink(files[i].c_str(), link.c_str()) != 0) ADD_FAILURE() << "cannot link to " << files[i];
        // The shell takes the word after its script as $0, so the links added here become "$@" and
        // reach fitsverify in the order of `files`.
        argv.push_back(link);
    }
    const std::string output = run_program(argv).output;
    std::istringstream lines(output);
    size_t checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("verification ", 0) != 0) continue;
        // The nth verdict belongs to the nth file: the first reads files[0] and leaves checked at
        // 1, so the rerun below opens link checked - 1, "0.fits". With two files, a third verdict
        // is held to index min(2, 1) = 1 and the count check after the loop reports the surplus.
        const std::string& file = files[std::min(checked++, files.size() - 1)];
        if (line.rfind("verification OK: ", 0) == 0 && line.find("warning") == std::string::npos) continue;
        ADD_FAILURE() << "fitsverify does not pass " << file << ", a FITS file the test wrote: " << line << "\n"
                      << run_program({"fitsverify", links_dir.file(std::to_string(checked - 1) + ".fits")}).output;
    }
    // Catches a run that ended early or never started, where missing verdicts would otherwise pass
    // unnoticed.
    if (checked != files.size())
        ADD_FAILURE() << "fitsverify judged " << checked << " of the " << files.size() << " FITS files under " << dir
                      << ":\n"
                      << output;
}

TempDir::TempDir(Check check) : _check(check == Check::fits) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dolvan-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable,
    // null-terminated buffer.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
    }
    _path = buffer.data();
}

TempDir::~TempDir() {
    // The check has to come first, while the files still exist.
    if (_check) verify_fits_files(_path);
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Each directory is opened up before the increment that descends into it, so the walk can
        // enter one that had lost its read or search permission.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The walk visits only what lies below the top directory, so that one is handled by itself.
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(_path, ignored);
}

std::string TempDir::file(const std::string& name) const { return _path + "/" + name; }

MsgCapture::MsgCapture() {
    // The sink holds this object's address, so captures must end in the reverse order of their
    // creation: each destructor puts back the sink it found.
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
    // Data may still sit in the stream's buffer; closing before the test below lets a failed
    // flush, as on a full disk, show up in the stream's state.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string without_creation_date(std::string content) {
    static const std::string date_card = "DATE    = '";
    const std::size_t date_width = 19;
    std::string::size_type at = content.find(date_card);
    // FITS cards are 80 bytes long, so a match counts only at a multiple of 80. For a card at 160
    // the value starts at 160 + 11 = 171, and bytes 171 to 189 become question marks; the length
    // stays the same. Only the first match is looked at.
    if (at != std::string::npos && at % 80 == 0 && at + date_card.size() + date_width <= content.size())
        content.replace(at + date_card.size(), date_width, date_width, '?');
    return content;
}

bool exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow a link, so a dangling link exists here.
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
    // sqlite3_open creates a missing file, and it normally hands back a handle even on failure,
    // which is needed for the message and must be closed.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return;
    }
    char* error = nullptr;
    // Execution stops at the first failing statement; those before it stay in effect unless the
    // SQL opened a transaction.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed on " << path << ": " << (error ? error : "?") << "\n" << sql;
        sqlite3_free(error);
    }
    sqlite3_close(db);
}

void make_database(const std::string& path, const std::string& extra_sql) {
    std::string schema = read_file(DOLVAN_SCHEMA_SQL);
    if (schema.empty()) ADD_FAILURE() << "cannot read " << DOLVAN_SCHEMA_SQL;
    // The newline keeps a schema that ends in a comment line from swallowing the first seed
    // statement.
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
    // Only the first statement of `sql` is compiled; text after it is not run.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot prepare " << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) row += "|";
            // A null pointer stands for an SQL null, so the row (1, null, 'a') reads "1|NULL|a",
            // while an empty text stays empty.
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

// nftw passes its callback no user data, so run_unprivileged leaves the ids for hand_over_entry
// here; the forked child reads the same values.
uid_t unprivileged_uid = 0;
gid_t unprivileged_gid = 0;

int hand_over_entry(const char* path, const struct stat*, int, struct FTW*) {
    // lchown changes a symbolic link itself and not its target. A nonzero result stops the walk
    // and is returned by nftw.
    return lchown(path, unprivileged_uid, unprivileged_gid) == 0 ? 0 : -1;
}

// In the child: drops to the unprivileged user, checks that it reaches every
// handed path, runs `body`, and ends with 0 when nothing failed.
[[noreturn]] void run_body_as_child(const std::vector<std::string>& paths, const std::function<void()>& body) {
    // The order matters: changing the groups needs root, so the user id goes last. Called as root,
    // setuid replaces the real, effective and saved ids, which leaves no way back.
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid) != 0 || setuid(unprivileged_uid) != 0) {
        ADD_FAILURE() << "cannot drop to the user nobody: " << std::strerror(errno);
    } else if (setuid(0) == 0) {
        ADD_FAILURE() << "the child could become root again";
    } else {
        bool reachable = true;
        for (const std::string& path : paths) {
            // access judges by the real user id, which setuid has changed as well. It asks for
            // search permission too, so each path should be a directory or an executable file.
            if (access(path.c_str(), R_OK | X_OK) != 0) {
                ADD_FAILURE() << "the user nobody cannot reach " << path << ": " << std::strerror(errno);
                reachable = false;
            }
        }
        if (reachable) body();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips exit handlers and the destructors of the test's objects, so the child does not
    // remove directories the parent still uses. It does not flush stdio either, hence the two
    // flushes before it.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

// As root, `body` works on a copy of the process: variables it sets are lost to the caller, while
// changes to files remain. The assertions here return from this function only, so the caller goes
// on after a failure.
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
    // Text still buffered at the fork would be copied into the child and printed twice.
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
