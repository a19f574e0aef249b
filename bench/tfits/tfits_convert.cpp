// tfits_convert.cpp - one trailer conversion as a command, for timing and
// peak-memory measurements from outside (compare.sh).
//
//   tfits_convert FITS TEXT               writes the trailer table FITS from TEXT
//   tfits_convert --make-text TEXT LINES  writes a sample trailer text of LINES lines
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sample_trailer.h"
#include "tfits_public.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: tfits_convert FITS TEXT | tfits_convert --make-text TEXT LINES\n");
    return 2;
}

std::vector<char> buffer_of(const char* text) { return std::vector<char>(text, text + std::strlen(text) + 1); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--make-text") == 0) {
        char* end = nullptr;
        long lines = std::strtol(argv[3], &end, 10);
        if (*end != '\0' || lines < 0) return usage();
        if (write_sample_trailer(argv[2], lines)) return 0;
        std::fprintf(stderr, "tfits_convert: cannot write %s\n", argv[2]);
        return 1;
    }
    if (argc != 3) return usage();
    std::vector<char> fits = buffer_of(argv[1]);
    std::vector<char> text = buffer_of(argv[2]);
    int status = TFITS_table_from_text(fits.data(), text.data());
    if (status == TFITS_SUCCESS) return 0;
    std::fprintf(stderr, "tfits_convert: %s from %s: %s\n", argv[1], argv[2], TFITS_perror(status));
    return 1;
}
