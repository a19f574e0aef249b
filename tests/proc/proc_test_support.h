// proc_test_support.h - running programs and scripts from the process tests.
#ifndef DOLVAN_PROC_TEST_SUPPORT_H
#define DOLVAN_PROC_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace proctest {

// Runs `args` (program first) with SYS_spawn_process. Returns the spawn result
// (0 or -1); the exit status goes to *status.
int run(const std::vector<std::string>& args, int* status);

// Starts every command of `commands` (program first) at once, as child
// processes of their own, and waits for all of them. Returns their exit
// statuses in order; -1 for one that did not exit normally.
std::vector<int> run_together(const std::vector<std::vector<std::string>>& commands);

// Writes an executable shell script `path` with `body` after "#!/bin/sh".
void write_script(const std::string& path, const std::string& body);

}  // namespace proctest

#endif
