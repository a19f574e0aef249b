/* trel_err.h - error texts of the platform. */
#ifndef TREL_ERR_H
#define TREL_ERR_H

#include "trel_api.h"

TREL_BEGIN_C

/* The text of `status` from a package's message table `table` of `count`
 * texts. `system_status` is the package's system-error status and `error_number`
 * the package's error number; they are kept for packages whose table has no
 * text of their own for a system error. A status outside the table gives
 * "unknown status N". The result stays valid until the next call. */
const char* ERR_perror(int status, int system_status, int error_number, const char* const table[], int count);

TREL_END_C

#endif
