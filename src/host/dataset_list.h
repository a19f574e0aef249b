// dataset_list.h - the datasets of a run: read from a list, written back for a rerun.
//
// A list has one dataset a line, "DATASET DATA_ID" separated by blanks or
// tabs. Blank lines and lines whose first non-blank character is "#" are
// skipped.
#ifndef DOLVAN_HOST_DATASET_LIST_H
#define DOLVAN_HOST_DATASET_LIST_H

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

struct Dataset_ref {
    std::string dataset;
    std::string data_id;
};

// A list that cannot be read or holds a malformed line.
class Dataset_list_error : public std::runtime_error {
public:
    Dataset_list_error(const std::string& text, bool usage) : std::runtime_error(text), usage(usage) {}
    bool usage;  // true: malformed content; false: the file cannot be read
};

// Reads the list `in`, named `source` in errors. Throws Dataset_list_error
// (usage) naming the source, the line number and the line when a line does
// not hold exactly two fields.
std::vector<Dataset_ref> read_dataset_list(std::istream& in, const std::string& source);

// Reads the list file `path`, or standard input when `path` is "-". Throws
// Dataset_list_error (not usage) when the file cannot be opened, and as
// read_dataset_list for its content.
std::vector<Dataset_ref> read_dataset_list_file(const std::string& path);

// Pairs positional arguments DATASET DATA_ID ...; throws Dataset_list_error
// (usage) when their number is odd.
std::vector<Dataset_ref> pair_arguments(const std::vector<std::string>& arguments);

// A dataset left to do, and why.
struct Dataset_left {
    Dataset_ref ref;
    std::string reason;  // written as a comment line above it; "" for none
};

// Writes `datasets` as a list to `path`, whole, through the platform's
// whole-file writer (trel_wfile.h): on disk when it returns true. Each reason
// goes on a comment line ("# ...", control characters escaped) above its
// dataset, so that the list reads back as the datasets alone. Returns false
// with `error` set on failure (the earlier file of that name stays, no
// temporary is left).
bool write_dataset_list(const std::string& path, const std::vector<Dataset_left>& datasets, std::string& error);

// Checks, before any work, that write_dataset_list can write `path`: it is
// not a directory and the writer's temporary can be created beside it (the
// probe is given up at once; an existing list is left as it is). Returns
// false with `error` naming the file and the system's reason.
bool check_list_writable(const std::string& path, std::string& error);

#endif
