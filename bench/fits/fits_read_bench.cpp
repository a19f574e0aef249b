// fits_read_bench.cpp - what reading one association table costs, as the
// driver reads it once per dataset (open, table rows, ASN_PROD, close): in
// the caller's own process, and through the FITS layer's reading process,
// which the product uses. The difference is the price of the isolation: one
// child forked by the launcher and one round trip per operation.
#include "dolvan_fits.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fits_internal.h"
#include "msg.h"

namespace {

const bool QUIET_LOG = (Msg::set_report_level(Msg::W), true);

void read_table(benchmark::State& state, bool in_child) {
    (void)QUIET_LOG;
    fits_read_in_child(in_child);
    for (auto _ : state) {
        Dolvan_fits reader(DOLVAN_EXAMPLE_TABLE);
        std::vector<std::string> names;
        std::vector<std::string> types;
        std::vector<bool> present;
        reader.read_fits_table(names, types, present);
        benchmark::DoNotOptimize(reader.is_product_present());
        if (names.size() != 3) state.SkipWithError("the example table holds three members");
    }
    fits_read_in_child(true);
}

void BM_association_in_process(benchmark::State& state) { read_table(state, false); }
void BM_association_in_reading_process(benchmark::State& state) { read_table(state, true); }

}  // namespace

BENCHMARK(BM_association_in_process)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_association_in_reading_process)->Unit(benchmark::kMicrosecond);
