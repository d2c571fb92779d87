// What the command line sets for trovik mount: the folder shown, the mount point, lifetimes,
// time-outs and FUSE's options.
#ifndef TROVIK_TOOL_MOUNT_OPTIONS_H
#define TROVIK_TOOL_MOUNT_OPTIONS_H

#include <string>

namespace trovik {

struct MountOptions {
    std::string folder;      // the drive folder shown at the mount point ("" or "/" for the root)
    std::string mountpoint;
    long dir_cache_s = 300;  // how long a folder listing (and the kernel's entries) are kept
    long timeout_s = 30;     // a read of a file fails with EIO after this long without progress
    bool daemon = false;     // detach once the mount is up
    bool allow_other = false;
    bool allow_non_empty = false;
    bool verbose = false;    // one line per file-system request on standard error
};

} // namespace trovik

#endif
