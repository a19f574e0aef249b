// test_support.h - what the tests share: temporary directories, message capture
// and SQLite databases made from the project's schema.
#ifndef DOLVAN_TEST_SUPPORT_H
#define DOLVAN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "msg.h"

// Ends the current test (from its body or its fixture's SetUp) because
// something it needs is missing here, saying why: a skip, except under CI
// (the environment variable CI set), where every test must run and a missing
// need is a failure.
#define DOLVAN_CANNOT_RUN(why) \
    do { \
        if (std::getenv("CI") != nullptr) FAIL() << why; \
        GTEST_SKIP() << why; \
    } while (0)

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. Before it is removed, every FITS file in it is
// checked with fitsverify (see verify_fits_files).
class TempDir {
public:
    // Whether the FITS files left in the directory are checked.
    enum class Check { fits, none };
    static constexpr Check no_check = Check::none;
    explicit TempDir(Check check = Check::fits);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string _path;
    bool _check;
};

// Captures every message ended while it lives (whatever the report level).
class MsgCapture {
public:
    MsgCapture();
    ~MsgCapture();
    MsgCapture(const MsgCapture&) = delete;
    MsgCapture& operator=(const MsgCapture&) = delete;
    const std::vector<Msg_record>& records() const { return _records; }
    // Texts of the captured messages, in order.
    std::vector<std::string> texts() const;
    // True when some message's text equals `text`.
    bool has(const std::string& text) const;
    // True when some message's text contains `part`.
    bool contains(const std::string& part) const;
    void clear() { _records.clear(); }

private:
    std::vector<Msg_record> _records;
    Msg::Sink _previous;
};

// What a child process printed (standard output and error together) and its
// exit status (-1 when it could not be started or did not end by itself).
struct Run {
    int exit_status = -1;
    std::string output;
};

// Runs `argv` (program first, looked up on PATH) without a shell; `input`
// goes to its standard input.
Run run_program(const std::vector<std::string>& argv, const std::string& input = "");

// Whether fitsverify can be run.
bool have_fitsverify();

// Checks every FITS file under `dir` with fitsverify, in one run: a regular
// file whose first card is SIMPLE, except hidden files (temporaries of
// interrupted writes) and the files marked with not_valid_fits. Each file
// that fitsverify does not pass without error or warning fails the current
// test with fitsverify's report. When fitsverify is not installed the check
// is skipped, except in CI (the environment variable CI is set), where that
// fails the test.
void verify_fits_files(const std::string& dir);
// Marks `path` as a FITS file that a test writes invalid on purpose (a
// header cut short, an overlong column name), which verify_fits_files leaves
// alone.
void not_valid_fits(const std::string& path);

// Writes `content` to `path` (replacing it). Fails the test when it cannot.
void write_file(const std::string& path, const std::string& content);
// The whole content of `path`; "" when it cannot be read.
std::string read_file(const std::string& path);
// `content` (a FITS file) with the value of its DATE card blanked: a
// converted trailer carries the time of its conversion there, so two
// conversions of one trailer differ only in it.
std::string without_creation_date(std::string content);
// True when `path` exists (any kind of entry).
bool exists(const std::string& path);
// Names of the entries of directory `dir` other than "." and "..", hidden
// ones included, in byte order; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);

// Creates the SQLite database `path` from sql/schema.sql and then runs
// `extra_sql` (seed rows) on it. Fails the test on any error.
void make_database(const std::string& path, const std::string& extra_sql = "");
// Runs `sql` on the SQLite database `path`. Fails the test on any error.
void exec_sql(const std::string& path, const std::string& sql);
// Rows of a query on the SQLite database `path`, each row's columns joined by
// "|" (a null column reads as "NULL").
std::vector<std::string> query_rows(const std::string& path, const std::string& sql);

// Runs `body` as an ordinary user, so that file permissions bind it. When the
// process is not root, `body` simply runs. As root (as CI runs), `paths` and
// everything under them are handed over to the user "nobody", and `body` runs
// in a child process that has dropped to that user and its group, as runuser
// would; the child first checks that it can reach each of `paths`. Failed
// expectations inside `body` are printed by the child and fail the calling
// test, as does a child that cannot drop its privileges or ends abnormally.
void run_unprivileged(const std::vector<std::string>& paths, const std::function<void()>& body);

}  // namespace testsupport

#endif
