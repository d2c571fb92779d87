// Ends a mount's request loop once its mount point is gone from this process's mount table.
// `fusermount3 -u` removes the mount from this mount namespace only: when another namespace took
// a copy of it (one made while the mount was up, as services and sandboxes make them), the kernel
// keeps the FUSE connection open, and the request loop would go on serving that copy for as long
// as the other namespace lives. It also takes SIGHUP from libfuse (which would end the loop on
// it) and hands it to a callback on its own thread, outside the signal handler.
#ifndef TROVIK_TOOL_MOUNT_WATCH_H
#define TROVIK_TOOL_MOUNT_WATCH_H

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <string>
#include <thread>

namespace trovik {

class MountWatch {
public:
    // Watches the FUSE mount of type fstype at mountpoint (an absolute path); when it is gone,
    // sends SIGTERM to the calling thread, which runs the request loop with libfuse's signal
    // handlers installed. Must be made after the mount is up (and after any daemonizing fork)
    // and after libfuse's signal handlers, whose SIGHUP it replaces until it is destroyed; one
    // watch at a time. on_hangup runs on the watch's thread after each SIGHUP.
    MountWatch(std::string mountpoint, std::string fstype, std::function<void()> on_hangup);
    ~MountWatch();
    MountWatch(const MountWatch &) = delete;
    MountWatch &operator=(const MountWatch &) = delete;

private:
    void run();
    bool mounted(int fd) const;

    std::string mountpoint_; // as /proc/self/mountinfo escapes it
    std::string fstype_;
    std::function<void()> on_hangup_;
    pthread_t loop_thread_;
    int stop_fd_ = -1;
    int hangup_fd_ = -1;           // written by the SIGHUP handler
    struct sigaction old_hangup_ {}; // libfuse's, put back by the destructor
    std::thread thread_;
};

} // namespace trovik

#endif
