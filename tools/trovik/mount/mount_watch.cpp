#include "mount/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace trovik {

namespace {

// A path as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal escapes.
std::string mountinfo_escape(const std::string &path)
{
    std::string out;
    for (unsigned char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The eventfd the SIGHUP handler writes to: a handler gets no other way to reach the watch.
std::atomic<int> g_hangup_fd{-1};

void on_sighup(int)
{
    const int saved = errno;
    const uint64_t one = 1;
    // Fails only when the counter is full, which already says a hang-up is pending.
    [[maybe_unused]] const ssize_t written = write(g_hangup_fd.load(), &one, sizeof one);
    errno = saved;
}

} // namespace

MountWatch::MountWatch(std::string mountpoint, std::string fstype, std::function<void()> on_hangup)
    : mountpoint_(mountinfo_escape(mountpoint)), fstype_(std::move(fstype)), on_hangup_(std::move(on_hangup)),
      loop_thread_(pthread_self()), stop_fd_(eventfd(0, EFD_CLOEXEC)),
      hangup_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (hangup_fd_ >= 0) {
        g_hangup_fd.store(hangup_fd_);
        struct sigaction sa {};
        sa.sa_handler = on_sighup;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGHUP, &sa, &old_hangup_);
    }
    // The watch takes none of the signals that end the loop, so they reach the loop's thread
    // (libfuse's worker threads block them too).
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

MountWatch::~MountWatch()
{
    const uint64_t one = 1;
    if (stop_fd_ >= 0 && write(stop_fd_, &one, sizeof one) != sizeof one)
        std::perror("trovik: mount: stopping the mount table watch");
    thread_.join();
    if (hangup_fd_ >= 0) {
        sigaction(SIGHUP, &old_hangup_, nullptr);
        g_hangup_fd.store(-1);
        close(hangup_fd_);
    }
    if (stop_fd_ >= 0)
        close(stop_fd_);
}

bool MountWatch::mounted(int fd) const
{
    std::string text;
    char buf[1 << 16];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, field;
        if (!(fields >> id >> parent >> dev >> root >> point) || point != mountpoint_)
            continue;
        while (fields >> field && field != "-") {
        }
        if (fields >> field && field == fstype_)
            return true;
    }
    return false;
}

void MountWatch::run()
{
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || stop_fd_ < 0)
        return; // nothing to watch with: an unmount ends the loop the usual way
    pollfd fds[3] = {{fd, POLLPRI, 0}, {stop_fd_, POLLIN, 0}, {hangup_fd_, POLLIN, 0}};
    bool gone = false;
    // The mount table signals every change with POLLPRI (and POLLERR).
    for (;;) {
        if (!mounted(fd)) {
            gone = true;
            break;
        }
        if ((poll(fds, 3, -1) < 0 && errno != EINTR) || (fds[1].revents & POLLIN))
            break;
        uint64_t hangups = 0;
        if ((fds[2].revents & POLLIN) && read(hangup_fd_, &hangups, sizeof hangups) == sizeof hangups &&
            on_hangup_)
            on_hangup_();
    }
    close(fd);
    if (gone)
        pthread_kill(loop_thread_, SIGTERM);
}

} // namespace trovik
