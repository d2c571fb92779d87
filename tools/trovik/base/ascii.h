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

} // namespace trovik

#endif
