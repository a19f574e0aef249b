/* dolvan_api.h - what libdolvan exports, and the C linkage of its packages.
 *
 * libdolvan is built with hidden symbol visibility: a symbol leaves the
 * library only when a header of inc/ declares it. DOLVAN_API marks one
 * declaration (a class, a function) as exported; DOLVAN_BEGIN_C and
 * DOLVAN_END_C enclose the declarations of a C-compatible package (VAMREQ_,
 * TFITS_, DBM_), giving them C linkage in C++ and exporting every one of
 * them. Usable from C and C++. */
#ifndef DOLVAN_API_H
#define DOLVAN_API_H

#define DOLVAN_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define DOLVAN_BEGIN_C \
    extern "C" { \
    _Pragma("GCC visibility push(default)")
#define DOLVAN_END_C \
    _Pragma("GCC visibility pop") \
    }
#else
#define DOLVAN_BEGIN_C _Pragma("GCC visibility push(default)")
#define DOLVAN_END_C _Pragma("GCC visibility pop")
#endif

#endif
