// tfits_bench.cpp - converting a trailer of 400,000 lines (about 40 MB) to
// its FITS table, and the same text to header cards.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "sample_trailer.h"
#include "tfits_public.h"

namespace {

constexpr long TRAILER_LINES = 400000;

// A directory holding the sample text, made once for all benchmarks.
class Sample {
public:
    Sample() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tfits-bench-XXXXXX";
        std::vector<char> dir(pattern.begin(), pattern.end());
        dir.push_back('\0');
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        _dir = dir.data();
        if (!write_sample_trailer(text(), TRAILER_LINES)) std::abort();
    }
    ~Sample() {
        std::remove(text().c_str());
        std::remove(fits().c_str());
        rmdir(_dir.c_str());
    }
    std::string text() const { return _dir + "/trailer.trl"; }
    std::string fits() const { return _dir + "/trailer_trl.fits"; }
    long long text_bytes() const {
        struct stat st;
        return stat(text().c_str(), &st) == 0 ? st.st_size : 0;
    }

private:
    std::string _dir;
};

const Sample& sample() {
    static Sample instance;
    return instance;
}

std::vector<char> buffer_of(const std::string& text) {
    std::vector<char> out(text.begin(), text.end());
    out.push_back('\0');
    return out;
}

template <int (*Convert)(char*, char*)>
void convert_sample(benchmark::State& state) {
    std::vector<char> fits = buffer_of(sample().fits());
    std::vector<char> text = buffer_of(sample().text());
    for (auto _ : state) {
        int status = Convert(fits.data(), text.data());
        if (status != TFITS_SUCCESS) state.SkipWithError(TFITS_perror(status));
    }
    state.SetBytesProcessed(state.iterations() * sample().text_bytes());
}

}  // namespace

// The trailer conversion: read the text once, write the headers and the rows
// of its 400,000 lines.
BENCHMARK(convert_sample<TFITS_table_from_text>)
    ->Name("TFITS_table_from_text/400000_lines")
    ->Unit(benchmark::kMillisecond);
// The same text as header cards (about 600,000 cards).
BENCHMARK(convert_sample<TFITS_from_text>)->Name("TFITS_from_text/400000_lines")->Unit(benchmark::kMillisecond);
