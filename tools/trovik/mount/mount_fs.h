// The file system behind trovik mount: the state every FUSE request shares (the drive view, open
// handles) and the table of operations. Paths of the mount are drive paths below the mounted
// folder.
#ifndef TROVIK_TOOL_MOUNT_FS_H
#define TROVIK_TOOL_MOUNT_FS_H

#include "drive/drive_view.h"
#include "mount/mount_options.h"

#include <fuse.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace trovik {

// What a FUSE file handle (fh) points at: an open folder or file, with its attributes.
struct MountHandle {
    virtual ~MountHandle() = default;
    std::string path; // drive path
    struct stat st {};
};

class MountFs {
public:
    // folder: the mounted drive folder, normalised ("/" or "/Music").
    MountFs(const MountOptions &opts, DriveView &view, std::string folder);

    // Lists the mounted folder once and checks that it is a folder; false with a message.
    bool load_root(std::string &err);

    // The FUSE operations; private_data of the session must be this object. Each one hands its
    // request to the object's operation below.
    static const fuse_operations &operations();

    // The operations on this object, as FUSE asks them: 0 (read: a byte count) or -errno. fi->fh
    // holds the handle opendir and open made, until releasedir and release.
    int getattr(const char *path, struct stat *st, fuse_file_info *fi);
    int opendir(const char *path, fuse_file_info *fi);
    int readdir(void *buf, fuse_fill_dir_t fill, off_t off, fuse_file_info *fi);
    int releasedir(fuse_file_info *fi);
    int open(const char *path, fuse_file_info *fi);
    int read(char *buf, size_t size, off_t off, fuse_file_info *fi);
    int release(fuse_file_info *fi);
    void init(fuse_config *cfg) const;

private:
    struct Dir;
    struct File;

    static MountFs &self();
    std::string drive_path(const char *path) const;
    // The listed entry at a path of the mount: 0, or -errno.
    int lookup(const char *path, ListedItem &item);
    // The entry at a path of the mount into st: 0, or -errno.
    int stat_of(const char *path, struct stat *st);
    void fill_stat(const ListedItem &item, struct stat *st) const;
    // Whether the idx-th entry of a folder is shown; an entry that is not is logged once.
    bool shown(const Folder &folder, size_t idx);
    // Logs a failed library call and gives its errno (negated).
    int failed(const std::string &what, const Answer &a) const;
    int read_file(File &f, char *buf, size_t size, int64_t off);
    void log(const std::string &line) const;
    void trace(const char *op, const char *path) const;

    MountHandle *keep(std::unique_ptr<MountHandle> h);
    void drop(uint64_t fh);
    template <typename T> static T &handle(const fuse_file_info *fi)
    {
        return static_cast<T &>(*reinterpret_cast<MountHandle *>(fi->fh));
    }

    DriveView &view_;
    std::string folder_;
    bool verbose_;
    ListedItem root_;
    uid_t uid_;
    gid_t gid_;

    std::mutex lock_;
    std::unordered_set<std::string> hidden_logged_;
    std::unordered_map<MountHandle *, std::unique_ptr<MountHandle>> handles_;
};

} // namespace trovik

#endif
