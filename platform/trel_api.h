/* trel_api.h - what libtrel exports, and the C linkage of its C interfaces.
 *
 * libtrel is built with hidden symbol visibility: a symbol leaves the library
 * only when a platform header declares it. TREL_API marks one declaration
 * (a class, a function) as exported; TREL_BEGIN_C and TREL_END_C enclose the
 * declarations of a C interface, giving them C linkage in C++ and exporting
 * every one of them. Usable from C and C++. */
#ifndef TREL_API_H
#define TREL_API_H

#define TREL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TREL_BEGIN_C \
    extern "C" { \
    _Pragma("GCC visibility push(default)")
#define TREL_END_C \
    _Pragma("GCC visibility pop") \
    }
#else
#define TREL_BEGIN_C _Pragma("GCC visibility push(default)")
#define TREL_END_C _Pragma("GCC visibility pop")
#endif

#endif
