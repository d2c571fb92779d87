// Peak heap of folder listings through the scripted transport, measured with the counting allocator:
// from just before the host allocates its output buffer to the return of trovik_list, with the host's
// buffer, the answer and the per-thread result slot included. The answer of an earlier call is cleared
// from the slot first, so that only this call's bytes count.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "counting_alloc.h"
#include "pages.h"
#include "trovik_internal.h"

namespace {

void BM_list_peak_heap(benchmark::State &st)
{
    bench::drive d = st.range(0) ? bench::drive::business : bench::drive::personal;
    long n = (long)st.range(1);
    bench::reset_transport_with_token();
    bench::program_listing(d, "Bench", n);
    std::string settings = bench::settings_json();
    if (trovik_list(settings.c_str(), "/Bench", nullptr, 0) != ZOREL_OK) {
        st.SkipWithError(trovik_last_error());
        return;
    }
    size_t json = strlen(trovik_result_json());
    long long peak = 0;
    for (auto _ : st) {
        trovik_parse_items(nullptr, nullptr, nullptr, 0); // leaves "" in the result slot
        long long base = bench_heap_in_use();
        bench_heap_peak_reset();
        char *out = (char *)malloc(json + 1);
        int rc = trovik_list(settings.c_str(), "/Bench", out, (int32_t)(json + 1));
        long long used = bench_heap_peak() - base;
        free(out);
        if (rc != ZOREL_OK) {
            st.SkipWithError(trovik_last_error());
            break;
        }
        peak = used > peak ? used : peak;
    }
    st.counters["peak_heap_bytes"] = (double)peak;
    st.counters["json_bytes"] = (double)json;
    st.counters["peak_over_json"] = (double)peak / (double)json;
    st.SetLabel(bench::drive_name(d));
    trovik_fake_reset();
}

BENCHMARK(BM_list_peak_heap)
    ->ArgNames({"business", "items"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({0, 100000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Args({1, 100000})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
