// isolated_child.cpp - a forked child that answers requests through a socket,
// bounded in time and memory.
//
// Requests and replies travel as frames: an 8-byte length, then the bytes.
// A socket pair rather than two pipes, so that a write to a child that died
// fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the caller.
#include "isolated_child.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys_clock.h"

namespace {

// Exit status of a child whose server threw instead of answering.
constexpr int SERVER_THREW = 70;
// How long a stopped child has to end by itself before it is killed.
constexpr double STOP_GRACE = 1.0;

// What a transfer of one frame came to.
enum class Transfer { done, closed, timed_out, failed };

// Waits until `fd` is ready for `events` or `deadline` (seconds of the
// monotonic clock; negative: no deadline) passes.
Transfer wait_ready(int fd, short events, double deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline >= 0) {
            double left = deadline - sys_monotonic_seconds();
            if (left <= 0) return Transfer::timed_out;
            timeout_ms = static_cast<int>(std::ceil(left * 1000.0));
        }
        struct pollfd ready = {fd, events, 0};
        int got = poll(&ready, 1, timeout_ms);
        if (got > 0) return Transfer::done;
        if (got < 0 && errno != EINTR) return Transfer::failed;
    }
}

// Reads exactly `size` bytes; `closed` when the other end closed first.
Transfer read_exactly(int fd, char* data, std::size_t size, double deadline) {
    while (size > 0) {
        Transfer ready = wait_ready(fd, POLLIN, deadline);
        if (ready != Transfer::done) return ready;
        ssize_t got = recv(fd, data, size, 0);
        if (got == 0) return Transfer::closed;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET ? Transfer::closed : Transfer::failed;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return Transfer::done;
}

Transfer write_exactly(int fd, const char* data, std::size_t size, double deadline) {
    while (size > 0) {
        Transfer ready = wait_ready(fd, POLLOUT, deadline);
        if (ready != Transfer::done) return ready;
        ssize_t put = send(fd, data, size, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == EPIPE || errno == ECONNRESET ? Transfer::closed : Transfer::failed;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return Transfer::done;
}

Transfer write_frame(int fd, const std::string& message, double deadline) {
    std::uint64_t length = message.size();
    Transfer head = write_exactly(fd, reinterpret_cast<const char*>(&length), sizeof length, deadline);
    if (head != Transfer::done) return head;
    return write_exactly(fd, message.data(), message.size(), deadline);
}

// Reads one frame of at most `limit` bytes into `message`; `length` receives
// the announced length, so that a frame over the limit can be named.
Transfer read_frame(int fd, std::string& message, std::size_t limit, double deadline, std::uint64_t& length) {
    length = 0;
    Transfer head = read_exactly(fd, reinterpret_cast<char*>(&length), sizeof length, deadline);
    if (head != Transfer::done) return head;
    if (length > limit) return Transfer::failed;
    message.assign(static_cast<std::size_t>(length), '\0');
    return read_exactly(fd, &message[0], message.size(), deadline);
}

// The bytes the process has mapped now, from /proc/self/statm; 0 when unknown.
std::size_t mapped_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long long pages = 0;
    int got = std::fscanf(statm, "%llu", &pages);
    std::fclose(statm);
    if (got != 1) return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Closes every descriptor from 3 on except `keep`.
void close_other_descriptors(int keep) {
    if (keep > 3) close_range(3, static_cast<unsigned>(keep - 1), 0);
    close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

// The child's side: bounds itself, then answers requests until the caller
// closes its end. `mapped` is what the launcher had mapped, and so the child
// at its start; its memory limit lies that far above. Dies with the
// launcher, its parent. Never returns.
[[noreturn]] void serve(int fd, pid_t parent, Isolated_child::Server server, const Isolation_limits& limits,
                        std::size_t mapped) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    close_other_descriptors(fd);
    signal(SIGPIPE, SIG_DFL);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (mapped > 0) {
        struct rlimit memory;
        memory.rlim_cur = memory.rlim_max = static_cast<rlim_t>(mapped + limits.memory_bytes);
        setrlimit(RLIMIT_AS, &memory);
    }
    for (;;) {
        std::string request;
        std::uint64_t length = 0;
        if (read_frame(fd, request, limits.message_bytes, -1, length) != Transfer::done) _exit(0);
        std::string reply;
        try {
            reply = server(request);
        } catch (...) {
            _exit(SERVER_THREW);
        }
        if (write_frame(fd, reply, -1) != Transfer::done) _exit(0);
    }
}

// The launcher: a child forked once, when the first child is started, that
// forks every child after it. Forking copies the page tables of the process
// forked, which for a process of some hundred MiB takes tens of
// milliseconds; the launcher stays as small as the process was when it was
// made, so a child costs the same however large the caller has grown since.
// The launcher also reaps the children (they are its own), reporting each
// one's wait status when asked, or, for a child that was stopped after its
// work was done, later and on its own: a process's end (unmapping its
// memory) takes milliseconds that the caller need not wait for.
struct Launch_request {
    // 'l': fork a child serving the descriptor sent along; 'w': wait for
    // child `pid`; 'd': reap child `pid` in the background, killing it when it
    // has not ended within the stop grace.
    char kind;
    Isolated_child::Server server;
    Isolation_limits limits;
    pid_t pid;
};

struct Launch_reply {
    pid_t pid;  // the child forked or waited for; -1 on failure
    int wait_status;  // of the child waited for
    int error;  // errno of a failure
};

struct Launcher {
    pid_t pid = -1;
    pid_t owner = -1;  // the process the launcher serves: a fork of the owner has none
    int control = -1;  // a sequenced-packet socket: one message per request or reply
};

Launcher g_launcher;

// Sends `request`, with `fd` attached when it is not -1.
bool send_request(int control, const Launch_request& request, int fd) {
    struct iovec data = {const_cast<Launch_request*>(&request), sizeof request};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = room;
        message.msg_controllen = sizeof room;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    for (;;) {
        if (sendmsg(control, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) return true;
        if (errno != EINTR) return false;
    }
}

// Receives a request and the descriptor attached to it (-1 when none).
bool receive_request(int control, Launch_request& request, int& fd) {
    fd = -1;
    struct iovec data = {&request, sizeof request};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    ssize_t got;
    while ((got = recvmsg(control, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return got == static_cast<ssize_t>(sizeof request);
}

// A child whose end the launcher reaps on its own, and when it is killed
// if it has not ended by then.
struct Detached_child {
    pid_t pid;
    double kill_at;
};

// Reaps the detached children that have ended and kills those past their
// time (reaped on a later round).
void reap_detached(std::vector<Detached_child>& detached) {
    double now = sys_monotonic_seconds();
    std::size_t kept = 0;
    for (Detached_child& child : detached) {
        if (waitpid(child.pid, nullptr, WNOHANG) != 0) continue;  // reaped, or not ours any more
        if (now >= child.kill_at) {
            kill(child.pid, SIGKILL);
            child.kill_at = now + STOP_GRACE;
        }
        detached[kept++] = child;
    }
    detached.resize(kept);
}

// Waits for the next request while reaping the detached children.
bool next_request(int control, std::vector<Detached_child>& detached, Launch_request& request, int& fd) {
    for (;;) {
        reap_detached(detached);
        if (detached.empty()) break;
        struct pollfd ready = {control, POLLIN, 0};
        if (poll(&ready, 1, 100) != 0) break;
    }
    return receive_request(control, request, fd);
}

// The launcher's side. Never returns.
[[noreturn]] void launch_forever(int control, pid_t owner) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != owner) _exit(0);
    close_other_descriptors(control);
    // Its children are reaped by waitpid, whatever the owner did with SIGCHLD.
    signal(SIGCHLD, SIG_DFL);
    pid_t self = getpid();
    // Read once here: reading it in each child would cost milliseconds.
    std::size_t mapped = mapped_bytes();
    std::vector<Detached_child> detached;
    for (;;) {
        Launch_request request;
        int fd = -1;
        if (!next_request(control, detached, request, fd)) _exit(0);
        Launch_reply reply = {-1, 0, 0};
        if (request.kind == 'l' && fd >= 0) {
            reply.pid = fork();
            reply.error = errno;
            if (reply.pid == 0) {
                close(control);
                serve(fd, self, request.server, request.limits, mapped);
            }
        } else if (request.kind == 'w') {
            while ((reply.pid = waitpid(request.pid, &reply.wait_status, 0)) < 0 && errno == EINTR) {
            }
            reply.error = errno;
        } else if (request.kind == 'd') {
            detached.push_back({request.pid, sys_monotonic_seconds() + STOP_GRACE});
            reply.pid = request.pid;
        }
        if (fd >= 0) close(fd);
        if (send(control, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) _exit(0);
    }
}

// Ends the launcher of this process, if there is one.
void drop_launcher() {
    if (g_launcher.owner == getpid() && g_launcher.pid > 0) {
        close(g_launcher.control);
        kill(g_launcher.pid, SIGKILL);
        while (waitpid(g_launcher.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else if (g_launcher.control >= 0) {
        // Inherited from the process this one was forked from: not ours.
        close(g_launcher.control);
    }
    g_launcher = Launcher();
}

// Makes the launcher when this process has none that runs. Returns false,
// with `failure` telling why, when it cannot.
bool ensure_launcher(std::string& failure) {
    if (g_launcher.owner == getpid() && g_launcher.pid > 0 && waitpid(g_launcher.pid, nullptr, WNOHANG) == 0)
        return true;
    drop_launcher();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        failure = std::string("cannot make a socket pair for the launcher: ") + std::strerror(errno);
        return false;
    }
    pid_t owner = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        failure = std::string("cannot fork the launcher: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        close(ends[0]);
        launch_forever(ends[1], owner);
    }
    close(ends[1]);
    g_launcher.pid = pid;
    g_launcher.owner = owner;
    g_launcher.control = ends[0];
    return true;
}

// Sends `request` to the launcher and waits at most `seconds` (negative:
// without end) for its reply.
Transfer ask_launcher(const Launch_request& request, int fd, double seconds, Launch_reply& reply) {
    if (!send_request(g_launcher.control, request, fd)) return Transfer::failed;
    return read_exactly(g_launcher.control, reinterpret_cast<char*>(&reply), sizeof reply,
                        seconds < 0 ? -1 : sys_monotonic_seconds() + seconds);
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

Isolated_child::~Isolated_child() { stop(); }

bool Isolated_child::start(Server server, const Isolation_limits& limits) {
    _failure.clear();
    if (running()) {
        _failure = "a child is already running";
        return false;
    }
    if (!ensure_launcher(_failure)) return false;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        _failure = std::string("cannot make a socket pair for the child: ") + std::strerror(errno);
        return false;
    }
    Launch_request request = {'l', server, limits, 0};
    Launch_reply reply = {-1, 0, 0};
    Transfer asked = ask_launcher(request, ends[1], STOP_GRACE, reply);
    close(ends[1]);
    if (asked != Transfer::done || reply.pid < 0) {
        _failure = asked == Transfer::done ? std::string("cannot fork the child: ") + std::strerror(reply.error)
                                           : std::string("the launcher of children does not answer");
        if (asked != Transfer::done) drop_launcher();
        close(ends[0]);
        return false;
    }
    _pid = reply.pid;
    _socket = ends[0];
    _limits = limits;
    return true;
}

bool Isolated_child::call(const std::string& request, std::string& reply) {
    _failure.clear();
    if (!running()) {
        _failure = "no child is running";
        return false;
    }
    double deadline = sys_monotonic_seconds() + _limits.seconds;
    Transfer sent = write_frame(_socket, request, deadline);
    if (sent == Transfer::timed_out)
        return lost("did not take a request within " + seconds_text(_limits.seconds) + " s");
    if (sent != Transfer::done) return lost("");
    std::uint64_t length = 0;
    Transfer got = read_frame(_socket, reply, _limits.message_bytes, deadline, length);
    if (got == Transfer::done) return true;
    if (got == Transfer::timed_out) return lost("did not answer within " + seconds_text(_limits.seconds) + " s");
    if (got == Transfer::failed && length > _limits.message_bytes)
        return lost("sent a reply of " + std::to_string(length) + " bytes, more than the " +
                    std::to_string(_limits.message_bytes) + " allowed");
    return lost("");
}

void Isolated_child::stop() {
    if (!running()) return;
    close(_socket);
    _socket = -1;
    pid_t pid = _pid;
    _pid = -1;
    if (g_launcher.owner != getpid()) return;  // see reap
    // The child, idle between requests, ends on the closed socket; the
    // launcher reaps it (or kills it after the grace) without the caller.
    Launch_request request = {'d', nullptr, Isolation_limits(), pid};
    Launch_reply reply = {-1, 0, 0};
    if (ask_launcher(request, -1, STOP_GRACE, reply) != Transfer::done || reply.pid != pid) {
        kill(pid, SIGKILL);
        drop_launcher();
    }
}

bool Isolated_child::lost(const std::string& why) {
    // A child that closed its end has ended or is about to: it gets a moment
    // to do so, and its wait status tells how. One that broke the protocol or
    // ran out of time is killed at once.
    close(_socket);
    _socket = -1;
    int wait_status = reap(why.empty() ? STOP_GRACE : 0.0);
    _failure = why.empty() ? describe_end(wait_status, _limits) : why + " and was stopped";
    return false;
}

int Isolated_child::reap(double seconds) {
    pid_t pid = _pid;
    _pid = -1;
    // A copy of the caller made by fork (whose exit handlers may end objects
    // of the caller's) must not talk to the caller's launcher.
    if (g_launcher.owner != getpid()) return 0;
    if (seconds <= 0) kill(pid, SIGKILL);
    Launch_request request = {'w', nullptr, Isolation_limits(), pid};
    Launch_reply reply = {-1, 0, 0};
    Transfer asked = ask_launcher(request, -1, seconds > 0 ? seconds : STOP_GRACE, reply);
    if (asked == Transfer::timed_out) {
        // The launcher waits for the child, which has not ended by itself.
        kill(pid, SIGKILL);
        asked = read_exactly(g_launcher.control, reinterpret_cast<char*>(&reply), sizeof reply,
                             sys_monotonic_seconds() + STOP_GRACE);
    }
    if (asked != Transfer::done || reply.pid != pid) {
        kill(pid, SIGKILL);
        drop_launcher();
        return 0;
    }
    return reply.wait_status;
}

std::string Isolated_child::describe_end(int wait_status, const Isolation_limits& limits) {
    if (WIFSIGNALED(wait_status)) {
        int number = WTERMSIG(wait_status);
        std::string text = "ended by signal " + std::to_string(number) + " (" + strsignal(number) + ")";
        if (number == SIGKILL)
            text += ", perhaps for want of memory within its limit of " + std::to_string(limits.memory_bytes >> 20) +
                    " MiB";
        return text;
    }
    if (WIFEXITED(wait_status)) {
        int status = WEXITSTATUS(wait_status);
        if (status == SERVER_THREW) return "ended with exit status 70: its work raised an exception";
        return "ended with exit status " + std::to_string(status);
    }
    return "ended";
}
