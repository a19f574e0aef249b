// isolated_child_test.cpp - Isolated_child: work in a child answers request
// after request, and a child that aborts, crashes, exits, throws, hangs or
// runs out of memory fails its call with a text saying how, never the caller.
#include "isolated_child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Answers each request with its reverse; the request names a misdeed to do
// instead: abort, crash, exit 3, throw, hang, or allocate 1 GiB.
std::string misbehaving_server(const std::string& request) {
    if (request == "abort") std::abort();
    if (request == "crash") std::raise(SIGSEGV);
    if (request == "exit") _exit(3);
    if (request == "throw") throw std::runtime_error("thrown");
    if (request == "hang") pause();
    if (request == "pid") return std::to_string(getpid());
    if (request == "allocate") {
        std::vector<char> block(std::size_t{1} << 30, 'x');
        return block.back() == 'x' ? "allocated" : "";
    }
    return std::string(request.rbegin(), request.rend());
}

// Limits of the children here: 64 MiB, and `seconds` to answer (generous by
// default: a sanitizer build takes its time to report a crash before the
// child ends).
Isolation_limits quick_limits(double seconds = 30.0) {
    Isolation_limits limits;
    limits.seconds = seconds;
    limits.memory_bytes = std::size_t{64} << 20;
    return limits;
}

}  // namespace

// Requests are answered one after another by the same child, any size.
TEST(IsolatedChild, AnswersRequestAfterRequest) {
    Isolated_child child;
    ASSERT_TRUE(child.start(misbehaving_server, quick_limits())) << child.failure();
    for (const std::string& request : {std::string("abc"), std::string(), std::string(1 << 20, 'q') + "z"}) {
        std::string reply;
        ASSERT_TRUE(child.call(request, reply)) << child.failure();
        EXPECT_EQ(std::string(request.rbegin(), request.rend()), reply);
    }
    EXPECT_TRUE(child.running());
    child.stop();
    EXPECT_FALSE(child.running());
    child.stop();  // a no-op now
}

// Each way a child can go wrong fails the call with its own text (here its
// start); the child is gone, later calls fail, and a new child can be
// started.
TEST(IsolatedChild, MisbehavingChildFailsOnlyItsCall) {
    struct Case {
        const char* request;
        const char* failure;
    };
    const Case cases[] = {
        {"abort", "ended by signal 6 (Aborted)"},
        // Under AddressSanitizer its handler turns the crash into an abort.
        {"crash", "ended by signal "},
        {"exit", "ended with exit status 3"},
        {"throw", "ended with exit status 70: its work raised an exception"},
        {"hang", "did not answer within 0.5 s and was stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Isolated_child child;
        ASSERT_TRUE(child.start(misbehaving_server, quick_limits(std::string(c.request) == "hang" ? 0.5 : 30.0)))
            << child.failure();
        std::string reply;
        EXPECT_FALSE(child.call(c.request, reply));
        EXPECT_EQ(c.failure, child.failure().substr(0, std::string(c.failure).size())) << child.failure();
        EXPECT_FALSE(child.running());
        EXPECT_FALSE(child.call("again", reply));
        EXPECT_EQ("no child is running", child.failure());
        ASSERT_TRUE(child.start(misbehaving_server, quick_limits())) << child.failure();
        ASSERT_TRUE(child.call("ok", reply)) << child.failure();
        EXPECT_EQ("ko", reply);
    }
}

// Memory beyond the child's limit cannot be had there: the allocation fails
// in the child (which then ends), not in the caller.
TEST(IsolatedChild, MemoryIsBoundedInTheChild) {
    Isolated_child child;
    ASSERT_TRUE(child.start(misbehaving_server, quick_limits())) << child.failure();
    std::string reply;
    EXPECT_FALSE(child.call("allocate", reply));
    EXPECT_NE(child.failure().find("ended"), std::string::npos) << child.failure();
}

// A child is started once at a time.
// A stopped child is not waited for, yet it ends and is reaped: no child
// lingers, not even as a zombie, after many stops.
TEST(IsolatedChild, StoppedChildrenEndAndAreReaped) {
    std::vector<pid_t> pids;
    for (int round = 0; round < 20; ++round) {
        Isolated_child child;
        ASSERT_TRUE(child.start(misbehaving_server, quick_limits())) << child.failure();
        std::string reply;
        ASSERT_TRUE(child.call("pid", reply)) << child.failure();
        pids.push_back(static_cast<pid_t>(std::stol(reply)));
        child.stop();
    }
    for (pid_t pid : pids) {
        int waited_ms = 0;
        while (kill(pid, 0) == 0 && waited_ms < 10000) {
            usleep(10000);
            waited_ms += 10;
        }
        EXPECT_NE(0, kill(pid, 0)) << "child " << pid << " was not reaped";
    }
}

TEST(IsolatedChild, StartsOneChildAtATime) {
    Isolated_child child;
    ASSERT_TRUE(child.start(misbehaving_server, quick_limits()));
    EXPECT_FALSE(child.start(misbehaving_server, quick_limits()));
    EXPECT_EQ("a child is already running", child.failure());
    std::string reply;
    EXPECT_TRUE(child.call("x", reply)) << child.failure();
}
