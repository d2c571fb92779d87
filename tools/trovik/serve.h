// trovik serve: a small HTTP/1.1 server that gives every player a URL that never expires. A GET or
// HEAD of /<drive path> resolves the file through the library's stream operation and answers 302
// with the download URL; resolved URLs are kept per entry for a few minutes and resolved afresh
// after that, so a player that comes back after a pause lands on a live URL. A folder answers an
// HTML index, and with ?m3u an M3U playlist of its playable files whose URLs point back at the
// server. Paths that fail the drive-path test answer 400. The server never hands out the access
// token or any secret, and never redirects to a URL that carries the bearer marker.
#ifndef TROVIK_TOOL_SERVE_H
#define TROVIK_TOOL_SERVE_H

#include "library.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace trovik {

// What the server needs from the host around it; every hook may be called from many threads at once.
struct ServeHooks {
    // The library's stream operation for an entry JSON, with the run's current settings.
    std::function<Answer(const std::string &entry_json)> stream_url;
    // The library's list operation for a folder id ("" for the root), with the current settings.
    std::function<Answer(const std::string &folder)> list;
    // The text with every secret the run knows of masked.
    std::function<std::string(const std::string &)> mask;
    // Reports a failed library call on standard error; returns the exit code for its status.
    std::function<int(const char *what, const Answer &)> failed;
};

// The command's help texts and its own options.
extern const char *const kServeSynopsis;
extern const char *const kServeSummary;
extern const char *const kServeDescription;
extern const char *const kServeOptionsHelp;
const std::vector<std::string> &serve_option_names();
bool serve_takes_value(const std::string &name);

// Runs the server until SIGINT or SIGTERM. options are the command's own options as given (name,
// value), args its arguments (at most one FOLDER). Returns 0 after a clean stop, 1 when it cannot
// listen, 2 for a usage error, or what hooks.failed returns when the folder cannot be listed at start.
int run_serve(const std::vector<std::pair<std::string, std::string>> &options, const std::vector<std::string> &args,
              bool quiet, const ServeHooks &hooks);

} // namespace trovik

#endif
