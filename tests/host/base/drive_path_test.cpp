/*
 * Runs tables of paths through the functions that check, trim, split and join drive paths, then
 * through EntryRef, which holds a path, an id or an object's JSON. Joining undoes splitting, so
 * the split table also serves as a round trip. parse_entry_ref takes looser text than
 * drive_path_ok: it adds a missing leading solidus and drops trailing ones before it stores the
 * value.
 */
#include "base/drive_path.h"

#include <gtest/gtest.h>

#include <string>

namespace trovik {
namespace {

TEST(DrivePath, TheLibrarysRules)
{
    // 2048 bytes with the leading solidus, the longest path accepted; one more 'a' makes 2049 and
    // is refused.
    const std::string longest = "/" + std::string(2047, 'a');
    // The path is a std::string so that the case with an embedded NUL keeps its four bytes; a C
    // string would end at "/a", an acceptable path.
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"/", true},
        {"/Music/Aria.flac", true},
        {"/a//b", true}, // empty segments pass, as the library lets them
        {"/.a/...", true},
        {"/\xC3\xA9/\xF0\x9F\x8E\xB5", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"Music", false},
        {"/Music/", false},
        {"/.", false},
        {"/a/../b", false},
        {"/a/./b", false},
        {"/a\x01", false},
        {"/a\x7F", false},
        {std::string("/a\0b", 4), false},
        {"/\x80", false},             // a lone continuation byte
        {"/\xC0\xAF", false},         // an overlong '/'
        {"/\xED\xA0\x80", false},     // a surrogate
        {"/\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"/\xE2\x88", false},         // cut short
    };
    for (const Case &c : cases)
        EXPECT_EQ(drive_path_ok(c.path), c.ok) << c.path;
}

TEST(DrivePath, TrailingSolidiParentsAndChildren)
{
    struct Trimmed {
        const char *in, *out;
    } trimmed[] = {{"", ""}, {"/", "/"}, {"///", "/"}, {"/a//", "/a"}, {"https://host/", "https://host"}, {"a", "a"}};
    for (const Trimmed &t : trimmed)
        EXPECT_EQ(without_trailing_solidi(t.in), t.out) << t.in;

    struct Split {
        const char *path, *parent, *name;
    } splits[] = {{"/a/b/c", "/a/b", "c"}, {"/c", "/", "c"}, {"/a/b//", "/a", "b"}, {"/", "/", ""}, {"", "/", ""}};
    for (const Split &s : splits) {
        EXPECT_EQ(split_parent(s.path), std::make_pair(std::string(s.parent), std::string(s.name))) << s.path;
        // The root has no name, so nothing can be joined back. Otherwise "/a/b//" splits into "/a"
        // and "b", which join to "/a/b", the trimmed input.
        if (*s.name) {
            EXPECT_EQ(child_path(s.parent, s.name), without_trailing_solidi(s.path)) << s.path;
        }
    }
}

TEST(EntryRef, PathsWithOrWithoutSolidiAndIds)
{
    struct Case {
        const char *text;
        bool ok, is_id;
        const char *value;
    } cases[] = {
        {"", true, false, "/"},          {"/", true, false, "/"},
        {"Music", true, false, "/Music"}, {"/Music/", true, false, "/Music"},
        {"Music/Live//", true, false, "/Music/Live"},
        {"id:01ABC!12", true, true, "01ABC!12"},
        {"id:", false, false, ""},       {"/a/../b", false, false, ""},
        {"/a//b", true, false, "/a//b"},     {"/a\x01", false, false, ""},
    };
    for (const Case &c : cases) {
        // Fresh for each case, so a message left by an earlier refusal cannot pass for this one's.
        EntryRef ref;
        std::string err;
        EXPECT_EQ(parse_entry_ref(c.text, ref, err), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ref.is_id(), c.is_id) << c.text;
            EXPECT_EQ(ref.value, c.value) << c.text;
        } else {
            EXPECT_FALSE(err.empty()) << c.text;
        }
    }
}

TEST(EntryRef, NamedInMessagesAndToTheLibrary)
{
    // The root is the one path whose two forms differ: "/" in messages, but empty text to the
    // library. An id gets its "id:" prefix in messages only.
    struct Case {
        EntryRef ref;
        const char *text, *library;
    } cases[] = {
        {EntryRef::path("/"), "/", ""},
        {EntryRef::path("/Music"), "/Music", "/Music"},
        {EntryRef::id("01ABC"), "id:01ABC", "01ABC"},
        {EntryRef::object(R"({"id":"01ABC"})"), R"({"id":"01ABC"})", R"({"id":"01ABC"})"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.ref.text(), c.text);
        EXPECT_EQ(c.ref.library_text(), c.library) << c.text;
    }
}

} // namespace
} // namespace trovik
