// vamreq_bench.cpp - costs of the archive request package as the request
// grows: appending a member or a dataset costs the same at any length (the
// time per item stays flat from 1,000 to 100,000), walking, counting and
// dating are linear, and a request of 100,000 members is written in one go.
#include "vamreq_public.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// A member file and a request file directory that live for the whole run.
struct Scratch {
    Scratch() {
        // Request file names are lower-cased whole, directory included, so
        // the directory's name must be in lower case (mkdtemp's is not).
        dir = "/tmp/vamreq-bench-" + std::to_string(getpid()) + "/";
        if (mkdir(dir.c_str(), 0700) != 0) abort();
        member = dir + "member.fits";
        FILE* file = fopen(member.c_str(), "w");
        if (file == nullptr) abort();
        fputs("x\n", file);
        fclose(file);
    }
    ~Scratch() {
        unlink(member.c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::string member;
};

const Scratch& scratch() {
    static Scratch instance;
    return instance;
}

// A request of `datasets` datasets with `members` members each.
VAMREQ make_request(long datasets, long members) {
    VAMREQ request = 0;
    VAMREQ_alloc(&request);
    VAMREQ_set_data_type(&request, "generic");
    for (long d = 0; d < datasets; ++d) {
        VAMREQ_DATASET set = 0;
        VAMREQ_add_dataset(&request, "/data/x/", ("ds" + std::to_string(d)).c_str(), "cal", &set);
        for (long m = 0; m < members; ++m) VAMREQ_add_file_member(&set, scratch().member.c_str());
    }
    return request;
}

// Appending n members to one dataset; time per member is the figure to watch.
void BM_AppendMembers(benchmark::State& state) {
    const long members = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        VAMREQ request = make_request(1, 0);
        VAMREQ_DATASET_LIST position = 0;
        VAMREQ_DATASET set = 0;
        VAMREQ_dataset_init(request, &position);
        VAMREQ_dataset_next(&position, &set, nullptr, nullptr, nullptr);
        state.ResumeTiming();
        for (long m = 0; m < members; ++m) VAMREQ_add_file_member(&set, scratch().member.c_str());
        state.PauseTiming();
        VAMREQ_free(&request);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * members);
    state.SetComplexityN(members);
}
BENCHMARK(BM_AppendMembers)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Appending n datasets to one request.
void BM_AppendDatasets(benchmark::State& state) {
    const long datasets = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        VAMREQ request = make_request(0, 0);
        state.ResumeTiming();
        for (long d = 0; d < datasets; ++d) {
            VAMREQ_DATASET set = 0;
            VAMREQ_add_dataset(&request, "/data/x/", "ab1234xyz", "cal", &set);
        }
        state.PauseTiming();
        VAMREQ_free(&request);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * datasets);
    state.SetComplexityN(datasets);
}
BENCHMARK(BM_AppendDatasets)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Walking every member name, counting and dating a request of n members
// spread over 100 datasets.
void BM_WalkCountDate(benchmark::State& state) {
    const long members = state.range(0);
    VAMREQ request = make_request(100, members / 100);
    char name[4096];
    for (auto _ : state) {
        VAMREQ_DATASET_LIST datasets = 0;
        VAMREQ_DATASET set = 0;
        long walked = 0;
        VAMREQ_dataset_init(request, &datasets);
        while (VAMREQ_dataset_next(&datasets, &set, nullptr, nullptr, nullptr) == 0) {
            VAMREQ_FILE files = 0;
            VAMREQ_file_init(set, &files);
            while (VAMREQ_file_next(&files, name) == 0) ++walked;
        }
        int count = 0;
        time_t archdate = 0;
        VAMREQ_get_count(request, &count);
        VAMREQ_get_archdate(request, &archdate);
        benchmark::DoNotOptimize(walked + count + archdate);
    }
    VAMREQ_free(&request);
    state.SetItemsProcessed(state.iterations() * members);
    state.SetComplexityN(members);
}
BENCHMARK(BM_WalkCountDate)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Writing the disk request file of a request of 100,000 members, in one
// dataset or spread over 1,000 datasets (each file replaces the previous).
void BM_WriteRequestFile(benchmark::State& state) {
    const long datasets = state.range(0);
    const long members = 100000;
    VAMREQ request = make_request(datasets, members / datasets);
    char filename[VAMREQ_FILENAME_SIZE];
    for (auto _ : state) {
        if (VAMREQ_create_file(&request, scratch().dir.c_str(), 1078495629, filename) != 0) {
            state.SkipWithError("cannot write the request file");
            break;
        }
    }
    unlink(filename);
    VAMREQ_free(&request);
    state.SetItemsProcessed(state.iterations() * members);
}
BENCHMARK(BM_WriteRequestFile)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
