// Shared checks of the fuzz targets. Every target checks invariants of what the library produced, not
// only that it did not crash; a broken invariant aborts with a line saying which.
#ifndef TROVIK_FUZZ_COMMON_H
#define TROVIK_FUZZ_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "trovik_internal.h"

// The targets run on a clock that stands still. The library judges a cached token's lifetime in whole
// seconds of time(), and a second that ticked over between two operations of one input would make what a
// run explores depend on the machine's speed. (Each target is one source file, so this is defined once.)
extern "C" time_t time(time_t *out) noexcept
{
    const time_t fixed = 1767225600; // 2026-01-01T00:00:00Z
    if (out)
        *out = fixed;
    return fixed;
}

#define FUZZ_CHECK(cond, what)                                                                               \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "invariant broken: %s (%s) at %s:%d\n", what, #cond, __FILE__, __LINE__);        \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)

// The text parses with yyjson as strict JSON (every JSON the library writes must).
inline bool fuzz_json_ok(const char *s, size_t n)
{
    yyjson_doc *doc = yyjson_read(s, n, 0);
    bool ok = doc != nullptr;
    yyjson_doc_free(doc);
    return ok;
}

inline bool fuzz_json_ok(const std::string &s)
{
    return fuzz_json_ok(s.data(), s.size());
}

// The text parses as a JSON object whose member key is a string; returns that string or "\x01" if not.
inline std::string fuzz_json_str_member(const std::string &s, const char *key)
{
    yyjson_doc *doc = yyjson_read(s.data(), s.size(), 0);
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc), key);
    std::string out = yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string("\x01");
    yyjson_doc_free(doc);
    return out;
}

// Whether a string of the JSON text, a key or a value, holds needle once decoded. Searching the raw text
// instead would take an escape such as \u007f followed by "uzz-refresh-token" for "fuzz-refresh-token".
// A text that does not parse is searched as it is.
inline bool fuzz_json_val_mentions(yyjson_val *v, std::string_view needle)
{
    if (yyjson_is_str(v))
        return std::string_view(yyjson_get_str(v), yyjson_get_len(v)).find(needle) != std::string_view::npos;
    size_t i, n;
    yyjson_val *key, *item;
    if (yyjson_is_arr(v)) {
        yyjson_arr_foreach(v, i, n, item) if (fuzz_json_val_mentions(item, needle)) return true;
    } else if (yyjson_is_obj(v)) {
        yyjson_obj_foreach(v, i, n, key, item) if (fuzz_json_val_mentions(key, needle) ||
                                                   fuzz_json_val_mentions(item, needle)) return true;
    }
    return false;
}

inline bool fuzz_json_mentions(const std::string &s, std::string_view needle)
{
    yyjson_doc *doc = yyjson_read(s.data(), s.size(), 0);
    if (!doc)
        return s.find(needle) != std::string::npos;
    bool found = fuzz_json_val_mentions(yyjson_doc_get_root(doc), needle);
    yyjson_doc_free(doc);
    return found;
}

// Well-formed UTF-8 by the byte ranges of the Unicode standard's table of well-formed sequences,
// decoded to code points and encoded again; an independent reading of the library's rule.
inline bool fuzz_utf8_decodes(const unsigned char *s, size_t n)
{
    std::string again;
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        unsigned cp;
        size_t len;
        auto in = [&](size_t k, unsigned lo, unsigned hi) { return i + k < n && s[i + k] >= lo && s[i + k] <= hi; };
        if (b <= 0x7F) {
            cp = b, len = 1;
        } else if (b >= 0xC2 && b <= 0xDF && in(1, 0x80, 0xBF)) {
            cp = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu), len = 2;
        } else if (((b == 0xE0 && in(1, 0xA0, 0xBF)) || (b >= 0xE1 && b <= 0xEC && in(1, 0x80, 0xBF)) ||
                    (b == 0xED && in(1, 0x80, 0x9F)) || (b >= 0xEE && b <= 0xEF && in(1, 0x80, 0xBF))) &&
                   in(2, 0x80, 0xBF)) {
            cp = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu), len = 3;
        } else if (((b == 0xF0 && in(1, 0x90, 0xBF)) || (b >= 0xF1 && b <= 0xF3 && in(1, 0x80, 0xBF)) ||
                    (b == 0xF4 && in(1, 0x80, 0x8F))) &&
                   in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) {
            cp = (b & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu), len = 4;
        } else {
            return false;
        }
        if (cp < 0x80) {
            again += (char)cp;
        } else if (cp < 0x800) {
            again += (char)(0xC0 | cp >> 6);
            again += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            again += (char)(0xE0 | cp >> 12);
            again += (char)(0x80 | (cp >> 6 & 0x3F));
            again += (char)(0x80 | (cp & 0x3F));
        } else {
            again += (char)(0xF0 | cp >> 18);
            again += (char)(0x80 | (cp >> 12 & 0x3F));
            again += (char)(0x80 | (cp >> 6 & 0x3F));
            again += (char)(0x80 | (cp & 0x3F));
        }
        i += len;
    }
    return again.size() == n && memcmp(again.data(), s, n) == 0;
}

// One printable line of at most 160 bytes, as quoted answer bodies must be.
inline bool fuzz_one_line(const char *s)
{
    size_t n = strlen(s);
    if (n > 160 || (n && s[n - 1] == ' '))
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)s[i] < 0x20 || (unsigned char)s[i] > 0x7E)
            return false;
    return true;
}

// The redaction invariant: wherever a secret key follows '?' or '&', its value is the mask, and the
// mask ends the pair.
inline bool fuzz_redacted(const char *out)
{
    static const char *const keys[] = {"access_token=", "refresh_token=", "client_secret=", "tempauth=",
                                       "token=",        "password=",      "passwd=",        "pw="};
    for (const char *p = out; *p; p++) {
        if (*p != '?' && *p != '&')
            continue;
        for (const char *k : keys) {
            size_t kl = strlen(k);
            if (strncasecmp(p + 1, k, kl) != 0)
                continue;
            const char *v = p + 1 + kl;
            if (strncmp(v, "***", 3) != 0 || (v[3] && v[3] != '&' && v[3] != '#'))
                return false;
            break;
        }
    }
    return true;
}

// A transport that records every URL it receives and answers through the scripted transport.
inline std::vector<std::string> g_fuzz_urls;

inline int fuzz_rec_get(void *, const char *url, char **b, long *code, char **e)
{
    g_fuzz_urls.push_back(url);
    const ambrelix_io *f = trovik_io_fake();
    return f->http_get(f->ctx, url, b, code, e);
}

inline int fuzz_rec_post(void *, const char *url, const char *body, const char *ct, char **b, long *code, char **e)
{
    g_fuzz_urls.push_back(url);
    const ambrelix_io *f = trovik_io_fake();
    return f->http_post(f->ctx, url, body, ct, b, code, e);
}

inline void fuzz_rec_free(void *, void *p)
{
    free(p);
}

inline const ambrelix_io g_fuzz_rec_io = {nullptr, fuzz_rec_get, fuzz_rec_post, fuzz_rec_free};

// Every request went to the Graph service root or the token endpoint, and the access token travelled
// only after the bearer marker.
inline bool fuzz_urls_clean(const char *access)
{
    for (const std::string &u : g_fuzz_urls) {
        size_t marker = u.find(AMBRELIX_BEARER_MARKER);
        std::string bare = u.substr(0, marker);
        if (bare.find(access) != std::string::npos)
            return false;
        if (bare != trovik_token_url() && !trovik_on_graph_origin(bare.c_str()))
            return false;
        if (marker != std::string::npos && u.compare(marker + AMBRELIX_BEARER_MARKER_LEN, std::string::npos, access))
            return false;
    }
    return true;
}

// Starts every input from the same process-wide state.
inline void fuzz_reset_state()
{
    trovik_forget_tokens();
    trovik_fake_reset();
    trovik_set_io(&g_fuzz_rec_io);
    g_fuzz_urls.clear();
}

#endif
