// osf_store.h - the OSF store of the platform commands osf_present and osf_create.
//
// OSFs are kept as files under one root directory, named by the environment
// variable TREL_OSF_ROOT, one subdirectory per pipeline path and, inside it,
// one per dataset holding one file per data id:
//
//     $TREL_OSF_ROOT/<path>/<dataset>/<data id>
//
// An OSF file holds "name=value" lines: "path", "dataset", "data_id", then one
// "stage.<stage id>=<status>" line per stage in the order given.
#ifndef TREL_OSF_STORE_H
#define TREL_OSF_STORE_H

#include <string>
#include <utility>
#include <vector>

namespace osf {

// Exit statuses shared by the commands.
constexpr int EXIT_CREATED = 0;   // osf_create: the OSF was created
constexpr int EXIT_ERROR = 1;     // any command: usage or system error
constexpr int EXIT_EXISTS = 2;    // osf_create: the OSF was already there
constexpr int EXIT_PRESENT = 55;  // osf_present: the OSF exists
constexpr int EXIT_ABSENT = 56;   // osf_present: no such OSF

// Environment variable naming the root directory of the store.
constexpr const char* ROOT_VARIABLE = "TREL_OSF_ROOT";

// What a command was asked: the three keys and, for osf_create, the stages.
struct Request {
    std::string path;
    std::string dataset;
    std::string data_id;
    std::vector<std::pair<std::string, std::string>> stages;  // stage id, status
};

// Reads "-p PATH -f DATASET -t ID" and, when `with_stages`, any number of
// "-c STAGE -s STATUS" pairs from the arguments after the program name. Every
// option takes the next argument as its value, whatever it looks like.
// Returns false with `error` set on an unknown option, a missing value, a key
// given twice or missing, a "-s" without its "-c", or a value that is not
// acceptable (see valid_key and valid_value).
bool parse_arguments(int argc, char** argv, bool with_stages, Request& request, std::string& error);

// A key (path, dataset, data id) must be non-empty, must not be "." or "..",
// and must hold neither "/" nor a control character, so that it names exactly
// one entry inside the store.
bool valid_key(const std::string& key);

// A stage id or status must be non-empty and hold no control character and,
// for a stage id, no "=".
bool valid_value(const std::string& value, bool is_stage_id);

// The root directory from TREL_OSF_ROOT. Returns false with `error` set when
// the variable is unset or empty or does not name a directory.
bool store_root(std::string& root, std::string& error);

// The OSF file of `request` under `root`.
std::string osf_file(const std::string& root, const Request& request);

// Whether the OSF of `request` exists: 1 yes, 0 no, -1 on an error (`error` set).
int osf_exists(const std::string& root, const Request& request, std::string& error);

// Creates the OSF of `request` atomically: the file is written whole under a
// temporary name and then linked to its name, which fails when it exists, so of
// two concurrent creations exactly one succeeds. Returns EXIT_CREATED,
// EXIT_EXISTS, or EXIT_ERROR with `error` set.
int osf_create(const std::string& root, const Request& request, std::string& error);

}  // namespace osf

#endif
