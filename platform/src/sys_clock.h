// sys_clock.h - the monotonic clock that the platform's time limits are
// measured on. Internal to the platform.
#ifndef TREL_SYS_CLOCK_H
#define TREL_SYS_CLOCK_H

#include <ctime>

// Seconds of a monotonic clock (unaffected by changes of the wall clock), for
// deadlines and durations.
inline double sys_monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

#endif
