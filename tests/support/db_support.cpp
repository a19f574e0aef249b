// db_support.cpp - points the database layer at a test database.
#include "db_support.h"

#include <cstdlib>

#include "trel_kadb.h"

namespace testsupport {

void use_sqlite_database(const std::string& path) {
    kadb_disconnect();
    setenv("DSQUERY", "sqlite", 1);
    setenv("TREL_DB", path.c_str(), 1);
}

}  // namespace testsupport
