// Subtitles beside a video, for the browser's player: the files named after the video
// ("Film.srt", "Film.vtt", "Film.en.srt"), and SubRip text turned into WebVTT, the one form a
// browser's <track> element reads.
#ifndef TROVIK_TOOL_SUBTITLES_H
#define TROVIK_TOOL_SUBTITLES_H

#include "drive/folder_cache.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace trovik {

struct SubtitleFile {
    std::string name;  // the file's name in the folder
    std::string label; // what the name says between the video's name and the extension ("en"), or ""
    std::string lang;  // label when it is a language tag ("en", "pt-BR"), else ""
};

// The .srt and .vtt files of the folder named after the video, in the folder's order.
std::vector<SubtitleFile> subtitles_for(const Folder &folder, const std::string &video_name);
// The names before the extension ("Film" of "Film.mkv") that some subtitle file of the folder
// is named after.
std::unordered_set<std::string> subtitled_stems(const Folder &folder);
// A name before its extension: "Film" of "Film.mkv".
std::string name_stem(const std::string &name);

// WebVTT of a SubRip (or WebVTT) text: a leading byte order mark dropped, CR LF and CR read as
// line ends, cue numbers dropped, times written as HH:MM:SS.mmm, cues without a time line left out.
std::string srt_to_vtt(std::string_view text);

// Subtitle files larger than this are not converted.
constexpr int64_t kMaxSubtitleBytes = int64_t(4) << 20;

} // namespace trovik

#endif
