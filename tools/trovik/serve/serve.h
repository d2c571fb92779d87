// trovik serve: the drive over HTTP/1.1 for media players and browsers, with URLs that never
// expire. The server's "/" is a folder of the drive; a folder answers an HTML index, and with
// ?m3u an M3U playlist of its playable files whose URLs point back at the server; a file answers
// its bytes, or with --redirect a 302 to a fresh download URL (kept per entry for a while). Every
// request must name the server in its Host header; paths that fail the drive-path test answer 400.
// The access token, the refresh token and the client secret are never handed out or logged.
#ifndef TROVIK_TOOL_SERVE_H
#define TROVIK_TOOL_SERVE_H

#include "drive/drive_view.h"
#include "serve/serve_options.h"

#include <string>
#include <vector>

namespace trovik {

// Runs the server until SIGINT or SIGTERM (signals blocked in the calling thread while it runs).
// Prints the URL it serves at on standard output and one line per request on standard error.
// Returns 0 after a clean stop, 1 when it cannot listen, 2 for a bad option (--listen, FOLDER,
// --allow-host), or the exit code of the library's status when the folder cannot be listed at
// start.
int run_serve(const ServeOptions &opts, DriveView &view);


} // namespace trovik

#endif
