// trel_err.cpp - turning a package status into a text.
#include "trel_err.h"

#include <cstdio>
#include <cstring>

namespace {
// The result of the last call; the platform runs in one thread.
char message[256];
}  // namespace

// A status with a text in the table gets that text. A system-error status
// without one gets the system's text for the package's error number; any other
// status is "unknown status N".
extern "C" const char* ERR_perror(int status, int system_status, int error_number, const char* const table[],
                                  int count) {
    if (table && status >= 0 && status < count && table[status] && table[status][0]) return table[status];
    if (status == system_status && error_number != 0) {
        std::snprintf(message, sizeof message, "system error: %s", std::strerror(error_number));
        return message;
    }
    std::snprintf(message, sizeof message, "unknown status %d", status);
    return message;
}
