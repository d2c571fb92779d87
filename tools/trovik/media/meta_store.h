// Probe results kept on disk, one small JSON file per item, so a restart does not probe again. A
// result is kept under its item's id and holds the size and the modification time it was made
// for: a file changed since reads as unknown and is probed anew, its result replacing the old one.
// Files are written atomically with mode 0600, in folders made with mode 0700.
#ifndef TROVIK_TOOL_META_STORE_H
#define TROVIK_TOOL_META_STORE_H

#include "base/json_util.h"
#include "media/media_facts.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trovik {

// What a probe result is valid for.
struct MetaKey {
    std::string id; // the item id, or its drive path when it has none
    int64_t size = -1, mtime_ms = 0;

    bool operator==(const MetaKey &o) const { return id == o.id && size == o.size && mtime_ms == o.mtime_ms; }
};

// The key of a listed file; path stands in for an id the listing lacks.
MetaKey meta_key(const ListedItem &item, const std::string &path);

// $XDG_CACHE_HOME/trovik/meta, else ~/.cache/trovik/meta; "" when neither can be told.
std::string default_meta_folder();

class MetaStore {
public:
    // folder "" keeps nothing on disk.
    explicit MetaStore(std::string folder) : folder_(std::move(folder)) {}

    // The result kept for key, when one is kept for exactly this size and modification time.
    std::optional<MediaFacts> load(const MetaKey &key) const;
    // Keeps the result; false with a message when it could not be written.
    bool save(const MetaKey &key, const MediaFacts &facts, std::string &err) const;
    // The file the result of an item id is kept in.
    std::string file_of(const std::string &id) const;

private:
    std::string folder_;
};

} // namespace trovik

#endif
