// trovik serve: the drive over HTTP/1.1 for media players and browsers, with URLs that never
// expire. The server's "/" is a folder of the drive; a folder answers an HTML index, and with
// ?m3u an M3U playlist of its playable files whose URLs point back at the server; a file answers
// its bytes, or with --redirect a 302 to a fresh download URL (kept per entry for a while). Every
// request must name the server in its Host header; paths that fail the drive-path test answer 400.
// The access token, the refresh token and the client secret are never handed out or logged.
#ifndef TROVIK_TOOL_SERVE_H
#define TROVIK_TOOL_SERVE_H

#include "drive.h"

#include <string>
#include <vector>

namespace trovik {

struct ServeOptions {
    std::string folder;                   // drive path the server's root maps to, "" = drive root
    std::string listen = "127.0.0.1:8765"; // HOST:PORT, [IPV6]:PORT or PORT; port 0 picks a free one
    std::vector<std::string> allow_hosts; // further names the Host header may carry
    long cache_seconds = 300;             // lifetime of folder listings and download URLs kept
    bool redirect = false;                // files answer 302 to their download URL
    bool all_files = false;               // playlists list every file, not only audio and video
    bool webdav = false;                  // the WebDAV methods are answered too
    unsigned max_connections = 512;
    unsigned idle_timeout_s = 60;
    bool quiet = false;                   // no line per request
    bool verbose = false;
};

// Runs the server until SIGINT or SIGTERM (signals blocked in the calling thread while it runs).
// Prints the URL it serves at on standard output and one line per request on standard error.
// Returns 0 after a clean stop, 1 when it cannot listen, 2 for a bad option (--listen, FOLDER,
// --allow-host), or the exit code of the library's status when the folder cannot be listed at
// start.
int run_serve(const ServeOptions &opts, Drive &drive);


} // namespace trovik

#endif
