/* dbm_archive_files.h - record access to the table archive_files.
 *
 * One row of archive_files per file extension that went into the archive of
 * a dataset. The record ARCHIVE_FILES mirrors the table's columns; the
 * functions select rows by example through a cursor, and insert, delete and
 * update by example. Usable from C and C++.
 *
 * Key records: in selection, deletion and as the first argument of update, an
 * ARCHIVE_FILES acts as a key. Each non-empty field adds the condition that
 * its column matches the field as an SQL LIKE pattern: "%" and "_" are
 * wildcards, and ASCII letter case is ignored on every backend. Key values
 * are used unchanged. All conditions must hold.
 *
 * The _literal forms of select_init, delete and update read every key field
 * as a literal value instead: each character, "%", "_" and "\" included,
 * stands for itself; letter case is still ignored. Use them for keys made
 * from a dataset's own values, so that a dataset named "AB_" or "%" never
 * reaches the rows of another.
 *
 * Every value reaches the database as a bound parameter. All statements run
 * on query slot 1; database errors are reported by the platform's
 * trel_kadb_error_handler, and these functions log nothing else and throw
 * nothing. A record whose field holds no terminator within its width is
 * refused with DBM_BAD_FIELD (reported through the same handler) and never
 * reaches the database.
 */
#ifndef DOLVAN_DBM_ARCHIVE_FILES_H
#define DOLVAN_DBM_ARCHIVE_FILES_H

#include "dolvan_api.h"

#include <stdint.h>

DOLVAN_BEGIN_C

/* Status of an operation refused because a field of its record is not
 * terminated within its width. */
#ifndef DBM_BAD_FIELD
#define DBM_BAD_FIELD (-2)
#endif

/* A row of archive_files. Each field holds a zero-terminated text of at most
 * its width minus one characters; "" is an empty field. */
typedef struct {
    char dataset_name[24];
    char archclass[4];
    char archdate[21]; /* "%Y%j%H%M%S" local time */
    char file_ext[4]; /* without its leading dot */
} ARCHIVE_FILES;

/* Handle of a selection cursor; 0 means no cursor. */
typedef intptr_t ARCHIVE_FILES_CON;

/* Opens a cursor over the rows matching the key `req` and stores its handle
 * in *context. The cursor is created even when this fails, so
 * DBM_archive_files_select_end is always due. A key without any condition
 * selects every row. No other database operation may run while the cursor
 * is open.
 * Returns the status of passing the statement (0 on success), or
 * DBM_BAD_FIELD for a refused key (the cursor then delivers no row). */
int DBM_archive_files_select_init(ARCHIVE_FILES req, ARCHIVE_FILES_CON* context);

/* DBM_archive_files_select_init with the key's fields read literally. */
int DBM_archive_files_select_init_literal(ARCHIVE_FILES req, ARCHIVE_FILES_CON* context);

/* Fetches the next row of the cursor *context into *req, values as stored.
 * Returns 0 when a row was delivered; KADB_NO_MORE (1) when no row is left;
 * otherwise the selection failed as a whole (KADB_FAILED: the statement
 * failed, or a stored value is too long for its field; DBM_BAD_FIELD: a
 * refused key), and every later call fails too: only KADB_NO_MORE means "no
 * more rows". *req then holds no new row. Nothing is ever written past a
 * field. */
int DBM_archive_files_select(ARCHIVE_FILES_CON* context, ARCHIVE_FILES* req);

/* Ends the cursor *context and sets *context to 0; nothing when it is 0. */
void DBM_archive_files_select_end(ARCHIVE_FILES_CON* context);

/* Inserts `req` as one row, the dataset name and the file extension in upper
 * case, the archive class and date unchanged. Returns 0 when the row was
 * inserted, a non-zero database status when the insert failed, DBM_BAD_FIELD
 * for a refused record. */
int DBM_archive_files_create(ARCHIVE_FILES req);

/* Deletes the rows matching the key `req`; *ndeleted receives their number.
 * A key without any condition deletes nothing: no statement, *ndeleted 0,
 * status KADB_NO_MORE (1). Returns the status that ended the statement
 * (KADB_NO_MORE (1) after a successful run, KADB_FAILED (-1) on failure), or
 * DBM_BAD_FIELD for a refused key. */
int DBM_archive_files_delete(ARCHIVE_FILES req, int* ndeleted);

/* DBM_archive_files_delete with the key's fields read literally. */
int DBM_archive_files_delete_literal(ARCHIVE_FILES req, int* ndeleted);

/* Updates the rows matching the key `spec`: each non-empty field of `value`
 * is assigned, unchanged, to its column. *nupdated receives the number of
 * rows updated. When `spec` yields no condition or `value` has no non-empty
 * field, no statement is passed: *nupdated 0, status KADB_NO_MORE (1).
 * Otherwise returns the status that ended the statement (KADB_NO_MORE after
 * a successful run, KADB_FAILED on failure), or DBM_BAD_FIELD for a refused
 * record. */
int DBM_archive_files_update(ARCHIVE_FILES spec, ARCHIVE_FILES value, int* nupdated);

/* DBM_archive_files_update with the fields of `spec` read literally. */
int DBM_archive_files_update_literal(ARCHIVE_FILES spec, ARCHIVE_FILES value, int* nupdated);

DOLVAN_END_C

#endif
