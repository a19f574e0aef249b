// proc_test_support.cpp - running programs and scripts from the process tests.
#include "proc_test_support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "test_support.h"
#include "trel_sys.h"

namespace proctest {

int run(const std::vector<std::string>& args, int* status)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return SYS_spawn_process(argv.data(), nullptr, status);
}

void write_script(const std::string& path, const std::string& body)
{
    testsupport::write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

}  // namespace proctest
