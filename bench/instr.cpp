// The work whose instructions callgrind counts for the gating ratios. Each run does one kind of work
// `reps` times inside measured_work, after one unmeasured warm-up run of the same work:
//
//   trovik_bench_instr read    personal|business <items> <reps>   bare yyjson read and free of a page
//   trovik_bench_instr convert personal|business <items> <reps>   trovik_parse_items of the same page
//   trovik_bench_instr list    personal|business <items> <reps>   trovik_list of a folder of that size
//
// and, for the ratio of a listing to the conversion of its pages, with a page size:
//
//   trovik_bench_instr paged-list    personal|business <items> <page size> <reps>
//       trovik_list of a folder of that many items in pages of that size
//   trovik_bench_instr paged-convert personal|business <items> <page size> <reps>
//       trovik_parse_items of each of the same pages in turn, each into a buffer that fits it
//   trovik_bench_instr stream        personal|business 1 1 <reps>   trovik_stream_url of one file
//   trovik_bench_instr stream-page   personal|business 1 1 <reps>   trovik_parse_items of a page of
//       that one file
//
// Run it as valgrind --tool=callgrind --collect-atstart=no --toggle-collect=measured_work ...

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pages.h"
#include "trovik_internal.h"

namespace {

enum mode { m_read, m_convert, m_list, m_paged_list, m_paged_convert, m_stream, m_stream_page };

struct page {
    std::string text;
    std::vector<char> out;
};

struct job {
    mode m;
    std::string text;  // the page, the settings of a listing or stream, or the entry of a stream
    std::string entry; // the entry JSON of a stream resolution
    std::vector<char> out;
    std::vector<page> pages; // the pages converted one by one
};

// The folder and parent text of every listing and conversion here.
constexpr char k_parent[] = "/Bench";

int convert_pages(job &j)
{
    for (page &p : j.pages) {
        int rc = trovik_parse_items(p.text.c_str(), k_parent, p.out.data(), (int32_t)p.out.size());
        if (rc != ZOREL_OK)
            return rc;
    }
    return ZOREL_OK;
}

int once(job &j)
{
    switch (j.m) {
    case m_read: {
        yyjson_doc *doc = yyjson_read_opts(j.text.data(), j.text.size(), 0, nullptr, nullptr);
        int rc = doc ? ZOREL_OK : ZOREL_E_PROTOCOL;
        yyjson_doc_free(doc);
        return rc;
    }
    case m_convert:
        return trovik_parse_items(j.text.c_str(), "/Music", j.out.data(), (int32_t)j.out.size());
    case m_list:
    case m_paged_list:
        return trovik_list(j.text.c_str(), k_parent, j.out.data(), (int32_t)j.out.size());
    case m_paged_convert:
    case m_stream_page:
        return convert_pages(j);
    case m_stream:
        return trovik_stream_url(j.text.c_str(), j.entry.c_str(), j.out.data(), (int32_t)j.out.size());
    }
    return ZOREL_E_PROTOCOL;
}

mode mode_of(const char *s)
{
    static const struct {
        const char *name;
        mode m;
    } modes[] = {{"read", m_read},
                 {"convert", m_convert},
                 {"list", m_list},
                 {"paged-list", m_paged_list},
                 {"paged-convert", m_paged_convert},
                 {"stream", m_stream},
                 {"stream-page", m_stream_page}};
    for (const auto &k : modes)
        if (strcmp(s, k.name) == 0)
            return k.m;
    fprintf(stderr, "unknown mode %s\n", s);
    exit(2);
}

// Sets the job up and runs it once unmeasured, sizing each caller buffer to its answer.
bool prepare(job &j, bench::drive d, long items, int page_size)
{
    switch (j.m) {
    case m_read:
    case m_convert:
        j.text = bench::children_page(d, 0, (int)items);
        break;
    case m_list:
    case m_paged_list:
        bench::reset_transport_with_token();
        bench::program_listing(d, k_parent + 1, items, page_size);
        j.text = bench::settings_json();
        break;
    case m_paged_convert:
        for (const bench::page_route &p : bench::listing_pages(d, k_parent + 1, items, page_size))
            j.pages.push_back({p.body, {}});
        break;
    case m_stream:
        bench::reset_transport_with_token();
        j.entry = "{\"id\":\"" + bench::program_stream_item(d, bench::file_index(d, 17)) + "\"}";
        j.text = bench::settings_json();
        break;
    case m_stream_page:
        j.pages.push_back({bench::children_page(d, bench::file_index(d, 17), 1), {}});
        break;
    }
    for (page &p : j.pages) {
        if (trovik_parse_items(p.text.c_str(), k_parent, nullptr, 0) != ZOREL_OK)
            return false;
        p.out.resize(strlen(trovik_result_json()) + 1);
    }
    // Without a caller buffer (capacity 0) the answer is left in the result slot alone.
    if (j.pages.empty() && once(j) != ZOREL_OK)
        return false;
    j.out.resize(strlen(trovik_result_json()) + 1);
    return once(j) == ZOREL_OK;
}

} // namespace

extern "C" __attribute__((noinline)) int measured_work(job *j, int reps)
{
    int bad = 0;
    for (int i = 0; i < reps; i++)
        bad += once(*j) != ZOREL_OK;
    return bad;
}

int main(int argc, char **argv)
{
    bool paged = argc == 6;
    if (argc != 5 && !paged) {
        fprintf(stderr, "usage: %s read|convert|list personal|business <items> <reps>\n"
                        "       %s paged-list|paged-convert|stream|stream-page personal|business <items> "
                        "<page size> <reps>\n",
                argv[0], argv[0]);
        return 2;
    }
    job j;
    j.m = mode_of(argv[1]);
    bench::drive d = strcmp(argv[2], "business") == 0 ? bench::drive::business : bench::drive::personal;
    long items = atol(argv[3]);
    int page_size = paged ? atoi(argv[4]) : 200;
    int reps = atoi(argv[paged ? 5 : 4]);
    if (!prepare(j, d, items, page_size) || measured_work(&j, reps) != 0) {
        fprintf(stderr, "the measured work failed: %s\n", trovik_last_error());
        return 1;
    }
    printf("%s %s %ld items, %d runs\n", argv[1], argv[2], items, reps);
    return 0;
}
