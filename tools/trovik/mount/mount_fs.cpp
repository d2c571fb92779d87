#include "mount/mount_fs.h"

#include "base/console.h"
#include "base/drive_path.h"
#include "base/json_util.h"
#include "base/net_text.h"
#include "base/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace trovik {

namespace {

// The size of the reads `cat`, `cp` and players make, matched to the reader's first window.
constexpr blksize_t kBlockSize = 128 << 10;

// After a read of a file failed, its reads fail at once for this long: the kernel tries a failed
// read-ahead again at once, page by page, and each try would wait out the time-out anew.
constexpr std::chrono::seconds kFailedReadPause{1};

// Offsets of readdir: "." is 0 -> 1, ".." 1 -> 2, the folder's idx-th entry idx + 2 -> idx + 3.
constexpr off_t kFirstEntryOffset = 2;

timespec time_of(int64_t ms)
{
    timespec t{};
    if (ms > 0) {
        t.tv_sec = static_cast<time_t>(ms / 1000);
        t.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    }
    return t;
}

// Why name cannot be shown in the folder at parent (a drive path), or null when it can: it must be
// a file name, and the drive path it makes must pass the library's drive-path test.
const char *unusable_name(const std::string &parent, const std::string &name)
{
    if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string::npos)
        return "not a file name of at most 255 bytes";
    if (!drive_path_ok(child_path(parent, name)))
        return "not a valid drive path (control characters, \".\" or \"..\", more than 2048 bytes)";
    return nullptr;
}

} // namespace

// An open folder: the listing it was opened with, so readdir offsets stay valid while it is read.
struct MountFs::Dir : MountHandle {
    std::shared_ptr<const Folder> folder;
};

// An open file: the listed item as it was opened, the entry of its bytes (by the item's id), and its
// reader, made at the first read and again after a read failed.
struct MountFs::File : MountHandle {
    ListedItem item; // its size and time name the version whose bytes the cache keeps
    EntryRef entry;
    std::mutex lock;
    std::unique_ptr<StreamReader> reader;
    ReaderStats total; // of the readers replaced so far
    std::chrono::steady_clock::time_point failed_until;
};

MountFs::MountFs(const MountOptions &opts, DriveView &view, std::string folder)
    : view_(view), folder_(std::move(folder)), verbose_(opts.verbose),
      uid_(getuid()), gid_(getgid())
{
}

bool MountFs::load_root(std::string &err)
{
    FolderCache::Lookup lk = view_.folders().entry(folder_);
    if (!lk.found || !lk.item.dir) {
        err = lk.failure.status != ZOREL_OK ? failure_text("", lk.failure, verbose_)
              : lk.found                  ? "not a folder"
                                          : "no such folder";
        return false;
    }
    FolderCache::Listing l = view_.folders().folder(folder_);
    if (!l.folder) {
        err = failure_text("", l.failure, verbose_);
        return false;
    }
    root_ = lk.item;
    if (root_.mtime_ms <= 0)
        root_.mtime_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
    return true;
}

MountFs &MountFs::self()
{
    return *static_cast<MountFs *>(fuse_get_context()->private_data);
}

std::string MountFs::drive_path(const char *path) const
{
    if (std::strcmp(path, "/") == 0)
        return folder_;
    return folder_ == "/" ? std::string(path) : folder_ + path;
}

void MountFs::log(const std::string &line) const
{
    report("mount", view_.drive().mask(line));
}

void MountFs::trace(const char *op, const char *path) const
{
    if (verbose_)
        log(std::string(op) + " " + json_quote(path ? path : "-"));
}

int MountFs::failed(const std::string &what, const Answer &a) const
{
    log(failure_text(what, a, verbose_));
    return -errno_for(a.status);
}

void MountFs::fill_stat(const ListedItem &item, struct stat *st) const
{
    *st = {};
    st->st_mode = item.dir ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    // A folder's count of links is not known without listing it; 1 tells `find` not to guess
    // the number of subfolders from it.
    st->st_nlink = 1;
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_size = item.dir ? 0 : std::max<int64_t>(item.size, 0);
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_blksize = kBlockSize;
    st->st_mtim = st->st_atim = st->st_ctim = time_of(item.mtime_ms);
}

bool MountFs::shown(const Folder &folder, size_t idx)
{
    const std::string &name = folder.items[idx].name;
    const char *why = unusable_name(folder.path, name);
    if (!why)
        return true;
    std::string path = child_path(folder.path, name);
    std::lock_guard<std::mutex> g(lock_);
    if (hidden_logged_.insert(path).second)
        log("not shown: " + json_quote(path) + " (" + why + ")");
    return false;
}

int MountFs::lookup(const char *path, ListedItem &item)
{
    std::string drive = drive_path(path);
    if (drive == folder_) {
        item = root_;
        return 0;
    }
    auto [parent, name] = split_parent(drive);
    FolderCache::Listing l = view_.folders().folder_holding(parent, name);
    if (!l.folder)
        return failed(json_quote(parent), l.failure);
    auto it = l.folder->by_name.find(name);
    if (it == l.folder->by_name.end() || !shown(*l.folder, it->second))
        return -ENOENT;
    item = l.folder->items[it->second];
    return 0;
}

int MountFs::stat_of(const char *path, struct stat *st)
{
    ListedItem item;
    const int rc = lookup(path, item);
    if (rc == 0)
        fill_stat(item, st);
    return rc;
}

MountHandle *MountFs::keep(std::unique_ptr<MountHandle> h)
{
    MountHandle *raw = h.get();
    std::lock_guard<std::mutex> g(lock_);
    handles_.emplace(raw, std::move(h));
    return raw;
}

void MountFs::drop(uint64_t fh)
{
    std::unique_ptr<MountHandle> gone;
    std::lock_guard<std::mutex> g(lock_);
    auto it = handles_.find(reinterpret_cast<MountHandle *>(fh));
    if (it != handles_.end()) {
        gone = std::move(it->second); // destroyed after the lock is released
        handles_.erase(it);
    }
}

// ---- operations ---------------------------------------------------------------------------------

void MountFs::init(fuse_config *cfg) const
{
    // The kernel keeps names and attributes as long as the folder cache keeps the listing, and a
    // name that was not found as long as the folder cache believes a missing name.
    cfg->entry_timeout = cfg->attr_timeout = static_cast<double>(view_.cache_lifetime().count());
    cfg->negative_timeout = static_cast<double>(view_.miss_lifetime().count());
    // Reads and releases work from the handle alone, so libfuse need not build their paths.
    cfg->nullpath_ok = 1;
}

int MountFs::getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    if (fi && fi->fh) {
        *st = handle<MountHandle>(fi).st;
        return 0;
    }
    trace("getattr", path);
    return stat_of(path, st);
}

int MountFs::opendir(const char *path, fuse_file_info *fi)
{
    trace("opendir", path);
    auto d = std::make_unique<Dir>();
    d->path = drive_path(path);
    if (int rc = stat_of(path, &d->st); rc != 0)
        return rc;
    FolderCache::Listing l = view_.folders().folder(d->path);
    if (!l.folder)
        return failed(json_quote(d->path), l.failure);
    d->folder = std::move(l.folder);
    fi->fh = reinterpret_cast<uint64_t>(keep(std::move(d)));
    return 0;
}

int MountFs::readdir(void *buf, fuse_fill_dir_t fill, off_t off, fuse_file_info *fi)
{
    Dir &d = handle<Dir>(fi);
    if (verbose_)
        log("readdir " + json_quote(d.path) + " from " + std::to_string(off));
    // "." and ".." without attributes: libfuse gives them no inode of their own, and an entry
    // of inode 0 would be skipped by readdir(3).
    const auto plain = static_cast<fuse_fill_dir_flags>(0);
    if (off == 0 && fill(buf, ".", nullptr, 1, plain))
        return 0;
    if (off <= 1 && fill(buf, "..", nullptr, 2, plain))
        return 0;
    const std::vector<ListedItem> &items = d.folder->items;
    struct stat st {};
    for (size_t i = static_cast<size_t>(std::max(off, kFirstEntryOffset) - kFirstEntryOffset); i < items.size(); i++) {
        if (!shown(*d.folder, i))
            continue;
        fill_stat(items[i], &st);
        if (fill(buf, items[i].name.c_str(), &st, static_cast<off_t>(i) + kFirstEntryOffset + 1, FUSE_FILL_DIR_PLUS))
            break;
    }
    return 0;
}

int MountFs::releasedir(fuse_file_info *fi)
{
    drop(fi->fh);
    return 0;
}

int MountFs::open(const char *path, fuse_file_info *fi)
{
    trace("open", path);
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
        return -EROFS;
    auto f = std::make_unique<File>();
    f->path = drive_path(path);
    ListedItem item;
    if (int rc = lookup(path, item); rc != 0)
        return rc;
    if (item.dir)
        return -EISDIR;
    fill_stat(item, &f->st);
    f->entry = bytes_entry(item, f->path);
    f->item = item;
    // The drive's files change only through a new listing, whose new size or time makes the
    // kernel drop the cached pages (auto_inval_data); until then they serve every open.
    fi->keep_cache = 1;
    fi->fh = reinterpret_cast<uint64_t>(keep(std::move(f)));
    return 0;
}

int MountFs::read_file(File &f, char *buf, size_t size, int64_t off)
{
    std::lock_guard<std::mutex> g(f.lock);
    if (std::chrono::steady_clock::now() < f.failed_until)
        return -EIO;
    auto give_up = [&] {
        ReadFailure why = f.reader->failure();
        log("read " + json_quote(f.path) + " at " + std::to_string(off) + ": " + why.message);
        ReaderStats s = f.reader->stats();
        f.total.requests += s.requests;
        f.total.resolves += s.resolves;
        f.total.retries += s.retries;
        f.total.fetched += s.fetched;
        f.reader.reset(); // the next read starts afresh, in case the drive is back by then
        f.failed_until = std::chrono::steady_clock::now() + kFailedReadPause;
        return -EIO;
    };
    if (!f.reader) {
        f.reader = view_.reader(f.entry, 0, &f.item);
        if (!f.reader->start(off))
            return give_up();
    }
    size_t got = 0;
    while (got < size) {
        long n = f.reader->read(off + static_cast<int64_t>(got), buf + got, size - got);
        if (n < 0)
            return give_up();
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
}

int MountFs::read(char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    File &f = handle<File>(fi);
    if (verbose_)
        log("read " + json_quote(f.path) + " " + std::to_string(off) + "+" + std::to_string(size));
    if (off >= f.st.st_size)
        return 0;
    size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), f.st.st_size - off));
    return read_file(f, buf, size, off);
}

int MountFs::release(fuse_file_info *fi)
{
    File &f = handle<File>(fi);
    if (verbose_) {
        ReaderStats s = f.total;
        if (f.reader) {
            ReaderStats r = f.reader->stats();
            s.requests += r.requests;
            s.resolves += r.resolves;
            s.fetched += r.fetched;
        }
        log("release " + json_quote(f.path) + ": " + std::to_string(s.requests) + " range request(s), " +
            std::to_string(s.resolves) + " resolve(s), " + std::to_string(s.fetched) + " byte(s) fetched");
    }
    drop(fi->fh);
    return 0;
}

const fuse_operations &MountFs::operations()
{
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = [](fuse_conn_info *, fuse_config *cfg) -> void * {
            self().init(cfg);
            return &self();
        };
        o.getattr = [](const char *path, struct stat *st, fuse_file_info *fi) { return self().getattr(path, st, fi); };
        o.opendir = [](const char *path, fuse_file_info *fi) { return self().opendir(path, fi); };
        o.readdir = [](const char *, void *buf, fuse_fill_dir_t fill, off_t off, fuse_file_info *fi,
                       fuse_readdir_flags) { return self().readdir(buf, fill, off, fi); };
        o.releasedir = [](const char *, fuse_file_info *fi) { return self().releasedir(fi); };
        o.open = [](const char *path, fuse_file_info *fi) { return self().open(path, fi); };
        o.read = [](const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
            return self().read(buf, size, off, fi);
        };
        o.release = [](const char *, fuse_file_info *fi) { return self().release(fi); };
        // The mount is read-only ("ro"), so the kernel refuses changes itself; these answer the
        // same should a request reach the file system anyway.
        o.mknod = [](const char *, mode_t, dev_t) { return -EROFS; };
        o.mkdir = [](const char *, mode_t) { return -EROFS; };
        o.unlink = [](const char *) { return -EROFS; };
        o.rmdir = [](const char *) { return -EROFS; };
        o.symlink = [](const char *, const char *) { return -EROFS; };
        o.rename = [](const char *, const char *, unsigned int) { return -EROFS; };
        o.link = [](const char *, const char *) { return -EROFS; };
        o.chmod = [](const char *, mode_t, fuse_file_info *) { return -EROFS; };
        o.chown = [](const char *, uid_t, gid_t, fuse_file_info *) { return -EROFS; };
        o.truncate = [](const char *, off_t, fuse_file_info *) { return -EROFS; };
        o.write = [](const char *, const char *, size_t, off_t, fuse_file_info *) { return -EROFS; };
        o.create = [](const char *, mode_t, fuse_file_info *) { return -EROFS; };
        o.utimens = [](const char *, const timespec *, fuse_file_info *) { return -EROFS; };
        o.setxattr = [](const char *, const char *, const char *, size_t, int) { return -EROFS; };
        o.removexattr = [](const char *, const char *) { return -EROFS; };
        o.fallocate = [](const char *, int, off_t, off_t, fuse_file_info *) { return -EROFS; };
        return o;
    }();
    return ops;
}

} // namespace trovik
