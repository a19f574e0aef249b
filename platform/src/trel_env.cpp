// trel_env.cpp - reading the task's resource file and answering item look-ups.
#include "trel_env.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "trel_exceptions.h"

namespace {

// getline leaves the carriage return of a CRLF line ending in place, so '\r' counts as a blank
// here and such files give the same names and values.
const char* const BLANKS = " \t\r";

std::string trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos) return "";
    std::size_t last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

// The error of one line: names the file and the line number.
Bad_val<std::string> line_error(const std::string& file, int line_number, const std::string& what) {
    return Bad_val<std::string>(file, "Resource file " + file + ", line " + std::to_string(line_number) + ": " + what);
}

bool is_comment_or_blank(const std::string& trimmed) {
    return trimmed.empty() || trimmed[0] == '!' || trimmed[0] == '#';
}

// The value of an item as written after "=": BLANKS removed, or the inner
// text of a double-quoted value kept exactly. Throws for an unclosed quote.
std::string item_value(const std::string& raw, const std::string& file, int line_number) {
    std::string value = trim(raw);
    if (value.empty() || value[0] != '"') return value;
    // A lone double quote is both the first and the last character, so the size test is what
    // rejects it as unclosed.
    if (value.size() < 2 || value.back() != '"') {
        throw line_error(file, line_number, "quoted value does not end with a double quote: " + value);
    }
    // Only the outer pair is removed and there are no escapes: "a"b" gives a"b, and "" gives an
    // empty value.
    return value.substr(1, value.size() - 2);
}

}  // namespace

Trel_env::Trel_env(const std::string& resource_file, const std::string& path_name)
    : _resource_file(resource_file), _path_name(path_name) {
    std::ifstream in(resource_file);
    if (!in) {
        throw Bad_val<std::string>(resource_file,
                                   "Cannot read resource file " + resource_file + ": " + std::strerror(errno));
    }
    std::map<std::string, int> first_line;
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        std::string trimmed = trim(line);
        if (is_comment_or_blank(trimmed)) continue;
        std::size_t equals = trimmed.find('=');
        // A line without '=' gets an empty name, so it fails the same test as a line that starts
        // with '='. A blank inside the name, as in "A B = 1", is refused too.
        std::string name = equals == std::string::npos ? "" : trim(trimmed.substr(0, equals));
        if (name.empty() || name.find_first_of(BLANKS) != std::string::npos) {
            throw line_error(resource_file, line_number, "not an item of the form NAME = value: " + trimmed);
        }
        // `_items` holds no positions, so this local map remembers where each name was first seen
        // for the error text.
        auto earlier = first_line.find(name);
        if (earlier != first_line.end()) {
            throw line_error(resource_file, line_number,
                             "item " + name + " given twice (first on line " + std::to_string(earlier->second) + ")");
        }
        first_line[name] = line_number;
        // The split is at the first '=', so "A = b=c" gives A the value "b=c". `equals` is a real
        // position here, since a line without '=' has already thrown.
        _items[name] = item_value(trimmed.substr(equals + 1), resource_file, line_number);
    }
    // The loop ends both at the end of the file and on a read error; only bad() tells them apart.
    // The failing line was not counted, hence the + 1.
    if (in.bad()) {
        throw line_error(resource_file, line_number + 1, std::string("cannot be read: ") + std::strerror(errno));
    }
}

std::string Trel_env::get_res_item(const std::string& name) const {
    auto item = _items.find(name);
    if (item == _items.end()) {
        throw No_entry<std::string>(name, "Resource item " + name + " not found in " + _resource_file);
    }
    return item->second;
}

std::string Trel_env::get_res_item(const char* name) const {
    // Tested first because building a std::string from a null pointer is undefined.
    if (!name) throw No_entry<std::string>("", "Resource item name is null (resource file " + _resource_file + ")");
    return get_res_item(std::string(name));
}

// The map is sorted, so names sharing a prefix are adjacent: the scan starts at the first
// candidate and stops at the first mismatch. With prefix "DB_", "DB_HOST" is stored under "HOST",
// and an item named exactly "DB_" under an empty key. `items` is not cleared, an equal key in it
// is overwritten, and `found` therefore tracks matches separately.
void Trel_env::get_res_class(const std::string& prefix, std::map<std::string, std::string>& items) const {
    bool found = false;
    for (auto item = _items.lower_bound(prefix); item != _items.end(); ++item) {
        if (item->first.compare(0, prefix.size(), prefix) != 0) break;
        items[item->first.substr(prefix.size())] = item->second;
        found = true;
    }
    if (!found) {
        throw No_entry<std::string>(prefix, "No resource item begins with " + prefix + " in " + _resource_file);
    }
}

std::string Trel_env::get_path_name() const {
    if (_path_name.empty()) {
        throw No_entry<std::string>("path_name", "No pipeline path given with resource file " + _resource_file);
    }
    return _path_name;
}

// The value is stored as given: the trimming and quote removal applied to file lines do not happen
// here.
void Trel_env::set_res_item(const std::string& name, const std::string& value) { _items[name] = value; }

bool Trel_env::has_res_item(const std::string& name) const { return _items.count(name) != 0; }
