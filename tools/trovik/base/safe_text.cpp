#include "base/safe_text.h"

namespace trovik {

namespace {

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

constexpr size_t kTerminalTextLimit = 300;

} // namespace

bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (is_control(c))
            return true;
    return false;
}

std::string terminal_text(std::string_view text)
{
    bool cut = text.size() > kTerminalTextLimit;
    std::string out(text.substr(0, kTerminalTextLimit));
    for (char &c : out)
        if (is_control(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 0x7F)
            c = '?';
    return cut ? out + "..." : out;
}

std::string playlist_line_text(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (is_control(static_cast<unsigned char>(c)))
            c = ' ';
    return out;
}

} // namespace trovik
