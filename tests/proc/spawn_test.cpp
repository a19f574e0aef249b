// spawn_test.cpp - SYS_spawn_process: exit statuses, arguments without a
// shell, programs that cannot start, signals and the time limit.
#include <gtest/gtest.h>
#include <cerrno>
#include <unistd.h>
#include <signal.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "proc_test_support.h"
#include "test_support.h"
#include "trel_sys.h"

using proctest::run;
using testsupport::TempDir;

namespace {

// A shell command that waits until the file `path` exists, for at most a
// minute: a child that must still be running when the test acts.
std::string wait_for_file(const std::string& path) {
    return "i=0; while [ ! -e '" + path + "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done";
}

// Waits until the file `path` holds something, for at most a minute.
bool wait_for_content(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (testsupport::read_file(path).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(1000);
    }
    return true;
}

}  // namespace

// The child's own exit status comes back unchanged, whatever it is.
TEST(SysSpawnProcess, ReturnsExitStatus) {
    for (int expected : {0, 1, 3, 55, 56, 255}) {
        SCOPED_TRACE(expected);
        int status = -12345;
        ASSERT_EQ(0, run({"sh", "-c", "exit " + std::to_string(expected)}, &status));
        EXPECT_EQ(expected, status);
    }
}

// Every value reaches the program as one argument, shell characters and all.
TEST(SysSpawnProcess, PassesArgumentsUnchanged) {
    TempDir dir;
    std::string script = dir.file("echo_args");
    std::string out = dir.file("args.txt");
    proctest::write_script(script, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out + "'");
    std::vector<std::string> values = {"-f", "data set; rm -rf / $(id) `x` | > *", "", "'\"\\"};
    std::vector<std::string> args = {script};
    args.insert(args.end(), values.begin(), values.end());
    int status = -1;
    ASSERT_EQ(0, run(args, &status));
    EXPECT_EQ(0, status);
    std::string expected;
    for (const std::string& value : values) expected += "[" + value + "]\n";
    EXPECT_EQ(expected, testsupport::read_file(out));
}

// A program that cannot be started and bad arguments are failures (-1),
// never an exit status.
TEST(SysSpawnProcess, FailuresAreMinusOne) {
    TempDir dir;
    std::string not_executable = dir.file("plain");
    testsupport::write_file(not_executable, "data");
    int status = 77;
    EXPECT_EQ(-1, run({"no_such_program_dolvan_test"}, &status));
    EXPECT_EQ(-1, run({dir.file("absent")}, &status));
    EXPECT_EQ(-1, run({not_executable}, &status));
    EXPECT_EQ(77, status) << "a failure must not store a status";
    char* const empty[] = {nullptr};
    EXPECT_EQ(-1, SYS_spawn_process(empty, nullptr, &status));
    char sh[] = "true";
    char* const with_second[] = {sh, nullptr};
    EXPECT_EQ(-1, SYS_spawn_process(with_second, "reserved", &status));
}

// A started child that a signal ends, or that outlives the time limit, is a
// command that failed: status 128 + signal, and its end says how it ended.
// The limit ends soon after it is reached; a quick child under the same limit
// is unaffected (the limit leaves a loaded machine ample time to start it).
TEST(SysSpawnProcess, KilledOrTimedOutChildIsAFailedCommand) {
    struct Case {
        std::vector<std::string> command;
        double limit;
        int status;
        SYS_child_end end;
        const char* text;
    };
    const Case cases[] = {
        {{"sh", "-c", "kill -TERM $$"}, 0, 128 + SIGTERM, SYS_CHILD_KILLED, "was killed by signal 15"},
        {{"sleep", "30"}, 1.5, 128 + SIGKILL, SYS_CHILD_TIMED_OUT, "timed out after 1.5 s and was killed"},
        {{"sh", "-c", "exit 56"}, 1.5, 56, SYS_CHILD_EXITED, "exited with status 56"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SYS_set_spawn_timeout(c.limit);
        auto start = std::chrono::steady_clock::now();
        int status = 0;
        EXPECT_EQ(0, run(c.command, &status));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        EXPECT_EQ(c.status, status);
        SYS_child child;
        SYS_spawn_last(&child);
        EXPECT_EQ(c.end, child.end);
        char text[256];
        SYS_child_end_text(&child, text, sizeof text);
        EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
    }
    SYS_set_spawn_timeout(0);
}

// The time limit ends the child's whole process group: a wrapper script's
// own children do not survive it holding the caller's output open.
TEST(SysSpawnProcess, TimeLimitEndsTheWholeProcessGroup) {
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    int saved_stdout = dup(STDOUT_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[1]);
    SYS_set_spawn_timeout(0.3);
    int status = 0;
    int spawned = run({"sh", "-c", "sleep 30 & sleep 30; wait"}, &status);
    SYS_set_spawn_timeout(0);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    EXPECT_EQ(0, spawned);
    EXPECT_EQ(128 + SIGKILL, status);
    // Every writer of the pipe is gone at once: the read sees its end.
    struct pollfd ended = {pipe_fds[0], POLLIN, 0};
    EXPECT_EQ(1, poll(&ended, 1, 5000)) << "a child of the timed-out command still holds the pipe";
    char byte;
    EXPECT_EQ(0, read(pipe_fds[0], &byte, 1));
    close(pipe_fds[0]);
}

namespace {

extern "C" void note_signal(int) {}

}  // namespace

// A child runs in a process group of its own, so that the terminal's Ctrl-C
// (SIGINT to the caller's group) does not reach it; it gets the signals the
// caller ignores at their defaults and standard input from /dev/null.
TEST(SysSpawnProcess, ChildIsSparedTheTerminalsSignals) {
    TempDir dir;
    // A group of the test's own, so that its Ctrl-C reaches no other process.
    setpgid(0, 0);
    struct sigaction caught = {}, previous_int, previous_pipe;
    caught.sa_handler = note_signal;
    sigemptyset(&caught.sa_mask);
    sigaction(SIGINT, &caught, &previous_int);
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignored, &previous_pipe);

    // The child says its group, then waits until it has been sent the
    // interrupt: it is running when the Ctrl-C comes.
    std::string group = dir.file("group");
    std::string script =
        "awk '{print $5}' /proc/$$/stat > " + group + "; read line; " + wait_for_file(dir.file("go")) + "; exit 7";
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &script[0], nullptr};
    SYS_child child;
    ASSERT_EQ(0, SYS_spawn_start(argv, &child));
    ASSERT_TRUE(wait_for_content(group));
    kill(0, SIGINT);  // what the terminal sends to its foreground group
    testsupport::write_file(dir.file("go"), "");
    EXPECT_EQ(0, SYS_spawn_wait_any(&child, 1));
    EXPECT_EQ(SYS_CHILD_EXITED, child.end);
    EXPECT_EQ(7, SYS_child_status(&child));
    EXPECT_NE(std::to_string(getpgrp()) + "\n", testsupport::read_file(group));

    int status = 0;
    EXPECT_EQ(0, run({"sh", "-c", "kill -PIPE $$"}, &status));
    EXPECT_EQ(128 + SIGPIPE, status) << "SIGPIPE stayed ignored in the child";
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
}

// Several children run side by side; each is collected as it ends, and a
// wait with none running says so. The first child ends only after the third
// has been collected, and the third only after the second: children run one
// after the other, or collected in the order they were started, would never
// get there.
TEST(SysSpawnProcess, ChildrenRunSideBySide) {
    TempDir dir;
    const std::string scripts[] = {wait_for_file(dir.file("third_collected")) + "; exit 1", "exit 2",
                                   wait_for_file(dir.file("second_collected")) + "; exit 3"};
    const char* const collected[] = {nullptr, "second_collected", "third_collected"};
    std::vector<SYS_child> children(3);
    for (std::size_t i = 0; i < children.size(); ++i) {
        std::string script = scripts[i];
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &script[0], nullptr};
        ASSERT_EQ(0, SYS_spawn_start(argv, &children[i]));
    }
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        int ended = SYS_spawn_wait_any(children.data(), children.size());
        ASSERT_GE(ended, 0);
        order.push_back(SYS_child_status(&children[static_cast<std::size_t>(ended)]));
        if (collected[ended] != nullptr) testsupport::write_file(dir.file(collected[ended]), "");
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(-1, SYS_spawn_wait_any(children.data(), children.size()));
    EXPECT_EQ(ECHILD, errno);
}

namespace {

// The lines a capture handler received, with the program that wrote them.
struct Captured {
    std::vector<std::string> lines;
};

void capture_line(const SYS_child* child, const char* line, void* data) {
    static_cast<Captured*>(data)->lines.push_back(std::string(child->program) + ": " + line);
}

}  // namespace

// With a handler installed, a child's standard error reaches it line by line
// once the child has ended, named by its program, and no longer the
// parent's standard error; a very long output is cut at the limit and says
// how much was left out. Without a handler nothing is captured.
TEST(SysSpawnProcess, StandardErrorIsCapturedForTheHandler) {
    Captured captured;
    SYS_set_spawn_error_handler(capture_line, &captured);
    int status = -1;
    ASSERT_EQ(0, run({"sh", "-c", "echo first >&2; echo out; printf 'second\\nno line break' >&2; exit 3"}, &status));
    EXPECT_EQ(3, status);
    EXPECT_EQ(captured.lines, (std::vector<std::string>{"sh: first", "sh: second", "sh: no line break"}));

    captured.lines.clear();
    const int big = SYS_ERROR_CAPTURE_LIMIT + 1000;
    ASSERT_EQ(0, run({"sh", "-c", "head -c " + std::to_string(big) + " /dev/zero | tr '\\0' x >&2"}, &status));
    EXPECT_EQ(0, status);
    ASSERT_EQ(captured.lines.size(), 2u);
    EXPECT_EQ(captured.lines[0].size(), std::string("sh: ").size() + SYS_ERROR_CAPTURE_LIMIT);
    EXPECT_EQ(captured.lines[1], "sh: (1000 more bytes not shown)");

    SYS_set_spawn_error_handler(nullptr, nullptr);
    captured.lines.clear();
    ASSERT_EQ(0, run({"sh", "-c", "echo not captured >&2"}, &status));
    EXPECT_TRUE(captured.lines.empty());
}
