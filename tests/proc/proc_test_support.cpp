// proc_test_support.cpp - running programs and scripts from the process tests.
#include "proc_test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "test_support.h"
#include "trel_sys.h"

namespace proctest {

int run(const std::vector<std::string>& args, int* status) {
    std::vector<char*> argv;
    // The pointers refer into `args`, so its strings must stay alive and unchanged until the spawn
    // returns.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return SYS_spawn_process(argv.data(), nullptr, status);
}

std::vector<int> run_together(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> children;
    for (const std::vector<std::string>& command : commands) {
        pid_t child = fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            // execv searches no PATH, so the program must be given as a path; it returns only on
            // failure.
            execv(argv[0], argv.data());
            // _exit skips the exit handlers and stdio buffers copied from the parent; the caller
            // sees status 127.
            _exit(127);
        }
        // A failed fork's -1 is kept too, so that statuses line up with commands.
        children.push_back(child);
    }
    std::vector<int> statuses;
    for (pid_t child : children) {
        int wait_status = 0;
        // Without the `child > 0` test, waitpid(-1) would collect some other child.
        bool ended = child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status);
        statuses.push_back(ended ? WEXITSTATUS(wait_status) : -1);
    }
    return statuses;
}

void write_script(const std::string& path, const std::string& body) {
    testsupport::write_file(path, "#!/bin/sh\n" + body + "\n");
    // chmod, unlike a creation mode, is not narrowed by the umask.
    chmod(path.c_str(), 0755);
}

}  // namespace proctest
