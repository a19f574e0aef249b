// fuzz_rules.cpp - the dataset rule set over arbitrary dataset names, data ids,
// rule values and file names: extension extraction, destination names, the
// file filter and the gathering of files whose names hold glob characters.
//
// Input: byte 0 holds the flags (bit 0 RENAME_FILES, bit 1 REMOVE_DANGLE,
// bit 2 EMBEDDED_EXT, bit 3 the input's own DATASET_FILTER instead of
// "<DATASET_NAME>*"), the rest is split at line feeds into the dataset name,
// the data id, NUMBER_EXT_DELIMETER, DATASET_FILTER and then file names.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dolvan_obs.h"
#include "fuzz_support.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_str.h"

using fuzzsupport::fail;

namespace {

// Files of the searched directory: names with glob characters, blanks,
// several dots and underscores, so that a name that is not escaped matches
// more than it should.
const char* const DATA_FILES[] = {"abc.fits", "abc_raw.fits",  "a*c_x.tra", "a?c.trl", "[ab]c.txt",
                                  "ab\\c.d",  "odd name.fits", "x.y.z_q",   "noext",   "abc_1_2.fits.gz"};

// Longest file name checked against the platform's own name split: the
// component buffers hold 4096 bytes.
const size_t CHECKED_NAME_LENGTH = 4000;

struct Rules {
    bool rename_files;
    bool remove_dangle;
    bool embedded_ext;
    bool own_filter;
    std::string name;
    std::string data_id;
    std::string delimeter;
    std::string filter;
    std::vector<std::string> files;
};

Rules parse_input(const uint8_t* data, size_t size) {
    Rules rules{};
    if (size == 0) return rules;
    rules.rename_files = data[0] & 1;
    rules.remove_dangle = data[0] & 2;
    rules.embedded_ext = data[0] & 4;
    rules.own_filter = data[0] & 8;
    std::vector<std::string> parts = fuzzsupport::split(std::string(data + 1, data + size), '\n');
    parts.resize(std::max<size_t>(parts.size(), 4));
    rules.name = parts[0];
    rules.data_id = parts[1];
    rules.delimeter = parts[2];
    // The filter stays inside the searched directory.
    for (char c : parts[3])
        if (c != '/') rules.filter += c;
    rules.files.assign(parts.begin() + 4, parts.end());
    return rules;
}

const std::string& data_dir() {
    static const std::string dir = [] {
        std::string path = fuzzsupport::scratch_file("data");
        mkdir(path.c_str(), 0755);
        for (const char* name : DATA_FILES) fuzzsupport::write_bytes(path + "/" + name, nullptr, 0);
        return path;
    }();
    return dir;
}

// An environment holding the resource class of `rules`' data id.
Trel_env make_env(const Rules& rules) {
    static const Trel_env empty = [] {
        std::string path = fuzzsupport::scratch_file("empty.rsc");
        fuzzsupport::write_bytes(path, nullptr, 0);
        return Trel_env(path, "");
    }();
    Trel_env env = empty;
    const std::string prefix = STR_upper(rules.data_id) + ".";
    env.set_res_item(prefix + "DATASET_DIR", data_dir());
    env.set_res_item(prefix + "DATASET_FILTER", rules.own_filter ? rules.filter : "<DATASET_NAME>*");
    env.set_res_item(prefix + "RENAME_FILES", rules.rename_files ? "Y" : "N");
    env.set_res_item(prefix + "REMOVE_DANGLE", rules.remove_dangle ? "y" : "n");
    env.set_res_item(prefix + "EMBEDDED_EXT", rules.embedded_ext ? "Yes" : "No");
    env.set_res_item(prefix + "NUMBER_EXT_DELIMETER", rules.delimeter);
    return env;
}

bool has_lower_case(const std::string& text) {
    for (char c : text)
        if (c >= 'a' && c <= 'z') return true;
    return false;
}

// The extension is upper case and comes from the name itself.
void check_extension(const Dolvan_obs& obs, const std::string& file) {
    try {
        std::string extension = obs.extract_extension(file);
        if (has_lower_case(extension)) fail("extension not in upper case: " + extension);
        if (STR_upper(file).find(extension) == std::string::npos) fail("extension not part of the name: " + extension);
    } catch (const Bad_val<std::string>&) {
    }
}

// The destination is a bare file name; without renaming rules it is the
// file's own name.
void check_destination(const Dolvan_obs& obs, const Rules& rules, const std::string& file) {
    std::string destination = obs.get_destination_name(file);
    if (destination.find('/') != std::string::npos) fail("destination holds a directory: " + destination);
    bool plain = !rules.rename_files && !rules.remove_dangle;
    bool checkable = file.size() < CHECKED_NAME_LENGTH && file.find('\0') == std::string::npos;
    if (!plain || !checkable) return;
    std::string bare = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    if (destination != bare) fail("plain destination " + destination + " differs from " + bare);
}

// Every gathered file lies in the searched directory and, under the fixed
// filter, begins with the dataset name taken literally.
void check_gathering(const Dolvan_obs& obs, const Rules& rules) {
    std::map<std::string, std::string> files;
    try {
        files = obs.gather_files({"*"});
    } catch (const Trel_exceptions&) {
        return;
    }
    const std::string prefix = data_dir() + "/";
    for (const auto& file : files) {
        if (file.first.compare(0, prefix.size(), prefix) != 0) fail("gathered outside the directory: " + file.first);
        if (has_lower_case(file.second)) fail("gathered extension not in upper case: " + file.second);
        if (!rules.own_filter && file.first.compare(prefix.size(), rules.name.size(), rules.name) != 0)
            fail("gathered " + file.first + " for dataset " + rules.name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rules rules = parse_input(data, size);
    Trel_env env = make_env(rules);
    try {
        Dolvan_obs obs(env, rules.name, rules.data_id);
        if (rules.name.find('/') != std::string::npos || rules.name.find('\n') != std::string::npos)
            fail("unusable dataset name accepted: " + rules.name);
        for (const std::string& file : rules.files) {
            check_extension(obs, file);
            check_destination(obs, rules, file);
        }
        try {
            obs.get_file_filter();
        } catch (const Trel_exceptions&) {
        }
        check_gathering(obs, rules);
    } catch (const Bad_val<std::string>&) {
    } catch (const No_entry<std::string>&) {
    }
    return 0;
}
