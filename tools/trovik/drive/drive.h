// The drive as the host's rooms see it: the library's list and stream operations, called with the
// run's current settings, plus the run's secret mask and network options. serve, the WebDAV face,
// the mount and the browsing commands all reach the library through this one interface, so tests
// can stand a fake drive in for the library.
#ifndef TROVIK_TOOL_DRIVE_H
#define TROVIK_TOOL_DRIVE_H

#include "base/answer.h"
#include "base/drive_path.h"
#include "transport/transport_options.h"

#include <string>
#include <string_view>

namespace trovik {

class Drive {
public:
    virtual ~Drive() = default;
    // The item list of a folder, named by its drive path ("/" for the root) or its item id.
    virtual Answer list(const EntryRef &folder) = 0;
    // The stream answer ({"url","id","name","size","range"}) of a file: its drive path, its item
    // id, or an entry object.
    virtual Answer stream_url(const EntryRef &entry) = 0;
    // text with every secret the run knows of masked (raw, percent- and form-encoded).
    virtual std::string mask(std::string_view text) const = 0;
    // Time-outs, retries and URL policy for the host's own byte transfers.
    virtual const TransportOptions &net() const = 0;
};

} // namespace trovik

#endif
