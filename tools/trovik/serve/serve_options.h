// What the command line sets for trovik serve: the served folder, the listen address, the names
// the Host header may carry and the server's limits.
#ifndef TROVIK_TOOL_SERVE_OPTIONS_H
#define TROVIK_TOOL_SERVE_OPTIONS_H

#include "dlna/dlna_options.h"

#include <string>
#include <vector>

namespace trovik {

struct ServeOptions {
    std::string folder;                   // drive path the server's root maps to, "" = drive root
    std::string listen = "127.0.0.1:8765"; // HOST:PORT, [IPV6]:PORT or PORT; port 0 picks a free one
    std::vector<std::string> allow_hosts; // further names the Host header may carry
    bool redirect = false;                // files answer 302 to their download URL
    bool all_files = false;               // playlists list every file, not only audio and video
    bool webdav = false;                  // the WebDAV methods are answered too
    std::string meta_folder;              // where probe results are kept, "" for $XDG_CACHE_HOME/trovik/meta
    bool no_probe = false;                // only results kept before are shown; nothing is probed
    DlnaOptions dlna;                     // the UPnP/DLNA media server, when on
    unsigned max_connections = 512;
    unsigned idle_timeout_s = 60;
    bool quiet = false;                   // no line per request
    bool verbose = false;
};

} // namespace trovik

#endif
