// fuzz_asn_table.cpp - the association table reader over arbitrary (mostly
// mutated) FITS files, read twice: once in this process, where the fuzzer
// sees the coverage of the FITS layer and the sanitizers its faults (a file
// that gets past the header checks and crashes the library crashes here),
// and once as the product reads it, through the layer's reading process.
// Both readings must come to the same lists and fail at the same operations,
// and the reading process must never end or hang (its failure texts may
// differ in CFITSIO's details, which depend on state the library keeps per
// process). Every file
// either reads or fails with the reader's exception, and no value longer
// than its limit ever comes back.
#include <string>
#include <vector>

#include "dolvan_fits.h"
#include "fits_internal.h"
#include "fits_public.h"
#include "fuzz_support.h"
#include "trel_exceptions.h"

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
    check_rows(reading);
    return reading;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzsupport::scratch_file("asn.fits");
    fuzzsupport::write_bytes(path, data, size);
    fits_read_in_child(false);
    Reading here = read_association(path);
    fits_read_in_child(true);
    Reading isolated = read_association(path);
    for (size_t k = 0; k < isolated.errors.size(); ++k)
        if (fits_is_reader_failure(isolated.errors[k])) fail(isolated.reasons[k]);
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
