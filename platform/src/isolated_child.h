// isolated_child.h - work on outside input done in a child process of its own.
//
// A library that parses files from outside may abort, crash, ask for an
// impossible amount of memory or loop forever on a hostile input. Work given
// to an Isolated_child runs in a forked copy of the process, bounded in time
// and memory, and answers requests through a pipe: whatever goes wrong there
// fails that work with a text saying how the child ended, never the calling
// process. The platform's FITS layer reads every file this way.
//
// Internal to the platform: not installed, not part of any contract.
#ifndef TREL_ISOLATED_CHILD_H
#define TREL_ISOLATED_CHILD_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// Bounds of one child.
struct Isolation_limits {
    // Wall-clock time the child has to answer one request; it is killed after.
    double seconds = 30.0;
    // Memory the child may map beyond what the process had mapped when it was
    // forked (RLIMIT_AS); an allocation past it fails in the child.
    std::size_t memory_bytes = std::size_t{512} << 20;
    // Longest request or reply; a longer reply ends the child.
    std::size_t message_bytes = std::size_t{64} << 20;
};

class Isolated_child {
public:
    // Answers one request; runs in the child. A plain function: children are
    // forked from a launcher made early (see start), which is a copy of this
    // process and so has every function at the same address.
    using Server = std::string (*)(const std::string& request);

    Isolated_child() = default;
    // Stops the child when it still runs.
    ~Isolated_child();
    Isolated_child(const Isolated_child&) = delete;
    Isolated_child& operator=(const Isolated_child&) = delete;

    // Starts the child, which applies `server` to each request until the
    // caller stops it, then ends with _exit (no exit handlers, no buffers of
    // the caller flushed twice). The child is forked by the process's
    // launcher, a small child of the caller made by the first start, so that
    // a child costs the same however large the caller has grown; it is a copy
    // of the caller as it was then, and must need nothing made since but what
    // its requests carry. In the child the descriptors other than the
    // standard ones and its socket are closed, core dumps are off, and it dies
    // with the launcher, which dies with the caller. Returns false, with
    // failure() telling why, when the child cannot be started or one is
    // already running.
    bool start(Server server, const Isolation_limits& limits = Isolation_limits());

    // Sends `request` and waits for the reply, at most the time limit. Returns
    // true with the reply; false when the child is not running, ended, broke
    // the protocol or did not answer in time (it is then killed): failure()
    // says which, with the signal or exit status, and the child is gone.
    bool call(const std::string& request, std::string& reply);

    // Whether a child was started and has not ended or been stopped.
    bool running() const { return _pid > 0; }

    // How the last start or call failed ("ended by signal 6 (Aborted)", "did
    // not answer within 30 s", ...); empty when nothing failed.
    const std::string& failure() const { return _failure; }

    // Ends the child: closes its socket, which ends its loop. The caller does
    // not wait for the child's end: the launcher reaps it in the background
    // and kills it when it has not ended within a moment. A no-op when none
    // runs.
    void stop();

private:
    // Records why the child is gone, kills and reaps it; returns false.
    bool lost(const std::string& why);
    // The text for a child's wait status.
    static std::string describe_end(int wait_status, const Isolation_limits& limits);
    // Waits for the child to end by itself for `seconds`, then kills it; the
    // wait status comes back.
    int reap(double seconds);

    pid_t _pid = -1;
    int _socket = -1;  // the parent's end of the socket pair
    Isolation_limits _limits;
    std::string _failure;
};

#endif
