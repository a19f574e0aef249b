/* trel_wfile.h - whole-file writers: files that appear under their name
 * complete or not at all.
 *
 * Every file the platform and the task write for others to read (ingest
 * copies, request files, FITS files) goes through one writer:
 *
 *   SYS_wfile* file = SYS_wfile_open(destination, 0);
 *   ... SYS_wfile_write(file, data, size) ...   (or write to SYS_wfile_fd)
 *   if (SYS_wfile_commit(file) != 0) ... nothing new is in place ...
 *   (or SYS_wfile_abort(file) to give up)
 *
 * The data goes to a temporary in the destination's own directory, so that
 * putting it in place stays within one file system. Where the file system
 * has them (Linux's O_TMPFILE; not NFS), a writer whose data goes through its
 * descriptor uses an unnamed temporary: it has no directory entry until the
 * commit links it to the destination (a destination to be replaced is
 * replaced by a rename of a hidden name linked first), and a killed writer
 * leaves nothing behind. Otherwise the temporary is the hidden
 * "<dir>/.<name>.part", locked (flock) while its writer lives, so the
 * temporary of a writer that was killed is taken over, emptied and reused by
 * the next writer of the same destination (a writer of an unnamed temporary
 * removes it): a rerun leaves no temporary behind. While a live writer holds
 * that name a unique "<dir>/.<name>.partXXXXXX" is used instead. Until the
 * commit the destination keeps whatever it held before (an earlier whole
 * file, or nothing).
 *
 * Flush policy, the same for every whole file: the commit flushes the file's
 * data to disk before the rename and the directory's entry after it, so the
 * file has reached the disk when the commit returns 0. A writer opened with
 * SYS_WFILE_DEFER_SYNC leaves both flushes to its caller, who flushes a batch
 * of such files at once with SYS_sync_dir of their directories (trel_sys.h)
 * before relying on them; until then a crash may lose them (never show them
 * partial). The ingest copies defer while SYS_set_copy_sync is off. While
 * SYS_set_entry_sync is off, a commit still flushes the data before the
 * rename but leaves the directory's entry to the caller's batch flush.
 *
 * Writers are not shared between threads. */
#ifndef TREL_WFILE_H
#define TREL_WFILE_H

#include "trel_api.h"

#include <stddef.h>

TREL_BEGIN_C

/* A file being written; owned by its opener until commit or abort. */
typedef struct SYS_wfile SYS_wfile;

/* Flags of SYS_wfile_open. */
enum {
    /* The commit does not flush; the caller flushes with SYS_sync_dir. */
    SYS_WFILE_DEFER_SYNC = 1,
    /* The data is written under a name (SYS_wfile_path) by a library that
     * creates its file itself and refuses one that exists: the locked
     * temporary then only guards the private directory "<temporary>-data"
     * (mode 0700, made by the open; what a killed writer left there is
     * removed), and the name is "data" inside it, reached through the
     * directory's descriptor where /proc can name it, so that no one else
     * can put a link where the library writes. */
    SYS_WFILE_BY_NAME = 2,
    /* The commit never replaces a destination that exists: it fails with
     * EEXIST and leaves that file as it was (the data is renamed into place
     * with RENAME_NOREPLACE, or linked where the file system has no such
     * rename, so of two writers of one destination exactly one succeeds,
     * also on a network file system). */
    SYS_WFILE_NO_REPLACE = 4
};

/* Opens a writer for `destination` (a file name, with or without a
 * directory; the directory must exist). The temporary is empty, mode 0600;
 * the caller may change its mode and times through SYS_wfile_fd before the
 * commit, which keeps them. Returns the writer, or null with errno set (EINVAL
 * for a null or empty destination, ENOMEM, or the reason the temporary could
 * not be created). Counts as one "create" operation (the fault injection of tests). */
TREL_NODISCARD SYS_wfile* SYS_wfile_open(const char* destination, int flags);

/* The descriptor of the temporary, open for reading and writing, or -1 for a
 * writer opened SYS_WFILE_BY_NAME. Owned by the writer: never closed by the
 * caller. */
int SYS_wfile_fd(const SYS_wfile* file);

/* Where the data is written until the commit: the temporary, for
 * SYS_WFILE_BY_NAME the free name the other library must create, or for an
 * unnamed temporary (which has no name) the destination. */
const char* SYS_wfile_path(const SYS_wfile* file);

/* The destination the writer was opened for. */
const char* SYS_wfile_destination(const SYS_wfile* file);

/* Appends `size` bytes of `data` to the temporary, retrying short writes.
 * Returns 0, or -1 with errno set (EINVAL for a writer opened
 * SYS_WFILE_BY_NAME). Counts as one "write" operation. */
TREL_NODISCARD int SYS_wfile_write(SYS_wfile* file, const void* data, size_t size);

/* Puts the file in place under its destination's name, flushing as the
 * policy above says, and releases the writer (also when it fails). Returns 0,
 * or -1 with errno set; then the destination holds what it held before the
 * open (a symbolic link there is refused with ELOOP, neither followed nor
 * replaced, its target untouched) or, when only the final flush of the
 * directory failed, the new file (whose durability is then not known); no
 * temporary is left. Counts the
 * flushes as "fsync" operations and the rename as a "rename". A null writer
 * gives -1 with EINVAL. */
TREL_NODISCARD int SYS_wfile_commit(SYS_wfile* file);

/* Gives up the file: the temporary goes, the destination keeps what it held,
 * the writer is released. Keeps errno. A null writer is a harmless no-op. */
void SYS_wfile_abort(SYS_wfile* file);

TREL_END_C

#endif
