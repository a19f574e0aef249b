// rules_bench.cpp - costs of the dataset rules as a dataset grows: gathering
// a directory of 1,000, 10,000 and 100,000 files and extracting the extensions
// of as many names keep a flat time per file (the "per_file" counter, in
// seconds), so gathering stays within n log n.
#include "dolvan_obs.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg.h"
#include "trel_env.h"

namespace {

const char* const DATASET = "ab12cd";
// Extensions the files carry in turn; JIF is not allowed and is dropped.
const char* const SUFFIXES[] = {"_raw.fits", "_flt.fits", "_jif.fits", ".trl"};
const std::vector<std::string> ALLOWED = {"RAW", "FLT", "TRL"};

// The log is not written (as in production, debug lines stay below the
// report level); the "Removing dangle" notice would otherwise time the
// terminal rather than the rules. Messages are still composed and ended.
const bool QUIET_LOG = (Msg::set_report_level(Msg::W), true);

// A scratch directory that lives for the whole run, removed at exit.
struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/rules-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

const Scratch& scratch() {
    static Scratch instance;
    return instance;
}

// The name of the dataset's `index`-th file.
std::string file_name(long index) {
    char number[24];
    std::snprintf(number, sizeof number, "%07ld", index);
    return std::string(DATASET) + "_" + number + SUFFIXES[index % 4];
}

// A directory "files<count>" holding `count` empty files of the dataset,
// made once per size.
std::string dataset_directory(long count) {
    const std::string dir = scratch().dir + "/files" + std::to_string(count);
    if (mkdir(dir.c_str(), 0755) != 0) return dir;  // made by an earlier run of this size
    for (long index = 0; index < count; ++index) {
        const int file = open((dir + "/" + file_name(index)).c_str(), O_CREAT | O_WRONLY, 0644);
        if (file < 0) abort();
        close(file);
    }
    return dir;
}

// The rule set of the dataset, searching `dir` with `extra` resource lines.
std::unique_ptr<Dolvan_obs> make_rules(const std::string& dir, const std::string& extra) {
    const std::string resources = scratch().dir + "/rules.rsc";
    std::ofstream(resources) << "AB.DATASET_DIR = " << dir << "\nAB.DATASET_FILTER = <DATASET_NAME>_*\n" << extra;
    const Trel_env env(resources, "");
    return std::unique_ptr<Dolvan_obs>(new Dolvan_obs(env, DATASET, "ab"));
}

void report_per_file(benchmark::State& state, long files) {
    state.SetItemsProcessed(state.iterations() * files);
    state.counters["per_file"] = benchmark::Counter(
        static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Gathering a directory: search, extraction, the walk and the result map.
void BM_gather_files(benchmark::State& state) {
    const long files = state.range(0);
    const auto rules = make_rules(dataset_directory(files), "");
    for (auto _ : state) {
        std::map<std::string, std::string> gathered = rules->gather_files(ALLOWED);
        if (gathered.size() != static_cast<std::size_t>(files - files / 4)) state.SkipWithError("wrong file count");
        benchmark::DoNotOptimize(gathered);
    }
    report_per_file(state, files);
}
BENCHMARK(BM_gather_files)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Extracting the extensions of as many paths under each form's rules.
void BM_extract_extension(benchmark::State& state) {
    const long files = state.range(0);
    const char* const forms[] = {"", "AB.EMBEDDED_EXT = Y\n", "AB.REMOVE_DANGLE = Y\n"};
    const auto rules = make_rules(scratch().dir, forms[state.range(1)]);
    std::vector<std::string> paths;
    const char* const dangle_suffixes[] = {".raw_0001", ".flt_0002", ".trl_0003", ".jif_0004"};
    for (long index = 0; index < files; ++index) {
        const std::string name = file_name(index);
        paths.push_back("/data/in/" + (state.range(1) == 2 ? name.substr(0, 14) + dangle_suffixes[index % 4] : name));
    }
    for (auto _ : state) {
        for (const std::string& path : paths) benchmark::DoNotOptimize(rules->extract_extension(path));
    }
    report_per_file(state, files);
}
BENCHMARK(BM_extract_extension)
    ->ArgNames({"files", "form"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
