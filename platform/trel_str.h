/* trel_str.h - text utilities of the platform.
 *
 * Case conversion touches ASCII letters only, whatever the locale.
 */
#ifndef TREL_STR_H
#define TREL_STR_H

#include "trel_api.h"

#include <stddef.h>

TREL_BEGIN_C

/* Writes into `dst` a copy of `src` with every letter in lower (upper) case
 * and returns `dst`. `dst` must hold strlen(src) + 1 bytes; it may be `src`. */
char* STR_lower_c(char* dst, const char* src);
char* STR_upper_c(char* dst, const char* src);

/* Stores in *dst a newly allocated copy of `src` (release it with free()).
 * Returns 0, or -1 with *dst set to null when memory runs out. */
int STR_alloc_lcopy(char** dst, const char* src);

/* Joins the texts that follow `size` into `dst` (of `size` bytes); the list
 * ends with an empty text "". Returns 0, or -1 when the result did not fit
 * (then `dst` holds as much as fits, always terminated). */
int STR_concat_c(char* dst, size_t size, ...);

/* Copies `src` into `dst` of `size` bytes, always terminated. Returns 0, or -1
 * when `src` had to be cut. */
int STR_copy_c(char* dst, size_t size, const char* src);

TREL_END_C

#ifdef __cplusplus
#include <string>

/* Lower-case (upper-case) copy of `text`. */
TREL_API std::string STR_lower(const std::string& text);
TREL_API std::string STR_upper(const std::string& text);
#endif

#endif
