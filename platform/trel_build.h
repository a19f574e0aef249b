/* trel_build.h - what the platform library was built with, for a host's
 * version text. */
#ifndef TREL_BUILD_H
#define TREL_BUILD_H

#include "trel_api.h"

TREL_BEGIN_C

/* The database backends of the database layer, in the order DSQUERY is
 * matched against them: "sqlite, postgresql". A static text. */
const char* TREL_database_backends(void);

/* The libraries the platform runs on, with the versions loaded at run time
 * (and, where it differs, the version built against), as one line such as
 * "SQLite 3.40.1, libpq 15.10, CFITSIO 4.2.0". A static text, made on the
 * first call. */
const char* TREL_library_versions(void);

TREL_END_C

#endif
