// Timing benchmarks: page conversion against a bare JSON read, folder listings of growing size through
// the scripted transport, stream resolution and validation per call, and session opens that hit the
// token cache from several threads at once.

#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pages.h"
#include "trovik_internal.h"

using bench::drive;

namespace {

// Every benchmark also reports the fastest of its repetitions: interference from other work on the
// machine only ever adds time, so the minimum is the steadiest figure for ratios between runs.
double fastest(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

drive drive_of(const benchmark::State &st)
{
    return st.range(0) ? drive::business : drive::personal;
}

// What the scripted transport holds now, so that repeated runs of one benchmark set it up only once.
std::string g_programmed;

void ensure(const std::string &key, void (*setup)(drive, long), drive d, long n)
{
    if (g_programmed == key)
        return;
    g_programmed.clear();
    bench::reset_transport_with_token();
    setup(d, n);
    g_programmed = key;
}

// ---- page conversion and bare read ------------------------------------------------------------------

void BM_bare_read(benchmark::State &st)
{
    std::string page = bench::children_page(drive_of(st), 0, (int)st.range(1));
    for (auto _ : st) {
        yyjson_doc *doc = yyjson_read_opts(page.data(), page.size(), 0, nullptr, nullptr);
        benchmark::DoNotOptimize(doc);
        yyjson_doc_free(doc);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)page.size());
    st.counters["page_bytes"] = (double)page.size();
    st.SetLabel(bench::drive_name(drive_of(st)));
}

void BM_parse_items(benchmark::State &st)
{
    std::string page = bench::children_page(drive_of(st), 0, (int)st.range(1));
    if (trovik_parse_items(page.c_str(), "/Music", nullptr, 0) != ZOREL_OK) {
        st.SkipWithError("the page does not convert");
        return;
    }
    std::vector<char> out(strlen(trovik_result_json()) + 1);
    for (auto _ : st) {
        int rc = trovik_parse_items(page.c_str(), "/Music", out.data(), (int32_t)out.size());
        benchmark::DoNotOptimize(rc);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)page.size());
    st.SetLabel(bench::drive_name(drive_of(st)));
}

void page_args(benchmark::internal::Benchmark *b)
{
    for (int d : {0, 1})
        for (int n : {3, 200})
            b->Args({d, n});
    b->ArgNames({"business", "items"});
    b->ComputeStatistics("min", fastest);
}

BENCHMARK(BM_bare_read)->Apply(page_args);
BENCHMARK(BM_parse_items)->Apply(page_args);

// ---- folder listings --------------------------------------------------------------------------------

void setup_listing(drive d, long n)
{
    bench::program_listing(d, "Bench", n);
}

void BM_list(benchmark::State &st)
{
    drive d = drive_of(st);
    long n = (long)st.range(1);
    ensure("list/" + std::to_string((int)d) + "/" + std::to_string(n), setup_listing, d, n);
    std::string settings = bench::settings_json();
    if (trovik_list(settings.c_str(), "/Bench", nullptr, 0) != ZOREL_OK) {
        st.SkipWithError(trovik_last_error());
        return;
    }
    // The host's buffer, reused from call to call, sized to the answer.
    std::vector<char> out(strlen(trovik_result_json()) + 1);
    for (auto _ : st) {
        int rc = trovik_list(settings.c_str(), "/Bench", out.data(), (int32_t)out.size());
        if (rc != ZOREL_OK) {
            st.SkipWithError(trovik_last_error());
            break;
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * n);
    st.counters["json_bytes"] = (double)(out.size() - 1);
    st.SetLabel(bench::drive_name(d));
}

BENCHMARK(BM_list)
    ->ArgNames({"business", "items"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({0, 100000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Args({1, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

// The two sizes of the linearity target side by side: each round lists the 10 000-item folder ten
// times and the 100 000-item folder once (each about as long), back to back, and compares their times
// per item, so that both sizes meet the same state of the machine. Reported: the median of the rounds'
// ratios, and the ratio of the fastest rounds of each size. With host:1 the answers come from a host
// transport that finds them in a hash map: the scripted transport finds a route by scanning its table
// in order, a cost per request that grows with the number of pages programmed (550 here).
void setup_pair(drive d, long)
{
    bench::program_listing(d, "Small", 10000);
    bench::program_listing(d, "Big", 100000);
}

double seconds_of(const std::string &settings, const char *folder, std::vector<char> &out)
{
    auto t0 = std::chrono::steady_clock::now();
    int rc = trovik_list(settings.c_str(), folder, out.data(), (int32_t)out.size());
    auto t1 = std::chrono::steady_clock::now();
    return rc == ZOREL_OK ? std::chrono::duration<double>(t1 - t0).count() : -1.0;
}

void BM_list_pair(benchmark::State &st)
{
    drive d = drive_of(st);
    ensure("pair/" + std::to_string((int)d), setup_pair, d, 0);
    bool host = st.range(1) != 0;
    bench::use_host_transport(host);
    std::string settings = bench::settings_json();
    std::vector<char> small, big;
    for (auto [folder, out] : {std::pair{"/Small", &small}, std::pair{"/Big", &big}}) {
        if (trovik_list(settings.c_str(), folder, nullptr, 0) != ZOREL_OK) {
            st.SkipWithError(trovik_last_error());
            bench::use_host_transport(false);
            return;
        }
        out->resize(strlen(trovik_result_json()) + 1);
    }
    std::vector<double> ratios;
    double best_small = 1e30, best_big = 1e30;
    for (auto _ : st) {
        double s = 0;
        for (int k = 0; k < 10; k++)
            s += seconds_of(settings, "/Small", small);
        double b = seconds_of(settings, "/Big", big);
        if (s < 0 || b < 0) {
            st.SkipWithError(trovik_last_error());
            bench::use_host_transport(false);
            return;
        }
        double per_small = s / (10 * 10000.0), per_big = b / 100000.0;
        ratios.push_back(per_big / per_small);
        best_small = std::min(best_small, per_small);
        best_big = std::min(best_big, per_big);
    }
    bench::use_host_transport(false);
    std::sort(ratios.begin(), ratios.end());
    size_t m = ratios.size();
    st.counters["ratio_median"] = m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
    st.counters["ratio_best"] = best_big / best_small;
    st.counters["small_ns_per_item"] = best_small * 1e9;
    st.counters["big_ns_per_item"] = best_big * 1e9;
    st.SetLabel(std::string(bench::drive_name(d)) + (host ? ", host transport" : ", scripted transport"));
}

BENCHMARK(BM_list_pair)
    ->ArgNames({"business", "host"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

// ---- stream resolution and validation ---------------------------------------------------------------

std::string g_entry;

void setup_stream(drive d, long)
{
    g_entry = "{\"id\":\"" + bench::program_stream_item(d, bench::file_index(d, 17)) + "\"}";
}

void BM_stream_url(benchmark::State &st)
{
    drive d = drive_of(st);
    ensure("stream/" + std::to_string((int)d), setup_stream, d, 0);
    std::string settings = bench::settings_json();
    char out[4096];
    for (auto _ : st) {
        int rc = trovik_stream_url(settings.c_str(), g_entry.c_str(), out, (int32_t)sizeof out);
        if (rc != ZOREL_OK) {
            st.SkipWithError(trovik_last_error());
            break;
        }
    }
    st.SetLabel(bench::drive_name(d));
}

void setup_root(drive d, long n)
{
    bench::program_root(d, (int)n);
}

void BM_validate(benchmark::State &st)
{
    drive d = drive_of(st);
    ensure("root/" + std::to_string((int)d), setup_root, d, 20);
    // A first validation: the host's settings carry no "ID" yet, so one is generated.
    std::string settings = bench::settings_json(false);
    char out[4096];
    for (auto _ : st) {
        int rc = trovik_validate(settings.c_str(), out, (int32_t)sizeof out);
        if (rc != ZOREL_OK) {
            st.SkipWithError(trovik_last_error());
            break;
        }
    }
    st.SetLabel(bench::drive_name(d));
}

BENCHMARK(BM_stream_url)
    ->ArgNames({"business"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_validate)
    ->ArgNames({"business"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

// ---- session opens on the token cache ---------------------------------------------------------------

trovik_cfg g_cfg;

void BM_session_open_cached(benchmark::State &st)
{
    if (st.thread_index() == 0) {
        ensure("token", [](drive, long) {}, drive::personal, 0);
        char msg[256];
        trovik_cfg_free(&g_cfg);
        if (trovik_cfg_parse(bench::settings_json().c_str(), 1, &g_cfg, msg, sizeof msg) != ZOREL_OK)
            st.SkipWithError(msg);
    }
    for (auto _ : st) {
        char msg[256];
        trovik_sess s;
        int rc = trovik_sess_open(&s, trovik_io_fake(), &g_cfg, msg, sizeof msg);
        if (rc != ZOREL_OK || !s.from_cache) {
            st.SkipWithError("the session did not hit the token cache");
            break;
        }
        trovik_sess_close(&s);
    }
    st.SetItemsProcessed(st.iterations());
}

// Real time per open over all threads: its inverse is the throughput of all threads together.
BENCHMARK(BM_session_open_cached)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

} // namespace

BENCHMARK_MAIN();
