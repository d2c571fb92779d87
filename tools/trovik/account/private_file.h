// Files that hold secrets: created with mode 0600 in folders made with mode 0700, replaced
// atomically (a temporary file beside the target, fsync, rename, fsync of the folder) by one writer
// at a time (an advisory lock on a lock file beside the target).
#ifndef TROVIK_TOOL_PRIVATE_FILE_H
#define TROVIK_TOOL_PRIVATE_FILE_H

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace trovik {

// "what: strerror(code)".
std::string errno_text(const std::string &what, int code = errno);

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string &path);

// Creates dir and the folders above it that are missing, with mode 0700.
bool make_private_folders(const std::string &dir, std::string &err);

// The final target of a symbolic link, so that replacing it keeps the link; the path itself when
// it does not resolve.
std::string resolve_target(const std::string &path);

// Takes the advisory lock (flock) on lock_path, created with mode 0600 when missing, polling until
// deadline; the kernel releases it when its holder ends, however it ends. Returns the descriptor
// that holds it (close it to release), or -1 with a message that names the lock file.
int lock_file(const std::string &lock_path, std::chrono::steady_clock::time_point deadline, long timeout_s,
              std::string &err);

// Removes the temporary files beside target that a process killed during a write left behind.
// Call it with the lock held, so that none of them belongs to a write in progress.
void remove_leftover_temps(const std::string &target);

// The temporary file of one replacement of target, created (mode 0600) and given its room before
// anything depends on the replacement.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() { discard(); }

    // Creates the file beside target and reserves reserve bytes of disk space in it.
    bool create(const std::string &target, off_t reserve, std::string &err);
    // Writes text, flushes it, renames the file over target and flushes the folder. durable false
    // leaves the flushes out, for a file whose content carries its own check (a crash may leave it
    // empty or spoilt, never half of an old and a new one).
    bool commit(const std::string &target, const std::string &text, std::string &err, bool durable = true);
    // Closes and removes the file when it was not committed.
    void discard();

private:
    bool fail(const std::string &what, std::string &err);

    int fd_ = -1;
    std::string path_;
};

// Keeps text in a new private file when it could not be written where it belongs: under
// $XDG_STATE_HOME/trovik (~/.local/state/trovik), else beside target, else in /tmp. where names
// it; false when none of these could be written.
bool write_recovery_file(const std::string &target, const std::string &text, std::string &where);

// "mv 'kept' 'target'", quoted for a POSIX shell.
std::string restore_command(const std::string &kept, const std::string &target);

} // namespace trovik

#endif
