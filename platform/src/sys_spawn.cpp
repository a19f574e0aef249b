// sys_spawn.cpp - child processes started without a shell, each in a process
// group of its own, with an optional time limit; one at a time or several
// side by side.
#include "trel_sys.h"

#include "sys_clock.h"
#include "sys_fault.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

double spawn_timeout_seconds = 0.0;
SYS_child last_child = {};
SYS_error_line_handler error_handler = nullptr;
void* error_handler_data = nullptr;

// The pause between two looks at children whose end cannot be waited for on
// a process descriptor: from 1 ms, doubling, up to 20 ms.
const int FIRST_PAUSE_MS = 1;
const int LONGEST_PAUSE_MS = 20;

// A descriptor that becomes readable when process `pid` ends, or -1 where
// the kernel has none.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// A temporary file for a child's standard error: unlinked, closed on exec
// (the child gets it as its descriptor 2 only). -1 when none can be made.
int open_error_capture() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = std::string(dir) + "/.trel-stderr-XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

// Hands the captured standard error of the ended `child` to the handler,
// line by line, and closes the capture.
void deliver_error_capture(SYS_child& child) {
    if (child.error_fd < 0) return;
    int fd = child.error_fd;
    child.error_fd = -1;
    struct stat status;
    if (error_handler == nullptr || fstat(fd, &status) != 0 || status.st_size == 0) {
        close(fd);
        return;
    }
    std::string text(static_cast<std::size_t>(std::min<off_t>(status.st_size, SYS_ERROR_CAPTURE_LIMIT)), '\0');
    ssize_t got = pread(fd, &text[0], text.size(), 0);
    close(fd);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        error_handler(&child, text.substr(start, end - start).c_str(), error_handler_data);
        start = end + 1;
    }
    if (status.st_size > static_cast<off_t>(text.size())) {
        std::string more =
            "(" + std::to_string(static_cast<long long>(status.st_size) - static_cast<long long>(text.size())) +
            " more bytes not shown)";
        error_handler(&child, more.c_str(), error_handler_data);
    }
}

// The file name of `path`, cut to fit `program` of `size` bytes.
void set_program_name(const char* path, char* program, std::size_t size) {
    const char* slash = std::strrchr(path, '/');
    std::snprintf(program, size, "%s", slash != nullptr ? slash + 1 : path);
}

// Starts `argv` in a process group of its own (so that neither the
// terminal's signals reach it nor a time limit spares its children), with
// the signals that the parent ignores back at their defaults and standard
// input from /dev/null (a background group must not read the terminal);
// its standard error goes to `error_fd` unless that is -1.
// Returns 0 or the error number of posix_spawnp.
int start_in_own_group(char* const argv[], int error_fd, pid_t* pid) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
    // posix_spawnp searches PATH for a name without "/" and reports a program
    // that cannot be executed as its own result, so "cannot start" is told
    // apart from "started and failed".
    int started = posix_spawnp(pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return started;
}

// Records how `child` ended from its wait status and forgets its process.
void record_end(SYS_child& child, int wait_status) {
    if (WIFEXITED(wait_status)) {
        child.end = SYS_CHILD_EXITED;
        child.code = WEXITSTATUS(wait_status);
    } else {
        child.end = SYS_CHILD_KILLED;
        child.code = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    }
    if (child.pidfd >= 0) close(child.pidfd);
    child.pidfd = -1;
    child.pid = 0;
}

// Waits for `pid` to end, whatever signals arrive meanwhile.
int reap(pid_t pid) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return wait_status;
}

// Ends `child`, which ran past its time limit, with its whole process group.
void end_at_limit(SYS_child& child) {
    pid_t pid = static_cast<pid_t>(child.pid);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    record_end(child, reap(pid));
    child.end = SYS_CHILD_TIMED_OUT;
    child.code = SIGKILL;
}

// True when running `child` has ended (it is then reaped and recorded) or
// passed its limit (it is then ended), as of `now`.
bool has_ended(SYS_child& child, double now) {
    int wait_status = 0;
    pid_t got;
    do {
        got = waitpid(static_cast<pid_t>(child.pid), &wait_status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<pid_t>(child.pid) || got < 0) {
        record_end(child, got < 0 ? 0 : wait_status);
        return true;
    }
    if (child.deadline > 0.0 && now >= child.deadline) {
        end_at_limit(child);
        return true;
    }
    return false;
}

// Milliseconds until the nearest deadline of the running `children`, or -1
// when none has a limit.
int milliseconds_to_nearest_deadline(const SYS_child* children, size_t count, double now) {
    double nearest = -1.0;
    for (size_t i = 0; i < count; ++i) {
        if (children[i].pid == 0 || children[i].deadline <= 0.0) continue;
        double left = children[i].deadline - now;
        if (nearest < 0.0 || left < nearest) nearest = left;
    }
    if (nearest < 0.0) return -1;
    return static_cast<int>(std::max(0.0, nearest) * 1000.0) + 1;
}

}  // namespace

extern "C" int SYS_spawn_start(char* const argv[], SYS_child* child) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0' || child == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *child = SYS_child();
    child->pidfd = -1;
    child->error_fd = -1;
    set_program_name(argv[0], child->program, sizeof child->program);
    if (sys_fault_due(Sys_operation::spawn)) return -1;
    int error_fd = error_handler != nullptr ? open_error_capture() : -1;
    pid_t pid;
    int started = start_in_own_group(argv, error_fd, &pid);
    if (started != 0) {
        if (error_fd >= 0) close(error_fd);
        errno = started;
        return -1;
    }
    child->error_fd = error_fd;
    child->pid = pid;
    child->pidfd = open_process_descriptor(pid);
    child->started = sys_monotonic_seconds();
    child->limit = spawn_timeout_seconds;
    child->deadline = spawn_timeout_seconds > 0.0 ? child->started + spawn_timeout_seconds : 0.0;
    child->end = SYS_CHILD_RUNNING;
    return 0;
}

extern "C" int SYS_spawn_wait_any(SYS_child* children, size_t count) {
    int pause_ms = FIRST_PAUSE_MS;
    for (;;) {
        double now = sys_monotonic_seconds();
        std::vector<struct pollfd> descriptors;
        bool running = false, all_descriptors = true;
        for (size_t i = 0; i < count; ++i) {
            if (children[i].pid == 0) continue;
            running = true;
            if (has_ended(children[i], now)) {
                deliver_error_capture(children[i]);
                return static_cast<int>(i);
            }
            if (children[i].pidfd >= 0)
                descriptors.push_back({children[i].pidfd, POLLIN, 0});
            else
                all_descriptors = false;
        }
        if (!running) {
            errno = ECHILD;
            return -1;
        }
        int wait_ms = milliseconds_to_nearest_deadline(children, count, now);
        if (!all_descriptors) {
            wait_ms = wait_ms < 0 ? pause_ms : std::min(wait_ms, pause_ms);
            pause_ms = std::min(2 * pause_ms, LONGEST_PAUSE_MS);
        }
        // A signal (a halt requested at the terminal) only wakes the poll:
        // the children are looked at again and waited for further.
        poll(descriptors.data(), descriptors.size(), wait_ms);
    }
}

extern "C" int SYS_child_status(const SYS_child* child) {
    if (child == nullptr) return -1;
    return child->end == SYS_CHILD_EXITED ? child->code : 128 + child->code;
}

extern "C" void SYS_child_end_text(const SYS_child* child, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    if (child == nullptr) {
        text[0] = '\0';
        return;
    }
    switch (child->end) {
        case SYS_CHILD_RUNNING: std::snprintf(text, size, "is still running"); return;
        case SYS_CHILD_EXITED: std::snprintf(text, size, "exited with status %d", child->code); return;
        case SYS_CHILD_KILLED:
            std::snprintf(text, size, "was killed by signal %d (%s)", child->code, strsignal(child->code));
            return;
        case SYS_CHILD_TIMED_OUT:
            std::snprintf(text, size, "timed out after %g s and was killed with its process group", child->limit);
            return;
    }
    text[0] = '\0';
}

extern "C" int SYS_spawn_process(char* const argv[], const char* second, int* status) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0' || second != nullptr) {
        errno = EINVAL;
        return -1;
    }
    SYS_child child;
    int started = SYS_spawn_start(argv, &child);
    last_child = child;
    if (started != 0) return -1;
    SYS_spawn_wait_any(&child, 1);
    last_child = child;
    if (status != nullptr) *status = SYS_child_status(&child);
    return 0;
}

extern "C" void SYS_spawn_last(SYS_child* child) {
    if (child != nullptr) *child = last_child;
}

extern "C" void SYS_set_spawn_timeout(double seconds) { spawn_timeout_seconds = seconds > 0.0 ? seconds : 0.0; }

extern "C" void SYS_set_spawn_error_handler(SYS_error_line_handler handler, void* data) {
    error_handler = handler;
    error_handler_data = data;
}
