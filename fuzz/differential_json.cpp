// Differential fuzz target: the one-step JSON string token and item-list entry writers against the
// piecewise appends they replace. The input's first byte picks how full the buffer is beforehand and the
// item's numbers; the rest, split at NUL bytes, gives the name, path, id and parent (a missing parent is
// null). Aborts when the bytes written or the buffer's final capacity differ.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "perf_reference.h"

namespace {

trovik_buf filled(size_t n)
{
    trovik_buf b = {};
    std::string pad(n, 'p');
    if (n && trovik_buf_add(&b, pad.data(), n) != 0)
        abort();
    return b;
}

void same(const trovik_buf &fast, const trovik_buf &slow, const char *what)
{
    if (fast.n != slow.n || memcmp(fast.p, slow.p, fast.n) != 0 || fast.cap != slow.cap || fast.p[fast.n]) {
        fprintf(stderr, "%s differs: %zu/%zu bytes, capacity %zu/%zu\n", what, fast.n, slow.n, fast.cap, slow.cap);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const size_t starts[] = {0, 1, 200, 250, 254, 255, 256, 511};
    static const long long numbers[] = {-1, 0, 9, 10, 4676335, 1704164645123LL, INT64_MAX, INT64_MIN};
    unsigned pick = data[0];
    size_t start = starts[pick & 7];
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += (char)data[i];
    }

    for (const std::string &s : parts) {
        trovik_buf fast = filled(start), slow = filled(start);
        if (trovik_buf_json_str(&fast, s.c_str()) != 0 || ref::json_str(&slow, s.c_str()) != 0)
            abort();
        same(fast, slow, "JSON string");
        trovik_buf_free(&fast);
        trovik_buf_free(&slow);
    }

    parts.resize(parts.size() < 3 ? 3 : parts.size());
    trovik_item e = {};
    e.name = (char *)parts[0].c_str();
    e.vpath = (char *)parts[1].c_str();
    e.id = (char *)parts[2].c_str();
    e.size = numbers[(pick >> 3) & 7];
    e.mtime_ms = numbers[(pick >> 5) & 7] ^ (long long)size;
    e.is_dir = (int)(pick & 1);
    const char *parent = parts.size() > 3 ? parts[3].c_str() : nullptr;
    trovik_buf fast = filled(start), slow = filled(start);
    if (trovik_item_json(&fast, &e, parent) != 0 || ref::item_json(&slow, &e, parent) != 0)
        abort();
    same(fast, slow, "item entry");
    trovik_buf_free(&fast);
    trovik_buf_free(&slow);
    return 0;
}
