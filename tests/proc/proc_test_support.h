// proc_test_support.h - running programs and scripts from the process tests.
#ifndef DOLVAN_PROC_TEST_SUPPORT_H
#define DOLVAN_PROC_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace proctest {

// Runs `args` (program first) with SYS_spawn_process. Returns the spawn result
// (0 or -1); the exit status goes to *status.
int run(const std::vector<std::string>& args, int* status);

// Writes an executable shell script `path` with `body` after "#!/bin/sh".
void write_script(const std::string& path, const std::string& body);


}  // namespace proctest

#endif
