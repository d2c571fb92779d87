// Files' bytes kept on disk across runs, for the read path every face shares: chunks of
// kChunkBytes, one file each, kept per item and version under FOLDER/bytes/<id hash>/<version
// hash>/. A version is the item's id, size and modification time as the listing tells them, so a
// file changed on the drive never gets the bytes of the one before (and its old version's chunks
// are dropped when the new one is opened). Each chunk file ends in a check (its length and CRC-32);
// a chunk that fails it (cut short, spoilt by a crash) is removed and fetched again, never served.
// Chunks are written to a temporary file and renamed into place whole, so several processes can
// share one folder. Chunks unused the longest go first when the kept bytes pass the limit, and
// chunks unused for longer than the age limit go too. A folder that cannot be written is told
// once; reads go on without keeping anything. Folders are made 0700, files 0600.
#ifndef TROVIK_TOOL_BYTE_CACHE_H
#define TROVIK_TOOL_BYTE_CACHE_H

#include "read/stream_reader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace trovik {

struct ByteCacheOptions {
    std::string folder;                            // the cache folder; the bytes go to folder/bytes
    int64_t max_bytes = int64_t(10) << 30;         // 0 keeps nothing
    long max_age_s = 30L * 86400;                  // a chunk unused this long goes; 0: no age limit
    int64_t chunk_bytes = int64_t(1) << 20;
};

// What a kept file's bytes are valid for.
struct ByteCacheKey {
    std::string id; // the item id (the drive path when the listing has none)
    int64_t size = -1, mtime_ms = 0;
};

// $XDG_CACHE_HOME/trovik, else ~/.cache/trovik; "" when neither can be told.
std::string default_cache_folder();

class ByteCache {
public:
    explicit ByteCache(ByteCacheOptions opts);

    // The chunks of one version of a file, for a reader; null when nothing can be kept for it.
    std::shared_ptr<ChunkStash> item(const ByteCacheKey &key);

    struct Summary {
        int64_t items = 0, chunks = 0, bytes = 0; // bytes on disk, checks included
    };
    Summary summary() const;
    // Removes every kept byte; false with a message when some could not be removed.
    bool clear(std::string &err);
    // Removes chunks past the age limit, then the least recently used until the kept bytes are
    // at most low_water.
    void trim(int64_t low_water);

    const std::string &bytes_folder() const { return bytes_folder_; }
    const ByteCacheOptions &options() const { return opts_; }

private:
    friend class ItemChunks;
    // A chunk of len bytes was written; trims when the estimate passes the limit.
    void added(int64_t len);
    // Tells once that the folder cannot be written, and keeps nothing from then on.
    void writes_failed(const std::string &why);
    bool writable() const { return writable_; }
    void trim_locked(int64_t low_water);

    ByteCacheOptions opts_;
    std::string bytes_folder_;
    std::atomic<bool> writable_{true};
    std::mutex trim_lock_;
    int64_t estimate_ = -1; // bytes kept, as of the last trim and the writes since; -1 before one
};

} // namespace trovik

#endif
