// fits_internal.h - switches of the FITS layer for its own tests and fuzz
// targets; not installed, not part of the layer's contract.
//
// A product reads every file in a child process with its headers checked
// first (both on by default). A test that must show what each defence does
// alone, or a fuzz target that needs the library's coverage in its own
// process, turns one off for a while.
#ifndef TREL_FITS_INTERNAL_H
#define TREL_FITS_INTERNAL_H

// Whether files opened for reading from now on are read in a child process.
void fits_read_in_child(bool on);

// Whether headers are checked before CFITSIO reads them.
void fits_check_headers(bool on);

// Whether `error_number` says that the child reading a file ended or did not
// answer in time.
bool fits_is_reader_failure(int error_number);

#endif
