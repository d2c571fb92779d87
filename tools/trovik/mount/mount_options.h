// What the command line sets for trovik mount: the folder shown, the mount point and FUSE's
// options (the lifetimes and the read time-out are the drive view's).
#ifndef TROVIK_TOOL_MOUNT_OPTIONS_H
#define TROVIK_TOOL_MOUNT_OPTIONS_H

#include <string>

namespace trovik {

struct MountOptions {
    std::string folder;      // the drive folder shown at the mount point ("" or "/" for the root)
    std::string mountpoint;
    bool daemon = false;     // detach once the mount is up
    bool allow_other = false;
    bool allow_non_empty = false;
    bool verbose = false;    // one line per file-system request on standard error
};

} // namespace trovik

#endif
