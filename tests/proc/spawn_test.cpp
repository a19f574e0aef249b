// spawn_test.cpp - SYS_spawn_process: exit statuses, arguments without a
// shell, programs that cannot start, signals and the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proc_test_support.h"
#include "test_support.h"
#include "trel_sys.h"

using proctest::run;
using testsupport::TempDir;

// The child's own exit status comes back unchanged, whatever it is.
TEST(SysSpawnProcess, ReturnsExitStatus)
{
    for (int expected : {0, 1, 3, 55, 56, 255}) {
        SCOPED_TRACE(expected);
        int status = -12345;
        ASSERT_EQ(0, run({"sh", "-c", "exit " + std::to_string(expected)}, &status));
        EXPECT_EQ(expected, status);
    }
}

// Every value reaches the program as one argument, shell characters and all.
TEST(SysSpawnProcess, PassesArgumentsUnchanged)
{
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

// A program that cannot be started, a child killed by a signal and bad
// arguments are failures (-1), never an exit status.
TEST(SysSpawnProcess, FailuresAreMinusOne)
{
    TempDir dir;
    std::string not_executable = dir.file("plain");
    testsupport::write_file(not_executable, "data");
    int status = 77;
    EXPECT_EQ(-1, run({"no_such_program_dolvan_test"}, &status));
    EXPECT_EQ(-1, run({dir.file("absent")}, &status));
    EXPECT_EQ(-1, run({not_executable}, &status));
    EXPECT_EQ(-1, run({"sh", "-c", "kill -TERM $$"}, &status));
    EXPECT_EQ(77, status) << "a failure must not store a status";
    char* const empty[] = {nullptr};
    EXPECT_EQ(-1, SYS_spawn_process(empty, nullptr, &status));
    char sh[] = "true";
    char* const with_second[] = {sh, nullptr};
    EXPECT_EQ(-1, SYS_spawn_process(with_second, "reserved", &status));
}

// A child that outlives the time limit is killed and the spawn fails soon
// after the limit; a quick child under the same limit is unaffected.
TEST(SysSpawnProcess, TimeLimitEndsHungChild)
{
    SYS_set_spawn_timeout(0.3);
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    EXPECT_EQ(-1, run({"sleep", "30"}, &status));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 10.0);
    EXPECT_EQ(0, run({"sh", "-c", "exit 56"}, &status));
    EXPECT_EQ(56, status);
    SYS_set_spawn_timeout(0);
}
