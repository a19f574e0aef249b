// dolvan_obs.cpp - the rule set of one dataset: resource class, file gathering,
// extension forms and destination names.
#include "dolvan_obs.h"

#include "dolvan_common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "msg.h"
#include "osfile_public.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_str.h"
#include "trel_sys.h"

namespace {

const std::string FILTER = "DATASET_FILTER";
const std::string NUMBER_EXT_DELIMETER = "NUMBER_EXT_DELIMETER";
const std::string INGEST_DATA_ID = "INGEST_DATA_ID";

const std::string RENAME_FILES = "RENAME_FILES";
const std::string REMOVE_DANGLE = "REMOVE_DANGLE";
const std::string EMBEDDED_EXT = "EMBEDDED_EXT";
const std::string ASCII_TRAILER_EXTENSION = "ASCII_TRAILER_EXTENSION";
const std::string FITS_TRAILER_EXTENSION = "FITS_TRAILER_EXTENSION";

const char* const DEFAULT_TRA_EXTENSION = "tra";
const char* const DEFAULT_TRL_EXTENSION = "trl";
const int DEFAULT_NUMBER_DELIMETER = 1;

// The allowed-extension entry that lets every extension through.
const std::string WILDCARD = "*";

const char* const DELIMETER_ERROR = "Error finding delimeter for _ext.*";
const char* const DOT_ERROR = "Error finding delimeters for .ext";
const char* const EXTRACT_FAILED = "Could not extract extract extension from ";

using size_type = std::string::size_type;
const size_type NONE = std::string::npos;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `text` with every control character shown as \xNN, so that a name quoted in
// a message cannot begin a log line of its own.
std::string printable(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        if (!is_control(c)) {
            shown += static_cast<char>(c);
            continue;
        }
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(c));
        shown += code;
    }
    return shown;
}

// Why dataset name `name` cannot be put into a search pattern, a path and a
// request file line, or null when it can.
const char* name_fault(const std::string& name) {
    if (name.empty()) return "it is empty";
    if (name == "." || name == "..") return "it names a directory";
    if (name.find('/') != NONE) return "it holds \"/\"";
    for (unsigned char c : name)
        if (is_control(c)) return "it holds a control character";
    return nullptr;
}

// Throws Bad_val (entry: the name) when `name` is unusable. Nothing is
// logged here: the exception's text says it all, and whoever catches it
// reports it, so that the refusal is logged once.
void refuse_unusable_name(const std::string& name) {
    const char* fault = name_fault(name);
    if (!fault) return;
    throw Bad_val<std::string>(name, "Dataset name \"" + printable(name) + "\" refused: " + fault);
}

// `text` with its glob characters escaped, so that the directory search
// matches it literally. Escaping at most doubles the text.
std::string glob_literal(const std::string& text) {
    std::string escaped(2 * text.size() + 1, '\0');
    if (OSFILE_escape(text.c_str(), &escaped[0], escaped.size()) != 0)
        throw Bad_val<std::string>(text, "Cannot escape the dataset name " + printable(text) + " for the search");
    escaped.resize(escaped.find('\0'));
    return escaped;
}

// `spec` with its environment references ($NAME, ${NAME}) expanded, as the
// platform translates directory specifications.
std::string translated_directory(const std::string& spec) {
    for (std::size_t size = spec.size() + 256;; size *= 2) {
        std::string out(size, '\0');
        if (FILE_os_name(spec.c_str(), &out[0], out.size()) == 0) return out.substr(0, out.find('\0'));
        if (size > (std::size_t(1) << 24))
            throw Bad_val<std::string>(spec, "Cannot translate the dataset directory " + printable(spec));
    }
}

// Ends a started directory search on every way out of the gathering.
class Search_guard {
public:
    explicit Search_guard(long& context) : _context(context) {}
    ~Search_guard() { OSFILE_find_end(&_context); }
    Search_guard(const Search_guard&) = delete;
    Search_guard& operator=(const Search_guard&) = delete;

private:
    long& _context;
};

// The current directory, for a relative dataset directory.
std::string current_directory(const std::string& relative) {
    char* current = getcwd(nullptr, 0);
    if (current == nullptr) {
        const std::string text =
            "Cannot make the dataset directory " + printable(relative) + " absolute: " + std::strerror(errno);
        throw Bad_val<std::string>(relative, text);
    }
    std::string absolute = current;
    std::free(current);
    return absolute;
}

// The characters that give a search pattern its meaning.
const char* const PATTERN_CHARACTERS = "*?[\\";

// A dataset directory in the parts it is made of: the current directory (for
// a relative DATASET_DIR) and the dataset name are literal, the operator's
// DATASET_DIR around them is a pattern. `text` is the parts joined as they
// are, `pattern` the same with the literal parts escaped, `wildcards`
// whether the operator's parts hold a pattern character at all.
struct Directory_parts {
    std::string text;
    std::string pattern;
    bool wildcards = false;

    void add_literal(const std::string& part) {
        text += part;
        pattern += glob_literal(part);
    }
    void add_pattern(const std::string& part) {
        text += part;
        pattern += part;
        wildcards = wildcards || part.find_first_of(PATTERN_CHARACTERS) != NONE;
    }
};

// The parts of the directory `spec` (DATASET_DIR, translated) for dataset
// `name`: its first placeholder replaced by the name, made absolute against
// the current directory when it is relative (a leading "./" dropped). An
// absolute directory keeps its form, and so does an empty one, which the
// search and the request read as the root.
Directory_parts directory_parts(std::string spec, const std::string& name) {
    Directory_parts parts;
    if (!spec.empty() && spec[0] != '/') {
        while (spec.compare(0, 2, "./") == 0) spec.erase(0, 2);
        const std::string current = current_directory(spec);
        if (spec == "." || spec.empty()) {
            parts.add_literal(current);
            return parts;
        }
        parts.add_literal(current + (current == "/" ? "" : "/"));
    }
    const size_type placeholder = spec.find(NAME_PLACEHOLDER);
    if (placeholder == NONE) {
        parts.add_pattern(spec);
        return parts;
    }
    parts.add_pattern(spec.substr(0, placeholder));
    parts.add_literal(name);
    parts.add_pattern(spec.substr(placeholder + NAME_PLACEHOLDER.size()));
    return parts;
}

// The directories in which the search over `pattern` finds something, each
// once, in byte order: every match with its last `depth` components
// dropped.
std::vector<std::string> directories_of_matches(const std::string& pattern, std::size_t depth) {
    std::vector<std::string> directories;
    long context = 0;
    if (OSFILE_init(pattern.c_str(), &context) != 0) return directories;
    Search_guard search(context);
    char path[OSFILE_NAME_SIZE];
    while (OSFILE_find(&context, path) == 0) {
        std::string directory = path;
        for (std::size_t level = 0; level < depth; ++level) {
            const size_type slash = directory.rfind('/');
            directory = slash == NONE ? std::string() : directory.substr(0, slash);
        }
        if (std::find(directories.begin(), directories.end(), directory) == directories.end())
            directories.push_back(directory);
    }
    std::sort(directories.begin(), directories.end());
    return directories;
}

// The search pattern of the dataset's files below its directory: `filter`
// (DATASET_FILTER) with its first placeholder replaced by the name, escaped,
// when the directory `dir_spec` (DATASET_DIR) holds none. Throws Bad_val,
// after an ERROR line naming `directory` + "/" + `filter`, when neither
// holds one.
std::string filter_part(const std::string& filter, const std::string& dir_spec, const std::string& name,
                        const std::string& directory) {
    if (dir_spec.find(NAME_PLACEHOLDER) != NONE) return filter;
    const size_type placeholder = filter.find(NAME_PLACEHOLDER);
    if (placeholder == NONE) {
        const std::string text = "No " + NAME_PLACEHOLDER + " in the dataset filter " + directory + "/" + filter;
        Msg msg("");
        msg << sev(Msg::E) << type("ERROR") << text << endm;
        throw Bad_val<std::string>(directory + "/" + filter, text);
    }
    std::string pattern = filter;
    pattern.replace(placeholder, NAME_PLACEHOLDER.size(), glob_literal(name));
    return pattern;
}

// Where a dataset's files are: its directory as the request names it, and
// that directory as the search pattern begins.
struct Located_directory {
    std::string directory;
    std::string search;
};

// Locates the directory of `parts` for the search `filter` below it. A
// directory without pattern characters is itself. One with them is the one
// directory in which its files are found; when none is found, it stays as
// written (the search finds nothing and says so). Throws Bad_val (entry: the
// directory as written) when the files lie in more than one directory: a
// request names one directory.
Located_directory locate(const Directory_parts& parts, const std::string& filter, const std::string& data_id) {
    if (!parts.wildcards) return {parts.text, glob_literal(parts.text)};
    const std::size_t depth = static_cast<std::size_t>(std::count(filter.begin(), filter.end(), '/')) + 1;
    const std::vector<std::string> found = directories_of_matches(parts.pattern + "/" + filter, depth);
    if (found.empty()) return {parts.text, parts.pattern};
    if (found.size() > 1)
        throw Bad_val<std::string>(
            parts.text, "The dataset directory " + printable(parts.text) + " (" + DATASET_DIR + " of data id " +
                            data_id + ") matches " + filter + " in " + std::to_string(found.size()) + " directories, " +
                            printable(found[0]) + " and " + printable(found[1]) +
                            (found.size() > 2 ? " among them" : "") + ": a request names one directory");
    return {found[0], glob_literal(found[0])};
}

// The leading decimal integer of `text` as atoi reads it (0 when there is
// none), held to the range of int instead of atoi's undefined overflow.
int leading_integer(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void log_debug(Msg& msg, const std::string& text) { msg << sev(Msg::D) << type("DEBUG") << text << endm; }

void log_info(const std::string& text) {
    Msg msg("");
    msg << sev(Msg::I) << type("INFO") << text << endm;
}

// Logs `error_line` as an ERROR and throws Bad_val with `message`.
[[noreturn]] void fail_extraction(const std::string& error_line, const std::string& message) {
    Msg msg("");
    msg << sev(Msg::E) << type("ERROR") << error_line << endm;
    throw Bad_val<std::string>("", message);
}

// Underscore form: the text after the `parts`-th "_" counted leftwards from
// `end` (exclusive) up to `end` (exclusive), upper-cased; empty when `parts`
// is 0 or less. Only the final text is copied.
std::string underscore_extension(const std::string& path, size_type end, int parts) {
    size_type start = end;
    size_type search = end;
    for (int part = 0; part < parts; ++part) {
        // rfind from NONE would search the whole path again: an underscore
        // at position 0 leaves nothing further to the left.
        const size_type underscore = search == NONE ? NONE : path.rfind('_', search);
        if (underscore == NONE) fail_extraction(DELIMETER_ERROR, EXTRACT_FAILED + path);
        start = underscore;
        search = underscore == 0 ? NONE : underscore - 1;
    }
    if (start == end) return std::string();
    return STR_upper(path.substr(start + 1, end - start - 1));
}

// Dangle form: the text between the first "." and the first "_" after it.
std::string dangle_extension(const std::string& path) {
    Msg msg("");
    msg << sev(Msg::I) << "Removing dangle from extension" << endm;
    const size_type dot = path.find('.');
    const size_type underscore = dot == NONE ? NONE : path.find('_', dot);
    if (underscore == NONE)
        fail_extraction("REMOVE_DANGLE is not allowed on extension missing dangle: " + path, "Failed REMOVE_DANGLE");
    return STR_upper(path.substr(dot + 1, underscore - dot - 1));
}

// Plain form: the text after the last ".".
std::string plain_extension(const std::string& path) {
    const size_type dot = path.rfind('.');
    if (dot == NONE) fail_extraction(DOT_ERROR, EXTRACT_FAILED + path);
    return STR_upper(path.substr(dot + 1));
}

// Walks the upper-cased allowed entries for `extension`: an equal entry allows
// it and ends the walk, "*" allows it and lets the walk go on.
bool is_allowed(Msg& msg, const std::string& extension, const std::vector<std::string>& upper_entries) {
    bool allowed = false;
    for (const std::string& entry : upper_entries) {
        if (entry == extension) {
            log_debug(msg, extension + " is valid ");
            return true;
        }
        if (entry == WILDCARD) {
            log_debug(msg, "wildcard match ");
            allowed = true;
        }
    }
    return allowed;
}

// Destination under RENAME_FILES: FITS files keep their name, others get
// their extension (without dot) behind an underscore and ".fits".
std::string renamed(const std::string& root, const std::string& extension) {
    if (extension.compare(0, FITS_SUFFIX.size(), FITS_SUFFIX) == 0) {
        log_info("File already in FITS.  No need to rename.");
        return root + extension;
    }
    // A name without extension has nothing to keep behind an underscore.
    if (extension.empty()) return root + FITS_SUFFIX;
    return root + "_" + extension.substr(1) + FITS_SUFFIX;
}

// Destination under REMOVE_DANGLE: the name up to its last underscore.
std::string without_dangle(const std::string& full_name) {
    const size_type underscore = full_name.rfind('_');
    if (underscore != NONE) return full_name.substr(0, underscore);
    log_info("No dangle found for " + full_name);
    return full_name;
}

}  // namespace

Dolvan_obs::Dolvan_obs(const Trel_env& env, const std::string& name, const std::string& data_id)
    : _resources(),
      _name(name),
      _data_id(data_id),
      _rename_files(false),
      _remove_dangle(false),
      _convert_to_fits(false),
      _tra_extension(),
      _trl_extension(),
      _number_delimeter(0),
      _embedded_ext(false),
      _ingest_data_id() {
    Msg msg("");
    refuse_unusable_name(_name);

    try {
        env.get_res_class(STR_upper(_data_id) + ".", _resources);
    } catch (const No_entry<std::string>&) {
        msg << "The data_id, " << _data_id << " is not supported" << endm;
        throw No_entry<std::string>("", "Data id not supported");
    }

    _rename_files = read_flag(RENAME_FILES);
    _remove_dangle = read_flag(REMOVE_DANGLE);
    _convert_to_fits = read_flag(CONVERT_ASCII);

    _tra_extension = DEFAULT_TRA_EXTENSION;
    read_optional(ASCII_TRAILER_EXTENSION, _tra_extension);
    _trl_extension = DEFAULT_TRL_EXTENSION;
    read_optional(FITS_TRAILER_EXTENSION, _trl_extension);

    _number_delimeter = DEFAULT_NUMBER_DELIMETER;
    std::string delimeter;
    if (read_optional(NUMBER_EXT_DELIMETER, delimeter)) _number_delimeter = leading_integer(delimeter);

    _embedded_ext = read_flag(EMBEDDED_EXT);

    _ingest_data_id = _data_id;
    read_optional(INGEST_DATA_ID, _ingest_data_id);

    msg << sev(Msg::I) << std::endl << endm;
}

Dolvan_obs::~Dolvan_obs() {}

bool Dolvan_obs::read_optional(const std::string& key, std::string& value) const {
    const auto item = _resources.find(key);
    if (item != _resources.end()) {
        value = item->second;
        return true;
    }
    Msg msg("");
    log_debug(msg, "For data_id " + _data_id + ", found NO keyword " + key);
    return false;
}

bool Dolvan_obs::read_flag(const std::string& key) const {
    std::string value;
    return read_optional(key, value) && is_yes(value);
}

std::string Dolvan_obs::get_res(const std::string& key) const {
    std::string value;
    if (!read_optional(key, value)) throw No_entry<std::string>(key, "");
    return value;
}

std::string Dolvan_obs::get_directory() const {
    const std::string dir_spec = get_res(DATASET_DIR);
    const Directory_parts parts = directory_parts(translated_directory(dir_spec), _name);
    if (!parts.wildcards) return parts.text;
    return locate(parts, filter_part(get_res(FILTER), dir_spec, _name, parts.text), _data_id).directory;
}

std::string Dolvan_obs::get_file_filter() const {
    const std::string filter = get_res(FILTER);
    const std::string dir_spec = get_res(DATASET_DIR);
    const Directory_parts parts = directory_parts(translated_directory(dir_spec), _name);
    // The first placeholder of DATASET_DIR + "/" + DATASET_FILTER is the
    // name: the filter's own is replaced only when the directory has none.
    const std::string pattern = filter_part(filter, dir_spec, _name, parts.text);
    return locate(parts, pattern, _data_id).search + "/" + pattern;
}

void Dolvan_obs::warn_of_kept_placeholders(const Trel_env& env) {
    std::map<std::string, std::string> items;
    try {
        env.get_res_class("", items);
    } catch (const No_entry<std::string>&) {
        return;  // an environment without items has no class either
    }
    const std::string dir_suffix = "." + DATASET_DIR;
    for (const auto& item : items) {
        const std::string& key = item.first;
        if (key.size() <= dir_suffix.size() ||
            key.compare(key.size() - dir_suffix.size(), dir_suffix.size(), dir_suffix) != 0)
            continue;
        const std::string class_name = key.substr(0, key.size() - dir_suffix.size());
        const auto filter = items.find(class_name + "." + FILTER);
        if (filter == items.end() || item.second.find(NAME_PLACEHOLDER) == NONE ||
            filter->second.find(NAME_PLACEHOLDER) == NONE)
            continue;
        Msg msg("");
        msg << sev(Msg::W) << "Data id class " << class_name << ": " << NAME_PLACEHOLDER << " stands in both " << key
            << " and " << filter->first << "; only the first, in " << key << ", is replaced by the dataset name, so "
            << filter->first << " matches only file names that hold " << NAME_PLACEHOLDER
            << " itself and every dataset of the class will fail with \"No files for\"" << endm;
    }
}

std::string Dolvan_obs::get_name() const { return _name; }
std::string Dolvan_obs::get_data_id() const { return _data_id; }
std::string Dolvan_obs::get_tra_extension() const { return _tra_extension; }
std::string Dolvan_obs::get_trl_extension() const { return _trl_extension; }
std::string Dolvan_obs::get_ingest_dataid() const { return _ingest_data_id; }
bool Dolvan_obs::do_FITS_conversion() const { return _convert_to_fits; }

std::map<std::string, std::string> Dolvan_obs::gather_files(std::vector<std::string> valid_ext) const {
    const std::string filter = get_file_filter();
    Msg msg("");
    long context = 0;
    const int status = OSFILE_init(filter.c_str(), &context);
    msg << sev(Msg::D) << type("DEBUG") << "Filter is " << filter << ", status is " << status << endm;
    if (status != 0) throw Bad_val<std::string>("", "Error creating OSFILE context");
    Search_guard search(context);
    log_debug(msg, "Filter is " + filter);

    // Upper-cased once here rather than once per file.
    for (std::string& entry : valid_ext) entry = STR_upper(entry);

    std::map<std::string, std::string> kept;
    char path[OSFILE_NAME_SIZE];
    while (OSFILE_find(&context, path) == 0) {
        std::string extension = extract_extension(path);
        log_debug(msg, std::string("Filename is ") + path + ", ext is " + extension);
        if (!is_allowed(msg, extension, valid_ext)) {
            log_debug(msg, std::string(path) + " NOT an allowed member");
            continue;
        }
        // The search delivers paths in order, so the hint makes each insertion
        // constant time; any other order is still placed correctly.
        kept.emplace_hint(kept.end(), path, std::move(extension));
        log_debug(msg, std::string(path) + " IS  an allowed member");
    }
    return kept;
}

std::string Dolvan_obs::extract_extension(const std::string& file_name) const {
    size_type end = file_name.rfind(FITS_SUFFIX);
    if (end == NONE && _embedded_ext) {
        Msg msg("");
        log_debug(msg, "An EMBEDDED_EXT is being searched for in " + file_name);
        end = file_name.rfind('.');
    }
    if (end != NONE) return underscore_extension(file_name, end, _number_delimeter);
    if (_remove_dangle) return dangle_extension(file_name);
    return plain_extension(file_name);
}

std::string Dolvan_obs::get_destination_name(const std::string& this_file) const {
    char root[TEXT_BUFFER_SIZE];
    char extension[TEXT_BUFFER_SIZE];
    SYS_void_get_file_name(this_file.c_str(), root, sizeof root);
    SYS_void_get_file_extension(this_file.c_str(), extension, sizeof extension);
    if (_rename_files) return renamed(root, extension);
    const std::string full_name = std::string(root) + extension;
    if (_remove_dangle) return without_dangle(full_name);
    return full_name;
}
