/* dbm_vams_archive.h - record access to the table vams_archive.
 *
 * One row of vams_archive per archive request sent for a dataset. The record
 * VAMS_ARCHIVE mirrors the table's columns; the functions select rows by
 * example through a cursor, insert, delete and update by example, copy and
 * print a record, and convert dates. Usable from C and C++.
 *
 * Key records: in selection, deletion and as the first argument of update, a
 * VAMS_ARCHIVE acts as a key. Each non-empty text field (a single blank is not
 * empty) adds the condition that its column equals the field exactly; the
 * dataset name is compared in upper case, every other value unchanged.
 * file_cnt adds its condition, last, only when file_cnt_present is non-zero.
 * All conditions must hold.
 *
 * Every value reaches the database as a bound parameter. All statements run
 * on query slot 1; database errors are reported by the platform's
 * trel_kadb_error_handler, and these functions log nothing else and throw
 * nothing. A record whose text field holds no terminator within its width is
 * refused with DBM_BAD_FIELD (reported through the same handler) and never
 * reaches the database.
 */
#ifndef DOLVAN_DBM_VAMS_ARCHIVE_H
#define DOLVAN_DBM_VAMS_ARCHIVE_H

#include "dolvan_api.h"

#include <stdint.h>
#include <time.h>

DOLVAN_BEGIN_C

/* Status of an operation refused because a text field of its record is not
 * terminated within its width. */
#ifndef DBM_BAD_FIELD
#define DBM_BAD_FIELD (-2)
#endif

/* A row of vams_archive. Each text field holds a zero-terminated text of at
 * most its width minus one characters; "" is an empty field. */
typedef struct {
    char dataset_name[24]; /* stored in upper case */
    char archclass[4];
    char archdate[21]; /* "%Y%j%H%M%S" local time */
    char reqdate[24];
    char reqtype[5];
    char response[11];
    char disk_date[24];
    int file_cnt;
    char path[10];
    char tape_date[21];
    char saveset[18];
    char archv_tape[7];
    char catalog_date[40];
    /* Not a column: non-zero when file_cnt takes part in a selection,
     * deletion or update. */
    unsigned char file_cnt_present;
} VAMS_ARCHIVE;

/* Handle of a selection cursor; 0 means no cursor. */
typedef intptr_t VAMS_ARCHIVE_CON;

/* Opens a cursor over the rows matching the key `req` and stores its handle
 * in *context. The cursor is created even when this fails, so
 * DBM_vams_archive_select_end is always due. A key without any condition
 * selects every row. No other database operation may run while the cursor
 * is open.
 * Returns the status of passing the statement (0 on success), or
 * DBM_BAD_FIELD for a refused key (the cursor then delivers no row). */
int DBM_vams_archive_select_init(VAMS_ARCHIVE req, VAMS_ARCHIVE_CON* context);

/* Fetches the next row of the cursor *context into *req, its dataset name in
 * lower case (file_cnt_present always 0). Returns 0 when a row was
 * delivered; KADB_NO_MORE (1) when no row is left; otherwise the selection
 * failed as a whole (KADB_FAILED: the statement failed, or a stored value is
 * too long for its field; DBM_BAD_FIELD: a refused key), and every later
 * call fails too: only KADB_NO_MORE means "no more rows", and a caller must
 * take any other status for a failure, never for an absent row. *req then
 * holds no new row. Nothing is ever written past a field. */
int DBM_vams_archive_select(VAMS_ARCHIVE_CON* context, VAMS_ARCHIVE* req);

/* Ends the cursor *context and sets *context to 0; nothing when it is 0. */
void DBM_vams_archive_select_end(VAMS_ARCHIVE_CON* context);

/* Inserts `req` as one row: the dataset name in upper case, the other text
 * fields unchanged (empty fields as empty texts), file_cnt always, whatever
 * file_cnt_present says. Returns 0 when the row was inserted, a non-zero
 * database status when the insert failed, DBM_BAD_FIELD for a refused record. */
int DBM_vams_archive_create(VAMS_ARCHIVE req);

/* Deletes the rows matching the key `req`; *ndeleted receives their number.
 * A key without any condition deletes nothing: no statement, *ndeleted 0,
 * status KADB_NO_MORE (1). Returns the status that ended the statement
 * (KADB_NO_MORE (1) after a successful run, KADB_FAILED (-1) on failure), or
 * DBM_BAD_FIELD for a refused key. */
int DBM_vams_archive_delete(VAMS_ARCHIVE req, int* ndeleted);

/* Updates the rows matching the key `spec` with the new values of `value`:
 * each non-empty text field (dataset name in upper case), then file_cnt when
 * value.file_cnt_present is non-zero. *nupdated receives the number of rows
 * updated. When `spec` yields no condition or `value` nothing to assign, no
 * statement is passed: *nupdated 0, status KADB_NO_MORE (1). Otherwise
 * returns the status that ended the statement (KADB_NO_MORE after a
 * successful run, KADB_FAILED on failure), or DBM_BAD_FIELD for a refused
 * record. */
int DBM_vams_archive_update(VAMS_ARCHIVE spec, VAMS_ARCHIVE value, int* nupdated);

/* Sets *dst to a copy of `src`: the twelve text fields (an unterminated
 * field cut to its width minus one) and file_cnt. file_cnt_present is never
 * copied: the copy always has it 0, so as a key it ignores file_cnt. */
void DBM_vams_archive_copy(VAMS_ARCHIVE src, VAMS_ARCHIVE* dst);

/* Prints `req` as one line on standard output:
 * "VAMS_ARCHIVE req: <the thirteen columns in table order, separated by
 * ", ", file_cnt in decimal>|" and a new line. */
void DBM_vams_archive_dump(VAMS_ARCHIVE req);

/* `t` as local time in the form "%Y%j%H%M%S" (13 characters), in a static
 * buffer of 21 bytes shared by all callers and overwritten by each call.
 * The buffer holds "" when `t` cannot be converted. */
char* DBM_vams_archive_char_t(time_t t);

/* The local time given by an 11-character text "yydddHHMMSS" (two-digit
 * year: 69 to 99 mean 1969 to 1999, 00 to 68 mean 2000 to 2068; day of
 * year; hour; minute; second). It is not the inverse of
 * DBM_vams_archive_char_t: of a 13-character text with a four-digit year
 * the first two digits are taken as the year. Returns (time_t)-1 when
 * `char_date` is null or holds no such date. */
time_t DBM_vams_archive_time_t(const char* char_date);

DOLVAN_END_C

#endif
