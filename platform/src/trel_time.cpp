// trel_time.cpp - time utilities.
#include "trel_time.h"

#include <ctime>

// Writes the current UTC time, 19 characters plus the terminator, so `area` needs 20 bytes; the
// other arguments have no effect.
extern "C" char* TIME_fits_date(char* area, int when, int format, int precision) {
    (void)when;
    (void)format;
    (void)precision;
    if (!area) return area;
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (!gmtime_r(&now, &parts) || std::strftime(area, 20, "%Y-%m-%dT%H:%M:%S", &parts) == 0) area[0] = '\0';
    return area;
}
