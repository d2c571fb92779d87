// Download URLs resolved through the library and kept per entry for a while, so opening a file
// again soon costs no Graph request; a URL that failed is resolved afresh at once. Callers for
// one entry while it is being resolved wait for that one resolution.
#ifndef TROVIK_TOOL_URL_CACHE_H
#define TROVIK_TOOL_URL_CACHE_H

#include "drive/drive.h"
#include "read/stream_reader.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace trovik {

class UrlCache {
public:
    // ttl 0 resolves on every use.
    UrlCache(Drive &drive, std::chrono::seconds ttl);

    // The download URL of an entry; fresh skips what was kept before the call (a resolution
    // another caller began meanwhile is taken as fresh).
    bool resolve(const EntryRef &entry, bool fresh, ByteSource &source, Answer &failure);
    // Keeps a download URL got elsewhere (from a stream answer at hand) as if resolved now.
    void keep(const EntryRef &entry, const ByteSource &source);
    // Forgets every kept URL (a resolution under way keeps its own).
    void clear();
    // A resolver bound to one entry, for a StreamReader (the cache must outlive the reader).
    ResolveSource resolver(const EntryRef &entry);

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        std::mutex resolving; // held while the entry is being resolved
        bool have = false;
        ByteSource source;
        Clock::time_point asked, until; // when the kept answer was asked for, and its end
    };
    std::shared_ptr<Slot> slot(const std::string &entry);

    Drive &drive_;
    std::chrono::seconds ttl_;
    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
    size_t inserts_since_sweep_ = 0; // expired slots are swept when this passes the table's size
};

} // namespace trovik

#endif
