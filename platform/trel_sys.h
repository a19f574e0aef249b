/* trel_sys.h - file, directory and process utilities of the platform. */
#ifndef TREL_SYS_H
#define TREL_SYS_H

#include "trel_api.h"

#include <stddef.h>

TREL_BEGIN_C

/* Takes one component of the file specification `spec` into `component`
 * (of `size` bytes): selector 1 the file name without directory and without
 * extension, selector 2 the extension with its leading dot. The extension
 * starts at the last dot of the file name; a file name whose only dot is its
 * first character has no extension. An absent component is an empty text.
 * Returns 0, or non-zero for an unknown selector, a null argument or a
 * component that does not fit. */
int SYS_old_file_cmpnt(const char* spec, char* component, size_t size, int selector);

/* The file name of `path` without directory and without extension, and the
 * extension with its leading dot, split as SYS_old_file_cmpnt splits them, so
 * that root followed by extension is the file name. Each writes a terminated
 * text into its buffer of `size` bytes, cut when it does not fit. */
void SYS_void_get_file_name(const char* path, char* root, size_t size);
void SYS_void_get_file_extension(const char* path, char* extension, size_t size);

/* Translates a directory specification into its operating-system form:
 * $NAME and ${NAME} are replaced by the value of the environment variable
 * NAME (a variable that is not set is left as written); everything else is
 * copied unchanged. Writes the result into `out` (of `size` bytes). Returns 0,
 * or -1 when the result does not fit (then `out` is an empty text). */
int FILE_os_name(const char* spec, char* out, size_t size);

/* Makes directory `dir` and every missing parent (a trailing "/" is allowed).
 * Returns 0 when the directory exists afterwards, -1 otherwise (errno tells).
 * Each directory made counts as one "mkdir" operation (the fault injection of tests). */
TREL_NODISCARD int util_create_if_dir_missing(const char* dir);

/* Opens `path` for reading when it is a regular file (a symbolic link is
 * followed to what it names). The open is made with O_NONBLOCK, so that a
 * FIFO or a device never blocks it, the kind is taken with fstat of the open
 * descriptor (nothing can change between the check and the open), and the
 * descriptor is then switched back to blocking reads. Returns the descriptor
 * (close-on-exec, owned by the caller), or -1 with errno set: the open's
 * reason, EISDIR for a directory, EINVAL for any other kind of file. When
 * `kind` is not null it receives SYS_file_kind of what was found (also on
 * success), or null when nothing could be opened. */
TREL_NODISCARD int SYS_open_regular(const char* path, const char** kind);

/* What a file of mode `mode` (st_mode) is, for messages: "a regular file",
 * "a directory", "a FIFO", "a character device", "a block device", "a
 * socket", "a symbolic link" or "a file of unknown kind". */
const char* SYS_file_kind(unsigned mode);

/* The permission bits every file the platform and the task create get:
 * 0666 under the process's umask (never setuid, setgid or sticky, whatever
 * the mode of a file copied). */
unsigned SYS_new_file_mode(void);

/* Copies file `source` (a regular file) to `destination` so that no partial
 * file is ever seen under the destination's name: the source is opened as
 * SYS_open_regular opens it (a FIFO never blocks the copy), the data goes
 * through a whole-file writer (trel_wfile.h), takes the source's modification
 * time and SYS_new_file_mode (not the source's mode), and is flushed and
 * renamed into place as the writer's flush policy says; a symbolic link at
 * the destination is refused (ELOOP) and left as it is. A failed copy leaves
 * nothing behind. Returns 0, or -1 with errno telling why. Counts as a "copy" operation (the fault injection of tests), besides
 * the writer's own. */
TREL_NODISCARD int SYS_copy_file(const char* source, const char* destination);

/* Compares the regular files `a` and `b` (opened as SYS_open_regular opens
 * them, so a FIFO never blocks it) byte for byte, reading both sequentially
 * in blocks of `block` bytes into the caller's `buffer` of 2 * `block` bytes,
 * so that its memory does not grow with the files. Returns 0 when they hold
 * the same bytes; 1 when they differ, with `*difference` the position of the
 * first differing byte counted from 1 (as cmp counts), or 0 when they differ
 * only in size (one holds the other's bytes and more); -1 with errno telling
 * why when either cannot be opened or read (EINVAL or EISDIR for one that is
 * not a regular file), `*failed` then 0 for `a` and 1 for `b`.
 * `*bytes_read`, when not null, grows by the bytes read of `a`. */
int SYS_compare_files(const char* a, const char* b, char* buffer, size_t block, unsigned long long* difference,
                      unsigned long long* bytes_read, int* failed);

/* Whether SYS_copy_file flushes each copy to disk as it puts it in place (the
 * default, 1). A caller that flushes a whole batch itself with SYS_sync_dir
 * may turn it off: copies are then written SYS_WFILE_DEFER_SYNC. */
void SYS_set_copy_sync(int on);

/* Whether a whole file (trel_wfile.h) that flushes its data at the commit
 * also flushes its directory's entry there (the default, 1). A caller that
 * flushes a batch of files itself with SYS_sync_dirs before relying on them
 * may turn it off: the data is still flushed before the file is put in
 * place, so the file is never seen partial, but until the batch flush a crash
 * may lose its entry (the file is then missing, as if never written). */
void SYS_set_entry_sync(int on);

/* Flushes to disk the file systems that hold the `count` directories `dirs`,
 * each file system once (syncfs): the data of the files written there and
 * every directory entry. Returns 0, or -1 with errno telling why and the
 * failing directory's index in `*failed` (when not null). Counts as one
 * "fsync" operation per file system (the fault injection of tests). */
TREL_NODISCARD int SYS_sync_dirs(const char* const* dirs, int count, int* failed);

/* Flushes to disk the file system that holds directory `dir`: the data of the
 * files written there and the directory entries, as one sync of that file
 * system (syncfs; SYS_sync_dirs of this one directory). A batch of copies
 * made with the copy sync turned off is durable once this returns 0.
 * Returns 0, or -1 with errno telling why. Counts as one "fsync" operation
 * (the fault injection of tests). */
TREL_NODISCARD int SYS_sync_dir(const char* dir);

/* How a child process ended. */
typedef enum {
    SYS_CHILD_RUNNING = 0, /* not ended (or not started) */
    SYS_CHILD_EXITED = 1, /* it ended by itself: `code` is its exit status */
    SYS_CHILD_KILLED = 2, /* a signal ended it: `code` is the signal */
    SYS_CHILD_TIMED_OUT = 3 /* it ran past its time limit and was killed, with
                               its process group: `code` is SIGKILL */
} SYS_child_end;

/* A child process started by SYS_spawn_start. The caller owns the record and
 * reads `end`, `code`, `started` and `limit`; the other fields belong to the
 * platform. */
typedef struct {
    long pid; /* its process id; 0 once it has ended and been waited for */
    int pidfd; /* a descriptor that tells its end, or -1 */
    double started; /* when it started, in seconds of a monotonic clock */
    double limit; /* its time limit in seconds (0: none) */
    double deadline; /* when the limit is reached (0: never) */
    SYS_child_end end;
    int code;
    int error_fd; /* its captured standard error (SYS_set_spawn_error_handler), or -1 */
    char program[64]; /* the file name of its program, cut to fit */
} SYS_child;

/* Starts a program as a child process without waiting for it. `argv` is the
 * program (looked up on PATH when it holds no "/") followed by its arguments,
 * ended by a null pointer; each value reaches the program as one argument,
 * no shell is involved. The child runs in a process group of its own, so
 * that the terminal's signals (Ctrl-C) do not reach it, with standard input
 * from /dev/null, SIGPIPE, SIGINT and SIGTERM at their defaults and no signal
 * blocked; the spawn timeout in force (SYS_set_spawn_timeout) is its limit.
 * Fills `child` and returns 0, or returns -1 with errno set when the program
 * cannot be started (`child` then ended SYS_CHILD_RUNNING with pid 0).
 * Counts as one "spawn" operation (the fault injection of tests). */
TREL_NODISCARD int SYS_spawn_start(char* const argv[], SYS_child* child);

/* Waits until one of the `count` children of `children` that are still
 * running (pid not 0) ends, and returns its index: its `end` and `code` are
 * set and its pid is 0. A child that passes its limit meanwhile is killed
 * with its whole process group and ends SYS_CHILD_TIMED_OUT. Signals caught
 * by the caller do not end the wait. Returns -1 with errno ECHILD when none is
 * running. */
int SYS_spawn_wait_any(SYS_child* children, size_t count);

/* The status of an ended child as SYS_spawn_process stores it: its exit
 * status, or 128 + the signal that ended it (also after its time limit). */
int SYS_child_status(const SYS_child* child);

/* How `child` ended, as a text for messages, written terminated into `text`
 * of `size` bytes (cut when it does not fit): "exited with status 3", "was
 * killed by signal 9 (Killed)", "timed out after 60 s and was killed with its
 * process group". */
void SYS_child_end_text(const SYS_child* child, char* text, size_t size);

/* Runs a program as a child process (as SYS_spawn_start) and waits for it.
 * `second` is reserved and must be null. Returns 0 and stores the child's
 * status in *status (SYS_child_status: a child killed or ended at the time
 * limit is a command that failed, 128 + signal); returns -1 only when the
 * program cannot be started. Counts as one "spawn" operation. */
TREL_NODISCARD int SYS_spawn_process(char* const argv[], const char* second, int* status);

/* The record of the last child of SYS_spawn_process (how it ended). */
void SYS_spawn_last(SYS_child* child);

/* Time limit of the children started from now on, in seconds; 0 (the
 * default) waits forever. */
void SYS_set_spawn_timeout(double seconds);

/* Most bytes of one child's standard error handed on; the rest is counted. */
#define SYS_ERROR_CAPTURE_LIMIT 65536

/* Receives one line (without its line break) of the standard error of the
 * ended `child`, whose program is child->program, with the `data` given to
 * SYS_set_spawn_error_handler. */
typedef void (*SYS_error_line_handler)(const SYS_child* child, const char* line, void* data);

/* Captures the standard error of the children started from now on, so that
 * a host can put it into its own log: each child's standard error goes to a
 * temporary file of its own (unlinked at once; a child that writes much
 * never blocks, as it could on a pipe), and when SYS_spawn_wait_any (or
 * SYS_spawn_process) finds the child ended, its lines are handed to the
 * handler then installed, in order: at most SYS_ERROR_CAPTURE_LIMIT bytes,
 * then one line "(N more bytes not shown)". A child whose temporary cannot be
 * made keeps the parent's standard error. A null handler ends the capture
 * for the children started afterwards; captured lines of a child that ends
 * while no handler is installed are dropped. */
void SYS_set_spawn_error_handler(SYS_error_line_handler handler, void* data);

TREL_END_C

#endif
