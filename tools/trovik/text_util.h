// Text helpers of the command-line host: sizes shown to people, UTF-8 checks.
#ifndef TROVIK_TOOL_TEXT_UTIL_H
#define TROVIK_TOOL_TEXT_UTIL_H

#include <cstdint>
#include <string>
#include <string_view>

namespace trovik {

// A size in bytes in binary units ("512 B", "4.2 MiB"); "-" when the size is unknown (negative).
std::string human_size(int64_t n);

// Whether s is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool utf8_ok(std::string_view s);

} // namespace trovik

#endif
