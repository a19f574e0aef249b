// outside_tools.h - what the FITS tests share: the outside checks
// (fitsverify, and astropy through /usr/bin/python3 reading a file back) and
// a look at a FITS file's bytes.
//
// A check whose tool is missing is skipped, except in CI (the environment
// variable CI is set), where it fails: there the tools are installed and a
// missing one must not pass silently.
#ifndef DOLVAN_OUTSIDE_TOOLS_H
#define DOLVAN_OUTSIDE_TOOLS_H

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

#include <string>
#include <vector>

namespace fitstools {

// What a child process printed and its exit status (testsupport::Run).
using Run = testsupport::Run;

// Runs `argv` without a shell (testsupport::run_program).
Run run(const std::vector<std::string>& argv, const std::string& input = "");

bool have_fitsverify();
bool have_astropy();

// fitsverify's report on `path`, and whether it found no error and no warning.
struct Verification {
    bool clean = false;
    int errors = -1;
    std::string report;
};
Verification fitsverify(const std::string& path);

// What astropy reads from `path` (see fits_dump.py); null on failure, with
// the failure added to the current test.
nlohmann::json astropy_dump(const std::string& path);

// Runs a Python program with astropy importable; argv[1...] = `arguments`.
Run python(const std::string& program, const std::vector<std::string>& arguments = {});

// `text` blank-filled to an 80-column card.
std::string card(const std::string& text);
// The cards of the header that starts at byte `offset` of a FITS file's
// bytes, up to and including its END card (all that is there when none).
std::vector<std::string> header_at(const std::string& bytes, size_t offset);
// FITS bytes made card by card, for files that no FITS writer would make.
// A header: `cards` blank-filled to 80 columns, END, and blanks up to a whole
// 2880-byte record.
std::string header_record(const std::vector<std::string>& cards);
// An ASCII table extension, header and data, of one row of three columns:
// a member name (A14) "AB12CD01", a type (A14) "EXP-DTH" and a presence flag
// (A1) "T", named MEMNAME, MEMTYPE and, on the card `ttype3`, the third.
std::string association_table(const std::string& ttype3);
// The same table with one row per entry of `member_names` (each cut to 14
// characters; an empty one leaves the field blank), type "EXP-DTH" and
// presence "T"; the third column named on the card `ttype3`.
std::string association_rows(const std::vector<std::string>& member_names,
                             const std::string& ttype3 = "TTYPE3  = 'MEMPRSNT'");
// A primary header without data holding ASN_PROD = T.
std::string association_primary();
}  // namespace fitstools

// Skips the current test when `available` is false (fails it under CI).
#define REQUIRE_TOOL(available, name) \
    do { \
        if (!(available)) DOLVAN_CANNOT_RUN(name << " is not installed"); \
    } while (0)

#endif
