/*
 * Picks a folder's cover in one pass over its items, matching lower-cased file names against a
 * short ranked list.
 */
#include "media/folder_cover.h"

#include "base/ascii.h"

#include <iterator>

namespace trovik {

const ListedItem *cover_of(const Folder &folder)
{
    static const char *const kCoverNames[] = {"folder.jpg", "cover.jpg", "front.jpg"};
    const ListedItem *best = nullptr;
    size_t best_rank = std::size(kCoverNames);
    for (const ListedItem &e : folder.items) {
        if (e.dir)
            continue;
        std::string lower = ascii_lower(e.name);
        // Only better ranks are tried, so of two equal names the first listed wins.
        for (size_t rank = 0; rank < best_rank; rank++)
            if (lower == kCoverNames[rank]) {
                best = &e;
                best_rank = rank;
            }
    }
    return best;
}

} // namespace trovik
