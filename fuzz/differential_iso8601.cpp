// Differential fuzz target: the hand-written timestamp reader against the sscanf-based reading it
// replaces, on any text; aborts when their milliseconds differ.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "perf_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size); // read up to its first NUL, as a C string
    long long fast = trovik_iso8601_ms(text.c_str());
    long long slow = ref::iso8601_ms(text.c_str());
    if (fast != slow) {
        fprintf(stderr, "timestamp %s: reader %lld, sscanf %lld\n", text.c_str(), fast, slow);
        abort();
    }
    return 0;
}
