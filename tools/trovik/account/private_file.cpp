/*
 * Replaces a file as a whole by writing a temporary file beside it and renaming that over the
 * target, with a polled flock to keep writers apart. Under the lock, leftovers can be cleared,
 * then TempFile::create must succeed before TempFile::commit; fd_ and path_ carry the unfinished
 * file between the two, and discard removes it when a step fails. If the replacement cannot be
 * made, write_recovery_file keeps the text in another place and restore_command gives the shell
 * command that moves it back.
 */
#include "account/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace trovik {

namespace {

// Shared by TempFile::create and remove_leftover_temps; if the two disagreed on the name,
// leftovers would not be found.
constexpr const char *kTempInfix = ".tmp.";

std::string name_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Within single quotes a POSIX shell takes all but the quote itself literally, so each quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Writes at explicit offsets, so a short write or an interrupted call resumes at done, whatever
// the descriptor's own position. Empty text succeeds without a write.
bool write_all(int fd, const std::string &text, std::string &err, const std::string &path)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno_text("cannot write " + path);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string errno_text(const std::string &what, int code)
{
    return what + ": " + std::strerror(code);
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/x" the slash is at 0 and substr would give an empty string, so the root is named
    // outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool make_private_folders(const std::string &dir, std::string &err)
{
    struct stat st {};
    if (dir.empty() || stat(dir.c_str(), &st) == 0)
        return true;
    // Recurses upwards until a folder exists, then creates the missing ones from the top down.
    // folder_of gives "/" and "." back unchanged, which is what ends the recursion.
    std::string parent = folder_of(dir);
    if (parent != dir && !make_private_folders(parent, err))
        return false;
    // EEXIST counts as success because another process may create the folder between the stat and
    // the mkdir.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = errno_text("cannot create " + dir);
        return false;
    }
    return true;
}

std::string resolve_target(const std::string &path)
{
    // Given a null buffer, realpath allocates the result, which has to be freed here.
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string out = real;
    std::free(real);
    return out;
}

int lock_file(const std::string &lock_path, std::chrono::steady_clock::time_point deadline, long timeout_s,
              std::string &err)
{
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        // Opened afresh in each round, so a lock file replaced meanwhile is picked up. O_NOFOLLOW
        // refuses a symbolic link at the final component, and O_CLOEXEC keeps an executed child
        // from inheriting the descriptor and with it the lock.
        int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            err = errno_text("cannot open the lock file " + lock_path);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A lock file removed and made anew while this one waited is not the one others lock.
            struct stat held {}, now {};
            if (fstat(fd, &held) == 0 && stat(lock_path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
                held.st_dev == now.st_dev)
                return fd;
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            err = errno_text("cannot lock " + lock_path);
            close(fd);
            return -1;
        }
        close(fd);
        // Checked after the attempt, so a free lock is taken even when the deadline has passed.
        // The coming pause is counted in; pauses run 2, 4, 8, 16, 32, then 50 ms. timeout_s serves
        // only the message.
        if (std::chrono::steady_clock::now() + pause > deadline) {
            err = "gave up after " + std::to_string(timeout_s) + " s waiting for the lock " + lock_path +
                  ", which another trovik process holds (a token grant or a settings write-back in progress)";
            return -1;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void remove_leftover_temps(const std::string &target)
{
    const std::string prefix = name_of(target) + kTempInfix;
    DIR *dir = opendir(folder_of(target).c_str());
    if (!dir)
        return;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        // The 6 stands for the characters mkostemp puts in place of XXXXXX: for "a.json" the
        // prefix "a.json.tmp." has 11, so only names of 17 characters match.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 && e->d_type == DT_REG)
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

bool TempFile::create(const std::string &target, off_t reserve, std::string &err)
{
    discard();
    // mkostemp overwrites the X's in place, so path_ then holds the real name. The file sits
    // beside the target because rename does not work across file systems.
    path_ = target + kTempInfix + "XXXXXX";
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        path_.clear();
        err = errno_text("cannot create a temporary file beside " + target);
        return false;
    }
    // Room taken now cannot run out later, when the write-back must not fail any more.
    int rc = fchmod(fd_, 0600) == 0 ? posix_fallocate(fd_, 0, std::max<off_t>(reserve, 1)) : errno;
    // posix_fallocate returns its error code instead of setting errno, hence the explicit rc. It
    // also rejects a length of 0, which is why at least one byte is reserved.
    if (rc != 0) {
        err = errno_text("cannot reserve " + std::to_string(reserve) + " bytes beside " + target, rc);
        discard();
        return false;
    }
    return true;
}

bool TempFile::commit(const std::string &target, const std::string &text, std::string &err, bool durable)
{
    if (!write_all(fd_, text, err, path_)) {
        discard();
        return false;
    }
    // Cuts off the unused reservation: with 4096 bytes reserved and 900 written, the file would
    // otherwise end in 3196 zero bytes. The fsync comes before the rename so that the target's
    // name does not reach disk ahead of its content.
    if (ftruncate(fd_, static_cast<off_t>(text.size())) != 0 || (durable && fsync(fd_) != 0))
        return fail("cannot flush " + path_, err);
    int rc = close(fd_);
    // Forgotten even if close failed, so that discard cannot close a number that may by then
    // belong to another file.
    fd_ = -1;
    if (rc != 0 || rename(path_.c_str(), target.c_str()) != 0)
        return fail("cannot replace " + target, err);
    path_.clear();
    if (!durable)
        return true;
    // Makes the rename itself durable. Errors are ignored here, as the target has already been
    // replaced.
    int dfd = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool TempFile::fail(const std::string &what, std::string &err)
{
    // errno is read as the default argument before discard runs, since its close and unlink could
    // change it.
    err = errno_text(what);
    discard();
    return false;
}

// Can be called repeatedly: it leaves the object empty, ready for another create.
void TempFile::discard()
{
    if (fd_ >= 0)
        close(fd_);
    if (!path_.empty())
        unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
}

// The state folder survives restarts and lies outside the settings folder that just failed;
// beside the target a plain mv restores the file; /tmp (a fresh name, mode 0600) is the last
// resort, gone after a restart.
bool write_recovery_file(const std::string &target, const std::string &text, std::string &where)
{
    char stamp[32];
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    const std::string name = "settings-recovered-" + std::string(stamp) + "-XXXXXX.json";
    std::vector<std::string> folders;
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        folders.push_back(std::string(xdg) + "/trovik");
    else if (const char *home = std::getenv("HOME"); home && *home == '/')
        folders.push_back(std::string(home) + "/.local/state/trovik");
    folders.push_back(folder_of(target));
    folders.push_back("/tmp");
    for (const std::string &dir : folders) {
        std::string err;
        if (!make_private_folders(dir, err))
            continue;
        std::string path = dir + "/" + (dir == "/tmp" ? "trovik-" + name : name);
        // The 5 is the length of ".json", the suffix that mkostemps leaves alone behind the X's.
        int fd = mkostemps(path.data(), 5, O_CLOEXEC); // O_EXCL, mode 0600
        if (fd < 0)
            continue;
        bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text, err, path) && fsync(fd) == 0;
        // close stands first so that it runs even when an earlier step failed.
        ok = close(fd) == 0 && ok;
        if (ok) {
            where = path;
            return true;
        }
        unlink(path.c_str());
    }
    return false;
}

std::string restore_command(const std::string &kept, const std::string &target)
{
    return "mv " + shell_quote(kept) + " " + shell_quote(target);
}

} // namespace trovik
