// db_support.h - points the database layer at a test database.
#ifndef DOLVAN_DB_SUPPORT_H
#define DOLVAN_DB_SUPPORT_H

#include <string>

namespace testsupport {

// Points the database layer at the SQLite file `path` through the process
// environment (DSQUERY=sqlite, TREL_DB=path) and closes any open connection,
// so that the next statement connects to it.
void use_sqlite_database(const std::string& path);

}  // namespace testsupport

#endif
