// reliability_support.cpp - awkward names, file size limits and blocked paths.
#include "reliability_support.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace reliability {

// Supplies awkward names and failing surroundings to tests. The name table is built anew on each
// call, while the other helpers act on the real system. A directory lasts as long as its object,
// and a size limit is set only in a forked child, so the caller keeps its own.
std::vector<Odd_name> odd_names() {
    return {
        {"single quote", "o'brien01", false},
        {"double quote", "a\"b\"c", false},
        {"semicolon statement", "x');drop table vams_archive;--", false},
        {"percent formats", "100%d%s%n", false},
        {"blanks", " two  words ", false},
        {"glob characters", "ab*[c]?\\", false},
        {"shell characters", "$(touch x)`y`|z&", false},
        {"line feed", "first\nDATASET_NAME=forged", true},
        {"carriage return", "name\r", true},
        {"tab", "tab\tname", true},
        {"delete", std::string("del") + '\x7f', true},
        {"non-ASCII UTF-8", "caf\xc3\xa9_\xe6\x97\xa5", false},
        {"invalid UTF-8", "\xff\xfe\x80", false},
        {"4096 characters", std::string(4096, 'n'), false},
    };
}

namespace {

// A nonzero result stops the nftw walk, so one failed removal leaves the remaining entries in
// place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

}  // namespace

Lower_case_dir::Lower_case_dir() {
    static int made = 0;
    std::string path = "/tmp/dolvan-reliability-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
    _path = path + "/";
}

// FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
// keeps the walk from following symbolic links.
Lower_case_dir::~Lower_case_dir() { nftw(_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

int run_with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit file_size = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(254);
        // _exit skips the exit handlers and stdio buffers inherited from the parent. The mask
        // keeps the low byte, so 256 comes back as 0.
        _exit(body() & 0xff);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both "/tmp/a" and "/tmp/a/" give "/tmp/a/plain_file/sub".
std::string blocked_dir(const std::string& dir) {
    std::string file = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + "plain_file";
    testsupport::write_file(file, "a regular file\n");
    return file + "/sub";
}

}  // namespace reliability
