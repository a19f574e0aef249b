// reliability_support.h - what the bad-input and fault tests share: the table
// of awkward names, a child process with a small file size limit, and paths
// under which nothing can be created, even by root.
#ifndef DOLVAN_RELIABILITY_SUPPORT_H
#define DOLVAN_RELIABILITY_SUPPORT_H

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace reliability {

// A dataset name or data id that breaks code pasting values into statements,
// commands, formats, search patterns or request file lines.
struct Odd_name {
    const char* label;  // what the case is about, for SCOPED_TRACE
    std::string text;
    bool has_control;  // holds a control character (refused as a dataset name)
};

// Quotes, semicolons, percent signs, blanks, control characters, non-ASCII
// text and a 4096-character name.
std::vector<Odd_name> odd_names();

// Longest name a directory entry may have on the file systems we run on.
const std::size_t FILE_NAME_MAX = 255;

// A fresh directory whose whole path is in lower case, as the request file
// writer needs (it lower-cases the whole name it composes, directory
// included), removed with everything in it when the object goes. Its path
// ends with "/".
class Lower_case_dir {
public:
    Lower_case_dir();
    ~Lower_case_dir();
    Lower_case_dir(const Lower_case_dir&) = delete;
    Lower_case_dir& operator=(const Lower_case_dir&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Runs `body` in a forked child whose file size limit is `limit` bytes, with
// SIGXFSZ ignored so that an over-long write fails with EFBIG instead of
// ending the child. Returns the value `body` returned (0 to 255), or -1 when
// the child did not end by itself.
int run_with_file_size_limit(rlim_t limit, const std::function<int()>& body);

// A directory path inside the existing directory `dir` (with or without a
// final "/") whose parent is a regular file: creating anything under it fails
// with ENOTDIR whatever the process's privileges.
std::string blocked_dir(const std::string& dir);

}  // namespace reliability

#endif
