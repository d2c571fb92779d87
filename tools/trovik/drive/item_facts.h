// A listed item's facts as the server's HTTP and WebDAV answers show them: its entity tag and its
// modification time as an HTTP date and as an ISO 8601 time.
#ifndef TROVIK_TOOL_ITEM_FACTS_H
#define TROVIK_TOOL_ITEM_FACTS_H

#include "base/json_util.h"

#include <cstdint>
#include <string>

namespace trovik {

// The 64-bit FNV-1a hash of an item's id: the id in a tag or a name that may carry few characters.
uint64_t id_hash(const std::string &id);
// A strong entity tag (quoted) made from the item's id, size and modification time.
std::string item_etag(const ListedItem &item);
// RFC 1123 ("Tue, 29 Feb 2000 00:00:00 GMT") of a time in milliseconds since the epoch.
std::string http_date(int64_t ms);
// ISO 8601 in UTC ("2000-02-29T00:00:00Z").
std::string iso8601_utc(int64_t ms);

} // namespace trovik

#endif
