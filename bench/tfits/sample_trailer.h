// sample_trailer.h - a trailer-like text for the text-to-FITS benchmarks:
// log lines of 20 to 179 characters (about 100 on average), the same for
// every run.
#ifndef DOLVAN_SAMPLE_TRAILER_H
#define DOLVAN_SAMPLE_TRAILER_H

#include <cstdint>
#include <cstdio>
#include <string>

// Writes `lines` lines to `path`; false when the file cannot be written.
inline bool write_sample_trailer(const std::string& path, long lines) {
    static const char kWords[] =
        "CALIBRATION step completed for exposure with reference file flat dark bias "
        "keyword value processing pipeline trailer message warning info ";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    std::uint32_t state = 12345;
    std::string line;
    for (long i = 0; i < lines; ++i) {
        state = state * 1664525u + 1013904223u;
        size_t length = 20 + (state >> 8) % 160;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026%03ld%02ld%02ld%02ld ", 1 + i % 365, i % 24, i % 60, (i / 60) % 60);
        line = stamp;
        for (size_t at = (state >> 4) % (sizeof kWords - 1); line.size() < length; at = (at + 1) % (sizeof kWords - 1))
            line += kWords[at];
        line.resize(length);
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
            std::fclose(out);
            return false;
        }
    }
    return std::fclose(out) == 0;
}

#endif
