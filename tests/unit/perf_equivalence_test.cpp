// The hand-written fast routines against the library calls they replace: the timestamp reader against
// sscanf, the digit writer against "%lld", and the one-step JSON string and item-list writers against the
// piecewise appends, in bytes and in the capacity the buffer ends with. Edge cases first, then a
// deterministic random sweep of each.

#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "perf_reference.h"
#include "trovik_internal.h"

namespace {

struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return (unsigned)(next() % n); }
};

std::string show(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            o += (char)c;
        } else {
            char t[8];
            snprintf(t, sizeof t, "\\x%02x", c);
            o += t;
        }
    }
    return o;
}

// ---- timestamps -------------------------------------------------------------------------------------

TEST(PerfEquivalence, TimestampReaderMatchesSscanfOnEdgeCases)
{
    static const char *const cases[] = {
        // the usual shapes
        "2024-01-02T03:04:05.123Z", "2024-01-02T03:04:05+02:00", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05",
        "2015-04-10T06:04:37.5762032Z", "1971-01-01T00:00:00Z", "9999-12-31T23:59:60.999Z",
        // blanks before the year and before every field (all that isspace takes), and bytes it does not
        "  2024-01-02T03:04:05Z", "\t\n\v\f\r2024-01-02T03:04:05Z", "2024- 1- 2T 3: 4: 5Z", "2024-\n1-\t2T\r3:\v4:\f5",
        "\xa0" "2024-01-02T03:04:05Z", "2024-01-02T03:04:05\xff.5", " ", "",
        // signs: the year takes one, every "%2u" field one within its two characters
        "+2024-01-02T03:04:05Z", "-2024-01-02T03:04:05Z", "++2024-01-02T03:04:05Z", "+-2024-01-02T03:04:05Z",
        "+ 2024-01-02T03:04:05Z", "- 2024-01-02T03:04:05Z", "+", "-", "2024-+1-02T03:04:05Z",
        "2024-+12-02T03:04:05Z", "2024--1-02T03:04:05Z", "2024-01-+2T+3:+4:+5Z", "2024-01-02T-0:04:05Z",
        "2024-01-02T03:-0:05Z", "2024-01-02T03:04:-0Z", "2024-01-02T03:04:-5Z", "2024-01--0T03:04:05Z",
        "2024--0-02T03:04:05Z", "2024-01-02T+:04:05Z", "2024-01-02T03:04:+",
        // long digit runs
        "0002024-01-02T03:04:05Z", "00000000000000000000000000002024-01-02T03:04:05Z",
        "99999999999999999999999-01-02T03:04:05Z", "-99999999999999999999999-01-02T03:04:05Z",
        "9223372036854775807-01-02T03:04:05Z", "9223372036854775808-01-02T03:04:05Z", "12024-01-02T03:04:05Z",
        "10000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "2024-001-02T03:04:05Z",
        "2024-01-02T03:04:0512Z", "2024-01-02T03:04:05.0000000000000000001Z", "2024-01-02T003:04:05Z",
        // fields missing or cut short
        "2024", "2024-", "2024-01", "2024-01-", "2024-01-02", "2024-01-02T", "2024-01-02T03", "2024-01-02T03:",
        "2024-01-02T03:04", "2024-01-02T03:04:", "-01-02T03:04:05Z", "2024-01-02T03:04:Z",
        // separators and ranges
        "2024-01-02t03:04:05Z", "2024-01-02 03:04:05Z", "2024/01/02T03:04:05Z", "2024-01-02T03.04.05Z",
        "2024-02-31T00:00:00Z", "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2024-01-00T00:00:00Z",
        "2024-01-32T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T23:60:00Z", "2024-01-02T23:59:61Z",
        "2024-1-2T3:4:5Z", "0x2024-01-02T03:04:05Z", "2024-0x1-02T03:04:05Z", "20 24-01-02T03:04:05Z",
        // fractions
        "2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.12Z", "2024-01-02T03:04:05.123456Z",
        "2024-01-02T03:04:05.xZ", "2024-01-02T03:04:05.", "2024-01-02T03:04:05Z.5", "2024-01-02T03:04:05. 5",
        "2024-01-02T03:04:05.5.6", "2024-01-02T03:04:05.-5",
    };
    for (const char *s : cases)
        EXPECT_EQ(trovik_iso8601_ms(s), ref::iso8601_ms(s)) << '"' << show(s) << '"';
    EXPECT_EQ(trovik_iso8601_ms(nullptr), 0);
    // A few values, so that agreeing with the reference also means the reference reads them as meant.
    EXPECT_EQ(trovik_iso8601_ms("2024-01-02T03:04:05.123Z"), 1704164645123LL);
    EXPECT_EQ(trovik_iso8601_ms("+2024-01-02T03:04:05.123Z"), 1704164645123LL);
    EXPECT_EQ(trovik_iso8601_ms("1971-01-01T00:00:00Z"), 31536000000LL);
    EXPECT_EQ(trovik_iso8601_ms("2024-01-02T-0:04:05Z"), trovik_iso8601_ms("2024-01-02T00:04:05Z"));
    EXPECT_EQ(trovik_iso8601_ms("2024-+1-02T03:04:05Z"), trovik_iso8601_ms("2024-01-02T03:04:05Z"));
    EXPECT_EQ(trovik_iso8601_ms("2024-01-02T03:04:-5Z"), 0);
}

TEST(PerfEquivalence, TimestampReaderMatchesSscanfOnRandomTexts)
{
    // Texts near the timestamp grammar: a valid stamp with bytes replaced, inserted or dropped, and
    // free sequences over the bytes the grammar and scanf care about.
    static const char alphabet[] = "0123456789000011112222-----TTT:::..++--  \t\n\v\f\rZtx\x80";
    const std::string valid = "2024-11-29T23:59:58.123Z";
    rng r{20260101};
    for (int round = 0; round < 200000; round++) {
        std::string s;
        if (round % 2) {
            s = valid;
            for (unsigned k = 1 + r.below(3); k-- > 0;) {
                size_t at = r.below((unsigned)s.size() + 1);
                char c = alphabet[r.below(sizeof alphabet - 1)];
                switch (r.below(3)) {
                case 0:
                    if (at < s.size())
                        s[at] = c;
                    break;
                case 1:
                    s.insert(at, 1 + r.below(3), c);
                    break;
                default:
                    if (at < s.size())
                        s.erase(at, 1);
                }
            }
        } else {
            for (unsigned n = r.below(32); n-- > 0;)
                s += alphabet[r.below(sizeof alphabet - 1)];
        }
        ASSERT_EQ(trovik_iso8601_ms(s.c_str()), ref::iso8601_ms(s.c_str())) << '"' << show(s) << '"';
    }
}

// ---- digits -----------------------------------------------------------------------------------------

TEST(PerfEquivalence, DigitWriterMatchesPrintf)
{
    std::vector<long long> values = {0, 1, -1, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1, LLONG_MAX - 1};
    for (long long p = 1; p <= LLONG_MAX / 10; p *= 10)
        for (long long d : {-1LL, 0LL, 1LL})
            for (long long sign : {1LL, -1LL})
                values.push_back(sign * (p * 10 + d));
    rng r{7};
    for (int i = 0; i < 100000; i++) {
        uint64_t bits = r.next();
        values.push_back((long long)(bits >> r.below(64)) * (r.below(2) ? 1 : -1));
    }
    for (long long v : values) {
        trovik_buf b = {};
        ASSERT_EQ(trovik_buf_adds(&b, "size:"), 0);
        ASSERT_EQ(trovik_buf_addll(&b, v), 0);
        ASSERT_EQ(std::string(b.p, b.n), "size:" + ref::lld(v)) << v;
        ASSERT_EQ(trovik_ll_len(v), ref::lld(v).size()) << v;
        trovik_buf_free(&b);
    }
}

// ---- JSON strings -----------------------------------------------------------------------------------

// A buffer in one of the states the writers meet: empty, or holding `n` bytes of plain text.
trovik_buf prefilled(size_t n)
{
    trovik_buf b = {};
    if (n)
        trovik_buf_add(&b, std::string(n, 'p').data(), n);
    return b;
}

// Writes s with the library and with the reference from the same starting state and compares the bytes
// and the final capacity.
void expect_same_token(const std::string &s, size_t start)
{
    trovik_buf fast = prefilled(start), slow = prefilled(start);
    ASSERT_EQ(trovik_buf_json_str(&fast, s.c_str()), 0);
    ASSERT_EQ(ref::json_str(&slow, s.c_str()), 0);
    ASSERT_EQ(std::string(fast.p, fast.n), std::string(slow.p, slow.n)) << show(s);
    ASSERT_EQ(fast.cap, slow.cap) << show(s) << " after " << start << " bytes";
    ASSERT_EQ(fast.p[fast.n], '\0');
    size_t len = 0;
    ASSERT_EQ(trovik_json_str_size(s.c_str(), &len), slow.n - start) << show(s);
    ASSERT_EQ(len, strlen(s.c_str()));
    trovik_buf_free(&fast);
    trovik_buf_free(&slow);
}

TEST(PerfEquivalence, JsonStringWriterMatchesPiecewiseAppends)
{
    // Every byte alone, and at every offset of a text longer than two words (the word-at-a-time scan and
    // its tail), from an empty buffer and from ones about to grow.
    for (int c = 1; c < 256; c++) {
        expect_same_token(std::string(1, (char)c), 0);
        for (size_t at = 0; at < 19; at += 1) {
            std::string s(19, 'a');
            s[at] = (char)c;
            expect_same_token(s, at % 3 == 0 ? 0 : at % 3 == 1 ? 250 : 255);
        }
    }
    expect_same_token("", 0);
    expect_same_token(std::string(300, 'x'), 0);
    expect_same_token(std::string(300, '"'), 10);
    expect_same_token("Bj\xc3\xb6rk \xe2\x80\x93 J\xc3\xb3ga \xf0\x9f\x8e\xb5 \xff\xfe", 254);

    static const unsigned char pool[] = {'a', 'Z', '0', ' ', '/', '"', '\\', 0x01, 0x08, 0x09, 0x0A, 0x0C,
                                         0x0D, 0x1F, 0x7F, 0x7E, 0x80, 0xC3, 0xB6, 0xFF, 0x21, 0x23, 0x5B, 0x5D};
    rng r{99};
    for (int round = 0; round < 20000; round++) {
        std::string s;
        for (unsigned n = r.below(70); n-- > 0;)
            s += (char)pool[r.below(sizeof pool)];
        static const size_t starts[] = {0, 1, 200, 250, 255, 511};
        expect_same_token(s, starts[r.below(6)]);
    }

    trovik_buf b = {};
    ASSERT_EQ(trovik_buf_json_str(&b, nullptr), 0);
    EXPECT_EQ(std::string(b.p, b.n), "null");
    EXPECT_EQ(b.cap, 256u);
    trovik_buf_free(&b);
}

// ---- item-list JSON ---------------------------------------------------------------------------------

std::string random_text(rng &r, bool ascii_only)
{
    static const char *const pieces[] = {"a",  "Song", " ",  "/",    "\"", "\\",   "\t", "\n", "\x01",
                                         "\x7f", "\xc3\xb6", "\xe6\x9d\xb1", "01BYE5RZ", "!", "%20", ".flac"};
    std::string s;
    for (unsigned n = 1 + r.below(8); n-- > 0;) {
        const char *p = pieces[r.below(ascii_only ? 4 : 16)];
        s += p;
    }
    return s;
}

trovik_item random_item(rng &r)
{
    static const long long numbers[] = {-1, 0, 1, 9, 10, 4676335, 1704164645123LL, LLONG_MAX, LLONG_MIN};
    trovik_item e = {};
    e.id = trovik_strdup(random_text(r, r.below(2)).c_str());
    e.name = trovik_strdup(random_text(r, false).c_str());
    e.vpath = trovik_strdup(("/Music/" + random_text(r, false)).c_str());
    e.size = r.below(3) ? numbers[r.below(9)] : (long long)(r.next() >> r.below(64));
    e.mtime_ms = r.below(3) ? numbers[r.below(9)] : (long long)r.next();
    e.is_dir = (int)r.below(2);
    return e;
}

trovik_items random_list(rng &r, size_t n)
{
    trovik_items it = {};
    it.v = (trovik_item *)calloc(n ? n : 1, sizeof *it.v);
    it.cap = n;
    for (size_t i = 0; i < n; i++)
        it.v[it.n++] = random_item(r);
    return it;
}

TEST(PerfEquivalence, ItemEntryMatchesPiecewiseAppends)
{
    static const char *const parents[] = {nullptr, "", "/Music/Rock", "ABC!123", "/a \"b\"\\c\x01"};
    rng r{4242};
    for (int round = 0; round < 5000; round++) {
        trovik_item e = random_item(r);
        const char *parent = parents[r.below(5)];
        size_t start = r.below(2) ? 0 : r.below(600);
        trovik_buf fast = prefilled(start), slow = prefilled(start);
        ASSERT_EQ(trovik_item_json(&fast, &e, parent), 0);
        ASSERT_EQ(ref::item_json(&slow, &e, parent), 0);
        ASSERT_EQ(std::string(fast.p, fast.n), std::string(slow.p, slow.n));
        ASSERT_EQ(fast.cap, slow.cap);
        trovik_buf_free(&fast);
        trovik_buf_free(&slow);
        trovik_item_free(&e);
    }
}

TEST(PerfEquivalence, ItemListMatchesPiecewiseAppends)
{
    // Short lists grow by the doubling rule; long ones are measured and reserved once. The releasing
    // writer gives the same text and leaves the list empty.
    rng r{77};
    for (size_t n : {0, 1, 3, 200, 2047, 2048, 5000}) {
        for (const char *parent : {(const char *)nullptr, "/Bench"}) {
            trovik_items it = random_list(r, n);
            std::string expected = ref::items_json(&it, parent);
            trovik_buf b = {};
            ASSERT_EQ(trovik_items_json(&b, &it, parent), 0);
            ASSERT_EQ(std::string(b.p, b.n), expected) << n << " items";
            // A measured list whose doubled block would pass 1 MiB gets exactly its size.
            size_t grown = ref::grown_cap(0, b.n);
            EXPECT_EQ(b.cap, n >= 2048 && grown > (1u << 20) ? b.n + 1 : grown) << n << " items";
            trovik_buf_free(&b);

            ASSERT_EQ(trovik_items_json_release(&b, &it, parent), 0);
            ASSERT_EQ(std::string(b.p, b.n), expected) << n << " items, released";
            EXPECT_GE(b.cap, b.n + 1);
            EXPECT_EQ(it.n, 0u);
            EXPECT_EQ(it.v, nullptr);
            EXPECT_EQ(it.h, nullptr);
            trovik_buf_free(&b);
            trovik_items_free(&it);
        }
    }
}

// ---- id set ------------------------------------------------------------------------------------------

TEST(PerfEquivalence, IdSetKeepsFirstOccurrencesAcrossPagesAndGrowth)
{
    // 15 pages of 200 objects; about a quarter repeat an id met before, on the same page or an earlier
    // one, and short ids crowd the probe sequences. The list keeps each id's first occurrence, in order,
    // and the slot array refers to every item exactly once.
    rng r{2026};
    trovik_items acc = {};
    std::vector<std::string> seen, expected;
    std::set<std::string> kept;
    for (int page = 0; page < 15; page++) {
        std::string body = "{\"value\":[";
        for (int i = 0; i < 200; i++) {
            std::string id = !seen.empty() && r.below(4) == 0 ? seen[r.below((unsigned)seen.size())]
                                                               : "i" + std::to_string(seen.size());
            seen.push_back(id);
            if (kept.insert(id).second)
                expected.push_back(id);
            body += (i ? "," : "") + std::string("{\"id\":\"") + id + "\",\"name\":\"n\"}";
        }
        body += "]}";
        char msg[256] = "";
        size_t page_n = 0;
        ASSERT_EQ(trovik_parse_children_page(body.data(), body.size(), "", &acc, &page_n, nullptr, msg, sizeof msg),
                  ZOREL_OK)
            << msg;
        EXPECT_EQ(page_n, 200u);
    }
    ASSERT_EQ(acc.n, expected.size());
    for (size_t i = 0; i < acc.n; i++)
        ASSERT_EQ(acc.v[i].id, expected[i]) << i;
    size_t hcap = 128;
    while (hcap < 2 * acc.n)
        hcap *= 2;
    EXPECT_EQ(acc.hcap, hcap);
    std::vector<int> refs(acc.n, 0);
    for (size_t i = 0; i < acc.hcap; i++) {
        ASSERT_LE(acc.h[i], acc.n);
        if (acc.h[i])
            refs[acc.h[i] - 1]++;
    }
    for (size_t i = 0; i < acc.n; i++)
        ASSERT_EQ(refs[i], 1) << i;
    trovik_items_free(&acc);
}

} // namespace
