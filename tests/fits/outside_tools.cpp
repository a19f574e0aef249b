// outside_tools.cpp - fitsverify and astropy as outside checks of FITS files.
#include "outside_tools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "test_support.h"

namespace fitstools {

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

}  // namespace

Run run(const std::vector<std::string>& argv, const std::string& input) {
    return testsupport::run_program(argv, input);
}

bool have_fitsverify() { return testsupport::have_fitsverify(); }

bool have_astropy() {
    // The probe runs once per process and its answer is kept. The access check comes first, so no
    // child is started when the interpreter is absent; an interpreter without astropy fails the
    // import and also gives false.
    static const bool found = access(PYTHON, X_OK) == 0 && python("import astropy.io.fits").exit_status == 0;
    return found;
}

Verification fitsverify(const std::string& path) {
    // Until the summary line is parsed, the result stays at errors = -1 and clean = false, so a
    // report without a summary never passes for a clean file.
    Verification result;
    Run verify = run({"fitsverify", path});
    result.report = verify.output;
    const char* marker = "Verification found ";
    size_t at = verify.output.find(marker);
    if (at == std::string::npos) return result;
    int warnings = -1;
    // Both numbers must convert: "0 warning(s) and 2 error(s)" gives errors = 2 and clean = false.
    if (std::sscanf(verify.output.c_str() + at + std::strlen(marker), "%d warning(s) and %d error(s)", &warnings,
                    &result.errors) != 2)
        return result;
    result.clean = warnings == 0 && result.errors == 0;
    return result;
}

Run python(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{PYTHON, "-c", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

nlohmann::json astropy_dump(const std::string& path) {
    Run dump = run({PYTHON, DOLVAN_FITS_DUMP, path});
    if (dump.exit_status != 0) {
        // ADD_FAILURE lets the test run on, so the caller still has to cope with the null returned
        // here.
        ADD_FAILURE() << "astropy cannot read " << path << ":\n" << dump.output;
        return nullptr;
    }
    try {
        return nlohmann::json::parse(dump.output);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "astropy's dump of " << path << " is not JSON: " << error.what() << "\n" << dump.output;
        return nullptr;
    }
}

// Longer text comes back uncut, and would shift every later card of a header; the size test keeps
// the unsigned subtraction from wrapping.
std::string card(const std::string& text) { return text + std::string(text.size() < 80 ? 80 - text.size() : 0, ' '); }

std::vector<std::string> header_at(const std::string& bytes, size_t offset) {
    std::vector<std::string> cards;
    // A last piece shorter than 80 bytes is left out, and an offset at or past the end gives no
    // cards.
    for (size_t at = offset; at + 80 <= bytes.size(); at += 80) {
        cards.push_back(bytes.substr(at, 80));
        if (cards.back() == card("END")) break;
    }
    return cards;
}

std::string header_record(const std::vector<std::string>& cards) {
    std::string bytes;
    for (const std::string& text : cards) bytes += card(text);
    bytes += card("END");
    // The outer remainder adds nothing to an exact multiple of 2880. Four cards and END make 400
    // bytes, so 2480 blanks follow.
    return bytes + std::string((2880 - bytes.size() % 2880) % 2880, ' ');
}

std::string association_table(const std::string& ttype3) { return association_rows({"AB12CD01"}, ttype3); }

std::string association_rows(const std::vector<std::string>& member_names, const std::string& ttype3) {
    std::string data;
    for (const std::string& name : member_names) {
        std::string field = name.substr(0, 14);
        // Each row is 14 + 14 + 1 = 29 bytes, which must agree with NAXIS1 and the TBCOL cards
        // below.
        data += field + std::string(14 - field.size(), ' ') + "EXP-DTH       T";
    }
    // The row count is right-aligned to column 30: 12 rows give 18 blanks and "12". `ttype3` lands
    // as card 15, the number the reading tests expect in refusals.
    std::string header = header_record({
        "XTENSION= 'TABLE   '",
        "BITPIX  =                    8",
        "NAXIS   =                    2",
        "NAXIS1  =                   29",
        "NAXIS2  = " + std::string(20 - std::to_string(member_names.size()).size(), ' ') +
            std::to_string(member_names.size()),
        "PCOUNT  =                    0",
        "GCOUNT  =                    1",
        "TFIELDS =                    3",
        "TTYPE1  = 'MEMNAME '",
        "TFORM1  = 'A14     '",
        "TBCOL1  =                    1",
        "TTYPE2  = 'MEMTYPE '",
        "TFORM2  = 'A14     '",
        "TBCOL2  =                   15",
        ttype3,
        "TFORM3  = 'A1      '",
        "TBCOL3  =                   29",
    });
    // One row is filled with 2851 blanks to a single record; no rows give no data record at all.
    return header + data + std::string((2880 - data.size() % 2880) % 2880, ' ');
}

std::string association_primary() {
    // Five cards and END fit one record, so an extension appended to this starts at byte 2880.
    return header_record({"SIMPLE  =                    T", "BITPIX  =                    8",
                          "NAXIS   =                    0", "EXTEND  =                    T",
                          "ASN_PROD=                    T"});
}

}  // namespace fitstools
