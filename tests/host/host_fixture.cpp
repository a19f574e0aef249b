// host_fixture.cpp - the example copy and the child process running dolvan.
#include "host_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Builds a private installation for each test in a temporary directory and runs the executable
// there as a real child process. SetUp copies the example, creates the database from the seed file
// and rewrites the resource file to match it, so the other methods rely on it having finished. A
// run is start, which forks, followed by wait, which reaps the child and reads back its captured
// output; the two find the same files through a shared output name. The free functions below split
// and parse the text such runs leave behind.
void Host_test::SetUp() {
    DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam());
    fs::copy(DOLVAN_EXAMPLE_DIR, dir.path(), fs::copy_options::recursive);
    fs::remove(at("make_fits.py"));
    db.reset(new testsupport::Test_database(GetParam(), dir.path(), testsupport::read_file(at("seed.sql"))));
    testsupport::write_file(at("dolvan.rsc"), db->with_items(testsupport::read_file(at("dolvan.rsc"))));
}

// After a skipped SetUp the pointer may still be null, and reset does nothing then. Otherwise the
// database goes while the directory still exists.
void Host_test::TearDown() { db.reset(); }

int Host_test::start(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<std::string> argv{DOLVAN_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return start_program(argv, output);
}

int Host_test::start_program(const std::vector<std::string>& program, const std::string& output) {
    std::vector<std::string> argv_text = program;
    std::string out = at(output + ".stdout");
    std::string err = at(output + ".stderr");
    pid_t child = fork();
    if (child != 0) return child;
    // The child: the copy is its working directory; the OSF root comes from
    // the resource file, as an operator's would.
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    // Other variables pass through to the child, which is how a test hands it TREL_KADB_PLAN_LOG.
    unsetenv("TREL_OSF_ROOT");
    unsetenv("DSQUERY");
    unsetenv("TREL_DB");
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = open("/dev/null", O_RDONLY);
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process.
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) _exit(126);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv;
    // execvp takes writable pointers ending in a null one; they point into argv_text, which must
    // outlive the call.
    for (std::string& text : argv_text) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed, so a program that cannot be started shows up as status 127.
    _exit(127);
}

Host_run Host_test::wait(int pid, const std::string& output) {
    Host_run result;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return result;
    // A child killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testsupport::read_file(at(output + ".stdout"));
    result.err = testsupport::read_file(at(output + ".stderr"));
    return result;
}

Host_run Host_test::run(const std::vector<std::string>& arguments) { return wait(start(arguments)); }

std::vector<std::string> Host_test::rows(const std::string& sql) const { return db->rows(sql); }

int Host_test::count(const std::string& sql) const {
    std::vector<std::string> result = rows(sql);
    // Any result but a single row gives -1, which no real count can equal.
    return result.size() == 1 ? std::stoi(result[0]) : -1;
}

void Host_test::exec_sql(const std::string& sql) const { db->exec(sql); }

std::vector<std::string> Host_test::files_under(const std::string& subdir) const {
    std::vector<std::string> found;
    std::error_code ignored;
    // A missing directory yields the end iterator here, hence an empty list instead of an
    // exception.
    for (auto it = fs::recursive_directory_iterator(at(subdir), ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // The OSF store's index of waiting OSFs holds no OSF.
        if (it->is_directory() && it->path().filename() == ".index") it.disable_recursion_pending();
        if (it->is_regular_file()) found.push_back(fs::relative(it->path(), dir.path()).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

void Host_test::add_resource(const std::string& line) {
    std::ofstream out(at("dolvan.rsc"), std::ios::app);
    out << line << "\n";
}

std::string Host_test::make_datasets(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        // Pads to three digits: 7 becomes kd007, 1000 becomes kd1000.
        std::snprintf(name, sizeof name, "kd%03d", i);
        std::string target = at("data/" + std::string(name));
        fs::create_directories(target);
        for (const char* suffix : {"_raw.fits", "_flt.fits", ".trl"}) {
            fs::copy_file(at("data/ab12cd01/ab12cd01") + suffix, target + "/" + name + suffix);
        }
        list += std::string(name) + " wfc\n";
    }
    return list;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line break adds no empty line, so "a\nb\n" gives two lines; a last line without a
    // break still counts.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void wait_for_lines(const std::string& path, std::size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Running out of time is not reported, so the caller's own checks must notice missing lines.
    while (lines_of(testsupport::read_file(path)).size() < lines && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::multimap<std::string, std::string> report_statuses(const std::string& path) {
    std::multimap<std::string, std::string> statuses;
    for (const std::string& line : lines_of(testsupport::read_file(path))) {
        nlohmann::json object = nlohmann::json::parse(line);
        // A dataset reported twice keeps both entries, as the multimap does not merge them.
        statuses.emplace(object["dataset"].get<std::string>(), object["status"].get<std::string>());
    }
    return statuses;
}

bool same_content(const std::string& a, const std::string& b) {
    std::string first = testsupport::read_file(a);
    // Empty content never counts as the same, so two empty files give false.
    return !first.empty() && first == testsupport::read_file(b);
}

std::vector<nlohmann::json> report_objects(const std::string& path) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(testsupport::read_file(path));
    // Objects keep the order of the file, and a line that is not valid JSON throws.
    for (std::string line; std::getline(in, line);) objects.push_back(nlohmann::json::parse(line));
    return objects;
}
