// fuzz_support.cpp - scratch directory, file helpers and failure report of
// the fuzz targets.
#include "fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "msg.h"

// The section the compiler gathers the counters in; its bounds come from
// the linker. Declared here, in a unit the fuzzer does not instrument: in an
// instrumented one these declarations would stand beside the compiler's own
// and leave the counters unregistered.
extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace fuzzsupport {

namespace {

// Removes the scratch directory (one level deep: the targets make no
// subdirectories other than the ones they remove themselves).
void remove_scratch() {
    const std::string& dir = scratch_dir();
    for (const std::string& name : list_dir(dir)) {
        std::string path = dir + "/" + name;
        // unlink refuses a directory, so a failure here is taken to mean a subdirectory, which is
        // emptied first because rmdir removes only empty ones.
        if (unlink(path.c_str()) != 0) {
            for (const std::string& inner : list_dir(path)) unlink((path + "/" + inner).c_str());
            rmdir(path.c_str());
        }
    }
    rmdir(dir.c_str());
}

std::string make_scratch() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/dolvan-fuzz-" + std::to_string(getpid());
    // An existing directory also fails here, so a process never shares or clears another's
    // leftovers.
    if (mkdir(path.c_str(), 0700) != 0) {
        std::perror(("mkdir " + path).c_str());
        std::abort();
    }
    return path;
}

}  // namespace

const std::string& scratch_dir() {
    static const std::string dir = make_scratch();
    // Registered after dir is built: exit work runs in reverse order, so remove_scratch still
    // finds the string alive.
    static const bool registered = (std::atexit(remove_scratch) == 0);
    (void)registered;
    return dir;
}

std::string scratch_file(const std::string& name) { return scratch_dir() + "/" + name; }

void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so the test below also catches errors that show up only then,
    // such as a full disk.
    out.close();
    if (!out) fail("cannot write the input to " + path);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* handle = opendir(dir.c_str());
    // A path that cannot be opened looks the same as an empty directory to callers.
    if (handle == nullptr) return names;
    while (dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
    // readdir promises no order; sorting keeps results repeatable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split(const std::string& text, char separator) {
    // Starting with one empty part means empty text yields one part, and "a,,b" split at ','
    // yields "a", "" and "b".
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

void silence_messages() {
    Msg::set_sink(Msg::Sink());
    Msg::set_report_level(Msg::F + 1);
}

uint8_t* coverage_counters() { return __start___sancov_cntrs; }

uint8_t* coverage_counters_end() { return __stop___sancov_cntrs; }

bool merge_coverage(const char* counters, size_t size) {
    uint8_t* mine = coverage_counters();
    if (size != static_cast<size_t>(coverage_counters_end() - mine)) return false;
    const auto* theirs = reinterpret_cast<const uint8_t*>(counters);
    for (size_t k = 0; k < size; ++k) mine[k] = std::max(mine[k], theirs[k]);
    return true;
}

void reset_coverage() { std::fill(coverage_counters(), coverage_counters_end(), uint8_t{0}); }

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
    // abort skips atexit handlers, so the scratch files remain after a failure.
    std::abort();
}

}  // namespace fuzzsupport
