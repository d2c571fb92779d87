// What a library status (ZOREL_OK, ZOREL_E_CONFIG ...) becomes on each face of the host: the exit
// code of a command, the HTTP answer of the server (its pages, playlists, files and WebDAV share)
// and the errno of the mount. Every face translates through here, so one failure of the drive is
// told alike wherever it shows.
#ifndef TROVIK_TOOL_STATUS_H
#define TROVIK_TOOL_STATUS_H

#include <string>
#include <utility>
#include <vector>

namespace trovik {

// The exit code of a library status (ZOREL_E_CONFIG 3 ... ZOREL_E_REFUSED_WRITE 11).
int exit_code_for(int status);

// The HTTP status of a failed library call and the headers that go with it.
struct HttpFailure {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // Retry-After with every 429 and 503
};
HttpFailure http_failure_for(int status);

// The errno (positive) with which the mount fails an operation.
int errno_for(int status);

} // namespace trovik

#endif
