/* trel_fault.h - fault injection in the platform's file and process
 * operations, for tests.
 *
 * A test proves the failure paths of a whole run the way a database layer's
 * fault sweep does: fail the first counted operation of the run, then the
 * second, and so on, until a run ends before the failing one is reached
 * (SYS_operation_count is then below n). One counter serves every kind of
 * operation, so that a sweep walks them in the order the run makes them.
 *
 * Operations counted, each once where it is made:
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
#ifndef TREL_FAULT_H
#define TREL_FAULT_H

#include "trel_api.h"

TREL_BEGIN_C

/* Makes the nth counted operation from now (1 = the next) fail; 0 or a
 * negative n turns injection off. Every call restarts the count of
 * SYS_operation_count and forgets the last injected kind. */
void SYS_inject_failure(int nth);

/* The operations counted since the last SYS_inject_failure (the failed one
 * included); counting goes on while injection is off. */
long SYS_operation_count(void);

/* The kind of the operation that the injection failed ("create", "write",
 * "copy", "fsync", "rename", "mkdir", "spawn"), or "" while it has not
 * fired since the last SYS_inject_failure. */
const char* SYS_injected_operation(void);

TREL_END_C

#endif
