// Letters of ASCII text: header names, URL schemes and hosts, file extensions and the other protocol
// words that compare without case. Bytes outside ASCII stay as they are, whatever the locale.
#ifndef TROVIK_TOOL_ASCII_H
#define TROVIK_TOOL_ASCII_H

#include <string>
#include <string_view>

namespace trovik {

inline std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// text without the spaces and tabs around it (HTTP's optional white space, a subtitle line's margins).
inline std::string_view without_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace trovik

#endif
