#include "base/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace trovik {
namespace {

TEST(SafeText, ConsoleTerminalAndPlaylistLineForms)
{
    struct Case {
        std::string in;
        bool control;
        const char *console, *terminal, *playlist_line;
    } cases[] = {
        {"Aria.flac", false, "Aria.flac", "Aria.flac", "Aria.flac"},
        {"a\nb\r\tc", true, "a\nb?\tc", "a?b??c", "a b  c"},
        {std::string("a\0b", 3), true, "a?b", "a?b", "a b"},
        {"\x1B[2Jx\x7F", true, "?[2Jx?", "?[2Jx?", " [2Jx "},
        {"\x1B]0;owned\x07", true, "?]0;owned?", "?]0;owned?", " ]0;owned "},
        // UTF-8 and C1 bytes: '?' on a terminal
        {"caf\xC3\xA9 \x9B", false, "caf\xC3\xA9 ?", "caf?? ?", "caf\xC3\xA9 \x9B"},
        // C1 in UTF-8 (U+009B CSI, U+0085 NEL), the first code point past them, LINE and PARAGRAPH SEPARATOR
        {"a\xC2\x9B" "b\xC2\x85" "c\xC2\xA0" "d\xE2\x80\xA8" "e\xE2\x80\xA9", false,
         "a?b?c\xC2\xA0" "d\xE2\x80\xA8" "e\xE2\x80\xA9", "a??b??c??d???e???", "a\xC2\x9B" "b c\xC2\xA0" "d e "},
        // outside well-formed UTF-8: a lone NEL, a lone lead byte, an overlong CSI
        {"\x85|\xC3(|\xC0\x9B", false, "?|\xC3(|\xC0?", "?|?(|??", " |\xC3(|\xC0\x9B"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(has_control(c.in), c.control) << c.in;
        EXPECT_EQ(console_text(c.in), c.console) << c.in;
        EXPECT_EQ(terminal_text(c.in), c.terminal) << c.in;
        EXPECT_EQ(playlist_line_text(c.in), c.playlist_line) << c.in;
    }
    EXPECT_EQ(terminal_text(std::string(300, 'x')), std::string(300, 'x'));
    EXPECT_EQ(terminal_text(std::string(299, 'x') + "\n\n"), std::string(299, 'x') + "?...");
}

// A JSON answer keeps its meaning: the controls a terminal acts on become the escapes JSON reads back
// as the same characters, so a name with one still names its file.
TEST(SafeText, JsonKeepsItsStrings)
{
    const std::string raw = "{\"name\":\"a\xC2\x9B" "b\x7F" "c\xC2\xA0\",\"n\":1}\n";
    const std::string shown = console_json_text(raw);
    EXPECT_EQ(shown, "{\"name\":\"a\\u009bb\\u007fc\xC2\xA0\",\"n\":1}\n");
    EXPECT_EQ(console_text(shown), shown); // nothing left for a terminal to act on
    EXPECT_EQ(console_json_text("\x9B\x01"), "??"); // a stray C1 byte; a raw C0 control is no JSON
    // A text written in pieces holds back a sequence cut at a piece's end, so its escape stays whole.
    struct Cut {
        std::string piece;
        size_t whole;
    } cuts[] = {{"a\xC2", 1}, {"a\xE2\x80", 1}, {"a\xF0\x9F\x8E", 1}, {"a\xC2\x9B", 3}, {"a\xF0\x9F\x8E\xB5", 5},
                {"\x9B", 1}, {"", 0}};
    for (const Cut &c : cuts)
        EXPECT_EQ(utf8_whole_prefix(c.piece), c.whole) << c.piece;
}

} // namespace
} // namespace trovik
