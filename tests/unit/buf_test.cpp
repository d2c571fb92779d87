// Growable buffer, formatted and decimal appenders, JSON string tokens, and the string copies.

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "trovik_internal.h"

namespace {

// Owns a buffer for one test.
struct Buf {
    // Zeroed members (null p, n 0, cap 0) are the empty state that the first append grows from and
    // that freeing restores.
    trovik_buf b = {};
    ~Buf() { trovik_buf_free(&b); }
    // Built from the count rather than up to the first NUL, so embedded zero bytes take part in
    // comparisons.
    std::string str() const { return b.p ? std::string(b.p, b.n) : std::string(); }
};

// Checks the invariant that every successful append leaves behind.
void expect_terminated(const trovik_buf &b)
{
    // A failed ASSERT leaves only this helper, not the calling test; it is here to stop the read
    // of b.p[b.n] through a null pointer.
    ASSERT_NE(b.p, nullptr);
    // The capacity includes the terminator, so a 256-byte block holds at most 255 content bytes.
    EXPECT_GE(b.cap, b.n + 1);
    EXPECT_EQ(b.p[b.n], '\0');
}

// Appending a null string succeeds without allocating, unlike the zero-count append in the next
// test, which does create the first block.
TEST(BufGrowth, EmptyBufferStaysWithoutStorageForANullString)
{
    Buf x;
    EXPECT_EQ(trovik_buf_adds(&x.b, nullptr), 0);
    EXPECT_EQ(x.b.p, nullptr);
    EXPECT_EQ(x.b.n, 0u);
    EXPECT_EQ(x.b.cap, 0u);
}

TEST(BufGrowth, ZeroCountGivesTheFirstBlockAndAnEmptyString)
{
    Buf x;
    EXPECT_EQ(trovik_buf_add(&x.b, nullptr, 0), 0); // the source is not read for a count of 0
    ASSERT_NE(x.b.p, nullptr);
    EXPECT_EQ(x.b.cap, 256u);
    EXPECT_EQ(x.b.n, 0u);
    EXPECT_STREQ(x.b.p, "");
}

TEST(BufGrowth, CapacityDoublesFromTheFirstBlock)
{
    struct Case {
        size_t before; // content bytes appended first
        size_t add;    // then this many more
        size_t cap;    // capacity afterwards
    };
    // The expected capacity is 256 doubled until it holds the content plus its terminator. From
    // empty, 255 bytes need 256 and fit, while 256 bytes need 257 and take 512; 511 then 1 needs
    // 513 and gives 1024.
    const Case cases[] = {
        {0, 1, 256},     {0, 255, 256},  {0, 256, 512},   {0, 300, 512},  {255, 1, 512},
        {254, 1, 256},   {511, 1, 1024}, {300, 700, 1024}, {0, 1024, 2048}, {0, 5000, 8192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " then " << c.add);
        Buf x;
        std::string first(c.before, 'a'), second(c.add, 'b');
        // A zero-count append would already allocate the first block, so it is skipped to let
        // these cases start with no storage.
        if (c.before) {
            ASSERT_EQ(trovik_buf_add(&x.b, first.data(), first.size()), 0);
        }
        ASSERT_EQ(trovik_buf_add(&x.b, second.data(), second.size()), 0);
        EXPECT_EQ(x.b.cap, c.cap);
        EXPECT_EQ(x.str(), first + second);
        expect_terminated(x.b);
    }
}

TEST(BufGrowth, CountedAppendKeepsEmbeddedNulBytes)
{
    Buf x;
    // The literal's own terminator is not counted, so n goes to 3 and the following append lands
    // right after the b.
    ASSERT_EQ(trovik_buf_add(&x.b, "a\0b", 3), 0);
    ASSERT_EQ(trovik_buf_adds(&x.b, "cd"), 0);
    EXPECT_EQ(x.b.n, 5u);
    EXPECT_EQ(x.str(), std::string("a\0bcd", 5));
    expect_terminated(x.b);
}

TEST(BufGrowth, ImpossibleSizesFailAndLeaveTheBufferAsItWas)
{
    Buf x;
    ASSERT_EQ(trovik_buf_adds(&x.b, "keep"), 0);
    // This copies only the record and shares the storage pointer. It is for comparison and must
    // not be freed, since x still owns the block.
    const trovik_buf before = x.b;
    // A capacity of 2^63 is still below what is needed; the source is never read.
    EXPECT_EQ(trovik_buf_add(&x.b, "z", (SIZE_MAX >> 1) + 1), -1);
    // Counts that overflow the size arithmetic.
    EXPECT_EQ(trovik_buf_add(&x.b, "z", SIZE_MAX), -1);
    // With 4 bytes already held, the sum is exactly SIZE_MAX, so it is only the extra byte for the
    // terminator that wraps to 0.
    EXPECT_EQ(trovik_buf_add(&x.b, "z", SIZE_MAX - 4), -1);
    EXPECT_EQ(x.b.p, before.p);
    EXPECT_EQ(x.b.n, before.n);
    EXPECT_EQ(x.b.cap, before.cap);
    EXPECT_STREQ(x.b.p, "keep");
}

TEST(BufGrowth, FreeEmptiesTheRecordForReuse)
{
    Buf x;
    // 600 bytes push the capacity past the first block, so the 256 seen after reuse shows that
    // growth starts over.
    ASSERT_EQ(trovik_buf_adds(&x.b, std::string(600, 'q').c_str()), 0);
    trovik_buf_free(&x.b);
    EXPECT_EQ(x.b.p, nullptr);
    EXPECT_EQ(x.b.n, 0u);
    EXPECT_EQ(x.b.cap, 0u);
    trovik_buf_free(&x.b); // an empty record is released again without harm
    ASSERT_EQ(trovik_buf_adds(&x.b, "again"), 0);
    EXPECT_EQ(x.b.cap, 256u);
    EXPECT_EQ(x.str(), "again");
}

TEST(BufAddf, StackAndHeapPathsAppendTheSameText)
{
    // 511 bytes fit the stack area; 512 and more are formatted a second time on the heap.
    for (size_t len : {0u, 1u, 510u, 511u, 512u, 513u, 4000u}) {
        SCOPED_TRACE(len);
        // The tail "-12345" takes 6 bytes, so 505 pad characters give a formatted length of
        // exactly 511. Lengths below 6 have no room for it and use a plain run of x.
        std::string pad(len >= 6 ? len - 6 : 0, 'p');
        std::string want = len >= 6 ? pad + "-" + "12345" : std::string(len, 'x');
        Buf x;
        // Existing content shows that both paths append after it; the length that matters for the
        // stack area is that of the formatted text alone.
        ASSERT_EQ(trovik_buf_adds(&x.b, "<"), 0);
        if (len >= 6) {
            ASSERT_EQ(trovik_buf_addf(&x.b, "%s-%d", pad.c_str(), 12345), 0);
        } else {
            ASSERT_EQ(trovik_buf_addf(&x.b, "%s", want.c_str()), 0);
        }
        EXPECT_EQ(x.str(), "<" + want);
        expect_terminated(x.b);
    }
}

TEST(BufAddf, FormattingErrorFailsWithTheBufferUnchanged)
{
    char probe[8];
    // Whether %ls can convert this character depends on the C library and the locale. The failure
    // is probed first, because without it the test has nothing to provoke.
    if (snprintf(probe, sizeof probe, "%ls", L"\u00e9") >= 0)
        GTEST_SKIP() << "this C library formats the wide character without error";
    Buf x;
    ASSERT_EQ(trovik_buf_adds(&x.b, "before"), 0);
    EXPECT_EQ(trovik_buf_addf(&x.b, "%ls", L"\u00e9"), -1);
    EXPECT_EQ(x.str(), "before");
    EXPECT_EQ(x.b.n, 6u);
}

TEST(BufAddll, WritesTheSameDigitsAsPrintf)
{
    // The values sit where the digit count or sign changes and at both ends of the range.
    // LLONG_MIN matters most: its magnitude does not fit in a long long, so plain negation would
    // overflow.
    const long long values[] = {0,
                                1,
                                -1,
                                9,
                                10,
                                -10,
                                99,
                                100,
                                123456789,
                                -987654321,
                                1000000000000000000LL,
                                -1000000000000000000LL,
                                999999999999999999LL,
                                LLONG_MAX,
                                LLONG_MAX - 1,
                                LLONG_MIN,
                                LLONG_MIN + 1,
                                (long long)INT_MAX + 1,
                                (long long)INT_MIN - 1};
    for (long long v : values) {
        char want[32];
        snprintf(want, sizeof want, "%lld", v);
        SCOPED_TRACE(want);
        Buf x;
        ASSERT_EQ(trovik_buf_adds(&x.b, "n="), 0);
        ASSERT_EQ(trovik_buf_addll(&x.b, v), 0);
        EXPECT_EQ(x.str(), std::string("n=") + want);
        expect_terminated(x.b);
    }
}

TEST(BufAddll, EveryPowerOfTenAndItsNeighbours)
{
    // One buffer takes all the numbers, so digits are also written while it grows past its first
    // block.
    Buf x;
    std::string want;
    long long p = 1;
    // The step runs after i is incremented, so the last pass leaves p at 10^18. Another
    // multiplication would give 10^19, which overflows a signed long long.
    for (int i = 0; i < 19; i++, p = i < 19 ? p * 10 : p) { // 1 to 10^18
        // Around 1000 this gives 999, 1000 and 1001, covering the change from three digits to
        // four, then the same with a minus sign.
        for (long long v : {p - 1, p, p + 1, -(p - 1), -p, -(p + 1)}) {
            char d[32];
            snprintf(d, sizeof d, "%lld,", v);
            want += d;
            ASSERT_EQ(trovik_buf_addll(&x.b, v), 0);
            ASSERT_EQ(trovik_buf_adds(&x.b, ","), 0);
        }
    }
    EXPECT_EQ(x.str(), want);
}

// The JSON token of s, written independently of the library from the escape table.
std::string json_token(const std::string &s)
{
    std::string o = "\"";
    // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative, pass
    // the test for c < 0x20 and be escaped.
    for (unsigned char c : s) {
        switch (c) {
        case '\t': o += "\\t"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char e[8];
                snprintf(e, sizeof e, "\\u%04x", c);
                o += e;
            } else {
                o += (char)c;
            }
        }
    }
    return o + "\"";
}

TEST(BufJsonStr, WritesTokens)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // A C++ hex escape takes in every hex digit that follows it. A new row with a letter from a to
    // f or a digit right after such an escape needs the literal split in two.
    const Case cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a/\"\\\t\x01\x7F", "\"a/\\\"\\\\\\t\\u0001\\u007f\""},
        {"\b\f", "\"\\u0008\\u000c\""},
        {"\x1F\x0B", "\"\\u001f\\u000b\""},
        {"line\r\nnext", "\"line\\r\\nnext\""},
        {"\"\"", "\"\\\"\\\"\""},
        {"ends with \\", "\"ends with \\\\\""},
        {"\\starts", "\"\\\\starts\""},
        {"caf\xC3\xA9 \xE2\x99\xAB", "\"caf\xC3\xA9 \xE2\x99\xAB\""},  // UTF-8 passes through
        {"bad \xFF\xC0\x80 bytes", "\"bad \xFF\xC0\x80 bytes\""},       // so do ill-formed bytes
        {"</script>", "\"</script>\""},                                 // the solidus is never escaped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        Buf x;
        ASSERT_EQ(trovik_buf_json_str(&x.b, c.in), 0);
        EXPECT_EQ(x.str(), c.out);
        expect_terminated(x.b);
    }
}

TEST(BufJsonStr, NullIsTheBareTokenAndTokensFollowExistingContent)
{
    Buf x;
    ASSERT_EQ(trovik_buf_adds(&x.b, "{\"a\":"), 0);
    ASSERT_EQ(trovik_buf_json_str(&x.b, nullptr), 0);
    ASSERT_EQ(trovik_buf_adds(&x.b, ",\"b\":"), 0);
    ASSERT_EQ(trovik_buf_json_str(&x.b, "x\ny"), 0);
    ASSERT_EQ(trovik_buf_adds(&x.b, "}"), 0);
    EXPECT_EQ(x.str(), "{\"a\":null,\"b\":\"x\\ny\"}");
}

TEST(BufJsonStr, EveryByteValueAloneAndBetweenPlainRuns)
{
    // Starts at 1 because the input is passed as a C string, where a zero byte would end it.
    for (int c = 1; c < 256; c++) {
        SCOPED_TRACE(c);
        // The three shapes put the byte at both ends of the text, between unescaped runs, and next
        // to itself.
        for (const std::string &s : {std::string(1, (char)c), "ab" + std::string(1, (char)c) + "cd",
                                     std::string(3, (char)c)}) {
            Buf x;
            ASSERT_EQ(trovik_buf_json_str(&x.b, s.c_str()), 0);
            EXPECT_EQ(x.str(), json_token(s));
        }
    }
}

TEST(BufJsonStr, LongTextsGrowTheBuffer)
{
    std::string s;
    // Every seventh character is a quote, 286 in all, so the token is 2000 + 286 + 2 = 2288 bytes
    // long.
    for (int i = 0; i < 2000; i++)
        s += (i % 7 == 0) ? '"' : (char)('a' + i % 26);
    Buf x;
    ASSERT_EQ(trovik_buf_json_str(&x.b, s.c_str()), 0);
    EXPECT_EQ(x.str(), json_token(s));
    expect_terminated(x.b);
}

TEST(StrDup, CopiesAndNulls)
{
    char *a = trovik_strdup("abcdef");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "abcdef");
    free(a);

    // An empty string gives an allocated empty copy that must be freed, which keeps it distinct
    // from the null result for a null source.
    char *e = trovik_strdup("");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    free(e);

    EXPECT_EQ(trovik_strdup(nullptr), nullptr);
    EXPECT_EQ(trovik_strndup(nullptr, 3), nullptr);
    // A null source gives null even for a count of 0, whereas a real source with that count gives
    // an empty string.
    EXPECT_EQ(trovik_strndup(nullptr, 0), nullptr);
}

TEST(StrDup, CountedCopyTakesExactlyTheCount)
{
    const char text[] = "abcdef";
    char *p = trovik_strndup(text, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    free(p);

    char *z = trovik_strndup(text, 0);
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z, "");
    free(z);

    // An earlier NUL does not end the copy: all n bytes are taken, then one NUL.
    const char inner[] = {'a', '\0', 'b', 'c'};
    // This differs from the POSIX strndup, which stops at the first NUL. The array has no
    // terminator of its own, so the count is the only bound on reading.
    char *q = trovik_strndup(inner, sizeof inner);
    ASSERT_NE(q, nullptr);
    // Compared as raw memory because a string comparison would stop after the first byte.
    EXPECT_EQ(memcmp(q, inner, sizeof inner), 0);
    EXPECT_EQ(q[sizeof inner], '\0');
    free(q);

    // Adding the terminator to this count wraps to 0, so the call has to fail before it copies
    // from the 7-byte array.
    EXPECT_EQ(trovik_strndup(text, SIZE_MAX), nullptr);
}

} // namespace
