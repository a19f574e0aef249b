// osfile.cpp - directory search over a glob pattern, delivered in byte order.
#include "osfile_public.h"

#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// One prepared search: every match, sorted, and the next one to deliver.
struct Osfile_search {
    std::vector<std::string> paths;
    std::size_t next = 0;
};

// A directory that does not exist (or is not a directory) just has no
// matches; any other read error makes the search fail.
int on_glob_error(const char*, int error_number) { return error_number == ENOENT || error_number == ENOTDIR ? 0 : 1; }

// glob(3) sorts by the locale's collation; the search promises byte order,
// which strcmp gives whatever the locale.
bool byte_order(const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; }

Osfile_search* search_of(const long* context) { return context ? reinterpret_cast<Osfile_search*>(*context) : nullptr; }

// A new search over the matches of `found` (none after GLOB_NOMATCH), or null
// when memory runs out.
Osfile_search* collect_matches(const glob_t& found) {
    try {
        std::unique_ptr<Osfile_search> search(new Osfile_search);
        for (std::size_t i = 0; i < found.gl_pathc; ++i) search->paths.push_back(found.gl_pathv[i]);
        std::sort(search->paths.begin(), search->paths.end(), byte_order);
        return search.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

extern "C" int OSFILE_init(const char* spec, long* context) {
    if (!context) return -1;
    *context = 0;
    if (!spec) return -1;
    glob_t found{};
    int status = glob(spec, GLOB_NOSORT, on_glob_error, &found);
    Osfile_search* search = nullptr;
    if (status == 0 || status == GLOB_NOMATCH) search = collect_matches(found);
    globfree(&found);
    if (!search) return -1;
    *context = reinterpret_cast<long>(search);
    return 0;
}

extern "C" int OSFILE_find(long* context, char* name) {
    Osfile_search* search = search_of(context);
    if (!search || !name) return -1;
    while (search->next < search->paths.size()) {
        const std::string& path = search->paths[search->next++];
        if (path.size() >= OSFILE_NAME_SIZE) continue;
        std::memcpy(name, path.c_str(), path.size() + 1);
        return 0;
    }
    return 1;
}

extern "C" int OSFILE_find_end(long* context) {
    if (!context) return 0;
    delete search_of(context);
    *context = 0;
    return 0;
}

extern "C" int OSFILE_escape(const char* text, char* out, unsigned long size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!text) return -1;
    unsigned long used = 0;
    for (const char* c = text; *c; ++c) {
        bool special = std::strchr("*?[]\\", *c) != nullptr;
        unsigned long needed = special ? 2 : 1;
        if (used + needed >= size) {
            out[0] = '\0';
            return -1;
        }
        if (special) out[used++] = '\\';
        out[used++] = *c;
    }
    out[used] = '\0';
    return 0;
}
