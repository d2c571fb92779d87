// Differential fuzz target: the decimal digit writer against "%lld", for every 8 bytes of the input
// taken as a signed 64-bit value; aborts when the texts or their lengths differ.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "perf_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at + 8 <= size; at += 8) {
        long long v;
        memcpy(&v, data + at, 8);
        std::string want = ref::lld(v);
        trovik_buf b = {};
        if (trovik_buf_addll(&b, v) != 0)
            abort();
        char raw[24];
        char *end = trovik_put_ll(raw, v);
        if (std::string(b.p, b.n) != want || std::string(raw, (size_t)(end - raw)) != want ||
            trovik_ll_len(v) != want.size()) {
            fprintf(stderr, "%s: written as %.*s\n", want.c_str(), (int)b.n, b.p);
            abort();
        }
        trovik_buf_free(&b);
    }
    return 0;
}
