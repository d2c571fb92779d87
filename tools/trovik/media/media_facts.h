// What a probe of a media file found: its length, streams, bit rate, tags and whether it carries
// cover art, as the playlist, the pages and the on-disk store use it.
#ifndef TROVIK_TOOL_MEDIA_FACTS_H
#define TROVIK_TOOL_MEDIA_FACTS_H

#include <yyjson.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace trovik {

struct MediaStream {
    std::string kind;  // "audio", "video", "subtitle", "data"
    std::string codec; // libavcodec's short name ("mp3", "h264"), "" when unknown
};

struct MediaFacts {
    bool ok = false;         // false: the file was probed and could not be read as media
    double duration_s = -1;  // -1 when unknown
    int64_t bit_rate = 0;    // bits per second, 0 when unknown
    std::string container;   // libavformat's name of the format ("mp3", "mov,mp4,m4a,3gp,3g2,mj2")
    std::vector<MediaStream> streams;
    std::string title, artist, album, track, year;
    bool cover = false;      // an embedded picture (cover art)
};

// The facts known of a folder's files, by name.
using FolderFacts = std::unordered_map<std::string, MediaFacts>;

// The facts as a JSON object, and back; false when v is not such an object.
std::string media_facts_json(const MediaFacts &facts);
bool read_media_facts(yyjson_val *v, MediaFacts &out);

// Whole seconds as a playlist's #EXTINF gives them (rounded), -1 when the length is unknown.
long playlist_seconds(const MediaFacts &facts);
// "Artist - Title", "Title", or "" when the file has no title tag.
std::string tag_title(const MediaFacts &facts);
// "3:07", "1:02:03", or "" when the length is unknown.
std::string shown_duration(const MediaFacts &facts);

} // namespace trovik

#endif
