// The two answers of a folder that need nothing but its listing: a plain HTML index (folders
// first, names escaped, links percent-encoded) and an M3U playlist of its audio and video files
// whose URLs point back at the server.
#ifndef TROVIK_TOOL_FOLDER_INDEX_H
#define TROVIK_TOOL_FOLDER_INDEX_H

#include "folder_cache.h"
#include "http_server.h"

#include <string>

namespace trovik {

// A path as a URL path: every byte but the RFC 3986 unreserved ones and the solidus as %XX.
std::string url_path(const std::string &path);

// Text made safe for HTML element content and quoted attribute values.
std::string html_escape(const std::string &text);

// The path of a folder's entry: "/" + name below the root, path + "/" + name below others.
std::string child_path(const std::string &folder, const std::string &name);

// The index of a folder listed at path on this server (request path, "/" for the server's root),
// titled with title (the folder's drive path).
HttpResponse plain_index(const std::string &path, const std::string &title, const Folder &folder);

// The playlist of a folder at path on this server: its audio and video files (every file with
// all_files), in the listing's order, each as origin + its percent-encoded path.
HttpResponse m3u_playlist(const std::string &path, const Folder &folder, const std::string &origin, bool all_files);

} // namespace trovik

#endif
