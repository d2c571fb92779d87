// The request router of trovik serve: the Host check, the drive-path test, then the answer of the
// entry the path names (a folder's page or playlist, a file's bytes or a redirect to them), the
// web page's assets, and the WebDAV methods when they are on. Entries are looked up in their
// parent folder's listing, so whether a path is a folder comes from the listing's folder flag.
#ifndef TROVIK_TOOL_SERVE_ROUTER_H
#define TROVIK_TOOL_SERVE_ROUTER_H

#include "drive/drive_view.h"
#include "http/http_server.h"
#include "media/media_index.h"
#include "serve/host_check.h"
#include "serve/serve_options.h"
#include "webdav/webdav.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace trovik {

class ServeRouter {
public:
    // base: the drive path of the server's "/" ("/" for the drive's root), known to be a folder.
    // media, when given, tells the pages and playlists what is known of the files (it must
    // outlive the router).
    ServeRouter(const ServeOptions &opts, std::string base, DriveView &view, HostCheck hosts,
                MediaIndex *media = nullptr);

    // Safe to call from many threads at once.
    HttpResponse handle(const HttpRequest &req);

private:
    HttpResponse route(const HttpRequest &req);
    HttpResponse folder_answer(const HttpRequest &req, const std::string &path, const std::string &drive,
                               const std::string &origin);
    HttpResponse file_answer(const HttpRequest &req, const std::string &drive, const ListedItem &item);
    HttpResponse stream_file(const HttpRequest &req, const EntryRef &entry, const ListedItem &item);
    HttpResponse redirect_to_download(const EntryRef &entry);
    HttpResponse subtitle_answer(const HttpRequest &req, const EntryRef &entry, const ListedItem &item);
    FolderFacts facts_of(const Folder &folder);
    HttpResponse failure(const Answer &a) const;
    std::string drive_of(const std::string &path) const;

    const ServeOptions opts_;
    const std::string base_;
    DriveView &view_;
    const HostCheck hosts_;
    MediaIndex *const media_;
    WebDav webdav_;
};

} // namespace trovik

#endif
