// osf_commands.cpp - PATH and TREL_OSF_ROOT for the OSF commands.
#include "osf_commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <limits.h>
#include <unistd.h>

#include "trel_env.h"
#include "trel_osf.h"
#include "trel_sys.h"

namespace {

// Readies the process environment so that the OSF commands can be started by name and find their
// root directory. PATH is handled first: a directory is picked, checked for both executables and
// put in front. Then the root is taken from the environment or the resource item, created if asked
// for, and exported. Both results live in the process environment, so child processes started
// afterwards inherit them.
const char* const COMMAND_DIR_ITEM = "OSF_COMMAND_DIR";

// Both files must be executable by this process; a directory with only one of them is refused.
bool holds_commands(const std::string& dir) {
    return access((dir + "/osf_present").c_str(), X_OK) == 0 && access((dir + "/osf_create").c_str(), X_OK) == 0;
}

// The directory of the running executable, or "" when it cannot be told.
std::string program_directory() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    // readlink writes no terminating null, so the string is built from the returned length.
    std::string program(path, static_cast<std::size_t>(length));
    // For "/opt/x/bin/dolvan" this gives "/opt/x/bin". A program directly under "/" gives "",
    // which the caller treats as unknown.
    return program.substr(0, program.rfind('/'));
}

// The directory beside the running executable when it holds the commands (an
// install, or the build tree's bin/), else "" (they are then looked up on PATH).
std::string find_command_directory() {
    std::string dir = program_directory();
    if (dir.empty()) return "";
    return holds_commands(dir) ? dir : "";
}

void prepend_to_path(const std::string& dir) {
    const char* path = std::getenv("PATH");
    // An unset or empty PATH gets no colon, since an empty entry after it would mean the current
    // directory.
    std::string value = path != nullptr && path[0] != '\0' ? dir + ":" + path : dir;
    setenv("PATH", value.c_str(), 1);
}

bool prepare_path(const Trel_env& env, std::string& error) {
    std::string dir;
    // A configured directory that fails the check is an error; there is no fallback to the
    // executable's own directory.
    if (env.has_res_item(COMMAND_DIR_ITEM)) {
        dir = env.get_res_item(COMMAND_DIR_ITEM);
        if (!holds_commands(dir)) {
            error =
                std::string(COMMAND_DIR_ITEM) + " " + dir + " does not hold the executables osf_present and osf_create";
            return false;
        }
    } else {
        dir = find_command_directory();
    }
    if (!dir.empty()) prepend_to_path(dir);
    return true;
}

bool prepare_root(const Trel_env& env, bool create_root, std::string& error) {
    const char* from_environment = std::getenv(OSF_ROOT_VARIABLE);
    std::string root = from_environment != nullptr ? from_environment : "";
    // A variable that is set but empty counts as unset, so the resource item is still consulted.
    if (root.empty() && env.has_res_item(OSF_ROOT_VARIABLE)) root = env.get_res_item(OSF_ROOT_VARIABLE);
    if (root.empty()) {
        error = std::string(OSF_ROOT_VARIABLE) + " (the OSF root directory) is set neither in the environment nor in " +
                env.resource_file();
        return false;
    }
    if (create_root && util_create_if_dir_missing(root.c_str()) != 0) {
        error = "cannot create the OSF root directory " + root + ": " + std::strerror(errno);
        return false;
    }
    setenv(OSF_ROOT_VARIABLE, root.c_str(), 1);
    return true;
}

}  // namespace

bool prepare_osf_commands(const Trel_env& env, bool create_root, std::string& error) {
    // PATH goes first: if it fails, the root is neither created nor exported, while a failing root
    // leaves PATH already changed.
    return prepare_path(env, error) && prepare_root(env, create_root, error);
}
