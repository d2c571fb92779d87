// Timing benchmarks: page conversion against a bare JSON read, folder listings of growing size through
// the scripted transport, stream resolution and validation per call, and session opens that hit the
// token cache from several threads at once.

#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "pages.h"
#include "trovik_internal.h"

using bench::drive;

namespace {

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
    ->UseRealTime();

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

BENCHMARK(BM_stream_url)->ArgNames({"business"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_validate)->ArgNames({"business"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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

BENCHMARK(BM_session_open_cached)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
