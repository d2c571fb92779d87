// The drive as a read-only WebDAV share (class 1): OPTIONS and PROPFIND of Depth 0 and 1 from the
// same folder listings as the HTML index, and 405 for every method that would write. GET and HEAD of
// files are the streaming server's, as for any other client.
//
// Depth infinity of a folder is refused with 403 and DAV:propfind-finite-depth, since it would list
// the whole drive folder by folder. A PROPFIND without a Depth header means infinity and is refused
// the same way: answering it as Depth 1 would hand a client that expects the whole tree part of it
// as if it were all. A file has no members, so any Depth of a file answers the file. Two Depth
// headers answer 400: each could be the one meant.
//
// A path names its entry one way only, so that the hrefs sent back name what was asked: an empty
// segment ("//Music" would come back as the href "//Music/", which a client reads as a host's name)
// and an encoded solidus ("%2F", which would decode to a separator) answer 400. A collection's one
// trailing solidus, as clients send it, is no empty segment.
#ifndef TROVIK_TOOL_WEBDAV_H
#define TROVIK_TOOL_WEBDAV_H

#include "drive/folder_cache.h"
#include "http/http_server.h"

#include <string>

namespace trovik {

// The methods the share answers, in OPTIONS and in every 405 the server sends while it is on.
inline constexpr const char *kWebDavAllow = "OPTIONS, GET, HEAD, PROPFIND";

class WebDav {
public:
    // mount_prefix: a URL path put before every href, for a share that clients reach below a prefix
    // that the router takes off req.path; "" when req.path is the path clients use.
    WebDav(FolderCache &folders, std::string mount_prefix);

    // Whether the method is one this face answers: OPTIONS, PROPFIND and the WebDAV and HTTP
    // methods that write.
    bool handles(const std::string &method) const;

    // Answers req for the drive path the router made of req.path.
    HttpResponse handle(const HttpRequest &req, const std::string &drive_path);

private:
    HttpResponse propfind(const HttpRequest &req, const std::string &drive_path);

    FolderCache &folders_;
    std::string mount_prefix_;
};

} // namespace trovik

#endif
