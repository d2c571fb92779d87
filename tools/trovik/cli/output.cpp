#include "cli/output.h"

#include "base/console.h"

#include <cstdio>
#include <ctime>

namespace trovik {

std::string human_time(int64_t ms)
{
    if (ms <= 0)
        return "-";
    time_t t = static_cast<time_t>(ms / 1000);
    tm parts{};
    localtime_r(&t, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &parts);
    return buf;
}

std::string table_row(const std::string &kind, const std::string &size, const std::string &when,
                      const std::string &name)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-4s  %10s  %-16s  ", kind.c_str(), size.c_str(), when.c_str());
    return buf + name + "\n";
}

std::string table_head()
{
    return table_row("KIND", "SIZE", "MODIFIED", "PATH");
}

std::string item_row(const ListedItem &e, const std::string &shown)
{
    return table_row(e.dir ? "dir" : "file", human_size(e.size), human_time(e.mtime_ms), shown);
}

} // namespace trovik
