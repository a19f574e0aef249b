/* trel_api.h - what libtrel exports, and the C linkage of its C interfaces.
 *
 * libtrel is built with hidden symbol visibility: a symbol leaves the library
 * only when a platform header declares it. TREL_API marks one declaration
 * (a class, a function) as exported; TREL_BEGIN_C and TREL_END_C enclose the
 * declarations of a C interface, giving them C linkage in C++ and exporting
 * every one of them; TREL_NODISCARD (below) marks the calls whose status must
 * be looked at. Usable from C and C++. */
#ifndef TREL_API_H
#define TREL_API_H

#define TREL_API __attribute__((visibility("default")))

/* TREL_NODISCARD marks a call whose returned status its caller must look at:
 * [[nodiscard]] in C++ (a caller that truly has no use for it says so with a
 * (void) cast), warn_unused_result in C with GCC or Clang (which no cast
 * silences: a C caller uses the status), nothing elsewhere. It goes first in
 * a declaration, before TREL_API. */
#if defined(__cplusplus)
#define TREL_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define TREL_NODISCARD __attribute__((warn_unused_result))
#else
#define TREL_NODISCARD
#endif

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
