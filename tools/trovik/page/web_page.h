// The server's own pages for people, in any browser on the laptop, a phone or the TV: a folder page
// (breadcrumbs, folders first, sortable, filterable, the folder's playlist link) and a player page
// (the browser's own <audio>/<video> element on the file's streaming URL, the folder's previous and
// next playable files, "play folder"), plus the stylesheet, the script and the icon they use, all
// served from this server. Names are escaped for HTML, attributes, URLs and script data; every page
// carries a Content-Security-Policy that allows this server's own origin only and no inline code.
// The router adds what every answer carries (X-Content-Type-Options).
#ifndef TROVIK_TOOL_WEB_PAGE_H
#define TROVIK_TOOL_WEB_PAGE_H

#include "base/json_util.h"
#include "drive/folder_cache.h"
#include "http/http_server.h"
#include "media/media_facts.h"

#include <string>

namespace trovik {

// The page of a folder. shown_path is the folder's path on this server ("/" for the served
// folder), from which every link is made; folder.path is its drive path. facts: the lengths and
// tags known of its files; the folder's cover picture (folder.jpg, cover.jpg, front.jpg) heads it.
HttpResponse folder_page(const HttpRequest &req, const Folder &folder, const std::string &shown_path,
                         const FolderFacts &facts = {});

// The player page of a file (asked for as "<file_path>?play"); parent is the file's folder, whose
// playable files give the previous, the next and what "play folder" goes on with; a video's
// subtitles beside it (media/subtitles.h) become its tracks, read as WebVTT through "?vtt".
HttpResponse player_page(const HttpRequest &req, const Folder &parent, const ListedItem &file,
                         const std::string &file_path, const FolderFacts &facts = {});

// Answers a GET or HEAD of "/favicon.ico" or "/.trovik/<asset>" (an unknown asset with 404); false
// for any other path.
bool asset_response(const HttpRequest &req, HttpResponse &out);

} // namespace trovik

#endif
