/*
 * Keeps chunks of drive files in a tree of hashed folder names and hands each opened version out
 * as a ChunkStash. ByteCache::item() settles the folder; the ItemChunks it returns reads and
 * writes chunk files there and calls back into added() and writes_failed(). added() keeps a byte
 * estimate under trim_lock_ and has the whole tree walked when that is unknown or over the limit.
 * What memory holds is only a belief about the disk: a chunk may vanish at any time, and load()
 * then answers false. ItemChunks refers to its ByteCache, which must outlive it.
 */
#include "drive/byte_cache.h"

#include "account/private_file.h"
#include "base/console.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace trovik {

namespace {

// The check at the end of each chunk file: a tag, the CRC-32 of the chunk's bytes and their count.
constexpr char kCheckTag[4] = {'T', 'V', 'K', 'C'};
constexpr size_t kCheckBytes = 16;

// A temporary file older than this belongs to no write in progress.
constexpr long kLeftoverTempSeconds = 3600;

constexpr const char *kItemFile = "item";

// Multiplication wraps modulo 2^64. The results name folders on disk, so a change here would leave
// the chunks kept so far unfound. Two texts can share a hash, which is why item() compares the
// item file too.
uint64_t fnv1a(const std::string &text)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// Padded to 16 digits: 255 gives 00000000000000ff.
std::string hex_of(uint64_t h)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Numbers are written low byte first whatever the machine's byte order, so the length of a 1 MiB
// chunk is stored as 00 00 10 and five zero bytes. 4 + 4 + 8 bytes must stay equal to kCheckBytes.
std::string check_of(const std::string &bytes)
{
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
    const uint64_t len = bytes.size();
    std::string out(kCheckTag, sizeof kCheckTag);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((len >> (8 * i)) & 0xff);
    return out;
}

// A chunk file's name is its index, in decimal digits only.
bool chunk_index_of(const char *name, int64_t &index)
{
    if (!*name)
        return false;
    int64_t v = 0;
    for (const char *p = name; *p; ++p) {
        // The bound is tested before multiplying, so v * 10 plus a digit cannot overflow. The item
        // file and temporary files fail here on a character that is no digit, which keeps them
        // from being taken for chunks.
        if (*p < '0' || *p > '9' || v > (INT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    index = v;
    return true;
}

// Calls fn with the name and type of each entry of dir but "." and "..".
void for_each_entry(const std::string &dir, const std::function<void(const char *, unsigned char)> &fn)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            fn(e->d_name, e->d_type);
    closedir(d);
}

// The newlines keep the fields apart: without them size 1 with time 23 and size 12 with time 3
// would give one text.
std::string key_text(const ByteCacheKey &key)
{
    return key.id + "\n" + std::to_string(key.size) + "\n" + std::to_string(key.mtime_ms) + "\n";
}

// A file that is absent or cannot be opened reads as "", which item() takes as not written yet.
std::string read_small_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in)
        text << in.rdbuf();
    return text.str();
}

} // namespace

// One version of one file: its folder, and which chunks it is believed to hold (from the folder's
// listing when opened, then this process's own keeps and drops; another process's chunks found
// missing or spoilt are dropped when loaded).
class ItemChunks final : public ChunkStash {
public:
    // present_ is sized from chunk_ and size_, so those must stay declared before it. The division
    // rounds up: 2.5 MiB in 1 MiB chunks gives 3. Files with an index past the end are ignored.
    ItemChunks(ByteCache &cache, std::string dir, int64_t size)
        : cache_(cache), dir_(std::move(dir)), chunk_(cache.options().chunk_bytes), size_(size),
          present_(static_cast<size_t>((size + chunk_ - 1) / chunk_), false)
    {
        for_each_entry(dir_, [&](const char *name, unsigned char) {
            int64_t c;
            if (chunk_index_of(name, c) && c < static_cast<int64_t>(present_.size()))
                present_[static_cast<size_t>(c)] = true;
        });
    }

    int64_t chunk_size() const override { return chunk_; }
    int64_t file_size() const override { return size_; }
    bool has(int64_t c) const override
    {
        std::lock_guard<std::mutex> g(m_);
        return c >= 0 && c < static_cast<int64_t>(present_.size()) && present_[static_cast<size_t>(c)];
    }
    bool load(int64_t c, std::string &bytes) override;
    void keep(int64_t c, const std::string &bytes) override;

private:
    std::string path_of(int64_t c) const { return dir_ + "/" + std::to_string(c); }
    // The last chunk may be short: for 2.5 MiB in 1 MiB chunks, chunk 2 is 0.5 MiB. Valid only for
    // an index in range.
    int64_t length_of(int64_t c) const { return std::min(chunk_, size_ - c * chunk_); }
    void mark(int64_t c, bool present)
    {
        std::lock_guard<std::mutex> g(m_);
        if (c >= 0 && c < static_cast<int64_t>(present_.size()))
            present_[static_cast<size_t>(c)] = present;
    }

    ByteCache &cache_;
    const std::string dir_;
    const int64_t chunk_, size_;
    mutable std::mutex m_;
    // Its size never changes after construction, but its bits share words, so even reads and
    // writes of different chunks need m_.
    std::vector<bool> present_;
};

// Leaves bytes alone when the chunk is not believed present, and empties it when the file turns
// out missing or bad. The mark is then cleared, so later calls answer false without touching the
// disk until keep() succeeds.
bool ItemChunks::load(int64_t c, std::string &bytes)
{
    if (!has(c))
        return false;
    const std::string path = path_of(c);
    const int64_t len = length_of(c);
    bool whole = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        // One byte more than a good file holds, so that a file that is too long shows as got being
        // too large.
        std::string file(static_cast<size_t>(len) + kCheckBytes + 1, '\0');
        size_t got = 0;
        for (ssize_t n; got < file.size() && (n = pread(fd, file.data() + got, file.size() - got,
                                                        static_cast<off_t>(got))) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got == static_cast<size_t>(len) + kCheckBytes) {
            bytes.assign(file, 0, static_cast<size_t>(len));
            whole = file.compare(static_cast<size_t>(len), kCheckBytes, check_of(bytes)) == 0;
        }
        if (whole)
            futimens(fd, nullptr); // used now: the last to go when room is made
        close(fd);
    }
    if (!whole) {
        // Gone (another process made room), cut short or spoilt: fetched again, never served.
        if (fd >= 0)
            unlink(path.c_str());
        mark(c, false);
        bytes.clear();
    }
    return whole;
}

// Takes whole chunks of the exact expected length only; anything else is dropped silently. The
// mark is set after the commit, so has() does not promise a chunk still being written. The size
// passed to added() includes the check, as the file sizes that trim_locked() sums do.
void ItemChunks::keep(int64_t c, const std::string &bytes)
{
    if (!cache_.writable() || c < 0 || c >= static_cast<int64_t>(present_.size()) ||
        static_cast<int64_t>(bytes.size()) != length_of(c))
        return;
    const std::string path = path_of(c);
    const std::string file = bytes + check_of(bytes);
    std::string err;
    TempFile temp;
    // The folder may have been emptied and removed by another process making room.
    if (!make_private_folders(dir_, err) || !temp.create(path, static_cast<off_t>(file.size()), err) ||
        !temp.commit(path, file, err, false)) {
        cache_.writes_failed(err);
        return;
    }
    mark(c, true);
    cache_.added(static_cast<int64_t>(file.size()));
}

std::string default_cache_folder()
{
    // Only absolute paths count: a relative XDG_CACHE_HOME is passed over and HOME is tried.
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/trovik";
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.cache/trovik";
    return "";
}

// Built from opts_, not from the moved-from argument, so opts_ must stay declared first. An empty
// folder stays empty instead of becoming /bytes at the root, and a chunk size of at least 1 keeps
// ItemChunks from dividing by zero.
ByteCache::ByteCache(ByteCacheOptions opts)
    : opts_(std::move(opts)), bytes_folder_(opts_.folder.empty() ? "" : opts_.folder + "/bytes")
{
    opts_.chunk_bytes = std::max<int64_t>(opts_.chunk_bytes, 1);
}

std::shared_ptr<ChunkStash> ByteCache::item(const ByteCacheKey &key)
{
    if (bytes_folder_.empty() || opts_.max_bytes <= 0 || key.size <= 0 || key.id.empty())
        return nullptr;
    const std::string id_dir = bytes_folder_ + "/" + hex_of(fnv1a(key.id));
    const std::string version = hex_of(fnv1a(key_text(key)));
    const std::string dir = id_dir + "/" + version;
    const std::string item_file = dir + "/" + kItemFile;
    std::string err;
    // A failure here is not the end: a folder that already exists can still serve its chunks when
    // nothing new can be written.
    if (writable() && !make_private_folders(dir, err))
        writes_failed(err);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    // The folder is named by hashes; the item file tells whose bytes it holds.
    const std::string kept = read_small_file(item_file);
    // Nothing is recorded for a new folder, or for one whose item file trim_locked() removed. When
    // writing is off, a folder without a record is refused, since nothing tells whose chunks it
    // holds.
    if (kept.empty() && writable()) {
        TempFile temp;
        const std::string text = key_text(key);
        if (!temp.create(item_file, static_cast<off_t>(text.size()), err) || !temp.commit(item_file, text, err, false))
            writes_failed(err);
    } else if (kept != key_text(key)) {
        return nullptr; // another item of the same hashes: left alone
    }
    if (writable()) // the item's older versions will not be read again
        for_each_entry(id_dir, [&](const char *name, unsigned char) {
            if (name != version) {
                std::error_code ec;
                std::filesystem::remove_all(id_dir + "/" + name, ec);
            }
        });
    return std::make_shared<ItemChunks>(*this, dir, key.size);
}

// The exchange lets one thread alone warn when several writes fail together. Nothing sets the flag
// back, so one failure stops keeping for all items of this cache.
void ByteCache::writes_failed(const std::string &why)
{
    if (writable_.exchange(false))
        warn("the byte cache in " + opts_.folder + " cannot be written (" + why +
             "); reads go on without keeping bytes");
}

void ByteCache::added(int64_t len)
{
    std::lock_guard<std::mutex> g(trim_lock_);
    if (estimate_ >= 0)
        estimate_ += len;
    // The first write of a run has no estimate and so walks the folder, which counts what earlier
    // runs left. With a limit of 100 bytes the walk trims down to 90.
    if (estimate_ < 0 || estimate_ > opts_.max_bytes) {
        // A tenth below the limit, so that the folder is not walked again at every chunk.
        const int64_t low_water = opts_.max_bytes - opts_.max_bytes / 10;
        trim_locked(low_water);
    }
}

void ByteCache::trim(int64_t low_water)
{
    std::lock_guard<std::mutex> g(trim_lock_);
    trim_locked(low_water);
}

// The caller holds trim_lock_, which is not recursive; that is why added() calls this and not
// trim().
void ByteCache::trim_locked(int64_t low_water)
{
    struct Chunk {
        int64_t used_ns;
        int64_t bytes;
        std::string path;
    };
    std::vector<Chunk> chunks;
    std::vector<std::string> version_dirs;
    const time_t now = std::time(nullptr);
    int64_t total = 0;
    for_each_entry(bytes_folder_, [&](const char *id_name, unsigned char) {
        const std::string id_dir = bytes_folder_ + "/" + id_name;
        for_each_entry(id_dir, [&](const char *version, unsigned char) {
            const std::string dir = id_dir + "/" + version;
            version_dirs.push_back(dir);
            for_each_entry(dir, [&](const char *name, unsigned char) {
                const std::string path = dir + "/" + name;
                struct stat st {};
                if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    return;
                int64_t c;
                if (chunk_index_of(name, c)) {
                    chunks.push_back({int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                      static_cast<int64_t>(st.st_size), path});
                    total += st.st_size;
                } else if (std::strstr(name, ".tmp.") && now - st.st_mtime > kLeftoverTempSeconds) {
                    unlink(path.c_str());
                }
            });
        });
    });
    std::sort(chunks.begin(), chunks.end(), [](const Chunk &a, const Chunk &b) { return a.used_ns < b.used_ns; });
    // Oldest first, so the first chunk that is neither too old nor over the target ends the loop:
    // the rest are newer. With three chunks of 40 bytes and a target of 90, one goes and 80
    // remain.
    for (const Chunk &c : chunks) {
        const bool old = opts_.max_age_s > 0 && now - c.used_ns / 1000000000 > opts_.max_age_s;
        if (!old && total <= low_water)
            break;
        // A chunk another process has already removed counts as gone; one that cannot be removed
        // stays in the total.
        if (unlink(c.path.c_str()) == 0 || errno == ENOENT)
            total -= c.bytes;
    }
    // A version with no chunk left goes, and an item with no version.
    for (const std::string &dir : version_dirs) {
        bool empty = true;
        for_each_entry(dir, [&](const char *name, unsigned char) { empty = empty && std::strcmp(name, kItemFile) == 0; });
        // rmdir removes empty folders only, so the item file goes first, and the id's folder stays
        // while it holds another version. A temporary file also keeps its folder.
        if (empty) {
            unlink((dir + "/" + kItemFile).c_str());
            rmdir(dir.c_str());
            rmdir(folder_of(dir).c_str());
        }
    }
    // Counted afresh, which takes in what the estimate missed: removals by load() and item(), and
    // other processes' work.
    estimate_ = total;
}

// Counts from disk without the lock, so other processes' chunks are included. A version counts as
// an item only if it has a chunk.
ByteCache::Summary ByteCache::summary() const
{
    Summary s;
    for_each_entry(bytes_folder_, [&](const char *id_name, unsigned char) {
        const std::string id_dir = bytes_folder_ + "/" + id_name;
        for_each_entry(id_dir, [&](const char *version, unsigned char) {
            const std::string dir = id_dir + "/" + version;
            int64_t chunks = 0;
            for_each_entry(dir, [&](const char *name, unsigned char) {
                int64_t c;
                struct stat st {};
                if (chunk_index_of(name, c) && lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    chunks++;
                    s.bytes += st.st_size;
                }
            });
            s.chunks += chunks;
            s.items += chunks > 0;
        });
    });
    return s;
}

bool ByteCache::clear(std::string &err)
{
    if (bytes_folder_.empty())
        return true;
    std::error_code ec;
    std::filesystem::remove_all(bytes_folder_, ec);
    if (ec) {
        err = "cannot remove " + bytes_folder_ + ": " + ec.message();
        return false;
    }
    std::lock_guard<std::mutex> g(trim_lock_);
    // Zero and not -1: the folder is known to be empty, so the next write need not walk it.
    // Stashes still open find their chunks gone on load().
    estimate_ = 0;
    return true;
}

} // namespace trovik
