// trel_path.cpp - file specification utilities: name components, directory
// translation and directory creation.
#include "trel_sys.h"

#include "sys_fault.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The file name of a path split at the extension: root and extension are
// adjacent ranges of the path, the extension starting at the file name's last
// dot unless that dot is its first character.
struct File_parts {
    const char* root;
    std::size_t root_length;
    const char* extension;
    std::size_t extension_length;
};

File_parts split_file_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    std::size_t length = std::strlen(name);
    if (!dot || dot == name) return File_parts{name, length, name + length, 0};
    std::size_t root_length = static_cast<std::size_t>(dot - name);
    return File_parts{name, root_length, dot, length - root_length};
}

// Copies `length` characters of `text` into `out` (of `size` bytes), cut to
// fit and always terminated. Returns false when it was cut.
bool copy_range(char* out, std::size_t size, const char* text, std::size_t length) {
    if (size == 0) return false;
    std::size_t taken = length < size ? length : size - 1;
    std::memcpy(out, text, taken);
    out[taken] = '\0';
    return taken == length;
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Expands the variable reference at spec[at] ('$') onto `out` and returns the
// index after it. A reference that names no set variable, or a "$" that starts
// no reference, is copied as written.
std::size_t expand_reference(const std::string& spec, std::size_t at, std::string& out) {
    bool braced = at + 1 < spec.size() && spec[at + 1] == '{';
    std::size_t name_start = at + (braced ? 2 : 1);
    std::size_t name_end = name_start;
    if (name_end < spec.size() && is_name_start(spec[name_end])) {
        while (name_end < spec.size() && is_name_char(spec[name_end])) ++name_end;
    }
    bool closed = !braced || (name_end < spec.size() && spec[name_end] == '}');
    std::size_t after = braced ? name_end + 1 : name_end;
    const char* value = nullptr;
    if (name_end > name_start && closed) value = std::getenv(spec.substr(name_start, name_end - name_start).c_str());
    if (!value) {
        out += '$';
        return at + 1;
    }
    out += value;
    return after;
}

std::string expand_variables(const std::string& spec) {
    std::string out;
    std::size_t at = 0;
    while (at < spec.size()) {
        if (spec[at] == '$') {
            at = expand_reference(spec, at, out);
            continue;
        }
        out += spec[at++];
    }
    return out;
}

bool is_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes one directory unless it is there; true when it is there afterwards. On failure errno
// keeps mkdir's reason, except that an entry in the way which is not a
// directory gives ENOTDIR.
bool make_directory(const std::string& path) {
    if (is_directory(path)) return true;
    if (sys_fault_due(Sys_operation::mkdir)) return false;
    if (mkdir(path.c_str(), 0777) == 0) return true;
    int reason = errno;
    if (is_directory(path)) return true;
    errno = reason == EEXIST ? ENOTDIR : reason;
    return false;
}

}  // namespace

extern "C" int SYS_old_file_cmpnt(const char* spec, char* component, size_t size, int selector) {
    if (!spec || !component || size == 0) return -1;
    component[0] = '\0';
    if (selector != 1 && selector != 2) return -1;
    File_parts parts = split_file_name(spec);
    bool fits = selector == 1 ? copy_range(component, size, parts.root, parts.root_length)
                              : copy_range(component, size, parts.extension, parts.extension_length);
    if (fits) return 0;
    component[0] = '\0';
    return -1;
}

extern "C" void SYS_void_get_file_name(const char* path, char* root, size_t size) {
    if (!root || size == 0) return;
    root[0] = '\0';
    if (!path) return;
    File_parts parts = split_file_name(path);
    copy_range(root, size, parts.root, parts.root_length);
}

extern "C" void SYS_void_get_file_extension(const char* path, char* extension, size_t size) {
    if (!extension || size == 0) return;
    extension[0] = '\0';
    if (!path) return;
    File_parts parts = split_file_name(path);
    copy_range(extension, size, parts.extension, parts.extension_length);
}

extern "C" int FILE_os_name(const char* spec, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!spec) return -1;
    try {
        std::string translated = expand_variables(spec);
        if (translated.size() >= size) return -1;
        std::memcpy(out, translated.c_str(), translated.size() + 1);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Makes each missing directory of the path from the top down. A failed mkdir
// is fine when the directory is there anyway (it existed, or appeared
// meanwhile; an existing parent may answer EACCES or EROFS rather than EEXIST).
extern "C" int util_create_if_dir_missing(const char* dir) {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::string path(dir);
        for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            std::string prefix = path.substr(0, slash);
            if (!prefix.empty() && !make_directory(prefix)) return -1;
            if (slash == std::string::npos) break;
        }
        if (is_directory(path)) return 0;
        errno = ENOTDIR;
        return -1;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}
