// The work whose instructions callgrind counts for the two gating ratios. Each run does one kind of work
// `reps` times inside measured_work, after one unmeasured warm-up run of the same work:
//
//   trovik_bench_instr read    personal|business <items> <reps>   bare yyjson read and free of a page
//   trovik_bench_instr convert personal|business <items> <reps>   trovik_parse_items of the same page
//   trovik_bench_instr list    personal|business <items> <reps>   trovik_list of a folder of that size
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

enum mode { m_read, m_convert, m_list };

struct job {
    mode m;
    std::string text; // the page, or the settings of a listing
    std::vector<char> out;
};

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
        return trovik_list(j.text.c_str(), "/Bench", j.out.data(), (int32_t)j.out.size());
    }
    return ZOREL_E_PROTOCOL;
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
    if (argc != 5) {
        fprintf(stderr, "usage: %s read|convert|list personal|business <items> <reps>\n", argv[0]);
        return 2;
    }
    job j;
    j.m = strcmp(argv[1], "read") == 0 ? m_read : strcmp(argv[1], "convert") == 0 ? m_convert : m_list;
    bench::drive d = strcmp(argv[2], "business") == 0 ? bench::drive::business : bench::drive::personal;
    long items = atol(argv[3]);
    int reps = atoi(argv[4]);
    if (j.m == m_list) {
        bench::reset_transport_with_token();
        bench::program_listing(d, "Bench", items);
        j.text = bench::settings_json();
        if (trovik_list(j.text.c_str(), "/Bench", nullptr, 0) != ZOREL_OK) {
            fprintf(stderr, "listing failed: %s\n", trovik_last_error());
            return 1;
        }
    } else {
        j.text = bench::children_page(d, 0, (int)items);
        if (trovik_parse_items(j.text.c_str(), "/Music", nullptr, 0) != ZOREL_OK) {
            fprintf(stderr, "conversion failed: %s\n", trovik_last_error());
            return 1;
        }
    }
    j.out.resize(strlen(trovik_result_json()) + 1);
    if (once(j) != ZOREL_OK || measured_work(&j, reps) != 0) {
        fprintf(stderr, "the measured work failed: %s\n", trovik_last_error());
        return 1;
    }
    printf("%s %s %ld items, %d runs, page %zu bytes\n", argv[1], argv[2], items, reps,
           j.m == m_list ? (size_t)0 : j.text.size());
    return 0;
}
