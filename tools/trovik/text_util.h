// Text shown to people by the command-line host.
#ifndef TROVIK_TOOL_TEXT_UTIL_H
#define TROVIK_TOOL_TEXT_UTIL_H

#include <cstdint>
#include <string>

namespace trovik {

// A size in bytes in binary units ("512 B", "4.2 MiB"); "-" when the size is unknown (negative).
std::string human_size(int64_t n);

} // namespace trovik

#endif
