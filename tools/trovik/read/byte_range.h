// One byte range as people and HTTP write it: "A-B", "A-" or "-N" (the part after "bytes=").
#ifndef TROVIK_TOOL_BYTE_RANGE_H
#define TROVIK_TOOL_BYTE_RANGE_H

#include <cstdint>
#include <string_view>

namespace trovik {

struct ByteRange {
    int64_t first = 0;   // the first byte; unused for a suffix range
    int64_t last = -1;   // the last byte, -1 for "to the end"; for a suffix range, the byte count
    bool suffix = false; // "-N": the last N bytes
};

// false when text is none of the three forms (or B < A, or N is 0).
bool parse_byte_range(std::string_view text, ByteRange &out);

// The range as [begin, end) of a file of size bytes; false when it is unsatisfiable (begins at or
// past the end of a non-empty file).
bool resolve_byte_range(const ByteRange &r, int64_t size, int64_t &begin, int64_t &end);

} // namespace trovik

#endif
