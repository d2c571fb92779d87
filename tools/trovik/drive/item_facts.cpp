/*
 * Turns an item's times and identity into text for answers. Both date writers break the time down
 * through utc_of, which drops the milliseconds, while item_etag keeps them, so two changes within
 * one second share a date but not a tag.
 */
#include "drive/item_facts.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace trovik {

namespace {

std::tm utc_of(int64_t ms)
{
    // Division truncates toward zero, so a negative remainder takes one more second off: -1 ms
    // gives 0 - 1 = -1, which is 23:59:59 on 31 December 1969, while -1000 ms stays at -1.
    std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm t{};
    gmtime_r(&secs, &t);
    return t;
}

} // namespace

std::string http_date(int64_t ms)
{
    // Names written out rather than through strftime, which follows the locale.
    static constexpr std::array<const char *, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char *, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t = utc_of(ms);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string iso8601_utc(int64_t ms)
{
    std::tm t = utc_of(ms);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

uint64_t id_hash(const std::string &id)
{
    uint64_t h = 14695981039346656037ull;
    // Bytes are taken unsigned: a negative char would sign-extend and flip the upper bits of the
    // hash.
    for (unsigned char c : id) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string item_etag(const ListedItem &item)
{
    // The id goes in as its hash, so the tag holds only characters an ETag may carry.
    char buf[80];
    std::snprintf(buf, sizeof buf, "\"%016llx-%lld-%lld\"", static_cast<unsigned long long>(id_hash(item.id)),
                  static_cast<long long>(item.size), static_cast<long long>(item.mtime_ms));
    return buf;
}

} // namespace trovik
