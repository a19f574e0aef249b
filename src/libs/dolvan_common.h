// dolvan_common.h - what the units of the task share, each named once: the
// query slot of every database operation (dolvan_query_slot.h, which hosts
// share too), the size of the text buffers handed to the C interfaces, the
// suffix of FITS names, and how a yes/no resource value reads. Private to
// the library's units.
#ifndef DOLVAN_COMMON_H
#define DOLVAN_COMMON_H

#include <cstddef>
#include <string>

#include "dolvan_query_slot.h"

// Size in bytes of the buffers of file names, paths and database texts that
// the task hands to the packages, the platform and the database layer (the
// layer's own default result width): at most TEXT_BUFFER_SIZE - 1 characters
// and the terminator.
constexpr std::size_t TEXT_BUFFER_SIZE = 4096;

// The suffix that marks a FITS file name, matched case-sensitively: such a
// file is already FITS and never converted.
const std::string FITS_SUFFIX = ".fits";

// True when the yes/no resource value `value` starts with "Y" or "y".
inline bool is_yes(const std::string& value) { return !value.empty() && (value[0] == 'Y' || value[0] == 'y'); }

// Why nothing is written at `path`: a symbolic link stands there (a link
// where the task writes is never written through, nor replaced). Empty when
// none does.
std::string dolvan_link_refusal(const std::string& path);

// Copies member `source` to `destination` in the ingest tree, making the
// destination's directory first. Returns an empty text, or why the copy
// failed: the reason the directory could not be made ("Read-only file
// system"), which the copy's own "No such file or directory" hides; for a
// symbolic link at the destination, that it is one and is left as it is
// with its target; else the system's reason of the copy.
std::string dolvan_copy_member(const std::string& source, const std::string& destination);

#endif
