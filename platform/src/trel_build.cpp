// trel_build.cpp - the platform's backends and library versions.
#include "trel_build.h"

#include <cstdio>
#include <string>

#include <fitsio.h>
#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

// "15.10" from libpq's number 150010 (since version 10: major * 10000 + minor).
std::string libpq_version() {
    int number = PQlibVersion();
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d", number / 10000, number % 10000);
    return text;
}

// The CFITSIO version the platform was built against; the library reports
// its own only as a number with two decimals.
std::string cfitsio_version() {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d", CFITSIO_MAJOR, CFITSIO_MINOR, CFITSIO_MICRO);
    return text;
}

std::string sqlite_version() {
    std::string loaded = sqlite3_libversion();
    if (loaded == SQLITE_VERSION) return loaded;
    return loaded + " (built with " + SQLITE_VERSION + ")";
}

}  // namespace

extern "C" const char* TREL_database_backends(void) { return "sqlite, postgresql"; }

extern "C" const char* TREL_library_versions(void) {
    static const std::string text =
        "SQLite " + sqlite_version() + ", libpq " + libpq_version() + ", CFITSIO " + cfitsio_version();
    return text.c_str();
}
