// fuzz_asn_table.cpp - the association table reader over arbitrary (mostly
// mutated) FITS files: every file either reads or fails with the reader's
// exception, and no value longer than its limit ever comes back.
#include <string>
#include <vector>

#include "dolvan_fits.h"
#include "fuzz_support.h"
#include "trel_exceptions.h"

using fuzzsupport::fail;

namespace {

// Limits the reader promises for the values it returns.
const size_t MEMBER_NAME_LIMIT = 39;
const size_t PRODUCT_TYPE_LIMIT = 4095;

void check_rows(Dolvan_fits& reader)
{
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<bool> present;
    try {
        reader.read_fits_table(names, types, present);
    } catch (const No_entry<std::string>&) {
    }
    if (names.size() != types.size() || names.size() != present.size()) fail("lists of different lengths");
    for (size_t row = 0; row < names.size(); ++row) {
        if (names[row].size() > MEMBER_NAME_LIMIT) fail("member name too long: " + names[row]);
        if (types[row].size() > PRODUCT_TYPE_LIMIT) fail("product type too long");
    }
}

}  // namespace

// CFITSIO sizes some allocations from header values; an impossible one must
// fail as it would in production (a null pointer CFITSIO reports as an error)
// instead of stopping the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzsupport::scratch_file("asn.fits");
    fuzzsupport::write_bytes(path, data, size);
    try {
        Dolvan_fits reader(path);
        check_rows(reader);
        try {
            reader.is_product_present();
        } catch (const No_entry<std::string>&) {
        }
        // The operations may be repeated in any order.
        check_rows(reader);
    } catch (const No_entry<std::string>&) {
    }
    return 0;
}
