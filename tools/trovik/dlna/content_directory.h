// The ContentDirectory of the media server: Browse answered from the drive view's folder cache.
// The served folder is the root object "0"; every other object's id is "0" followed by its path
// below the served folder, each segment percent-encoded ("0/Music/Live%20Sets"), so an id is
// ASCII, stable across runs, and names nothing outside the served folder. Folders are
// storageFolder containers, audio, video and image files items of their class with one res at
// the server's own file URL; other files are left out. A page of a folder costs that folder's
// listing alone (no child folder is listed to count its entries), and nothing once it is cached.
// What the media index knows of a file is told with it: its length, tags, the folder's cover for
// audio and a same-named SubRip file for video; the index answers from what it holds and probes
// the rest in the background, so a later Browse tells more.
#ifndef TROVIK_TOOL_CONTENT_DIRECTORY_H
#define TROVIK_TOOL_CONTENT_DIRECTORY_H

#include "drive/drive_view.h"
#include "media/media_index.h"

#include <string>
#include <string_view>

namespace trovik {

struct BrowseAsk {
    std::string object_id; // "" is the root, as some TVs send it
    std::string flag;      // BrowseMetadata or BrowseDirectChildren
    std::string filter;    // "*" or "" for every property, else a comma list of them
    unsigned start = 0;    // StartingIndex
    unsigned count = 0;    // RequestedCount, 0 for all
};

struct BrowseAnswer {
    int error = 0;          // 0, or the UPnP error code (402, 701, 710, 720)
    std::string error_text; // with error
    std::string result;     // the DIDL-Lite document
    unsigned returned = 0, total = 0;
};

class ContentDirectory {
public:
    // base: the drive path of the served folder; root_title: the root container's title; media:
    // the facts of media files, null for none.
    ContentDirectory(DriveView &view, std::string base, std::string root_title, MediaIndex *media = nullptr);

    // origin: "http://ADDRESS:PORT" of the file server as the asking client reaches it.
    BrowseAnswer browse(const BrowseAsk &ask, const std::string &origin);

    // The object id of a path below the served folder ("" or "/Music/a.mp3").
    static std::string object_id(std::string_view below);

private:
    bool path_of(const std::string &id, std::string &below) const;
    std::string drive_of(const std::string &below) const;
    BrowseAnswer library_failure(const Answer &a) const;
    FolderFacts facts_of(const Folder &folder, const std::string &drive);

    DriveView &view_;
    const std::string base_;
    const std::string root_title_;
    MediaIndex *const media_;
};

} // namespace trovik

#endif
