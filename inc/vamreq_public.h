/* vamreq_public.h - the archive request package: one archive request in
 * memory (datasets and their member files with modification times) and the
 * archive request files (".areq", disk and tape forms) written from it.
 *
 * Usable from C and C++. Every operation returns an int status (see
 * VAMREQ_SUCCESS ... VAMREQ_SYSTEM_ERROR) and logs nothing; VAMREQ_perror
 * turns a status into a text. The package owns every record and text it
 * creates until the request is released with VAMREQ_free; texts passed in are
 * copied. A failed memory allocation anywhere in the package writes
 * "TREL: Out of memory\n" to the standard error stream and ends the process
 * with exit status 1: no operation reports a lack of memory otherwise.
 *
 * Handles are the addresses of the records they designate, held as long; 0
 * means none. The records' layout is private to the package: a caller reads
 * a request through the iteration and reading operations. Handles and
 * iteration positions of a request become invalid once it is released.
 * Passing a handle that was never allocated, or was released, is outside the
 * contract. The package is used from one thread at a time.
 */
#ifndef VAMREQ_PUBLIC_H
#define VAMREQ_PUBLIC_H

#include "dolvan_api.h"

#include <stdio.h>
#include <time.h>

DOLVAN_BEGIN_C

/* Status codes. */
#define VAMREQ_SUCCESS 0 /* the operation succeeded */
#define VAMREQ_END_OF_LIST 1 /* an iteration has no further entry */
#define VAMREQ_NOTHING 2 /* nothing to work on: no request, no dataset, no member */
#define VAMREQ_SYSTEM_ERROR 3 /* a file could not be examined, written or named; errno tells why */

/* Size of the buffer VAMREQ_filename and the request file writers fill: a
 * composed name holds at most VAMREQ_FILENAME_SIZE - 1 characters. */
#define VAMREQ_FILENAME_SIZE 256

/* The starts of the lines of a written request file that name a dataset and
 * its archive class ("DATASET_NAME=<name>", "ARCHIVE_CLASS=<class>"), for
 * readers of a request file. */
#define VAMREQ_DATASET_LINE "DATASET_NAME="
#define VAMREQ_CLASS_LINE "ARCHIVE_CLASS="

/* A request. */
typedef long VAMREQ;
/* One dataset entry of a request; valid until the request is released. */
typedef long VAMREQ_DATASET;
/* A position in the dataset list of a request, for iteration. */
typedef long VAMREQ_DATASET_LIST;
/* A position in the member list of a dataset, for iteration. The two names
 * denote the same value: VAMREQ_file_init fills a VAMREQ_FILE, VAMREQ_file_next
 * advances it as a VAMREQ_FILE_LIST. */
typedef long VAMREQ_FILE;
typedef long VAMREQ_FILE_LIST;

/* A chain of the package's records. Its layout is the package's own: a
 * caller only hands the head of a chain to VAMREQ_free_dataset_list or
 * VAMREQ_free_file_list, and reads a request through the operations below. */
typedef struct LINK_LIST LINK_LIST;

/* The package's error number, zero at start. No operation changes it;
 * VAMREQ_perror hands it on. The reason of a system error is in errno. */
extern int VAMREQ_errno;

/* ---- Building and releasing ------------------------------------------- */

/* Creates an empty request (no file name, no dataset, no data type) and
 * stores its handle in *id. Returns 0. */
int VAMREQ_alloc(VAMREQ* id);

/* Stores a copy of `data_type` as the data type of the request *id,
 * replacing (and releasing) any earlier one. Returns 0. */
int VAMREQ_set_data_type(VAMREQ* id, const char* data_type);

/* Appends a dataset entry to the request *id with copies of `dataset_name`,
 * `archclass` and the directory `dir` as the platform translates it
 * (FILE_os_name: $NAME and ${NAME} replaced by the environment's values;
 * any length), a count of 0 and no members. The stored directory is the
 * DIRECTORY line of the request file. Stores the entry's handle in *setid.
 * Returns 0. The same dataset may be added twice and is then listed twice. */
int VAMREQ_add_dataset(VAMREQ* id, const char* dir, const char* dataset_name, const char* archclass,
                       VAMREQ_DATASET* setid);

/* VAMREQ_add_dataset for a directory that its caller has resolved already:
 * `dir` is stored exactly as passed, never translated. The task passes the
 * directory its search was made in (translated before the dataset name went
 * into it), followed by "/", so that a "$" that the dataset name brings is
 * never expanded. Returns 0. */
int VAMREQ_add_resolved_dataset(VAMREQ* id, const char* dir, const char* dataset_name, const char* archclass,
                                VAMREQ_DATASET* setid);

/* Appends the file `filename` (the path exactly as passed, neither translated
 * nor made absolute) as a member of the dataset entry *id, with its last
 * modification time as the operating system's file status call (following
 * symbolic links) gives it, and adds 1 to the entry's count. Returns 0, or 3
 * when the file cannot be examined: the entry is then left exactly as it was
 * and errno tells why. Duplicates are not refused. */
int VAMREQ_add_file_member(VAMREQ_DATASET* id, const char* filename);

/* Releases the request *id with every text, dataset entry and member it owns
 * and sets *id to 0. A zero *id only sets *id to 0. */
void VAMREQ_free(VAMREQ* id);

/* Release a whole chain and set its head *list to null: a dataset chain with
 * each entry's name, class, directory and member chain; a member chain with
 * each member's name. Used by VAMREQ_free; a null *list is accepted. */
void VAMREQ_free_dataset_list(LINK_LIST** list);
void VAMREQ_free_file_list(LINK_LIST** list);

/* ---- Queries ------------------------------------------------------------ */

/* Stores in *file_count the number of members over all dataset entries of the
 * request `id` (0 when there is none, or when `id` is 0). Returns 0 when the
 * request has at least one dataset entry, else 2; *file_count is written in
 * both cases. */
int VAMREQ_get_count(VAMREQ id, int* file_count);

/* Stores in *archdate the archive date of the request `id`: the latest
 * modification time of all members of all its datasets, never below 0.
 * Returns 0, or 2 when the request holds no member at all (or `id` is 0);
 * *archdate is then left unchanged. */
int VAMREQ_get_archdate(VAMREQ id, time_t* archdate);

/* ---- Iteration -----------------------------------------------------------
 * A position is a handle owned by the caller, who may drop it at any time.
 * Entries come back in the order they were added. */

/* Sets *context to the first dataset position of the request `id` and
 * returns 0 (a request without datasets gives a position at the end); a zero
 * `id` sets *context to 0 and returns 2. */
int VAMREQ_dataset_init(VAMREQ id, VAMREQ_DATASET_LIST* context);

/* When `context` is null or *context is at the end, returns 1 and writes
 * nothing. Otherwise delivers the entry at the position, each output only when
 * its pointer is not null: *setid = the entry's handle, and copies of the
 * stored directory, name and archive class into `dir`, `dataset_name` and
 * `archclass` (each buffer must hold the whole stored text and its NUL); then
 * advances *context and returns 0. */
int VAMREQ_dataset_next(VAMREQ_DATASET_LIST* context, VAMREQ_DATASET* setid, char* dir, char* dataset_name,
                        char* archclass);

/* Sets *context to the first member position of the dataset entry
 * `dcontext` and returns 0 (an entry without members gives a position at the
 * end); a zero `dcontext` sets *context to 0 and returns 2. */
int VAMREQ_file_init(VAMREQ_DATASET dcontext, VAMREQ_FILE* context);

/* When `context` is null or *context is at the end, returns 1 and writes
 * nothing. Otherwise copies the member's file name into `name` when it is not
 * null (the buffer must hold the name and its NUL), advances *context and
 * returns 0. */
int VAMREQ_file_next(VAMREQ_FILE_LIST* context, char* name);

/* ---- Reading entries -----------------------------------------------------
 * The readers copy a stored text into a caller's buffer of `size` characters
 * and report its whole length, as snprintf does, so that no text of any
 * length can overrun the buffer: the length of the stored text (without its
 * NUL) goes to *length when `length` is not null, and at most size - 1 of its
 * characters and a NUL go to `text` when `text` is not null and `size` is
 * above 0. The copy is whole when *length < size; a caller that does not know
 * the length asks with size 0 first, then passes a buffer of *length + 1. A
 * text that was never set reads as an empty one. On a non-zero status nothing
 * is written. */

/* Stores in *file_count the number of members of the dataset entry `setid`
 * (0 when `setid` is 0). Returns 0, or 2 when `setid` is 0; *file_count is
 * written in both cases. */
int VAMREQ_get_file_count(VAMREQ_DATASET setid, int* file_count);

/* Reads the name of the dataset entry `setid` into `dataset_name` (see above).
 * Returns 0, or 2 when `setid` is 0. */
int VAMREQ_get_dataset_name(VAMREQ_DATASET setid, char* dataset_name, size_t size, size_t* length);

/* Reads the file name of the member at the position `context` (as
 * VAMREQ_file_init and VAMREQ_file_next leave it) into `name` (see above),
 * without advancing the position. Returns 0, or 1 when the position is at the
 * end. */
int VAMREQ_get_file_name(VAMREQ_FILE context, char* name, size_t size, size_t* length);

/* Reads into `filename` (see above) the request file name that the last
 * VAMREQ_create_file or VAMREQ_create_tape_request on the request `id`
 * composed (kept even when that file could not then be written); an empty
 * text before any. Returns 0, or 2 when `id` is 0. */
int VAMREQ_get_filename(VAMREQ id, char* filename, size_t size, size_t* length);

/* ---- Status texts ------------------------------------------------------- */

/* The text of `status`: " successful completion ", " warning ", " error " or
 * " system error " for 0 to 3, as the platform's ERR_perror words it (it gets
 * VAMREQ_errno too); another status gives ERR_perror's text for an unknown
 * status. The text is owned by the platform, must not be modified and stays
 * valid until the next call. */
char* VAMREQ_perror(int status);

/* ---- Request files -------------------------------------------------------
 * Lines end with a single line feed; texts are written exactly as stored.
 * The archive date line holds VAMREQ_get_archdate in local time as
 * "DD-MON-YYYY HH:MM:SS" with the English month abbreviation in upper case
 * (JAN ... DEC) whatever the locale; a request without members has no archive
 * date and gets "ARCHDATE=" with nothing after it. A request whose data type
 * was never set gets "DATATYPE=" with nothing after it. */

/* Composes into `filename` (at least VAMREQ_FILENAME_SIZE characters) the
 * request file name of the request *id: `directory` as passed (it must end
 * with "/"), the request date `reqdate` in local time as "%Y%m%d_%H%M%S", "_",
 * the first 19 characters of the first dataset's name, "_", the first
 * dataset's archive class and ".areq", the whole converted to lower case.
 * Returns 0; 2 when the request has no dataset; 3 with errno ENAMETOOLONG
 * when the name would exceed VAMREQ_FILENAME_SIZE - 1 characters, or with
 * errno EOVERFLOW when `reqdate` has no local time. On a
 * non-zero status `filename` is an empty text. */
int VAMREQ_filename(VAMREQ* id, const char* directory, time_t reqdate, char* filename);

/* Writes to the open stream `fd` the disk request's lines up to and including
 * the last dataset's "COUNT=" line: ARCHDATE, DATATYPE and, per dataset, "#",
 * DATASET_NAME, ARCHIVE_CLASS, DIRECTORY, COUNT. Returns 0, 2 when *id is 0
 * (nothing written), or 3 when a write to `fd` failed (errno tells why). */
int VAMREQ_dump(VAMREQ* id, FILE* fd);

/* Writes to `fd` the tape request's lines up to and including the "SAVESET="
 * line: ARCHDATE, DATATYPE, per dataset "#", DATASET_NAME, ARCHIVE_CLASS,
 * COUNT, then "#" and "SAVESET=" + name + "_" + class + ".bck" of the last
 * dataset. Returns 0, 2 when the request has no dataset (nothing written), or
 * 3 when a write failed. */
int VAMREQ_dump_tape(VAMREQ* id, FILE* fd);

/* Writes the disk request of *id ("#" and "END_FILE" after VAMREQ_dump's
 * lines) under the name VAMREQ_filename composes, which is left in `filename`
 * and stored in the request. The file appears whole or not at all: it is
 * written to a hidden temporary file in the same directory, flushed to disk
 * and renamed into place, replacing any file of that name; its permissions
 * are those a newly created file gets under the process's umask.
 * Returns 0; 2 when the request has no dataset (nothing created, `filename`
 * untouched); 3 when the name is too long or the file cannot be created,
 * written, closed or renamed: errno tells why, and neither the request file
 * nor a temporary file is left behind (an earlier file of that name stays as
 * it was). */
int VAMREQ_create_file(VAMREQ* id, const char* directory, time_t reqdate, char* filename);

/* The same for the tape request: VAMREQ_dump_tape's lines, then "#" and
 * "END". */
int VAMREQ_create_tape_request(VAMREQ* id, const char* directory, time_t reqdate, char* filename);

DOLVAN_END_C

#endif
