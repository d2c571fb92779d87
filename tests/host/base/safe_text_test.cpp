#include "base/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace trovik {
namespace {

TEST(SafeText, TerminalAndPlaylistLineForms)
{
    struct Case {
        std::string in;
        bool control;
        const char *terminal, *playlist_line;
    } cases[] = {
        {"Aria.flac", false, "Aria.flac", "Aria.flac"},
        {"a\nb\r\tc", true, "a?b??c", "a b  c"},
        {std::string("a\0b", 3), true, "a?b", "a b"},
        {"\x1B[2Jx\x7F", true, "?[2Jx?", " [2Jx "},
        {"caf\xC3\xA9 \x9B", false, "caf?? ?", "caf\xC3\xA9 \x9B"}, // UTF-8 and C1 bytes: '?' on a terminal
    };
    for (const Case &c : cases) {
        EXPECT_EQ(has_control(c.in), c.control) << c.in;
        EXPECT_EQ(terminal_text(c.in), c.terminal) << c.in;
        EXPECT_EQ(playlist_line_text(c.in), c.playlist_line) << c.in;
    }
    EXPECT_EQ(terminal_text(std::string(300, 'x')), std::string(300, 'x'));
    EXPECT_EQ(terminal_text(std::string(299, 'x') + "\n\n"), std::string(299, 'x') + "?...");
}

} // namespace
} // namespace trovik
