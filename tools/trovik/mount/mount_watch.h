// Ends a mount's request loop once its mount point is gone from this process's mount table.
// `fusermount3 -u` removes the mount from this mount namespace only: when another namespace took
// a copy of it (one made while the mount was up, as services and sandboxes make them), the kernel
// keeps the FUSE connection open, and the request loop would go on serving that copy for as long
// as the other namespace lives.
#ifndef TROVIK_TOOL_MOUNT_WATCH_H
#define TROVIK_TOOL_MOUNT_WATCH_H

#include <pthread.h>

#include <string>
#include <thread>

namespace trovik {

class MountWatch {
public:
    // Watches the FUSE mount of type fstype at mountpoint (an absolute path); when it is gone,
    // sends SIGTERM to the calling thread, which runs the request loop with libfuse's signal
    // handlers installed. Must be made after the mount is up (and after any daemonizing fork).
    MountWatch(std::string mountpoint, std::string fstype);
    ~MountWatch();
    MountWatch(const MountWatch &) = delete;
    MountWatch &operator=(const MountWatch &) = delete;

private:
    void run();
    bool mounted(int fd) const;

    std::string mountpoint_; // as /proc/self/mountinfo escapes it
    std::string fstype_;
    pthread_t loop_thread_;
    int stop_fd_ = -1;
    std::thread thread_;
};

} // namespace trovik

#endif
