// Media types told from a file name's extension: the Content-Type of streamed files and WebDAV's
// getcontenttype, and which files a playlist or the browser's player takes.
#ifndef TROVIK_TOOL_MEDIA_TYPES_H
#define TROVIK_TOOL_MEDIA_TYPES_H

#include <string>
#include <string_view>
#include <vector>

namespace trovik {

enum class MediaKind { Other, Audio, Video, Image, Playlist, Subtitle };

struct MediaType {
    const char *mime; // "application/octet-stream" when the extension is unknown
    MediaKind kind;
};

// The type of a file name, by its extension (case-insensitive).
MediaType media_type_of(std::string_view name);

// Whether a player would open the file: audio or video.
bool playable(std::string_view name);

// Every media type known of that kind, each once, in the order of their extensions.
std::vector<std::string> known_media_types(MediaKind kind);

} // namespace trovik

#endif
