/* trel_test_hooks.h - the platform's hooks for tests: fault injection in the
 * file, process and database operations, and the choice of temporaries of
 * the whole-file writer.
 *
 * Not installed and not exported by libtrel: tests link the platform's areas
 * (their static libraries) and reach this header through the include
 * directory of the target trel_test_hooks. Usable from C and C++.
 *
 * A test proves the failure paths of a whole run the way a database layer's
 * fault sweep does: fail the first counted operation of the run, then the
 * second, and so on, until a run ends before the failing one is reached
 * (SYS_operation_count is then below n). One counter serves every kind of
 * file and process operation, so that a sweep walks them in the order the
 * run makes them.
 *
 * File and process operations counted, each once where it is made:
 *   create     opening the hidden temporary of a whole file (trel_wfile.h)
 *   write      writing data into a whole file (SYS_wfile_write; a block of
 *              rows, or the completion, of a FITS file being written)
 *   copy       the data transfer of SYS_copy_file
 *   fsync      every flush to disk: a whole file's data, its directory entry,
 *              SYS_sync_dir
 *   rename     putting a whole file in place
 *   mkdir      every directory util_create_if_dir_missing makes (a directory
 *              already there costs no operation)
 *   spawn      starting a child process (SYS_spawn_process)
 * The failing operation does nothing and fails as the system's refusal
 * would: it returns its usual failure with errno EIO ("Input/output
 * error"); a spawn fails as a program that cannot be started.
 *
 * Single-threaded, like the platform. */
#ifndef TREL_TEST_HOOKS_H
#define TREL_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the nth counted file or process operation from now (1 = the next)
 * fail; 0 or a negative n turns injection off. Every call restarts the count
 * of SYS_operation_count and forgets the last injected kind. */
void SYS_inject_failure(int nth);

/* The operations counted since the last SYS_inject_failure (the failed one
 * included); counting goes on while injection is off. */
long SYS_operation_count(void);

/* The kind of the operation that the injection failed ("create", "write",
 * "copy", "fsync", "rename", "mkdir", "spawn"), or "" while it has not
 * fired since the last SYS_inject_failure. */
const char* SYS_injected_operation(void);

/* On (the default), whole-file writers use unnamed temporaries where the
 * file system has them; off, always the hidden named one, as on a file
 * system without them. For tests of both kinds. */
void SYS_set_unnamed_temporaries(int on);

/* The nth database operation from now (1 = the next) fails as a refusal of
 * the database would, with the text "injected failure" through the usual
 * reporting. Operations counted: the run of a statement (its first
 * tkadb_get_exec), kadb_begin, kadb_commit, kadb_hold, kadb_try_hold and
 * kadb_schema_has; kadb_rollback and kadb_release never fail this way. 0 (or a negative n)
 * turns it off. */
void kadb_inject_failure(int nth);

/* 1 while a failure set with kadb_inject_failure has not been injected yet,
 * else 0: a run that ends with it still pending ran fewer operations. */
int kadb_injection_pending(void);

#ifdef __cplusplus
}
#endif

#endif
