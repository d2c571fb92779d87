// UTF-8 well-formedness, drive paths, item ids, last segments and display names.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "trovik_internal.h"

namespace {

// Keeps one trovik_buf for a scope and frees it in the destructor, also when an ASSERT ends the
// test early. It starts zeroed, so each test sees an empty buffer without storage.
struct Buf {
    trovik_buf b = {};
    ~Buf() { trovik_buf_free(&b); }
    // Uses the stored length, so the whole content is compared and not just the part before a
    // first NUL.
    std::string str() const { return b.p ? std::string(b.p, b.n) : std::string(); }
};

TEST(Utf8, Sequences)
{
    struct Case {
        std::string bytes;
        int ok;
    };
    // The refused rows sit next to the accepted limits. E0 A0 80 is U+0800, the smallest value
    // that needs three bytes; E0 9F BF would be U+07FF, which already has the two-byte form DF BF,
    // so it is overlong. In the same way F4 8F BF BF is the last code point, and F4 90 80 80 would
    // be U+110000.
    const Case cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {std::string("a\0b", 3), 1},       // NUL is one character; the length decides
        {"\xC3\xA9", 1},                   // é
        {"\xC2\x80", 1},                   // U+0080, smallest two-byte form
        {"\xDF\xBF", 1},                   // U+07FF
        {"\xE0\xA0\x80", 1},               // U+0800
        {"\xED\x9F\xBF", 1},               // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", 1},               // U+E000, just above them
        {"\xEF\xBF\xBF", 1},               // U+FFFF
        {"\xF0\x90\x80\x80", 1},           // U+10000
        {"\xF4\x8F\xBF\xBF", 1},           // U+10FFFF
        {"a\xE2\x99\xAB" "b\xF0\x9F\x8E\xB5", 1},
        {"\xC0\xAF", 0},                   // overlong solidus
        {"\xC1\xBF", 0},                   // overlong
        {"\xE0\x9F\xBF", 0},               // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", 0},           // overlong four-byte form
        {"\xED\xA0\x80", 0},               // surrogate U+D800
        {"\xED\xBF\xBF", 0},               // surrogate U+DFFF
        {"\xF4\x90\x80\x80", 0},           // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xF7\xBF\xBF\xBF", 0},
        {"\xF8\x88\x80\x80\x80", 0},       // five-byte lead
        {"\xFE", 0},
        {"\xFF", 0},
        {"\x80", 0},                       // lone continuation byte
        {"a\xBF", 0},
        {"\xE2\x88", 0},                   // lead cut off at the end
        {"\xF0\x9F\x8E", 0},
        {"\xC3", 0},
        {"\xC3\x28", 0},                   // second byte not a continuation
        {"\xE2\x28\xA1", 0},
        {"\xE2\x82\x28", 0},
        {"\xF0\x9F\x8E\x41", 0},
    };
    for (const Case &c : cases) {
        // PrintToString escapes bytes that are not printable, so a broken sequence or an embedded
        // NUL can be read in the failure message.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // The length comes from the string object. With strlen the row holding a NUL would be
        // checked for its first byte alone.
        EXPECT_EQ(trovik_utf8_ok(c.bytes.data(), c.bytes.size()), c.ok);
    }
}

TEST(Utf8, OnlyTheGivenRangeIsRead)
{
    // Two characters of two bytes each, so even lengths end on a boundary and odd ones inside a
    // character. With length 3 the missing byte does exist in the array, and the answer must still
    // be 0.
    const char s[] = "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(trovik_utf8_ok(s, 4), 1);
    EXPECT_EQ(trovik_utf8_ok(s, 2), 1);
    EXPECT_EQ(trovik_utf8_ok(s, 3), 0); // the second character is cut by the range
    EXPECT_EQ(trovik_utf8_ok(s, 1), 0);
    EXPECT_EQ(trovik_utf8_ok(s, 0), 1);
}

TEST(DrivePath, Acceptance)
{
    struct Case {
        std::string path;
        int ok;
    };
    // An accepted path starts with '/', does not end with one unless it is the root itself, has no
    // segment that is exactly "." or "..", no byte below 0x20 or equal to 0x7F, is well-formed
    // UTF-8 and has at most 2048 bytes. Empty segments inside are allowed, so "//Music" passes,
    // but "//" fails for its trailing slash.
    const Case cases[] = {
        {"/", 1},
        {"/Music", 1},
        {"/Music/Live/01 Intro.flac", 1},
        {"/a//b", 1},
        {"/a/.../b", 1},
        {"/.x", 1},
        {"/.hidden/..x/x..", 1},
        {"/caf\xC3\xA9", 1},
        {"/\xF4\x8F\xBF\xBF", 1},
        {"/a b/~c?d#e%f", 1},
        {"//Music", 1},
        {"", 0},
        {"a/b", 0},
        {"Music", 0},
        {"/a/", 0},
        {"//", 0},
        {"/Music/Live/", 0},
        {"/a/./b", 0},
        {"/a/..", 0},
        {"/../a", 0},
        {"/.", 0},
        {"/..", 0},
        {"/a/.", 0},
        {"/a\tb", 0},
        {"/a\x7F" "b", 0},
        {"/a\nb", 0},
        {"/\x1F", 0},
        {"/\xC0\xAF", 0},
        {"/\xED\xA0\x80", 0},
        {"/\xF4\x90\x80\x80", 0},
        {"/\xE2\x88", 0},
        {"/\x80", 0},
        {"/\xFF", 0},
        {"/" + std::string(2047, 'a'), 1},  // 2048 bytes
        {"/" + std::string(2048, 'a'), 0},  // 2049 bytes
        {"/" + std::string(1023, 'a') + "/" + std::string(1023, 'b'), 1},
    };
    for (const Case &c : cases) {
        // The rows at the length limit hold over two thousand bytes; 40 are enough to recognise a
        // row in the message.
        SCOPED_TRACE(testing::PrintToString(c.path.substr(0, 40)));
        EXPECT_EQ(trovik_path_ok(c.path.c_str()), c.ok);
    }
    EXPECT_EQ(trovik_path_ok(nullptr), 0);
}

TEST(ItemId, Acceptance)
{
    struct Case {
        std::string id;
        int ok;
    };
    // Ids follow other rules than paths. A leading slash is refused, and ".." is refused anywhere
    // in the text, so "a..b" fails here although "/..x" would do as a path. A single dot and a
    // trailing slash are not special. Control bytes and the limit of 2048 bytes are treated as in
    // paths.
    const Case cases[] = {
        {"ABC123!456", 1},
        {"a/b", 1},
        {"a.b.c", 1},
        {".", 1},
        {"a.", 1},
        {"\xFF\xFE", 1},           // no UTF-8 test for ids
        {"a b:c?d#e", 1},
        {"", 0},
        {"/abc", 0},
        {"/", 0},
        {"a..b", 0},
        {"..", 0},
        {"abc..", 0},
        {"a\nb", 0},
        {"a\tb", 0},
        {"\x01", 0},
        {"a\x7F", 0},
        {std::string(2048, 'x'), 1},
        {std::string(2049, 'x'), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.id.substr(0, 40)));
        EXPECT_EQ(trovik_item_id_ok(c.id.c_str()), c.ok);
    }
    EXPECT_EQ(trovik_item_id_ok(nullptr), 0);
}

TEST(Basename, LastSegmentPointsIntoTheText)
{
    struct Case {
        const char *in;
        size_t offset; // where the result starts inside the input
    };
    // The result starts one past the last slash, or at 0 without one. In "a/b/c" the last slash is
    // at 3, so the offset is 4. For "abc/" the offset 4 is the terminating NUL, which makes the
    // segment empty.
    const Case cases[] = {
        {"a/b/c", 4}, {"abc", 0}, {"abc/", 4}, {"/", 1}, {"", 0}, {"/Music/Live", 7}, {"a//", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Compares addresses: the result must point into the input, so it lives as long as the
        // input and is not freed.
        EXPECT_EQ(trovik_basename(c.in), c.in + c.offset);
    }
    // Null gives an empty text and not null, so the result can be used as a string without a
    // check.
    const char *n = trovik_basename(nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "");
}

TEST(DisplayName, Cleaning)
{
    struct Case {
        std::string name;
        const char *fallback;
        std::string out;
    };
    // A usable name is kept with '/' replaced by U+2215 (E2 88 95) and each control byte by '_',
    // so "\r\n" becomes two underscores. An empty name, ".", "..", malformed UTF-8 or more than
    // 1024 bytes selects the fallback instead, and an empty or null fallback selects "item".
    const Case cases[] = {
        {"Song.mp3", "fb", "Song.mp3"},
        {"a/b", "fb", "a\xE2\x88\x95" "b"},
        {"//", "fb", "\xE2\x88\x95\xE2\x88\x95"},
        {"a\tb", "fb", "a_b"},
        {"\x01x\x1F\x7F", "fb", "_x__"},
        {"line\r\n", "fb", "line__"},
        {"caf\xC3\xA9", "fb", "caf\xC3\xA9"},
        {"...", "fb", "..."},
        {".x", "fb", ".x"},
        {"a\\b\"c", "fb", "a\\b\"c"},
        {".", "fb", "fb"},
        {"..", "fb", "fb"},
        {"bad\xFF", "fb", "fb"},
        {"\xC0\xAF", "fb", "fb"},           // an overlong solidus never sneaks through
        {"", "fb", "fb"},
        {"", "", "item"},
        {"", nullptr, "item"},
        {"..", nullptr, "item"},
        {"bad\xFF", "a/b\t", "a/b\t"},      // the fallback is used as it is
        {std::string(1024, 'n'), "fb", std::string(1024, 'n')},
        {std::string(1025, 'n'), "fb", "fb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name.substr(0, 40)));
        Buf x;
        ASSERT_EQ(trovik_name_clean(&x.b, c.name.c_str(), c.fallback), 0);
        EXPECT_EQ(x.str(), c.out);
    }
}

TEST(DisplayName, NullNameAndExistingContent)
{
    Buf x;
    ASSERT_EQ(trovik_name_clean(&x.b, nullptr, "01ABC"), 0);
    EXPECT_EQ(x.str(), "01ABC");
    // The same buffer is used again on purpose: the substituted slash must land behind "01ABC" and
    // not replace it.
    ASSERT_EQ(trovik_name_clean(&x.b, "/", nullptr), 0); // appended after what is there
    EXPECT_EQ(x.str(), "01ABC\xE2\x88\x95");
    Buf y;
    ASSERT_EQ(trovik_name_clean(&y.b, nullptr, nullptr), 0);
    EXPECT_EQ(y.str(), "item");
}

TEST(DisplayName, LimitAppliesBeforeSubstitution)
{
    std::string slashes(1024, '/');
    std::string want;
    for (int i = 0; i < 1024; i++)
        want += "\xE2\x88\x95";
    Buf x;
    ASSERT_EQ(trovik_name_clean(&x.b, slashes.c_str(), "fb"), 0);
    EXPECT_EQ(x.str(), want);
    // Each of the 1024 input bytes grew to three, 3072 in total. Measuring the limit on the output
    // would have rejected this name and given "fb".
    EXPECT_EQ(x.b.n, 3072u);
}

} // namespace
