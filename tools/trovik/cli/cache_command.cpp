// trovik cache: where the byte cache is and what it holds; `clear` (or --clear) empties it.
#include "cli/commands.h"

#include "base/console.h"
#include "drive/byte_cache.h"

namespace trovik {

namespace {

std::string bytes_line(int64_t n)
{
    return human_size(n) + " (" + std::to_string(n) + " bytes)";
}

std::string age_text(long s)
{
    // Days are tried before hours, since a whole number of days is a whole number of hours too:
    // 2592000 reads 30 d and 43200 reads 12 h. An age that is neither stays in seconds, so 5400
    // reads 5400 s.
    if (s <= 0)
        return "never";
    if (s % 86400 == 0)
        return std::to_string(s / 86400) + " d";
    if (s % 3600 == 0)
        return std::to_string(s / 3600) + " h";
    return std::to_string(s) + " s";
}

} // namespace

int cmd_cache(Session &s)
{
    const Options &o = s.options();
    const bool clear = o.cache_clear || (!o.args.empty() && o.args[0] == "clear");
    // Checked before the cache object is made, so a mistyped action ends as a usage error, even
    // beside --clear, and removes nothing.
    if (!o.args.empty() && o.args[0] != "clear") {
        report("cache", "unknown action " + o.args[0] + " (the one action is clear)");
        return kExitUsage;
    }
    ByteCache cache(byte_cache_options(o));
    // Without a folder there is nothing to show or to clear, so both actions stop here.
    if (cache.bytes_folder().empty()) {
        report("cache", "no cache folder: set XDG_CACHE_HOME or HOME, or give --cache-dir");
        return kExitLocal;
    }
    if (clear) {
        // The totals are read before clear removes what they count; the message below reports
        // them.
        const ByteCache::Summary was = cache.summary();
        std::string err;
        if (!cache.clear(err)) {
            report("cache", err);
            return kExitLocal;
        }
        print("cleared " + cache.bytes_folder() + ": " + std::to_string(was.items) + " files, " +
              bytes_line(was.bytes) + "\n");
        return kExitOk;
    }
    const ByteCache::Summary now = cache.summary();
    print("location  " + cache.bytes_folder() + "\n" + "items     " + std::to_string(now.items) + " files, " +
          std::to_string(now.chunks) + " chunks\n" + "bytes     " + bytes_line(now.bytes) + "\n" +
          "limits    " + human_size(o.cache_max_bytes) + ", unused chunks go after " +
          age_text(o.cache_max_age_s) + "\n");
    return kExitOk;
}

} // namespace trovik
