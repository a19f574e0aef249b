// dataset_list.cpp - reading and writing lists of datasets.
#include "dataset_list.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sys/stat.h>

#include "msg.h"
#include "trel_wfile.h"

namespace {

// The carriage return counts as blank, so an empty line of a file with CRLF line ends is skipped
// and not refused as malformed.
bool is_skipped(const std::string& line) {
    std::string::size_type first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

}  // namespace

std::vector<Dataset_ref> read_dataset_list(std::istream& in, const std::string& source) {
    std::vector<Dataset_ref> datasets;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (is_skipped(line)) continue;
        std::istringstream fields(line);
        Dataset_ref ref;
        std::string extra;
        // Two reads must succeed and a third must fail: "ds1" stops at the missing data id, "ds1
        // 42 x" is refused because of "x". A "#" after the fields is a third field too, not a
        // comment.
        if (!(fields >> ref.dataset >> ref.data_id) || (fields >> extra))
            throw Dataset_list_error(
                source + " line " + std::to_string(number) + ": expected \"DATASET DATA_ID\", found \"" + line + "\"",
                true);
        datasets.push_back(ref);
    }
    // std::getline ends the loop at the end of the input and on a read error alike. Without this
    // check a list cut short by an error would pass for a whole one.
    if (in.bad()) throw Dataset_list_error("cannot read " + source + ": " + std::strerror(errno), false);
    return datasets;
}

std::vector<Dataset_ref> read_dataset_list_file(const std::string& path) {
    if (path == "-") return read_dataset_list(std::cin, "standard input");
    std::ifstream in(path);
    if (!in) throw Dataset_list_error("cannot open the dataset list " + path + ": " + std::strerror(errno), false);
    return read_dataset_list(in, path);
}

std::vector<Dataset_ref> pair_arguments(const std::vector<std::string>& arguments) {
    // An odd count is at least 1, so back() has an element to name. No arguments at all give an
    // empty list.
    if (arguments.size() % 2 != 0)
        throw Dataset_list_error(
            "datasets are given as pairs DATASET DATA_ID; \"" + arguments.back() + "\" has no data id", true);
    std::vector<Dataset_ref> datasets;
    for (std::size_t i = 0; i < arguments.size(); i += 2) datasets.push_back({arguments[i], arguments[i + 1]});
    return datasets;
}

bool write_dataset_list(const std::string& path, const std::vector<Dataset_left>& datasets, std::string& error) {
    std::string text;
    for (const Dataset_left& left : datasets) {
        // A raw line break in a reason would end the comment line, and the rest of the reason
        // would be read back as a dataset.
        if (!left.reason.empty()) text += "# " + msg_escape(left.reason) + "\n";
        text += left.ref.dataset + " " + left.ref.data_id + "\n";
    }
    SYS_wfile* file = SYS_wfile_open(path.c_str(), 0);
    if (file == nullptr) {
        error = "cannot create a temporary file for " + path + ": " + std::strerror(errno);
        return false;
    }
    if (SYS_wfile_write(file, text.data(), text.size()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        SYS_wfile_abort(file);
        return false;
    }
    // The commit releases the writer even when it fails, so no abort may follow here, unlike after
    // a failed write.
    if (SYS_wfile_commit(file) == 0) return true;
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}

// The probe is the writer's own temporary, opened and given up: whatever
// would stop the list being written at the end stops the start instead.
bool check_list_writable(const std::string& path, std::string& error) {
    // A directory needs its own test: the temporary is created beside it, so the open below could
    // succeed and only the commit's rename would fail.
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        error = "cannot write the list " + path + ": it is a directory";
        return false;
    }
    SYS_wfile* probe = SYS_wfile_open(path.c_str(), 0);
    if (probe == nullptr) {
        error = "cannot write the list " + path + ": cannot create a temporary file beside it: " + std::strerror(errno);
        return false;
    }
    SYS_wfile_abort(probe);
    return true;
}
