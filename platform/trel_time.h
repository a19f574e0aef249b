/* trel_time.h - time utilities of the platform. */
#ifndef TREL_TIME_H
#define TREL_TIME_H

#include "trel_api.h"

TREL_BEGIN_C

/* Writes the current date and time, in UTC, in the FITS form
 * "YYYY-MM-DDThh:mm:ss" (19 characters) into `area` (at least 20 bytes) and
 * returns `area`. The three numbers are reserved: pass -1, 0, 0. */
char* TIME_fits_date(char* area, int when, int format, int precision);

TREL_END_C

#ifdef __cplusplus
#include <chrono>

// The seconds, with their fraction, that the steady clock has run since
// `start`: the elapsed time of a run, a batch or a wait.
inline double TIME_seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
#endif

#endif
