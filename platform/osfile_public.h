/* osfile_public.h - directory search over a shell wildcard pattern.
 *
 * OSFILE_init prepares a search for `spec`, a glob pattern (*, ?, [...];
 * a backslash makes the next character match literally). The matches are
 * delivered by OSFILE_find in ascending byte order of their paths, each a path
 * usable as it is. A pattern without wildcards finds the existing entry of
 * that name (a file or a directory). OSFILE_find_end releases the search.
 */
#ifndef TREL_OSFILE_PUBLIC_H
#define TREL_OSFILE_PUBLIC_H

#include "trel_api.h"

TREL_BEGIN_C

/* Size of the name buffer that OSFILE_find writes to. */
#define OSFILE_NAME_SIZE 4096

/* Prepares a search and stores its handle in *context (0 when it fails).
 * Returns 0 when the search is ready, non-zero when `spec` is null or the
 * search cannot be made (memory, a read error other than "no such entry"). */
int OSFILE_init(const char* spec, long* context);

/* Writes the next matching path into `name` (OSFILE_NAME_SIZE bytes) and
 * returns 0; returns non-zero when no match is left or the handle is 0.
 * A match whose path does not fit the buffer is skipped. */
int OSFILE_find(long* context, char* name);

/* Releases the search and sets *context to 0. A zero handle is a no-op. */
int OSFILE_find_end(long* context);

/* Writes into `out` (of `size` bytes) a copy of `text` in which every glob
 * metacharacter (* ? [ ] \) is preceded by a backslash, so that it matches
 * literally. Returns 0, or -1 when the result does not fit. */
int OSFILE_escape(const char* text, char* out, unsigned long size);

TREL_END_C

#endif
