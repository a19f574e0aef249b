// fuzz_asn_table.cpp - the association table reader over arbitrary (mostly
// mutated) FITS files, read twice, both times as the product reads: each
// reading runs in a child process bounded in time and memory as the
// product's reading process is, so that a crash or a huge allocation in
// CFITSIO fails that reading only.
//
// The first reading runs the reader and CFITSIO themselves in the child (a
// child of this target's own, through the platform's isolation), which sends
// back its lists and its coverage counters: the fuzzer sees the coverage
// inside CFITSIO, built with the fuzzer's instrumentation, as if it had run
// here. That child serves READER_CHILD_INPUTS inputs before a fresh one takes
// over (or until it ends): a fork and a fresh process's page faults per input
// were most of an input's cost. A reading that differs from the product's is
// read again by a fresh child before it counts, so that what one input left
// in a reused child is never taken for a finding. The second reading goes
// through the FITS layer's reading process, a fresh process per file,
// exactly as the host reads. Both readings must come to the same lists and fail at the
// same operations; every file either reads or fails with the reader's
// exception, and no value longer than its limit ever comes back.
//
// A reading whose child ended (a fault inside CFITSIO, which the product
// contains in the same way: a crash, a sanitizer report, a hang) is not a
// finding of this target: the input is saved as "contained-<pid>-<n>" in the
// directory $DOLVAN_FUZZ_CONTAINED names (when set; the first 20 of each
// process), reported on standard error, and fuzzing goes on. Whose fault it
// was, the child's sanitizer report tells: scripts/fuzz fails a run whose
// reports point outside CFITSIO. Readings are compared only when both
// children answered and neither ran short of memory: the memory limit is
// the process's, and two processes do not stand at exactly the same place
// under it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dolvan_fits.h"
#include "fits_internal.h"
#include "fits_public.h"
#include "fuzz_support.h"
#include "isolated_child.h"
#include "trel_exceptions.h"

#include <unistd.h>

#include <algorithm>

using fuzzsupport::fail;

namespace {

// Limits the reader promises for the values it returns.
const size_t MEMBER_NAME_LIMIT = 39;
const size_t PRODUCT_TYPE_LIMIT = 4095;

// What one reading of a file came to: the lists and, for each operation,
// its value or its failure, and the FITS layer's reason for each failure.
struct Reading {
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<bool> present;
    std::vector<std::string> outcomes;
    std::vector<std::string> reasons;
    std::vector<int> errors;  // the FITS layer's error number of each failure
};

// Runs `operation`, recording its outcome.
template <class Operation>
void record(Reading& reading, Operation operation) {
    try {
        reading.outcomes.push_back(operation());
    } catch (const No_entry<std::string>& e) {
        reading.outcomes.push_back(e.str());
        reading.reasons.push_back(FITS_errmsg(FITS_err()));
        reading.errors.push_back(FITS_err());
    }
}

void check_rows(const Reading& reading) {
    if (reading.names.size() != reading.types.size() || reading.names.size() != reading.present.size())
        fail("lists of different lengths");
    for (size_t row = 0; row < reading.names.size(); ++row) {
        if (reading.names[row].size() > MEMBER_NAME_LIMIT) fail("member name too long: " + reading.names[row]);
        if (reading.types[row].size() > PRODUCT_TYPE_LIMIT) fail("product type too long");
    }
}

// Reads `path` as the host may: the table, the product flag, the table again.
Reading read_association(const std::string& path) {
    Reading reading;
    record(reading, [&] {
        Dolvan_fits reader(path);
        auto rows = [&] {
            reader.read_fits_table(reading.names, reading.types, reading.present);
            return std::string("rows");
        };
        record(reading, rows);
        record(reading, [&] { return std::string(reader.is_product_present() ? "T" : "F"); });
        // The operations may be repeated in any order.
        record(reading, rows);
        return std::string("closed");
    });
    return reading;
}

size_t counter_count() { return fuzzsupport::coverage_counters_end() - fuzzsupport::coverage_counters(); }

// Appends `text` to `out`, its length first.
void put_text(std::string& out, const std::string& text) {
    uint64_t length = text.size();
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out += text;
}

// Takes the next text put_text wrote from `in` at `at`; false when cut short.
bool take_text(const std::string& in, size_t& at, std::string& text) {
    uint64_t length = 0;
    if (in.size() - at < sizeof length) return false;
    std::memcpy(&length, in.data() + at, sizeof length);
    at += sizeof length;
    if (in.size() - at < length) return false;
    text.assign(in, at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    return true;
}

// A list of texts as one text: the count, then each.
std::string join(const std::vector<std::string>& texts) {
    std::string out;
    put_text(out, std::to_string(texts.size()));
    for (const std::string& text : texts) put_text(out, text);
    return out;
}

bool split_joined(const std::string& in, std::vector<std::string>& texts) {
    size_t at = 0;
    std::string count;
    if (!take_text(in, at, count)) return false;
    texts.assign(std::strtoull(count.c_str(), nullptr, 10), std::string());
    for (std::string& text : texts)
        if (!take_text(in, at, text)) return false;
    return at == in.size();
}

// In the child: reads the file the request names in that process, and
// answers with the reading and the child's coverage counters.
std::string read_in_child(const std::string& path) {
    // Only this input's coverage: the counters still hold the earlier ones.
    fuzzsupport::reset_coverage();
    fits_read_in_child(false);
    Reading reading = read_association(path);
    std::vector<std::string> present;
    for (bool flag : reading.present) present.push_back(flag ? "T" : "F");
    std::vector<std::string> errors;
    for (int error : reading.errors) errors.push_back(std::to_string(error));
    std::string reply;
    for (const auto* list : {&reading.names, &reading.types, &present, &reading.outcomes, &reading.reasons, &errors})
        put_text(reply, join(*list));
    put_text(reply, std::string(reinterpret_cast<const char*>(fuzzsupport::coverage_counters()), counter_count()));
    return reply;
}

// Takes the child's answer apart into `reading`, and adds the child's
// coverage to this process's counters, which the fuzzer reads when the
// input is done. False when the answer is malformed.
bool take_reply(const std::string& reply, Reading& reading) {
    std::vector<std::string> lists[6];
    size_t at = 0;
    for (auto& list : lists) {
        std::string joined;
        if (!take_text(reply, at, joined) || !split_joined(joined, list)) return false;
    }
    std::string counters;
    if (!take_text(reply, at, counters) || !fuzzsupport::merge_coverage(counters.data(), counters.size())) return false;
    reading.names = lists[0];
    reading.types = lists[1];
    for (const std::string& flag : lists[2]) reading.present.push_back(flag == "T");
    reading.outcomes = lists[3];
    reading.reasons = lists[4];
    for (const std::string& error : lists[5]) reading.errors.push_back(std::atoi(error.c_str()));
    return true;
}

// Saves an input whose reading ended in a child (`how` says which and how),
// and says so.
void report_contained(const uint8_t* data, size_t size, const std::string& how) {
    const unsigned SAVED_LIMIT = 20;
    static unsigned count = 0;
    std::fprintf(stderr, "fuzz: contained: %s\n", how.c_str());
    const char* dir = std::getenv("DOLVAN_FUZZ_CONTAINED");
    if (dir == nullptr || *dir == '\0' || count >= SAVED_LIMIT) return;
    std::string path = std::string(dir) + "/contained-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    fuzzsupport::write_bytes(path, data, size);
}

// Whether a reading failed for want of memory somewhere (CFITSIO's
// MEMORY_ALLOCATION, the layer's OUT_OF_MEMORY, or CFITSIO's note of a failed
// allocation behind another status).
bool ran_short_of_memory(const Reading& reading) {
    const int CFITSIO_MEMORY_ALLOCATION = 113;
    const int LAYER_OUT_OF_MEMORY = 1014;
    for (int error : reading.errors)
        if (error == CFITSIO_MEMORY_ALLOCATION || error == LAYER_OUT_OF_MEMORY) return true;
    for (const std::string& reason : reading.reasons)
        if (reason.find("malloc failed") != std::string::npos || reason.find("memory") != std::string::npos)
            return true;
    return false;
}

// The failure text of the first reading process that ended in `reading`;
// empty when none did.
std::string reader_ended(const Reading& reading) {
    for (size_t k = 0; k < reading.errors.size(); ++k)
        if (fits_is_reader_failure(reading.errors[k])) return reading.reasons[k];
    return std::string();
}

}  // namespace

// CFITSIO sizes some allocations from header values; an impossible one must
// fail as it would in production (a null pointer CFITSIO reports as an error)
// instead of stopping the sanitizer.
// Each input is also read in a child process: a short allocation context
// and a small quarantine keep the pages such a child touches, and so the
// cost of each one, low.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:malloc_context_size=4:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::silence_messages();
    // The first file opened makes the FITS layer's launcher of reading
    // processes, a copy of this process as it is then: made now, while the
    // fuzzer's corpus is not yet loaded, it stays small and quick to fork,
    // as it is in the host.
    FITS_ID fid = 0;
    // Only the start-up of the reading matters here, not the file's close.
    if (FITS_open_file(&fid, fuzzsupport::scratch_file("none.fits").c_str(), 0) == FITS_OK) (void)FITS_close_file(fid);
    return 0;
}

namespace {

// Inputs one reader child serves before a fresh one takes over: few enough
// that what the reused child's allocator holds stays far below its memory
// limit.
const unsigned READER_CHILD_INPUTS = 100;

// Reads `path` in `child` (started first when it is not running) into
// `reading`. False when the child ended or did not answer, with `failure`
// saying how; the child is then gone.
bool read_by_child(Isolated_child& child, const std::string& path, Reading& reading, std::string& failure) {
    std::string reply;
    bool answered = (child.running() || child.start(read_in_child)) && child.call(path, reply);
    failure = child.failure();
    if (answered && !take_reply(reply, reading)) fail("the reading child sent a malformed answer");
    return answered;
}

bool same_reading(const Reading& one, const Reading& other) {
    return one.outcomes == other.outcomes && one.names == other.names && one.types == other.types &&
           one.present == other.present;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzsupport::scratch_file("asn.fits");
    fuzzsupport::write_bytes(path, data, size);
    // The reader alone, in a child bounded as the product's reading process.
    static Isolated_child reader_child;
    static unsigned served = 0;
    if (served >= READER_CHILD_INPUTS || !reader_child.running()) {
        reader_child.stop();  // a no-op for a child that has ended
        served = 0;
    }
    ++served;
    Reading here;
    std::string child_failure;
    bool answered = read_by_child(reader_child, path, here, child_failure);
    // As the product reads it, through the FITS layer's reading process.
    fits_read_in_child(true);
    Reading isolated = read_association(path);
    check_rows(isolated);
    std::string isolated_end = reader_ended(isolated);
    if (!answered || !isolated_end.empty()) {
        report_contained(data, size,
                         (answered ? std::string("") : "the reader's child " + child_failure + "; ") +
                             (isolated_end.empty() ? "the product's reading process answered" : isolated_end));
        return 0;
    }
    check_rows(here);
    if (ran_short_of_memory(here) || ran_short_of_memory(isolated)) return 0;
    if (!same_reading(here, isolated) && served > 1) {
        // The reused child may carry what an earlier input left: a fresh
        // child reads it again, and its reading is the one compared.
        Isolated_child fresh;
        here = Reading();
        if (!read_by_child(fresh, path, here, child_failure)) {
            report_contained(data, size, "the reader's fresh child " + child_failure);
            return 0;
        }
        check_rows(here);
        if (ran_short_of_memory(here)) return 0;
    }
    if (isolated.outcomes != here.outcomes) {
        std::string report;
        for (size_t k = 0; k < std::max(here.outcomes.size(), isolated.outcomes.size()); ++k)
            report += "\n  here:     " + (k < here.outcomes.size() ? here.outcomes[k] : "-") +
                      "\n  isolated: " + (k < isolated.outcomes.size() ? isolated.outcomes[k] : "-");
        fail("the reading process came to another outcome than this process:" + report);
    }
    if (isolated.names != here.names || isolated.types != here.types || isolated.present != here.present)
        fail("the reading process read other rows than this process");
    return 0;
}
