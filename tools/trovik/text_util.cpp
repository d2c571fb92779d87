#include "text_util.h"

#include <cstdio>

namespace trovik {

std::string human_size(int64_t n)
{
    if (n < 0)
        return "-";
    if (n < 1024)
        return std::to_string(n) + " B";
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    int u = -1;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

} // namespace trovik
