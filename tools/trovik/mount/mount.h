// trovik mount: a drive folder as a read-only FUSE file system. Folders are listed through the
// drive view's folder cache on first use and kept for its lifetime; names, sizes and times come
// from the listing, so `ls -l` costs no request per file. A file opened on the mount reads its
// bytes through the drive view's reader on the download URL (resolved through its URL cache), so
// sequential reads and small seeks cost no request and a seek elsewhere costs one new range.
// Writes of any kind give EROFS. SIGINT, SIGTERM and `fusermount3 -u` unmount cleanly.
#ifndef TROVIK_TOOL_MOUNT_H
#define TROVIK_TOOL_MOUNT_H

#include "drive/drive_view.h"
#include "mount/mount_options.h"

#include <string>

namespace trovik {

// Mounts, serves requests until unmounted or signalled, unmounts. Returns 0 after a clean unmount,
// 1 when FUSE is not available, the folder cannot be listed or the mount fails, 2 for a usage
// error (no mount point, a mount point that is not a folder, or one that is not empty without
// allow_non_empty). Listings are bounded by the drive's own transport time-outs.
int run_mount(const MountOptions &opts, DriveView &view);

} // namespace trovik

#endif
