// Reference versions of the routines that the library computes by hand for speed: the timestamp reader
// with sscanf, decimal integers with "%lld", and the JSON string token and item-list entry written piece
// by piece with the growable buffer's appenders. The equivalence test and the differential fuzz targets
// compare the library's routines with these on the same inputs.
#ifndef TROVIK_TESTS_PERF_REFERENCE_H
#define TROVIK_TESTS_PERF_REFERENCE_H

#include <stdio.h>
#include <string.h>

#include <string>

#include "trovik_internal.h"

namespace ref {

// Milliseconds since the epoch of a Graph timestamp, read with sscanf as the timestamp rules describe.
inline long long iso8601_ms(const char *s)
{
    if (!s)
        return 0;
    long long year;
    unsigned mon, day, hour, min, sec;
    if (sscanf(s, "%lld-%2u-%2uT%2u:%2u:%2u", &year, &mon, &day, &hour, &min, &sec) != 6)
        return 0;
    if (year <= 1970 || year > 9999 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 ||
        sec > 60)
        return 0;
    long long ms = 0;
    const char *dot = strchr(s, '.');
    if (dot && dot[1] >= '0' && dot[1] <= '9') {
        static const long long scale[] = {100, 10, 1};
        for (int i = 0; i < 3 && dot[1 + i] >= '0' && dot[1 + i] <= '9'; i++)
            ms += (dot[1 + i] - '0') * scale[i];
    }
    long long y = mon <= 2 ? year - 1 : year;
    long long era = y / 400;
    long long yoe = y - era * 400;
    long long mp = mon > 2 ? (long long)mon - 3 : (long long)mon + 9;
    long long doy = (153 * mp + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (((era * 146097 + doe) * 24 + hour) * 60 + min) * 60000 + sec * 1000LL + ms - 62162035200000LL;
}

inline std::string lld(long long v)
{
    char t[32];
    snprintf(t, sizeof t, "%lld", v);
    return t;
}

// The JSON string token: every byte classified, the plain run before an escape appended in one step.
inline int json_str(trovik_buf *b, const char *s)
{
    static const char hex[] = "0123456789abcdef";
    if (!s)
        return trovik_buf_add(b, "null", 4);
    if (trovik_buf_add(b, "\"", 1) != 0)
        return -1;
    const char *run = s;
    const char *q = s;
    for (; *q; q++) {
        unsigned char c = (unsigned char)*q;
        char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
        size_t en = 2;
        if (c == '\t')
            esc[1] = 't';
        else if (c == '\n')
            esc[1] = 'n';
        else if (c == '\r')
            esc[1] = 'r';
        else if (c == '"' || c == '\\')
            esc[1] = (char)c;
        else if (c < 0x20 || c == 0x7F)
            esc[1] = 'u', esc[2] = '0', esc[3] = '0', esc[4] = hex[c >> 4], esc[5] = hex[c & 15], en = 6;
        else
            continue;
        if (trovik_buf_add(b, run, (size_t)(q - run)) != 0 || trovik_buf_add(b, esc, en) != 0)
            return -1;
        run = q + 1;
    }
    if (trovik_buf_add(b, run, (size_t)(q - run)) != 0)
        return -1;
    return trovik_buf_add(b, "\"", 1);
}

// One entry of the item-list JSON, its pieces in order, the integers formatted with "%lld".
inline int item_json(trovik_buf *b, const trovik_item *e, const char *parent)
{
    if (trovik_buf_adds(b, "{\"name\":") != 0 || json_str(b, e->name) != 0 || trovik_buf_adds(b, ",\"path\":") != 0 ||
        json_str(b, e->vpath) != 0 ||
        trovik_buf_adds(b, e->is_dir ? ",\"folder\":true,\"kind\":\"dir\"" : ",\"folder\":false,\"kind\":\"file\"") !=
            0 ||
        trovik_buf_addf(b, ",\"size\":%lld,\"mtime_ms\":%lld", (long long)e->size, (long long)e->mtime_ms) != 0 ||
        trovik_buf_adds(b, ",\"id\":") != 0 || json_str(b, e->id) != 0 ||
        trovik_buf_adds(b, ",\"backend_id\":") != 0 || json_str(b, e->id) != 0 ||
        trovik_buf_adds(b, ",\"parent_id\":") != 0 || json_str(b, parent) != 0 ||
        trovik_buf_adds(b, ",\"title\":null,\"year\":null,\"type\":null,\"media_type\":null,\"container\":null,"
                           "\"imdb\":null,\"tmdb\":null,\"available\":false}") != 0)
        return -1;
    return 0;
}

inline std::string items_json(const trovik_items *it, const char *parent)
{
    trovik_buf b = {};
    trovik_buf_adds(&b, "{\"items\":[");
    for (size_t i = 0; i < it->n; i++) {
        if (i)
            trovik_buf_adds(&b, ",");
        item_json(&b, &it->v[i], parent);
    }
    trovik_buf_adds(&b, "]}");
    std::string out(b.p, b.n);
    trovik_buf_free(&b);
    return out;
}

// The capacity that the growth rule gives a buffer of capacity `cap` once it holds `n` bytes.
inline size_t grown_cap(size_t cap, size_t n)
{
    size_t c = cap ? cap : 256;
    while (c < n + 1)
        c *= 2;
    return c;
}

} // namespace ref

#endif
