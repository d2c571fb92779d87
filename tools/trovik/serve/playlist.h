// A folder's M3U playlist: its audio and video files, whose URLs point back at the server.
#ifndef TROVIK_TOOL_PLAYLIST_H
#define TROVIK_TOOL_PLAYLIST_H

#include "drive/folder_cache.h"
#include "http/http_server.h"
#include "media/media_facts.h"

#include <string>

namespace trovik {

// The playlist of a folder at path on this server: its audio and video files (every file with
// all_files), in the listing's order, each as origin + its percent-encoded path, with its length
// and "artist - title" where facts knows them (-1 and the file's name where not).
HttpResponse m3u_playlist(const std::string &path, const Folder &folder, const std::string &origin, bool all_files,
                          const FolderFacts &facts = {});

} // namespace trovik

#endif
