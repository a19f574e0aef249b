// sys_spawn.cpp - child processes started without a shell, with an optional
// time limit.
#include "trel_sys.h"

#include "sys_fault.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

double spawn_timeout_seconds = 0.0;

// Seconds of a monotonic clock.
double now_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Waits for `child` without a time limit; stores its wait status.
bool wait_forever(pid_t child, int* wait_status)
{
    for (;;) {
        pid_t got = waitpid(child, wait_status, 0);
        if (got == child) return true;
        if (got < 0 && errno != EINTR) return false;
    }
}

// Kills `child` that outlived its time limit and reaps it.
bool kill_after_limit(pid_t child, int* wait_status)
{
    kill(child, SIGKILL);
    wait_forever(child, wait_status);
    errno = ETIMEDOUT;
    return false;
}

// Waits for `child` at most `limit` seconds by polling a process descriptor,
// which wakes the moment the child ends. Returns 1 when the child ended in
// time (reaped), 0 when it was killed at the limit, -1 when the kernel has no
// process descriptors (the child is still to be waited for).
int wait_on_pidfd(pid_t child, double limit, int* wait_status)
{
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (fd < 0) return -1;
    double deadline = now_seconds() + limit;
    for (;;) {
        double left = deadline - now_seconds();
        if (left <= 0) break;
        struct pollfd ended = {fd, POLLIN, 0};
        int ready = poll(&ended, 1, static_cast<int>(left * 1000.0) + 1);
        if (ready > 0) {
            close(fd);
            return wait_forever(child, wait_status) ? 1 : 0;
        }
        if (ready < 0 && errno != EINTR) break;
    }
    close(fd);
    kill_after_limit(child, wait_status);
    return 0;
#else
    (void)child;
    (void)limit;
    (void)wait_status;
    return -1;
#endif
}

// Waits for `child` at most `limit` seconds. A child still running at the
// limit is killed and reaped; the result is then false. Without process
// descriptors it polls with a growing pause (1 ms up to 20 ms).
bool wait_with_limit(pid_t child, double limit, int* wait_status)
{
    int waited = wait_on_pidfd(child, limit, wait_status);
    if (waited >= 0) {
        if (waited == 0) errno = ETIMEDOUT;
        return waited == 1;
    }
    double deadline = now_seconds() + limit;
    long pause_ns = 1000000;
    for (;;) {
        pid_t got = waitpid(child, wait_status, WNOHANG);
        if (got == child) return true;
        if (got < 0 && errno != EINTR) return false;
        if (now_seconds() >= deadline) return kill_after_limit(child, wait_status);
        struct timespec pause = {0, pause_ns};
        nanosleep(&pause, nullptr);
        if (pause_ns < 20000000) pause_ns *= 2;
    }
}

}  // namespace

extern "C" int SYS_spawn_process(char* const argv[], const char* second, int* status)
{
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0' || second != nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (sys_fault_due(Sys_operation::spawn)) return -1;
    pid_t child;
    // posix_spawnp searches PATH for a name without "/" and reports a program
    // that cannot be executed as its own result, so "cannot start" is told
    // apart from "started and failed".
    int started = posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ);
    if (started != 0) {
        errno = started;
        return -1;
    }
    int wait_status = 0;
    bool ended = spawn_timeout_seconds > 0.0 ? wait_with_limit(child, spawn_timeout_seconds, &wait_status)
                                              : wait_forever(child, &wait_status);
    if (!ended) return -1;
    if (!WIFEXITED(wait_status)) {  // ended by a signal: never a success
        errno = EINTR;
        return -1;
    }
    if (status != nullptr) *status = WEXITSTATUS(wait_status);
    return 0;
}

extern "C" void SYS_set_spawn_timeout(double seconds)
{
    spawn_timeout_seconds = seconds > 0.0 ? seconds : 0.0;
}
