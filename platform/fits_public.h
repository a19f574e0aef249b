/* fits_public.h - the platform's FITS layer.
 *
 * Files are designated by FITS_ID handles. Every operation that returns a
 * status returns 1 for success; any other status is a failure, whose number
 * FITS_err() gives and whose text FITS_errmsg() gives.
 *
 * Writing (mode 2): the caller supplies every header card. Each card is
 * written verbatim, blank-filled to 80 columns; the END card the caller passes
 * ends that header. A header closed without END is completed with one.
 * FITS_open_new_table starts an ASCII table extension whose header cards
 * follow; rows go in with FITS_write_table. The file is laid out in 2880-byte
 * records. A file being written appears under its name only when
 * FITS_close_file completes it; after any failed operation it is not written
 * at all (FITS_close_file then drops it and returns that failure's number).
 * The error numbers from 1001 on are the layer's own; the others are those of
 * the FITS library beneath it.
 *
 * Reading (mode 0): FITS_open_old_table opens the table of an extension,
 * FITS_read_table delivers its rows one by one, every column as text (a
 * logical column as "T" or "F", an undefined one as "N"), and never writes
 * past a caller's buffer: a value longer than its buffer is an error for that
 * row. A file from outside cannot end the calling process: each file opened
 * for reading is read by a child process of its own, bounded in time and
 * memory (FITS_set_read_limits), so that a crash, an abort, an exhausted
 * memory limit or a hang of the FITS library fails the operation with a text
 * naming how the child ended, and every later operation on that file fails
 * too. Every header on the way to the one asked for is also checked first:
 * a card whose value the library would copy past its fixed buffers is
 * refused, naming the file, the card and the value's length.
 */
#ifndef TREL_FITS_PUBLIC_H
#define TREL_FITS_PUBLIC_H

#include <stddef.h>

#include "trel_api.h"

TREL_BEGIN_C

typedef int FITS_ID;

#define FITS_OK 1
#define FITS_FORMAT_SIZE 25
/* The row count of a table whose rows are counted as they are written. */
#define FITS_COUNT_ROWS (-1)

/* Opens `name`: mode 0 reads an existing file, mode 2 creates a new file
 * (replacing one of that name). The name is taken literally. */
TREL_NODISCARD int FITS_open_file(FITS_ID* fid, const char* name, int mode);
/* Completes (when writing) and closes the file; the handle is released. */
TREL_NODISCARD int FITS_close_file(FITS_ID fid);
/* Closes the file without completing it and releases the handle: a file being
 * written is dropped, and whatever was under its name before stays as it was.
 * Always returns 1; an unknown handle is a harmless no-op. */
int FITS_discard_file(FITS_ID fid);

/* Appends one header card (at most 80 columns) to the header being written. */
TREL_NODISCARD int FITS_write_keyword(FITS_ID fid, const char* card);
/* Starts an ASCII table extension of `nrows` rows and `ncols` columns whose
 * column formats (such as "A132") are in `formats`. With `nrows`
 * FITS_COUNT_ROWS the table takes every row written: when it is completed,
 * the value of its NAXIS2 card (which the caller writes with any value) is
 * set in place to the number of rows, right-justified in columns 11 to 30,
 * the rest of the card kept. */
TREL_NODISCARD int FITS_open_new_table(FITS_ID fid, int nrows, int ncols, char (*formats)[FITS_FORMAT_SIZE]);
/* Writes the next row: after `fid`, one `const char*` per column in column
 * order, then a null pointer. A value longer than its column is cut, a shorter
 * one blank-filled. */
TREL_NODISCARD int FITS_write_table(FITS_ID fid, ...);
/* Writes `length` characters at `text` as the next rows of a table of one
 * column: the column's width to a row, the last row blank-filled; an empty
 * text gives one blank row. The characters are written as they are (a text
 * of FITS is printable ASCII: the caller's to ensure), so a long text costs a
 * copy, not a call a row. */
TREL_NODISCARD int FITS_write_text_rows(FITS_ID fid, const char* text, size_t length);
/* Completes the table being written, or ends the reading of a table. */
TREL_NODISCARD int FITS_close_table(FITS_ID fid);

/* Opens the table of extension `extnum` (1 = the first extension) and sets
 * its row and column counts. */
int FITS_open_old_table(FITS_ID fid, int extnum, int* nrows, int* ncols);
/* Reads the next row of the open table: after `fid`, for each column in
 * order, a `char*` buffer followed by its size as an `int`, then a null
 * pointer. Each value arrives as a terminated text without trailing blanks. */
int FITS_read_table(FITS_ID fid, ...);
/* Opens header `hdu` (0 = the primary header) for keyword reading. */
int FITS_open_old_img(FITS_ID fid, int hdu);
/* Reads logical keyword `name` of the open header; *value is non-zero for T. */
int FITS_read_bool_keyword(FITS_ID fid, const char* name, int* value);
int FITS_close_image(FITS_ID fid);

/* Bounds of the child that reads each file opened from now on: `seconds` for
 * each operation to answer (30 by default), `megabytes` of memory beyond what
 * the caller had mapped (512 by default). Returns 1, or an error number when
 * either is not positive. */
int FITS_set_read_limits(double seconds, long megabytes);

/* Error number of the last failure. */
int FITS_err(void);
/* Text of an error number; the result stays valid until the next call. */
const char* FITS_errmsg(int error_number);

TREL_END_C

#endif
