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

#endif
