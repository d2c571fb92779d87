/*
 * Maps a file name's extension to a MIME type and a media kind through one constant table.
 * media_type_of does the lookup and playable builds on it, while known_media_types walks the same
 * table the other way, from a kind to its types. A new format therefore needs only a new row, put
 * at its sorted place.
 */
#include "base/media_types.h"

#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace trovik {

namespace {

// One table row; ext is in lower case and without the dot, the form media_type_of searches for.
struct Known {
    std::string_view ext;
    MediaType type;
};

// Sorted by extension for a binary search.
constexpr std::array kKnown = {
    Known{"3gp", {"video/3gpp", MediaKind::Video}},
    Known{"aac", {"audio/aac", MediaKind::Audio}},
    Known{"aif", {"audio/aiff", MediaKind::Audio}},
    Known{"aiff", {"audio/aiff", MediaKind::Audio}},
    Known{"ape", {"audio/x-ape", MediaKind::Audio}},
    Known{"ass", {"text/x-ssa", MediaKind::Subtitle}},
    Known{"avi", {"video/x-msvideo", MediaKind::Video}},
    Known{"flac", {"audio/flac", MediaKind::Audio}},
    Known{"gif", {"image/gif", MediaKind::Image}},
    Known{"jpeg", {"image/jpeg", MediaKind::Image}},
    Known{"jpg", {"image/jpeg", MediaKind::Image}},
    Known{"m3u", {"audio/x-mpegurl", MediaKind::Playlist}},
    Known{"m3u8", {"application/vnd.apple.mpegurl", MediaKind::Playlist}},
    Known{"m4a", {"audio/mp4", MediaKind::Audio}},
    Known{"m4v", {"video/x-m4v", MediaKind::Video}},
    Known{"mka", {"audio/x-matroska", MediaKind::Audio}},
    Known{"mkv", {"video/x-matroska", MediaKind::Video}},
    Known{"mov", {"video/quicktime", MediaKind::Video}},
    Known{"mp3", {"audio/mpeg", MediaKind::Audio}},
    Known{"mp4", {"video/mp4", MediaKind::Video}},
    Known{"mpeg", {"video/mpeg", MediaKind::Video}},
    Known{"mpg", {"video/mpeg", MediaKind::Video}},
    Known{"oga", {"audio/ogg", MediaKind::Audio}},
    Known{"ogg", {"audio/ogg", MediaKind::Audio}},
    Known{"ogv", {"video/ogg", MediaKind::Video}},
    Known{"opus", {"audio/ogg", MediaKind::Audio}},
    Known{"pls", {"audio/x-scpls", MediaKind::Playlist}},
    Known{"png", {"image/png", MediaKind::Image}},
    Known{"srt", {"application/x-subrip", MediaKind::Subtitle}},
    Known{"ts", {"video/mp2t", MediaKind::Video}},
    Known{"vtt", {"text/vtt", MediaKind::Subtitle}},
    Known{"wav", {"audio/wav", MediaKind::Audio}},
    Known{"weba", {"audio/webm", MediaKind::Audio}},
    Known{"webm", {"video/webm", MediaKind::Video}},
    Known{"webp", {"image/webp", MediaKind::Image}},
    Known{"wma", {"audio/x-ms-wma", MediaKind::Audio}},
    Known{"wmv", {"video/x-ms-wmv", MediaKind::Video}},
};

} // namespace

MediaType media_type_of(std::string_view name)
{
    size_t dot = name.rfind('.');
    // The difference counts the dot, so extensions of up to five characters go on to the search;
    // the longest in the table have four. A name without a dot or ending in one has no extension
    // to look up.
    if (dot == std::string_view::npos || dot + 1 == name.size() || name.size() - dot > 6)
        return {"application/octet-stream", MediaKind::Other};
    // Lowered because the table is in lower case: "Song.MP3" is looked up as "mp3".
    const std::string ext = ascii_lower(name.substr(dot + 1));
    // Relies on the table's order; a row out of place could make itself or others impossible to
    // find.
    auto it = std::lower_bound(kKnown.begin(), kKnown.end(), ext,
                               [](const Known &k, const std::string &e) { return k.ext < e; });
    // lower_bound gives the first row not below ext, which need not be a match: "mp2" lands on
    // "mp3", so equality is checked as well.
    if (it == kKnown.end() || it->ext != ext)
        return {"application/octet-stream", MediaKind::Other};
    return it->type;
}

// Playlists, subtitles and images have a known type but do not count as playable.
bool playable(std::string_view name)
{
    MediaKind k = media_type_of(name).kind;
    return k == MediaKind::Audio || k == MediaKind::Video;
}

std::vector<std::string> known_media_types(MediaKind kind)
{
    std::vector<std::string> out;
    // Extensions can share a type, as oga, ogg and opus share audio/ogg, so each type is added
    // only at its first row. The result follows the order of the extensions, not of the types, and
    // is empty for MediaKind::Other, which no row has.
    for (const Known &k : kKnown)
        if (k.type.kind == kind && std::find(out.begin(), out.end(), k.type.mime) == out.end())
            out.emplace_back(k.type.mime);
    return out;
}

} // namespace trovik
