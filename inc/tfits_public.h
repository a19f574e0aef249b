/* tfits_public.h - the text-to-FITS package: turns a text file into a FITS
 * file, either as a one-column ASCII table (one row per line) or as the
 * commentary cards of a primary header.
 *
 * Usable from C and C++. Every operation returns an int status (TFITS_SUCCESS
 * ... TFITS_FILENAME_ERROR) and logs nothing; TFITS_perror turns a status into
 * a text. The details of the last failure are in the two error globals, which
 * are shared by the whole process: run one conversion at a time and turn its
 * status into a text before the next one starts.
 *
 * A failed conversion never leaves a partial FITS file: the file is written
 * aside and appears under its name only once it is complete, so after a
 * failure whatever was under that name before is still there.
 *
 * Text is read once, in pieces of at most TFITS_PIECE_LENGTH characters, each
 * ending at a line feed or after TFITS_PIECE_LENGTH characters, whichever
 * comes first; a line feed ending a piece is removed. A line longer than that
 * is read as several pieces. The table conversion joins them again (its rows
 * are the text's lines); the header conversion takes each piece for a line.
 *
 * A FITS file holds printable ASCII text only (0x20 to 0x7E), so each piece
 * is made printable before it is written, and nothing else is changed:
 *   - a tab becomes blanks up to the next multiple of 8 columns of its line
 *     (of its piece in the header conversion);
 *   - a carriage return just before a line feed (a CRLF text) is dropped;
 *   - every other byte outside the range (a NUL, a lone carriage return, any
 *     other control character, DEL, each byte of a UTF-8 or Latin-1
 *     character) becomes TFITS_REPLACEMENT_CHARACTER, one per byte.
 * TFITS_changed_lines tells how many lines of the text were changed so.
 */
#ifndef TFITS_PUBLIC_H
#define TFITS_PUBLIC_H

#include "dolvan_api.h"

DOLVAN_BEGIN_C

/* Status codes. */
#define TFITS_SUCCESS 0 /* the FITS file was written */
#define TFITS_ERROR 1 /* never returned; kept for its text */
#define TFITS_SYSTEM_ERROR 2 /* the FITS layer or the file system failed: see the globals */
#define TFITS_FILENAME_ERROR 3 /* the FITS file's name has no name part, no extension, or is too long */

/* Longest piece of text read at a time, line feed included. */
#define TFITS_PIECE_LENGTH 1023
/* Width of a table row: a longer line continues on the next rows, 132
 * characters each, in order; the last (or only) row of a line is
 * blank-filled. */
#define TFITS_ROW_WIDTH 132
/* What a byte outside printable ASCII becomes (see above). */
#define TFITS_REPLACEMENT_CHARACTER '?'

/* Longest name plus extension the FILENAME card can hold. */
#define TFITS_MAX_FILENAME 53

/* After a TFITS_SYSTEM_ERROR: the system's error number (errno) of the
 * failure, or -1 when the FITS layer failed. Zero at start; each failure sets
 * it and it keeps its value until the next failure. */
extern int TFITS_errno;
/* The FITS layer's error number (FITS_err()) of the last FITS layer failure. */
extern int TFITS_FITS_errno;
/* After a TFITS_SUCCESS: the number of lines of the text that were changed
 * to make them printable (see above), 0 when the text was printable ASCII
 * already. A line counts once however many of its bytes changed. Zero at
 * start; a failed conversion leaves it as it was. */
extern long TFITS_changed_lines;

/* Writes the FITS file `fitsfile` holding the text file `textfile`: a primary
 * header without data (with the creation date and the FITS file's lower-case
 * name and extension in a FILENAME card) and an ASCII table extension named
 * "trl" with one column TEXT_FILE of TFITS_ROW_WIDTH characters: the rows of
 * each line of the text (one for a line of up to TFITS_ROW_WIDTH
 * characters, an empty line giving a blank row, a last line without line
 * feed giving its rows too), in file order, whatever pieces the line was
 * read in. An empty text file gives a table without rows. The text file is
 * read once and never held in memory: the rows are counted as they are
 * written and NAXIS2 is set to their number before the file appears.
 * Returns TFITS_SUCCESS; TFITS_FILENAME_ERROR when the name of `fitsfile`
 * (directory dropped) has no name part or no extension, or name and extension
 * together exceed TFITS_MAX_FILENAME characters, in which case nothing is
 * written; TFITS_SYSTEM_ERROR when the text file cannot be opened or read
 * (TFITS_errno = errno) or the FITS layer fails (TFITS_errno = -1,
 * TFITS_FITS_errno = its error number). Neither argument is modified. */
int TFITS_table_from_text(char* fitsfile, char* textfile);

/* Writes the FITS file `fitsfile` whose primary header holds the text file
 * `textfile` as commentary cards: the four fixed cards SIMPLE, BITPIX, NAXIS
 * and EXTEND, then for every non-empty piece (made printable as above, so
 * that every card is valid) one or more cards with a blank
 * keyword and up to 72 characters of text in columns 9 to 80. A piece longer
 * than 72 characters is split before the last comma among its next 72
 * characters, else before the last white space, else after 72 characters; the
 * break character begins the next card, and every card takes at least one
 * character. The FITS layer completes the header with its END card; there is
 * no data. The file name is not examined.
 * Returns TFITS_SUCCESS or TFITS_SYSTEM_ERROR (globals set as above). */
int TFITS_from_text(char* fitsfile, char* textfile);

/* The text of `status`, as returned by either conversion: for
 * TFITS_SYSTEM_ERROR the FITS layer's text for TFITS_FITS_errno when
 * TFITS_errno is -1, else the system's text for TFITS_errno; for the others
 * the package's own text ("TFITS successful completion", "TFITS error",
 * "TFITS filename error"). A status outside 0 to 3 gives "unknown status N".
 * Each status has a text of its own: asking for another status's text leaves
 * it as it was. The system error's text stays valid until the next call for
 * a system error, that of a status outside 0 to 3 until the next call for
 * one; the texts must not be modified. */
char* TFITS_perror(int status);

DOLVAN_END_C

#endif
