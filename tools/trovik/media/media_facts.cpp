/*
 * Turns a file's probed facts into JSON and back, and into the short texts shown for the file. One
 * table of tag names drives both writing and reading, so the two cannot drift apart. Shown
 * durations start from the playlist's whole seconds, so both round the same way.
 */
#include "media/media_facts.h"

#include "base/json_util.h"

#include <cmath>
#include <cstdio>

namespace trovik {

namespace {

// Ties a JSON key to the field it fills; one new row is enough to have a tag both written and
// read.
struct TagField {
    const char *key;
    std::string MediaFacts::*member;
};

constexpr TagField kTags[] = {{"title", &MediaFacts::title},   {"artist", &MediaFacts::artist},
                              {"album", &MediaFacts::album},   {"track", &MediaFacts::track},
                              {"year", &MediaFacts::year},     {"container", &MediaFacts::container}};

} // namespace

std::string media_facts_json(const MediaFacts &f)
{
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", f.duration_s);
    std::string j = std::string("{\"ok\":") + (f.ok ? "true" : "false") + ",\"duration\":" + duration +
                    ",\"bit_rate\":" + std::to_string(f.bit_rate) + ",\"cover\":" + (f.cover ? "true" : "false");
    for (const TagField &t : kTags)
        j += std::string(",\"") + t.key + "\":" + json_quote(f.*t.member);
    j += ",\"streams\":[";
    for (size_t i = 0; i < f.streams.size(); i++)
        j += std::string(i ? "," : "") + "{\"kind\":" + json_quote(f.streams[i].kind) +
             ",\"codec\":" + json_quote(f.streams[i].codec) + "}";
    return j + "]}";
}

// out is assigned only at the end, so a value that is not an object leaves it untouched. Absent
// fields take their defaults, with ok false.
bool read_media_facts(yyjson_val *v, MediaFacts &out)
{
    if (!yyjson_is_obj(v))
        return false;
    MediaFacts f;
    f.ok = json_bool(v, "ok", false);
    yyjson_val *d = yyjson_obj_get(v, "duration");
    f.duration_s = yyjson_is_num(d) ? yyjson_get_num(d) : -1;
    f.bit_rate = json_int(v, "bit_rate", 0);
    f.cover = json_bool(v, "cover", false);
    for (const TagField &t : kTags)
        f.*t.member = json_str(v, t.key).value_or("");
    yyjson_val *streams = yyjson_obj_get(v, "streams");
    size_t i, n;
    yyjson_val *s;
    // A missing or non-array streams value gives no iterations and so an empty list.
    yyjson_arr_foreach(streams, i, n, s) f.streams.push_back({json_str(s, "kind").value_or(""),
                                                               json_str(s, "codec").value_or("")});
    out = std::move(f);
    return true;
}

long playlist_seconds(const MediaFacts &f)
{
    return f.ok && f.duration_s >= 0 ? std::lround(f.duration_s) : -1;
}

std::string tag_title(const MediaFacts &f)
{
    if (!f.ok || f.title.empty())
        return "";
    return f.artist.empty() ? f.title : f.artist + " - " + f.title;
}

// Rounding comes before the split into units: 3599.6 s becomes 3600 and reads 1:00:00, not 59:60.
std::string shown_duration(const MediaFacts &f)
{
    long s = playlist_seconds(f);
    if (s < 0)
        return "";
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace trovik
