/*
 * Answers with the facts already held for a folder's playable files, without waiting for a probe.
 * An ask looks in memory, then, for a limited number of files, in the on-disk store, and queues
 * what is still unknown. Worker threads try the store again, probe if allowed, and put results in
 * memory for the next ask. One mutex guards the map, the queue, the queued ids and the stop flag;
 * disk and drive reads run outside it.
 */
#include "media/media_index.h"

#include "base/drive_path.h"
#include "base/media_types.h"
#include "media/media_probe.h"

namespace trovik {

namespace {

constexpr size_t kMaxQueued = 4096;     // files waiting for a probe; the rest are queued by a later ask
constexpr size_t kDiskLoadsPerAsk = 256; // kept results one answer reads from disk; the workers read the rest

} // namespace

// store_ is built from opts_, since opts has been moved from by then; threads start only once the
// other members exist.
MediaIndex::MediaIndex(DriveView &view, MediaIndexOptions opts)
    : view_(view), opts_(std::move(opts)), store_(opts_.folder)
{
    for (int i = 0; i < opts_.workers; i++)
        workers_.emplace_back([this] { work(); });
}

MediaIndex::~MediaIndex()
{
    {
        // Set under the lock so that a worker about to wait cannot miss it. Jobs still queued are
        // dropped.
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
        t.join();
}

FolderFacts MediaIndex::facts_of(const Folder &folder, const std::string &drive_path)
{
    FolderFacts out;
    size_t disk_loads = 0;
    bool queued = false;
    for (const ListedItem &e : folder.items) {
        if (e.dir || e.name.empty() || !playable(e.name))
            continue;
        std::string path = child_path(drive_path, e.name);
        MetaKey key = meta_key(e, path);
        std::optional<MediaFacts> facts = known(key);
        if (!facts && disk_loads < kDiskLoadsPerAsk) {
            disk_loads++;
            if ((facts = store_.load(key)))
                remember(key, *facts);
        }
        if (facts) {
            out.emplace(e.name, std::move(*facts));
            continue;
        }
        // Locked only from here, as known and remember take the same non-recursive mutex.
        std::lock_guard<std::mutex> g(lock_);
        // Size is tested before the insert: an id entered without a job would never be erased, and
        // its file never queued again.
        if (jobs_.size() < kMaxQueued && queued_.insert(key.id).second) {
            jobs_.push_back({std::move(key), bytes_entry(e, path)});
            queued = true;
        }
    }
    if (queued)
        wake_.notify_all();
    return out;
}

std::optional<MediaFacts> MediaIndex::known(const MetaKey &key)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = known_.find(key.id);
    if (it == known_.end() || !(it->second.first == key))
        return std::nullopt;
    return it->second.second;
}

void MediaIndex::remember(const MetaKey &key, const MediaFacts &facts)
{
    std::lock_guard<std::mutex> g(lock_);
    known_[key.id] = {key, facts};
}

void MediaIndex::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lk(lock_);
            wake_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        run(job);
        std::lock_guard<std::mutex> g(lock_);
        // Erased only once run is over, so an ask during the probe does not queue the file twice.
        queued_.erase(job.key.id);
    }
}

void MediaIndex::run(const Job &job)
{
    if (std::optional<MediaFacts> kept = store_.load(job.key)) {
        remember(job.key, *kept);
        return;
    }
    if (!opts_.probe)
        return;
    bool fetch_failed = false;
    ProbeSource source;
    source.size = job.key.size;
    const ListedItem item{"", job.entry.text(), job.key.id, false, job.key.size, job.key.mtime_ms};
    source.fetch = [&](int64_t offset, int64_t len, std::string &out) {
        // One reader per span, promised its end: each span costs one range request.
        std::unique_ptr<StreamReader> reader = view_.reader(job.entry, len, &item);
        out.assign(static_cast<size_t>(len), '\0');
        int64_t got = 0;
        if (reader->start(offset, offset + len))
            while (got < len) {
                long n = reader->read(offset + got, out.data() + got, static_cast<size_t>(len - got));
                if (n <= 0)
                    break;
                got += n;
            }
        out.resize(static_cast<size_t>(got));
        // Stays set once any span falls short, though a partly filled span is still handed to the
        // probe.
        fetch_failed = fetch_failed || got < len;
        return got > 0;
    };
    MediaFacts facts = probe_media(source);
    remember(job.key, facts);
    std::string err;
    // A failure is saved only if every span arrived whole, as the file itself may be fine; a
    // success is saved regardless.
    if (facts.ok || !fetch_failed)
        store_.save(job.key, facts, err); // a result not kept is probed again after a restart
}

} // namespace trovik
