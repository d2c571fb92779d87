/*
 * Builds the M3U text in one pass over the folder's items, two lines for each file kept, then
 * wraps it in a response whose suggested file name comes from the folder's path.
 */
#include "serve/playlist.h"

#include "base/drive_path.h"
#include "base/media_types.h"
#include "base/net_text.h"
#include "base/safe_text.h"

#include <cctype>

namespace trovik {

namespace {

// The playlist's file name in Content-Disposition: letters, digits, spaces and "-._~" only.
std::string file_name_of(const std::string &path)
{
    std::string name = path == "/" ? std::string("drive") : split_parent(path).second;
    // The name goes between double quotes in a header, so a quote or a stray byte must not get
    // through: "A&B" becomes "A_B".
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '-' && c != '.' && c != '_' && c != '~')
            c = '_';
    return name;
}

} // namespace

HttpResponse m3u_playlist(const std::string &path, const Folder &folder, const std::string &origin, bool all_files,
                          const FolderFacts &facts)
{
    std::string text = "#EXTM3U\n";
    for (const ListedItem &e : folder.items) {
        if (e.dir || e.name.empty() || !(all_files || playable(e.name)))
            continue;
        auto known = facts.find(e.name);
        long seconds = known == facts.end() ? -1 : playlist_seconds(known->second);
        std::string title = known == facts.end() ? "" : tag_title(known->second);
        // Without facts, a.mp3 in /Music gives "#EXTINF:-1,a.mp3" and then origin +
        // "/Music/a.mp3"; facts with an empty title also fall back to the name.
        text += "#EXTINF:" + std::to_string(seconds) + "," + playlist_line_text(title.empty() ? e.name : title) +
                "\n" + origin +
                percent_encode_path(child_path(path, e.name)) + "\n";
    }
    HttpResponse r = text_response(200, std::move(text), "audio/x-mpegurl");
    r.headers.emplace_back("Content-Disposition", "inline; filename=\"" + file_name_of(path) + ".m3u\"");
    return r;
}

} // namespace trovik
