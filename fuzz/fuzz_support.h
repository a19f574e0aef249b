// fuzz_support.h - what the fuzz targets share: a scratch directory of the
// fuzzing process, whole-file writes, and quiet messages.
#ifndef DOLVAN_FUZZ_SUPPORT_H
#define DOLVAN_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// The scratch directory of this process, $TMPDIR (or /tmp) +
// "/dolvan-fuzz-" + the process id, made on first use and removed with its
// content when the process ends normally. Its own name is in lower case, so
// that it survives the request file writer's lower-casing when $TMPDIR is.
// Aborts when it cannot be made: a target without it tests nothing.
const std::string& scratch_dir();

// scratch_dir() + "/" + name.
std::string scratch_file(const std::string& name);

// Writes `size` bytes of `data` to `path`, replacing it. Aborts when the
// write fails, since the input would then not be what the target was given.
void write_bytes(const std::string& path, const uint8_t* data, size_t size);

// The whole content of `path`; empty when it cannot be read.
std::string read_bytes(const std::string& path);

// Names of the entries of directory `dir` other than "." and "..", sorted.
std::vector<std::string> list_dir(const std::string& dir);

// Splits `text` at every `separator`; n separators give n + 1 parts.
std::vector<std::string> split(const std::string& text, char separator);

// Raises the message report level above fatal so that the units' logging
// does not flood the fuzzer's output, and installs no sink.
void silence_messages();

// The inline coverage counters of every instrumented unit of the target
// (CFITSIO's included), one byte each, from the first to one past the last;
// both null in a target without them. A child process's counters, added to
// these before an input is done, count as the input's coverage.
uint8_t* coverage_counters();
uint8_t* coverage_counters_end();

// Adds a child process's counters (`size` bytes, as coverage_counters() holds
// them) to this process's, each the greater of the two; false, with nothing
// added, when `size` is not the number of counters. Lives in this
// uninstrumented unit: a merge in an instrumented one traces each comparison
// of its own loop, which once cost a quarter of each input's time.
bool merge_coverage(const char* counters, size_t size);

// Sets every counter of this process to 0: a child serving several inputs
// does so before each, so that it answers with that input's coverage alone.
void reset_coverage();

// Reports a broken property of the unit under test on standard error and
// aborts, which libFuzzer records as a crash with the input that caused it.
[[noreturn]] void fail(const std::string& what);

}  // namespace fuzzsupport

#endif
