/*
 * Applies the run's options to the shared caches and reader settings once, then builds each reader
 * from a copy of those settings, adding a file's chunk stash where its facts are known.
 */
#include "drive/drive_view.h"

#include <algorithm>

namespace trovik {

DriveView::DriveView(Drive &drive, const DriveViewOptions &opts)
    : drive_(drive), lifetime_(opts.cache_seconds),
      miss_lifetime_(std::min(std::chrono::seconds(opts.miss_seconds), lifetime_)),
      folders_(drive, lifetime_, miss_lifetime_), urls_(drive, lifetime_),
      net_(drive.net())
{
    // The bound only lowers the drive's own limits: 5 gives at most 5000 ms, and a shorter
    // time-out stays.
    if (opts.read_bound_s > 0) {
        const long bound_ms = opts.read_bound_s * 1000;
        net_.connect_timeout_ms = std::min(net_.connect_timeout_ms, bound_ms);
        net_.timeout_ms = std::min(net_.timeout_ms, bound_ms);
        net_.low_speed_time_s = std::min(net_.low_speed_time_s, opts.read_bound_s);
        net_.max_retry_wait_s = std::min(net_.max_retry_wait_s, opts.read_bound_s);
        reader_.max_wait_s = opts.read_bound_s;
    }
    // Points into this object, so the view must outlive the use of these settings.
    reader_.net = &net_;
    reader_.buffer_limit = opts.reader_buffer;
    if (!opts.bytes.folder.empty() && opts.bytes.max_bytes > 0)
        bytes_ = std::make_unique<ByteCache>(opts.bytes);
}

ReaderOptions DriveView::reader_options(const ListedItem &item, const std::string &drive_path)
{
    ReaderOptions ro = reader_;
    if (bytes_ && !item.dir)
        ro.stash = bytes_->item({item.id.empty() ? drive_path : item.id, item.size, item.mtime_ms});
    return ro;
}

void DriveView::forget()
{
    folders_.clear();
    urls_.clear();
}

std::unique_ptr<StreamReader> DriveView::reader(const EntryRef &entry, int64_t span, const ListedItem *item)
{
    FolderCache::Lookup found;
    // The listing is looked up only when the byte cache needs it. A failed lookup is no error
    // here: the reader just goes without a stash. found must outlive item, which points into it.
    if (bytes_ && !item && entry.kind == EntryRef::Kind::path && (found = folders_.entry(entry.value)).found)
        item = &found.item;
    ReaderOptions ro = item ? reader_options(*item, entry.text()) : reader_;
    if (span > 0)
        ro.first_ahead = span;
    return std::make_unique<StreamReader>(urls_.resolver(entry), ro);
}

} // namespace trovik
