// fits_header_guard.h - the check of a FITS header's cards against CFITSIO's
// fixed buffers, made before CFITSIO reads the header.
//
// CFITSIO copies a card's value and a column name into buffers of a fixed
// size without checking their length when it reads a header, so a hostile
// file could write past them. Reading (fits_read.cpp) checks every header
// that CFITSIO is about to read with these, in the form CFITSIO parses it.
// Internal to the FITS layer.
#ifndef TREL_FITS_HEADER_GUARD_H
#define TREL_FITS_HEADER_GUARD_H

#include "fits_layer.h"

namespace fits_layer {

// Headers are checked before CFITSIO reads them (see check_header_at).
extern bool g_check_headers;

// Checks the cards of header `hdu`, which starts at byte `offset` of the
// file, up to its END card, reading the file itself in whole blocks. A header
// that is not there (the end of the file), and a primary header of a file
// that cannot be opened, are left to CFITSIO to report.
int check_header_at(const Handle& handle, int hdu, long long offset);

// Checks the headers of the extensions up to `hdu` that CFITSIO has not read
// yet: CFITSIO reads every header on its way to the one asked for. Each
// header starts where the one before it (primary or checked) ends.
int check_headers_up_to(Handle& handle, int hdu);

}  // namespace fits_layer

#endif
