// trovik_util - the text foundations (growable buffer, JSON strings, URLs, validation, redaction,
// identifiers, timestamps), the settings parser and the one HTTP exchange through a transport.

#include <atomic>
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "trovik_internal.h"

// ---- growable buffer ------------------------------------------------------------------------------

static constexpr size_t k_first_block = 256;
// A capacity with this bit set cannot be doubled: the product would wrap to 0 and the growth loop
// would never end.
static constexpr size_t k_top_bit = (SIZE_MAX >> 1) + 1;
// A document of known size whose doubled capacity would pass this is given no more than its own size.
static constexpr size_t k_exact_from = (size_t)1 << 20;

// The slow half of buf_reserve: grows the block by the doubling rule.
static int buf_grow(trovik_buf *b, size_t k)
{
    // Tests that n + k + 1 fits in a size_t without computing the sum, which could wrap to a small
    // number and pass for enough room.
    if (k > SIZE_MAX - b->n - 1)
        return -1;
    size_t need = b->n + k + 1;
    if (need <= b->cap)
        return 0;
    size_t c = b->cap ? b->cap : k_first_block;
    // An empty buffer asked for 300 bytes needs 301, so the capacity goes from 256 to 512.
    while (c < need) {
        if (c & k_top_bit)
            return -1;
        c *= 2;
    }
    char *p = (char *)realloc(b->p, c);
    // A failed realloc leaves the old block valid, so its pointer stays in b until the new one is
    // known to be good.
    if (!p)
        return -1;
    b->p = p;
    b->cap = c;
    return 0;
}

// Makes room for k more bytes and the NUL; the buffer is unchanged when that fails. Any sequence of
// appends of the same total length ends with the same capacity: the smallest doubling of the first
// capacity (or of 256) that holds the final content and its NUL.
static inline int buf_reserve(trovik_buf *b, size_t k)
{
    // The strict comparison keeps one byte for the NUL: with cap 256 and n 250, k = 5 fits and k =
    // 6 goes to buf_grow. An empty buffer has cap equal to n and always takes the slow path, so
    // even an append of zero bytes gives it a block to hold the NUL.
    if (b->cap > b->n && b->cap - b->n > k)
        return 0;
    return buf_grow(b, k);
}

// For callers that write straight into the block: after a success they may fill k bytes from p +
// n, and must then advance n and set the NUL themselves, as the entry writers do.
int trovik_buf_reserve(trovik_buf *b, size_t k)
{
    return buf_reserve(b, k);
}

// Doubles like buf_grow until the doubled capacity would pass both 1 MiB and limit; then the block
// becomes exactly limit bytes. The limit is a size for the whole block, so it counts the bytes
// already held, the k new ones and the NUL. A limit too small for this append is ignored, which
// makes 0 behave as no limit.
int trovik_buf_reserve_capped(trovik_buf *b, size_t k, size_t limit)
{
    if (b->cap > b->n && b->cap - b->n > k)
        return 0;
    if (k > SIZE_MAX - b->n - 1)
        return -1;
    size_t need = b->n + k + 1;
    size_t c = b->cap ? b->cap : k_first_block;
    // The loop only foresees what buf_grow would choose. If it stops at the top bit with c still
    // too small, either limit is below need or c is below limit, so the test that follows hands
    // over to buf_grow, which reports the failure.
    while (c < need && !(c & k_top_bit))
        c *= 2;
    if (c <= k_exact_from || limit < need || c <= limit)
        return buf_grow(b, k);
    char *p = (char *)realloc(b->p, limit);
    if (!p)
        return -1;
    b->p = p;
    b->cap = limit;
    return 0;
}

int trovik_buf_reserve_exact(trovik_buf *b, size_t k)
{
    // The limit passed is exactly what is needed. For k = 1,500,000 on an empty buffer doubling
    // would give 2,097,152, so the block gets 1,500,001 bytes; for k = 600,000 doubling gives
    // 1,048,576, which is not above 1 MiB and is kept. The overflow test has to come first, as a
    // wrapped sum would be a tiny limit.
    return k > SIZE_MAX - b->n - 1 ? -1 : trovik_buf_reserve_capped(b, k, b->n + k + 1);
}

int trovik_buf_add(trovik_buf *b, const char *s, size_t n)
{
    // The source must not lie inside b's own block: growing may move the block and leave s
    // pointing at freed memory.
    if (buf_reserve(b, n) != 0)
        return -1;
    // With n of 0 the source may be null, which memcpy does not allow even for no bytes.
    if (n)
        memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
    return 0;
}

int trovik_buf_adds(trovik_buf *b, const char *s)
{
    // A null text appends nothing and counts as success, so a buffer that was empty may still have
    // a null p afterwards; an empty string, in contrast, does allocate the block.
    return s ? trovik_buf_add(b, s, strlen(s)) : 0;
}

int trovik_buf_addf(trovik_buf *b, const char *fmt, ...)
{
    char area[512];
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(area, sizeof area, fmt, ap);
    va_end(ap);
    if (w < 0)
        return -1;
    // vsnprintf returns the full length even when it had to cut the text, so 511 bytes fit the
    // area with their NUL and 512 take the heap path.
    if ((size_t)w < sizeof area)
        return trovik_buf_add(b, area, (size_t)w);

    char *big = (char *)malloc((size_t)w + 1);
    if (!big)
        return -1;
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(big, (size_t)w + 1, fmt, ap);
    va_end(ap);
    int rc = trovik_buf_add(b, big, (size_t)w);
    free(big);
    return rc;
}

// Counts the characters of v in decimal, sign included. It must agree exactly with trovik_put_ll,
// which fills its field backwards from this length, and with the entry plans that add these
// lengths up before anything is written.
size_t trovik_ll_len(long long v)
{
    static const unsigned long long pow10[] = {1ull,
                                               10ull,
                                               100ull,
                                               1000ull,
                                               10000ull,
                                               100000ull,
                                               1000000ull,
                                               10000000ull,
                                               100000000ull,
                                               1000000000ull,
                                               10000000000ull,
                                               100000000000ull,
                                               1000000000000ull,
                                               10000000000000ull,
                                               100000000000000ull,
                                               1000000000000000ull,
                                               10000000000000000ull,
                                               100000000000000000ull,
                                               1000000000000000000ull,
                                               10000000000000000000ull};
    // The negation is done in unsigned arithmetic because the smallest long long has no positive
    // counterpart; it becomes 9223372036854775808 here without overflow.
    unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    // floor(log10(u)) from the bit length (1233 / 4096 is just above log10(2)), corrected by one step;
    // 0 counts as 1, which has the same one digit.
    unsigned long long x = u | 1;
    // For 999 and 1000 the bit length is 10 and t is 12330 >> 12 = 3. Since 999 is below pow10[3]
    // it gets 3 digits, while 1000 is not and gets 4. A bit length of 64 gives t = 19, the last
    // index of the table.
    unsigned t = (unsigned)(64 - __builtin_clzll(x)) * 1233u >> 12;
    size_t digits = t + 1 - (x < pow10[t]);
    return digits + (v < 0);
}

// Writes exactly trovik_ll_len(v) characters at w and no NUL, and returns the position after them,
// so that calls can be chained through w.
char *trovik_put_ll(char *w, long long v)
{
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";
    unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    char *end = w + trovik_ll_len(v);
    char *d = end;
    // Takes two digits per division, from the right: 12345 writes 45, then 23, and leaves 1 for
    // the step after the loop.
    while (u >= 100) {
        unsigned r = (unsigned)(u % 100);
        u /= 100;
        *--d = pairs[2 * r + 1];
        *--d = pairs[2 * r];
    }
    // What is left is 0 to 99 and is written without a leading zero; a value of 0 skips the loop
    // and still gets its one digit here.
    if (u >= 10) {
        *--d = pairs[2 * u + 1];
        *--d = pairs[2 * u];
    } else {
        *--d = (char)('0' + u);
    }
    // The digits have filled everything but the first byte of the field, so the sign lands exactly
    // on w.
    if (v < 0)
        *--d = '-';
    return end;
}

int trovik_buf_addll(trovik_buf *b, long long v)
{
    size_t n = trovik_ll_len(v);
    if (buf_reserve(b, n) != 0)
        return -1;
    b->n = (size_t)(trovik_put_ll(b->p + b->n, v) - b->p);
    b->p[b->n] = '\0';
    return 0;
}

// Escape class of each byte for JSON strings: 0 plain, 1 short escape, 2 \u00XX.
static constexpr unsigned char k_json_class[256] = {
    2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
};
static constexpr unsigned char k_json_extra[3] = {0, 1, 5};

// Whether none of the eight bytes of x needs an escape: no byte below 0x20, none equal to 0x22, 0x5C or
// 0x7F. Each test is the exact "some byte is zero / below n" word test, so a word is never taken as
// plain when it is not.
static inline bool word_plain(uint64_t x)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    // The XOR turns the byte looked for into zero, so one zero-byte test serves all three values.
    // In that test subtracting 1 from a zero byte sets its high bit, and the mask with the
    // complement drops bytes whose high bit was set already, which keeps UTF-8 bytes plain.
    uint64_t q = x ^ (ones * 0x22);
    uint64_t bs = x ^ (ones * 0x5C);
    uint64_t del = x ^ (ones * 0x7F);
    uint64_t hit = ((x - ones * 0x20) & ~x) | ((q - ones) & ~q) | ((bs - ones) & ~bs) | ((del - ones) & ~del);
    return (hit & highs) == 0;
}

// Offset of the first byte of s[0..len) that needs an escape, or len.
static size_t first_special(const char *s, size_t len)
{
    size_t i = 0;
    // A word with a hit only ends the loop; the byte loop then finds the position, so the result
    // does not depend on byte order. The same byte loop covers the last bytes when fewer than
    // eight remain. The memcpy permits a load from any alignment.
    for (; i + 8 <= len; i += 8) {
        uint64_t x;
        memcpy(&x, s + i, 8);
        if (!word_plain(x))
            break;
    }
    for (; i < len; i++)
        if (k_json_class[(unsigned char)s[i]])
            return i;
    return len;
}

// Gives the exact length of the JSON token with its quotes, and the text's own length through len,
// for trovik_json_str_put to use. A text of a, a quote and b has len 3 and size 3 + 2 + 1 = 6. A
// null pointer stands for the four bytes of null, with len 0.
size_t trovik_json_str_size(const char *s, size_t *len)
{
    if (!s) {
        *len = 0;
        return 4;
    }
    size_t n = strlen(s);
    *len = n;
    size_t size = n + 2;
    // Everything before the first special byte adds nothing, so the count starts there; for a text
    // without one the loop does not run at all.
    for (size_t i = first_special(s, n); i < n; i++)
        size += k_json_extra[k_json_class[(unsigned char)s[i]]];
    return size;
}

// The len and size must be those trovik_json_str_size gave for the same text. Exactly size bytes
// are written, without a NUL, so the caller needs that much room and ends the text itself.
char *trovik_json_str_put(char *w, const char *s, size_t len, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    if (!s) {
        memcpy(w, "null", 4);
        return w + 4;
    }
    *w++ = '"';
    // A size of just the text and two quotes means that no byte needs an escape, so the text is
    // copied whole.
    if (size == len + 2) {
        memcpy(w, s, len);
        w += len;
    } else {
        // The run starts at the first byte not yet copied; plain bytes collect in it until an
        // escape or the end flushes them in one memcpy.
        const char *run = s;
        const char *end = s + len;
        for (const char *q = s + first_special(s, len); q < end; q++) {
            unsigned char c = (unsigned char)*q;
            unsigned char cls = k_json_class[c];
            if (!cls)
                continue;
            memcpy(w, run, (size_t)(q - run));
            w += q - run;
            *w++ = '\\';
            if (cls == 1) {
                *w++ = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : (char)c;
            } else {
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = hex[c >> 4];
                *w++ = hex[c & 0x0F];
            }
            run = q + 1;
        }
        memcpy(w, run, (size_t)(end - run));
        w += end - run;
    }
    *w++ = '"';
    return w;
}

// The token appended piece by piece: the plain run before each escape, then the escape. Used when the
// room for the whole token cannot be had, so that a failure leaves the pieces written before it.
static int json_str_pieces(trovik_buf *b, const char *s)
{
    static const char hex[] = "0123456789abcdef";
    if (trovik_buf_add(b, "\"", 1) != 0)
        return -1;
    const char *run = s;
    const char *q = s;
    for (; *q; q++) {
        unsigned char c = (unsigned char)*q;
        unsigned char cls = k_json_class[c];
        if (!cls)
            continue;
        if (trovik_buf_add(b, run, (size_t)(q - run)) != 0)
            return -1;
        // Six bytes hold the longest escape; en says how many of them count, 2 for a short one.
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        size_t en = 2;
        if (cls == 1) {
            esc[1] = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : (char)c;
        } else {
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 0x0F];
            en = 6;
        }
        if (trovik_buf_add(b, esc, en) != 0)
            return -1;
        run = q + 1;
    }
    // The loop stopped with q on the NUL, so this appends what follows the last escape, or the
    // whole text if there was none.
    if (trovik_buf_add(b, run, (size_t)(q - run)) != 0)
        return -1;
    return trovik_buf_add(b, "\"", 1);
}

int trovik_buf_json_str(trovik_buf *b, const char *s)
{
    // A null pointer becomes the JSON value null, which a reader can tell from the empty string
    // that "" gives.
    if (!s)
        return trovik_buf_add(b, "null", 4);
    size_t len;
    // One byte becomes at most six, so size is at most 6 * len + 2. With len no larger than
    // SIZE_MAX / 8 that cannot wrap, which is why the length is tested before size is used.
    size_t size = trovik_json_str_size(s, &len);
    // The whole token in one step: the same bytes and the same final capacity as the piecewise appends.
    if (len > SIZE_MAX / 8 || buf_reserve(b, size) != 0)
        return json_str_pieces(b, s);
    b->n = (size_t)(trovik_json_str_put(b->p + b->n, s, len, size) - b->p);
    b->p[b->n] = '\0';
    return 0;
}

// Leaves the buffer in its empty state, so it can be filled again or freed a second time.
void trovik_buf_free(trovik_buf *b)
{
    free(b->p);
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
}

char *trovik_strdup(const char *s)
{
    return s ? trovik_strndup(s, strlen(s)) : nullptr;
}

// Hashes up to the first NUL, the same extent that the id set takes as an id's length; the product
// wraps modulo 2^64 by design of unsigned arithmetic. Different texts can share a hash, so has_id
// still compares lengths and bytes after a match.
uint64_t trovik_hash(const char *s)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        h ^= *p;
        h *= 1099511628211ull;
    }
    return h;
}

// Copies exactly n bytes without stopping at a NUL, so the caller must have n readable bytes. The
// result belongs to the caller. Null means either a null source or no memory, and callers that
// must tell these apart have to test the source.
char *trovik_strndup(const char *s, size_t n)
{
    // With n equal to SIZE_MAX the n + 1 of the allocation would wrap to 0.
    if (!s || n == SIZE_MAX)
        return nullptr;
    char *p = (char *)malloc(n + 1);
    if (!p)
        return nullptr;
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// ---- URLs and endpoints ------------------------------------------------------------------------------

static std::atomic<const char *> g_graph_base{"https://graph.microsoft.com/v1.0"};
static std::atomic<const char *> g_token_url{"https://login.microsoftonline.com/common/oauth2/v2.0/token"};

int trovik_buf_addq(trovik_buf *b, const char *val)
{
    // The encoder returns a heap block that is freed here once its text has been appended; a null
    // value is encoded as an empty one.
    char *enc = ambrelix_percent_encode(val ? val : "");
    if (!enc)
        return -1;
    int rc = trovik_buf_adds(b, enc);
    free(enc);
    return rc;
}

// The separator depends only on whether b is empty, so b must hold the query alone: two calls on a
// fresh buffer give ?a=1&b=2, while a buffer that already held a URL would get an ampersand first.
// The key is appended as it stands; only the value is encoded.
int trovik_buf_query(trovik_buf *b, const char *key, const char *val)
{
    if (trovik_buf_add(b, b->n ? "&" : "?", 1) != 0 || trovik_buf_adds(b, key) != 0 ||
        trovik_buf_add(b, "=", 1) != 0)
        return -1;
    return trovik_buf_addq(b, val);
}

// Encodes a path segment by segment, so that its slashes stay separators and do not pass through
// the encoder. Leading, trailing and doubled slashes are kept as they are.
int trovik_buf_addpath(trovik_buf *b, const char *val)
{
    const char *p = val ? val : "";
    while (*p) {
        size_t seg = strcspn(p, "/");
        if (seg) {
            // The encoder takes a NUL-terminated text, so the segment needs a copy of its own.
            char *part = trovik_strndup(p, seg);
            if (!part)
                return -1;
            int rc = trovik_buf_addq(b, part);
            free(part);
            if (rc != 0)
                return -1;
        }
        p += seg;
        if (*p == '/') {
            if (trovik_buf_add(b, "/", 1) != 0)
                return -1;
            p++;
        }
    }
    return 0;
}

const char *trovik_graph_base(void)
{
    // Pairs with the release store in trovik_test_endpoints: a thread that sees a new pointer also
    // sees the text written before it was stored.
    return g_graph_base.load(std::memory_order_acquire);
}

const char *trovik_token_url(void)
{
    return g_token_url.load(std::memory_order_acquire);
}

// A null argument leaves that endpoint as it is. Only the pointers are stored, so the texts must
// outlive every later use of them. The two stores are separate, and a concurrent reader may see
// one new and one old endpoint.
void trovik_test_endpoints(const char *graph_base, const char *token_url)
{
    if (graph_base)
        g_graph_base.store(graph_base, std::memory_order_release);
    if (token_url)
        g_token_url.store(token_url, std::memory_order_release);
}

// Works on ASCII letters alone, whatever the locale, so bytes of UTF-8 characters pass unchanged.
static int ascii_lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// Length of "scheme://authority" at the start of url, or 0 when url has no authority.
static size_t origin_len(const char *url)
{
    const char *sep = strstr(url, "://");
    if (!sep)
        return 0;
    const char *auth = sep + 3;
    // The authority runs to the first slash, question mark or hash. For the default graph base
    // that is 8 + 19 = 27. A port or a user part counts as well, so a URL that has one differs in
    // length.
    return (size_t)(auth - url) + strcspn(auth, "/?#");
}

int trovik_on_graph_origin(const char *url)
{
    const char *base = trovik_graph_base();
    if (!url || !base)
        return 0;
    size_t on = origin_len(base);
    // Equal lengths must be established before the loop: they keep it from reading past the end of
    // url, and they refuse a host that merely begins with the base's host.
    if (!on || origin_len(url) != on)
        return 0;
    for (size_t i = 0; i < on; i++)
        if (ascii_lower((unsigned char)url[i]) != ascii_lower((unsigned char)base[i]))
            return 0;
    return 1;
}

// ---- validation and display names ----------------------------------------------------------------------

int trovik_utf8_ok(const char *s, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        // The smallest code point that needs a sequence of this length; it is used below to refuse
        // overlong forms.
        uint32_t cp, min;
        if (c >= 0xC0 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF7) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            // A continuation byte without a lead, or a byte of 0xF8 and above.
            return 0;
        }
        if (n - i < len)
            return 0;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong; ED A0 80
        // decodes to 0xD800, a surrogate, which UTF-8 does not allow.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        i += len;
    }
    return 1;
}

static int has_control(const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return 1;
    return 0;
}

// Accepts an absolute path of at most 2048 bytes of valid UTF-8 without control bytes, without a
// trailing slash except for the root itself, and without a segment of one or two dots.
int trovik_path_ok(const char *p)
{
    if (!p || p[0] != '/')
        return 0;
    size_t len = strlen(p);
    if (len > 2048 || !trovik_utf8_ok(p, len) || has_control(p))
        return 0;
    if (len > 1 && p[len - 1] == '/')
        return 0;
    const char *q = p;
    while (*q) {
        size_t seg = strcspn(q, "/");
        // Only a whole segment counts, so names such as .hidden or a..b pass.
        if ((seg == 1 && q[0] == '.') || (seg == 2 && q[0] == '.' && q[1] == '.'))
            return 0;
        q += seg;
        if (*q == '/')
            q++;
    }
    return 1;
}

int trovik_item_id_ok(const char *id)
{
    if (!id)
        return 0;
    size_t len = strlen(id);
    // Stricter than the path test about dots: two in a row are refused anywhere in an id, as in
    // a..b. A slash is refused only as the first byte.
    return len >= 1 && len <= 2048 && id[0] != '/' && !strstr(id, "..") && !has_control(id);
}

// Returns a pointer into p, not a copy, so it lives only as long as p. A path that ends in a slash
// gives an empty name.
const char *trovik_basename(const char *p)
{
    if (!p)
        return "";
    const char *slash = strrchr(p, '/');
    return slash ? slash + 1 : p;
}

int trovik_name_clean(trovik_buf *out, const char *name, const char *fallback)
{
    size_t len = name ? strlen(name) : 0;
    int usable = name && len >= 1 && len <= 1024 && trovik_utf8_ok(name, len) && strcmp(name, ".") != 0 &&
                 strcmp(name, "..") != 0;
    // The fallback is appended as it is, without the substitutions below, and item stands in when
    // it is null or empty.
    if (!usable)
        return trovik_buf_adds(out, fallback && *fallback ? fallback : "item");

    const char *run = name;
    const char *q = name;
    for (; *q; q++) {
        unsigned char c = (unsigned char)*q;
        // A slash becomes a three-byte character that is not a separator, and a control byte an
        // underscore, so the cleaned name can be up to three times as long as the original.
        const char *sub = c == '/' ? "\xE2\x88\x95" : (c < 0x20 || c == 0x7F) ? "_" : nullptr;
        if (!sub)
            continue;
        if (trovik_buf_add(out, run, (size_t)(q - run)) != 0 || trovik_buf_adds(out, sub) != 0)
            return -1;
        run = q + 1;
    }
    return trovik_buf_add(out, run, (size_t)(q - run));
}

// ---- redaction and scrubbing -------------------------------------------------------------------------

static const char *const k_secret_keys[] = {"access_token=", "refresh_token=", "client_secret=", "tempauth=",
                                            "token=",        "password=",      "passwd=",        "pw="};

// Only the text is lowered, so keys must be given in lower case, as k_secret_keys does. A text
// that ends early mismatches at its NUL, so the loop does not read beyond it. Returns the key's
// length, or 0.
static size_t ci_prefix(const char *text, const char *key)
{
    size_t i = 0;
    for (; key[i]; i++)
        if (ascii_lower((unsigned char)text[i]) != key[i])
            return 0;
    return i;
}

static int is_scheme(const char *s, size_t n)
{
    auto alpha = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (n == 0 || !alpha((unsigned char)s[0]))
        return 0;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 1;
}

// Builds the redacted text into b; stops at the first failed append so b holds a safe prefix.
static int redact_build(const char *url, trovik_buf *b)
{
    const char *p = url;
    const char *sep = strstr(url, "://");
    // The part before the separator must be a real scheme; otherwise the separator may belong to a
    // URL inside a query value, and what comes before it has no authority to strip.
    if (sep && is_scheme(url, (size_t)(sep - url))) {
        const char *auth = sep + 3;
        if (trovik_buf_add(b, url, (size_t)(auth - url)) != 0)
            return -1;
        size_t alen = strcspn(auth, "/?#");
        const char *at = nullptr;
        for (const char *q = auth; q < auth + alen; q++)
            if (*q == '@')
                at = q;
        // Continues after the last @ of the authority, which drops a user name and password from
        // the output. The search ends with the authority, so an @ in the path or query is left
        // alone.
        p = at ? at + 1 : auth;
    }
    for (;;) {
        size_t plain = strcspn(p, "?&");
        if (trovik_buf_add(b, p, plain) != 0)
            return -1;
        p += plain;
        if (!*p)
            return 0;
        if (trovik_buf_add(b, p, 1) != 0)
            return -1;
        p++;
        // Keys are tried only right after a ? or &, at the start of a parameter. For
        // ?a=1&Token=abc&b=2 the result is ?a=1&Token=***&b=2, with the key spelled as it came.
        for (const char *key : k_secret_keys) {
            size_t kl = ci_prefix(p, key);
            if (!kl)
                continue;
            if (trovik_buf_add(b, p, kl) != 0 || trovik_buf_add(b, "***", 3) != 0)
                return -1;
            p += kl;
            // Skips the value without copying it; the & or # that ends it is left for the next
            // pass.
            p += strcspn(p, "&#");
            break;
        }
    }
}

// Removes a last character that was cut in the middle. A text ending in E2 88 has k = 1 and a lead
// that needs 3 bytes, so the NUL goes over the E2; with the third byte present k is 2 and nothing
// changes.
void trovik_utf8_trim_end(char *s)
{
    size_t n = strlen(s);
    size_t k = 0; // continuation bytes at the end
    while (k < 3 && k < n && ((unsigned char)s[n - 1 - k] & 0xC0) == 0x80)
        k++;
    // An empty text, or one of nothing but continuation bytes, has no lead byte to judge and stays
    // as it is.
    if (k == n)
        return;
    unsigned char lead = (unsigned char)s[n - 1 - k];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && k + 1 < need)
        s[n - 1 - k] = '\0';
}

// The longest length up to max that does not split a character. For an a followed by the three
// bytes E2 88 95 and max 3, s[3] and s[2] are continuation bytes, so the cut moves back to 1.
size_t trovik_utf8_fit(const char *s, size_t n, size_t max)
{
    if (n <= max)
        return n;
    // s[cut] is the first byte left out; while it continues a character, that character would be split.
    size_t cut = max;
    while (cut > 0 && max - cut < 3 && ((unsigned char)s[cut] & 0xC0) == 0x80)
        cut--;
    return cut;
}

void trovik_redact_into(const char *url, char *out, size_t n)
{
    if (n == 0)
        return;
    out[0] = '\0';
    if (!url)
        return;
    trovik_buf b = {};
    // The result may be ignored: after a failed append b holds a shorter text in which the values
    // passed so far are already masked, and that is what gets printed.
    redact_build(url, &b);
    snprintf(out, n, "%s", b.p ? b.p : "");
    // A text cut to the area ends on a whole character, so that a message quoting it stays UTF-8.
    if (b.n >= n)
        trovik_utf8_trim_end(out);
    trovik_buf_free(&b);
}

static void mask(char *s, const char *sec)
{
    if (!s || !sec)
        return;
    size_t sl = strlen(sec);
    if (sl < 4)
        return;
    for (char *hit = strstr(s, sec); hit; hit = strstr(s, sec)) {
        // A masked text has at least four bytes, so the three asterisks fit and every pass
        // shortens s, which lets the masking work in place and come to an end.
        memcpy(hit, "***", 3);
        // The ranges can overlap, hence memmove; the extra byte carries the NUL along.
        memmove(hit + 3, hit + sl, strlen(hit + sl) + 1);
    }
}

void trovik_scrub(char *s, const trovik_cfg *c, const char *access_token)
{
    if (c) {
        mask(s, c->client_secret);
        mask(s, c->refresh_token);
        mask(s, c->client_id);
        mask(s, c->scope);
    }
    mask(s, access_token);
}

// Extracts the first non-empty line, at most 160 characters of it, for use in a message. Two line
// ends followed by "bad request" and another line give just "bad request".
void trovik_body_line(const char *body, char *out, size_t n)
{
    if (n == 0)
        return;
    const unsigned char *p = (const unsigned char *)(body ? body : "");
    size_t w = 0;
    for (; *p; p++) {
        if (w >= 160 || w + 1 >= n)
            break;
        // Line ends are skipped while nothing has been written and end the text afterwards.
        if (*p == '\r' || *p == '\n') {
            if (w)
                break;
            continue;
        }
        // Tabs, control bytes and each byte of a non-ASCII character become a space, so the result
        // is plain ASCII and may be cut anywhere.
        out[w++] = (*p >= 0x20 && *p <= 0x7E) ? (char)*p : ' ';
    }
    while (w && out[w - 1] == ' ')
        w--;
    out[w] = '\0';
}

// ---- identifiers and timestamps -----------------------------------------------------------------------

int trovik_new_guid(char *out, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    // A GUID takes 36 characters and its NUL.
    if (!out || n < 37)
        return 0;
    unsigned char r[16];
    size_t got = 0;
    FILE *f = fopen("/dev/urandom", "rb");
    if (f) {
        got = fread(r, 1, sizeof r, f);
        fclose(f);
    }
    if (got != sizeof r) {
        uint32_t seed = (uint32_t)time(nullptr) ^ (uint32_t)(uintptr_t)out;
        for (unsigned char &byte : r) {
            seed = seed * 1103515245u + 12345u;
            byte = (unsigned char)((seed >> 16) & 0xFF);
        }
    }
    // Sets the version and variant bits of a random UUID: the third group then starts with 4, and
    // the fourth with 8, 9, a or b.
    r[6] = (unsigned char)((r[6] & 0x0F) | 0x40);
    r[8] = (unsigned char)((r[8] & 0x3F) | 0x80);
    char *w = out;
    for (int i = 0; i < 16; i++) {
        // Hyphens before these bytes give the groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *w++ = '-';
        *w++ = hex[r[i] >> 4];
        *w++ = hex[r[i] & 0x0F];
    }
    *w = '\0';
    return 1;
}

// Skips what a scanf conversion skips before its field: the bytes isspace accepts in the current locale.
static inline const char *scan_blanks(const char *p)
{
    while ((unsigned)(*p - '0') > 9 && isspace((unsigned char)*p))
        p++;
    return p;
}

// One "%2u" field as sscanf reads it: blanks skipped, then at most two characters, an optional sign and
// digits, with at least one digit; a minus sign negates in unsigned long and the store truncates to
// unsigned int, so "-0" gives 0 and "-5" gives 4294967291. Returns the end of the field, or null.
static inline const char *scan_u2(const char *p, unsigned *out)
{
    p = scan_blanks(p);
    int width = 2;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
        width--;
    }
    if ((unsigned)(*p - '0') > 9)
        return nullptr;
    unsigned long v = 0;
    // A third digit is left unread, so the separator test in the caller then fails.
    for (; width > 0 && (unsigned)(*p - '0') <= 9; width--, p++)
        v = v * 10 + (unsigned long)(*p - '0');
    *out = (unsigned)(neg ? 0ul - v : v);
    return p;
}

// Reads the fields of "%lld-%2u-%2uT%2u:%2u:%2u" exactly as sscanf does, for every text whose year can
// pass the range test below; a year that cannot (a minus sign, or more than four digits after the
// leading zeros, which sscanf would read as 10000 or more, or clamp) ends the read with 0 at once.
long long trovik_iso8601_ms(const char *s)
{
    if (!s)
        return 0;
    const char *p = scan_blanks(s);
    if (*p == '-')
        return 0;
    if (*p == '+')
        p++;
    if ((unsigned)(*p - '0') > 9)
        return 0;
    // Leading zeros do not count towards the four digits allowed, so 002024 reads as 2024.
    while (*p == '0')
        p++;
    long long year = 0;
    int digits = 0;
    // Digits past the fifth are counted but not added, which keeps year from overflowing on a long
    // run of them.
    for (; (unsigned)(*p - '0') <= 9; p++, digits++)
        if (digits < 5)
            year = year * 10 + (*p - '0');
    if (digits > 4)
        return 0;
    unsigned mon, day, hour, min, sec;
    // Each step runs only if the one before it matched, so a null p from scan_u2 ends the chain
    // before it is read.
    if (*p != '-' || !(p = scan_u2(p + 1, &mon)) || *p != '-' || !(p = scan_u2(p + 1, &day)) || *p != 'T' ||
        !(p = scan_u2(p + 1, &hour)) || *p != ':' || !(p = scan_u2(p + 1, &min)) || *p != ':' ||
        !(p = scan_u2(p + 1, &sec)))
        return 0;
    // Years up to 1970 are refused, so every time returned is positive and 0 can only mean that
    // the text was not accepted. A second of 60 is let through for leap seconds.
    if (year <= 1970 || year > 9999 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 ||
        sec > 60)
        return 0;
    // The first '.' of the text: the fields read above hold none, so the search starts after them.
    long long ms = 0;
    const char *dot = strchr(p, '.');
    if (dot && dot[1] >= '0' && dot[1] <= '9') {
        static const long long scale[] = {100, 10, 1};
        // Takes at most three digits of the fraction, by weight: .5 gives 500 and .1239 gives 123.
        for (int i = 0; i < 3 && dot[1 + i] >= '0' && dot[1 + i] <= '9'; i++)
            ms += (dot[1 + i] - '0') * scale[i];
    }
    // Counts years from March, so that a leap day is the last day of its year and January and
    // February belong to the year before.
    long long y = mon <= 2 ? year - 1 : year;
    long long era = y / 400;
    long long yoe = y - era * 400;
    long long mp = mon > 2 ? (long long)mon - 3 : (long long)mon + 9;
    // Days since 1 March: the division gives 0 for March, 31 for April and 61 for May, following
    // the month lengths without a table.
    long long doy = (153 * mp + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1 March 2024 era is 5, yoe 24 and doe 8766, so the day count is 5 * 146097 + 8766 =
    // 739251. The constant is 719468 such days in milliseconds, the distance to 1 January 1970,
    // which leaves day 19783.
    return (((era * 146097 + doe) * 24 + hour) * 60 + min) * 60000 + sec * 1000LL + ms - 62162035200000LL;
}

// ---- settings ----------------------------------------------------------------------------------------

static constexpr size_t k_settings_max = 1048576;

// A member's value as text: strings as they are, integers in decimal, booleans as true/false.
static const char *sval(yyjson_val *root, const char *key, char *tmp, size_t tn)
{
    // A missing member gives null, which the type tests below all answer with false, so it ends as
    // null like a value of another type. The text returned may lie in the document or in tmp, so
    // it must be copied before the document is freed or tmp is reused.
    yyjson_val *v = yyjson_obj_get(root, key);
    if (yyjson_is_str(v))
        return yyjson_get_str(v);
    if (yyjson_is_int(v)) {
        snprintf(tmp, tn, "%lld", (long long)yyjson_get_sint(v));
        return tmp;
    }
    if (yyjson_is_bool(v))
        return yyjson_get_bool(v) ? "true" : "false";
    return nullptr;
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static char *trimdup(const char *s)
{
    if (!s)
        return nullptr;
    while (is_blank(*s))
        s++;
    size_t n = strlen(s);
    while (n && is_blank(s[n - 1]))
        n--;
    // A text of blanks alone gives null, the same as an absent or uncopied one; has_text is what
    // tells these cases apart.
    return n ? trovik_strndup(s, n) : nullptr;
}

// Whether a value holds anything but blanks, so that a failed copy of it is not taken for an absent value.
static int has_text(const char *s)
{
    if (s)
        for (; *s; s++)
            if (!is_blank(*s))
                return 1;
    return 0;
}

static int type_is_b(const char *t)
{
    return t && strcmp(t, "ONEDRIVEB") == 0;
}

void trovik_cfg_free(trovik_cfg *c)
{
    free(c->client_id);
    free(c->client_secret);
    free(c->refresh_token);
    free(c->scope);
    free(c->path);
    free(c->id);
    *c = trovik_cfg{};
}

// Returns null on success and otherwise a literal message, which stays valid after the document is
// freed. On failure c keeps the members copied so far, and trovik_cfg_parse releases them.
static const char *cfg_read(yyjson_val *root, trovik_cfg *c, int creds)
{
    char tmp[32];
    const char *rt = sval(root, "RuntimeType", tmp, sizeof tmp);
    // A missing or empty RuntimeType is accepted.
    if (rt && *rt && strcmp(rt, "ONEDRIVE") != 0 && strcmp(rt, "ONEDRIVEB") != 0)
        return "RuntimeType is not ONEDRIVE";
    c->is_b = type_is_b(rt);

    c->client_id = trimdup(sval(root, "ClientId", tmp, sizeof tmp));
    if (!c->client_id)
        return "ClientId is required";
    if (strlen(c->client_id) > 256)
        return "ClientId is longer than 256 bytes";

    c->client_secret = trimdup(sval(root, "ClientSecret", tmp, sizeof tmp));
    if (!c->client_secret)
        return "ClientSecret is required";

    c->refresh_token = trimdup(sval(root, "refresh_token", tmp, sizeof tmp));
    // The second spelling is read only when the first is absent or blank.
    if (!c->refresh_token)
        c->refresh_token = trimdup(sval(root, "RefreshToken", tmp, sizeof tmp));
    // Without creds the refresh token may be missing, but one that is there still has to keep to
    // the length limit.
    if (creds && !c->refresh_token)
        return "a refresh token (refresh_token or RefreshToken) is required";
    if (c->refresh_token && strlen(c->refresh_token) > TROVIK_TOKEN_MAX)
        return "the refresh token is longer than 8 KiB";

    // A scope, Path or ID that is there but cannot be copied is exhausted memory, not an absent value:
    // taking it as absent would request the default scope, list the drive root or hand out a new id.
    const char *v = sval(root, "scope", tmp, sizeof tmp);
    c->scope = trimdup(v);
    if (!c->scope && has_text(v))
        return "out of memory";
    if (c->scope && strlen(c->scope) > 512)
        return "scope is longer than 512 bytes";

    v = sval(root, "Path", tmp, sizeof tmp);
    char *path = trimdup(v);
    if (!path && has_text(v))
        return "out of memory";
    // Drops one leading slash. The count is the old length, which is the remaining text and its
    // NUL. A path of just a slash becomes empty and is then treated as no path.
    if (path && path[0] == '/')
        memmove(path, path + 1, strlen(path));
    if (path && !*path) {
        free(path);
        path = nullptr;
    }
    // Handed to c before it is checked, so that a refused path is released with the rest of the
    // settings.
    c->path = path;
    if (path) {
        // The path is stored without its leading slash but trovik_path_ok demands one, so the
        // check runs on a temporary text with the slash put back.
        trovik_buf check = {};
        trovik_buf_guard release{&check};
        if (trovik_buf_add(&check, "/", 1) != 0 || trovik_buf_adds(&check, path) != 0)
            return "out of memory";
        if (!trovik_path_ok(check.p))
            return "Path is not a valid drive path";
    }

    v = sval(root, "ID", tmp, sizeof tmp);
    c->id = trimdup(v);
    if (!c->id && has_text(v))
        return "out of memory";
    return nullptr;
}

int trovik_cfg_parse(const char *settings_json, int creds, trovik_cfg *c, char *msg, size_t mn)
{
    *c = trovik_cfg{};
    if (!settings_json) {
        snprintf(msg, mn, "settings are NULL");
        return ZOREL_E_CONFIG;
    }
    size_t len = strlen(settings_json);
    if (len > k_settings_max) {
        snprintf(msg, mn, "settings are larger than 1 MiB");
        return ZOREL_E_CONFIG;
    }
    yyjson_doc *doc = yyjson_read(settings_json, len, 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    // Text that is not JSON yields a null document and a null root, which is not an object, so
    // parse errors and other JSON values share one message.
    const char *err = yyjson_is_obj(root) ? cfg_read(root, c, creds) : "settings are not a JSON object";
    yyjson_doc_free(doc);
    if (!err)
        return ZOREL_OK;
    // A failed parse hands back an empty configuration, so the caller has nothing to free.
    trovik_cfg_free(c);
    snprintf(msg, mn, "%s", err);
    return ZOREL_E_CONFIG;
}

const char *trovik_scope_of(const trovik_cfg *c)
{
    return c && c->scope && *c->scope ? c->scope : TROVIK_DEFAULT_SCOPE;
}

// ---- HTTP exchange -------------------------------------------------------------------------------------

static void io_release(const ambrelix_io *io, char *p)
{
    if (!p)
        return;
    // The transport's buffers have to go back through its own free function when it has one, as
    // they may not come from malloc.
    if (io->free_buf)
        io->free_buf(io->ctx, p);
    else
        free(p);
}

// Sends a POST when there is a body and a GET otherwise; the bearer token is used for the GET
// alone. A return of 0 means that an answer arrived, whatever its HTTP status, so the caller must
// look at r->code. The body in r belongs to the caller and is released with trovik_resp_free.
int trovik_http(const ambrelix_io *io, const char *url, const char *body, const char *content_type,
                const char *bearer, trovik_resp *r, char *msg, size_t mn)
{
    *r = trovik_resp{};
    char *b = nullptr;
    char *e = nullptr;
    long code = 0;
    if (!io || !io->http_get || !io->http_post) {
        snprintf(msg, mn, "no transport");
        return -1;
    }
    if (strlen(url) > TROVIK_URL_MAX) {
        snprintf(msg, mn, "request URL longer than 8 KiB");
        return -1;
    }

    int rc;
    if (body) {
        rc = io->http_post(io->ctx, url, body, content_type ? content_type : "application/x-www-form-urlencoded",
                           &b, &code, &e);
    } else if (bearer && *bearer) {
        // Room for the longest URL, the marker and the longest token, so a token is never cut.
        char composed[TROVIK_URL_MAX + AMBRELIX_BEARER_MARKER_LEN + TROVIK_TOKEN_MAX + 1];
        // The transport's GET takes nothing but a URL, so the token travels behind a marker at the
        // end of it.
        snprintf(composed, sizeof composed, "%s" AMBRELIX_BEARER_MARKER "%s", url, bearer);
        rc = io->http_get(io->ctx, composed, &b, &code, &e);
    } else {
        rc = io->http_get(io->ctx, url, &b, &code, &e);
    }

    // A success without a body is treated as a failure too, as the code below needs a text.
    if (rc != 0 || !b) {
        char red[512], line[200];
        // The message quotes url and not the composed text, so the bearer token does not get into
        // it.
        trovik_redact_into(url, red, sizeof red);
        trovik_body_line(e ? e : "transport failure", line, sizeof line);
        // The message has to be complete before the releases below, because its last part was
        // drawn from e.
        snprintf(msg, mn, "%s %s: %s", body ? "POST" : "GET", red, line);
        io_release(io, b);
        io_release(io, e);
        return -1;
    }
    io_release(io, e);
    size_t len = strlen(b);
    // The copy lets r->body be released with plain free, whichever allocator the transport uses.
    char *copy = trovik_strndup(b, len);
    io_release(io, b);
    if (!copy) {
        snprintf(msg, mn, "out of memory");
        return -1;
    }
    r->body = copy;
    r->len = len;
    r->code = code;
    return 0;
}

void trovik_resp_free(trovik_resp *r)
{
    free(r->body);
    *r = trovik_resp{};
}

// Writes the message for an answer with an unwanted status and returns the rc it was given, so a
// caller can report and return in one statement. The URL is redacted first, and the colon before
// the body's first line is left out when that line is empty.
int fail_status(const char *what, const char *url, const trovik_resp *r, int rc, char *msg, size_t mn)
{
    char red[512], line[200];
    trovik_redact_into(url, red, sizeof red);
    trovik_body_line(r->body, line, sizeof line);
    snprintf(msg, mn, "%s: %s answered HTTP %ld%s%s", what, red, r->code, *line ? ": " : "", line);
    return rc;
}
