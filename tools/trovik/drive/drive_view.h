// The drive as every face of the host reads it (serve and its WebDAV share, the mount, trovik
// stream): one folder cache and one URL cache over the Drive, both kept for the one lifetime the
// command line sets, and the stream reader's settings. Made once per run and handed to the face
// the command runs, so every face keeps listings and download URLs alike and reads bytes alike.
// With a byte cache, the readers it hands out keep files' bytes on disk (drive/byte_cache.h).
// A failed lookup is believed for a few seconds only (the miss lifetime): a name a listing lacks,
// and, in the mount, the kernel's memory of a name that was not found.
#ifndef TROVIK_TOOL_DRIVE_VIEW_H
#define TROVIK_TOOL_DRIVE_VIEW_H

#include "drive/byte_cache.h"
#include "drive/drive.h"
#include "drive/folder_cache.h"
#include "drive/url_cache.h"
#include "read/stream_reader.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace trovik {

struct DriveViewOptions {
    long cache_seconds = 300;               // lifetime of kept folder listings and download URLs; 0 keeps none
    long miss_seconds = 3;                  // lifetime of a failed lookup, at most cache_seconds
    long read_bound_s = 0;                  // > 0: a read waits at most this long for a connection or progress
    size_t reader_buffer = size_t(4) << 20; // bytes one reader holds
    ByteCacheOptions bytes{"", 0};           // the byte cache; folder "" or max_bytes 0 keeps none
};

class DriveView {
public:
    DriveView(Drive &drive, const DriveViewOptions &opts);
    DriveView(const DriveView &) = delete;
    DriveView &operator=(const DriveView &) = delete;

    Drive &drive() const { return drive_; }
    std::chrono::seconds cache_lifetime() const { return lifetime_; }
    std::chrono::seconds miss_lifetime() const { return miss_lifetime_; }
    FolderCache &folders() { return folders_; }
    UrlCache &urls() { return urls_; }
    const ReaderOptions &reader_options() const { return reader_; }
    // The reader settings for a listed file: with the byte cache, its chunks.
    ReaderOptions reader_options(const ListedItem &item, const std::string &drive_path);
    ByteCache *bytes() { return bytes_.get(); }
    // Forgets every kept listing and download URL (what SIGHUP asks of serve and the mount).
    void forget();

    // A reader of an entry's bytes (a drive path, "id:ITEMID" or an entry JSON) through the URL
    // cache. A caller that reads span bytes once, front to back, passes span: its buffer is filled
    // at once, since such a read never seeks and need not show first that it reads on. The byte
    // cache serves a drive path (its facts from item, else from its folder's listing).
    std::unique_ptr<StreamReader> reader(const EntryRef &entry, int64_t span = 0, const ListedItem *item = nullptr);

private:
    Drive &drive_;
    const std::chrono::seconds lifetime_;
    const std::chrono::seconds miss_lifetime_;
    FolderCache folders_;
    UrlCache urls_;
    TransportOptions net_; // the drive's, within read_bound_s
    ReaderOptions reader_;
    std::unique_ptr<ByteCache> bytes_; // null when off
};

} // namespace trovik

#endif
