// trel_str.cpp - text utilities: ASCII case conversion, copies and joins.
#include "trel_str.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// ASCII only, so the result never depends on the process's locale.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Converts `src` into `dst` character by character; works in place.
char* convert_c(char* dst, const char* src, char (*convert)(char)) {
    if (!dst || !src) return dst;
    std::size_t i = 0;
    for (; src[i]; ++i) dst[i] = convert(src[i]);
    dst[i] = '\0';
    return dst;
}

std::string convert(const std::string& text, char (*convert)(char)) {
    std::string result(text);
    for (char& c : result) c = convert(c);
    return result;
}

// Appends `src` at dst[*used], keeping room for the terminator. Returns false
// when `src` had to be cut.
bool append_bounded(char* dst, std::size_t size, std::size_t* used, const char* src) {
    std::size_t length = std::strlen(src);
    std::size_t room = size - 1 - *used;
    std::size_t taken = length < room ? length : room;
    std::memcpy(dst + *used, src, taken);
    *used += taken;
    dst[*used] = '\0';
    return taken == length;
}

}  // namespace

extern "C" char* STR_lower_c(char* dst, const char* src) { return convert_c(dst, src, lower_ascii); }

extern "C" char* STR_upper_c(char* dst, const char* src) { return convert_c(dst, src, upper_ascii); }

extern "C" int STR_alloc_lcopy(char** dst, const char* src) {
    if (!dst) return -1;
    *dst = nullptr;
    if (!src) return -1;
    std::size_t size = std::strlen(src) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (!copy) return -1;
    std::memcpy(copy, src, size);
    *dst = copy;
    return 0;
}

// A null pointer in the list ends it as the empty text does.
extern "C" int STR_concat_c(char* dst, size_t size, ...) {
    if (!dst || size == 0) return -1;
    dst[0] = '\0';
    std::size_t used = 0;
    bool whole = true;
    va_list texts;
    va_start(texts, size);
    for (const char* text = va_arg(texts, const char*); whole && text && *text; text = va_arg(texts, const char*)) {
        whole = append_bounded(dst, size, &used, text);
    }
    va_end(texts);
    return whole ? 0 : -1;
}

extern "C" int STR_copy_c(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return -1;
    dst[0] = '\0';
    if (!src) return -1;
    std::size_t used = 0;
    return append_bounded(dst, size, &used, src) ? 0 : -1;
}

std::string STR_lower(const std::string& text) { return convert(text, lower_ascii); }

std::string STR_upper(const std::string& text) { return convert(text, upper_ascii); }
