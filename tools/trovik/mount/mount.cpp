// trovik mount on the high-level libfuse API: the drive is addressed by paths (the folder cache
// and the URL cache key their entries by drive path), so path-based operations map one to one,
// and libfuse keeps the inode table and its forget bookkeeping. Requests run on fuse_loop_mt's
// worker threads, so a slow read does not hold up listings.
#include "mount/mount.h"

#include "base/console.h"
#include "base/drive_path.h"
#include "base/json_util.h"
#include "mount/mount_fs.h"
#include "mount/mount_watch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace trovik {

namespace {

enum { kMountOk = 0, kMountFailed = 1, kMountUsage = 2 };

bool folder_is_empty(const std::string &path)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(path.c_str()), closedir);
    if (!d)
        return false;
    while (dirent *e = readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            return false;
    return true;
}

// Checks the mount point; its absolute path into abs, or an exit code with the message reported.
int check_mountpoint(const MountOptions &o, std::string &abs)
{
    if (o.mountpoint.empty()) {
        report("mount", "a mount point is needed: trovik mount [FOLDER] MOUNTPOINT");
        return kMountUsage;
    }
    struct stat st {};
    if (stat(o.mountpoint.c_str(), &st) != 0) {
        report("mount", "mount point " + o.mountpoint + ": " + std::strerror(errno));
        return kMountUsage;
    }
    if (!S_ISDIR(st.st_mode)) {
        report("mount", "mount point " + o.mountpoint + " is not a folder");
        return kMountUsage;
    }
    if (!o.allow_non_empty && !folder_is_empty(o.mountpoint)) {
        report("mount", "mount point " + o.mountpoint + " is not empty; --allow-non-empty mounts over it");
        return kMountUsage;
    }
    char buf[PATH_MAX];
    if (!realpath(o.mountpoint.c_str(), buf)) {
        report("mount", "mount point " + o.mountpoint + ": " + std::strerror(errno));
        return kMountUsage;
    }
    abs = buf; // the daemon leaves the working folder, and the unmount needs the path
    return kMountOk;
}

// The mount options handed to libfuse: read-only, permissions checked by the kernel from the modes.
std::vector<std::string> fuse_argv(const MountOptions &o)
{
    std::string mount_opts = "ro,default_permissions,fsname=trovik,subtype=trovik";
    if (o.allow_other)
        mount_opts += ",allow_other";
    return {"trovik", "-o", mount_opts};
}

} // namespace

int run_mount(const MountOptions &o, DriveView &view)
{
    EntryRef folder_ref;
    std::string err;
    if (!parse_entry_ref(o.folder, folder_ref, err) || folder_ref.is_id()) {
        report("mount", folder_ref.is_id() ? "FOLDER is a drive path such as /Music; an item id cannot be mounted"
                                           : err);
        return kMountUsage;
    }
    const std::string &folder = folder_ref.value;
    std::string mountpoint;
    if (int rc = check_mountpoint(o, mountpoint); rc != kMountOk)
        return rc;
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        report("mount", std::string("FUSE is not available: install fuse3 and load the fuse module (/dev/fuse: ") +
                            std::strerror(errno) + ")");
        return kMountFailed;
    }
    MountFs fs(o, view, folder);
    if (!fs.load_root(err)) {
        report("mount", json_quote(folder) + ": " + err);
        return kMountFailed;
    }

    std::vector<std::string> words = fuse_argv(o);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse *f = fuse_new(&args, &MountFs::operations(), sizeof(fuse_operations), &fs);
    fuse_opt_free_args(&args);
    if (!f) {
        report("mount", "libfuse refused the mount options");
        return kMountFailed;
    }
    if (fuse_mount(f, mountpoint.c_str()) != 0) {
        report("mount", "cannot mount at " + mountpoint + " (see libfuse's message above)");
        fuse_destroy(f);
        return kMountFailed;
    }
    fuse_session *se = fuse_get_session(f);
    int rc = kMountFailed;
    if (fuse_set_signal_handlers(se) == 0) {
        report("mount", folder + " mounted read-only at " + mountpoint + " (listings and download URLs kept " +
                            std::to_string(view.cache_lifetime().count()) + " s); fusermount3 -u " + mountpoint +
                            " unmounts");
        // Only the daemon leaves the working folder: a relative settings path stays usable.
        if (!o.daemon || fuse_daemonize(0) == 0) {
            MountWatch watch(mountpoint, "fuse.trovik", [&view] {
                view.forget();
                report("mount", "SIGHUP: listings and download URLs forgotten");
            });
            // 0 after an unmount, the signal's number after SIGINT or SIGTERM, negative on failure.
            int loop = fuse_loop_mt(f, 0);
            rc = loop < 0 ? kMountFailed : kMountOk;
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_unmount(f);
    fuse_destroy(f);
    if (rc == kMountOk)
        report("mount", "unmounted " + mountpoint);
    return rc;
}

} // namespace trovik
