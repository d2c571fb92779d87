/*
 * Turns the text of one byte range into numbers and fits them to a file's size; parsing must come
 * first, since resolving relies on its checks.
 */
#include "read/byte_range.h"

#include <algorithm>
#include <string>

namespace trovik {

namespace {

bool to_int64(std::string_view s, int64_t &out)
{
    // Eighteen digits stay below the int64_t limit, so neither the conversion nor a later last + 1
    // can overflow.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    out = std::stoll(std::string(s));
    return true;
}

} // namespace

bool parse_byte_range(std::string_view r, ByteRange &out)
{
    out = ByteRange{};
    size_t dash = r.find('-');
    if (dash == std::string_view::npos || r.find('-', dash + 1) != std::string_view::npos)
        return false;
    std::string_view a = r.substr(0, dash), b = r.substr(dash + 1);
    if (a.empty()) {
        out.suffix = true;
        return to_int64(b, out.last) && out.last > 0;
    }
    if (!to_int64(a, out.first))
        return false;
    if (b.empty())
        return true;
    return to_int64(b, out.last) && out.last >= out.first;
}

bool resolve_byte_range(const ByteRange &r, int64_t size, int64_t &begin, int64_t &end)
{
    if (r.suffix) {
        // A suffix longer than the file takes all of it: "-500" of 200 bytes gives [0, 200).
        begin = std::max<int64_t>(0, size - r.last);
        end = size;
        return size > 0;
    }
    begin = r.first;
    end = r.last < 0 ? size : std::min(size, r.last + 1);
    return begin < size;
}

} // namespace trovik
