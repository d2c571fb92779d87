// The HTTP answer of a file for the server: 200 with the whole file, or 206 with one byte range,
// 416 for a range past the end (or of the last 0 bytes), 400 for two Range headers; ETag and
// Last-Modified from the listing; If-Match and If-Unmodified-Since (412), If-None-Match and
// If-Modified-Since (304) and If-Range honoured; HEAD with GET's headers. The bytes come through a StreamReader the answer owns, started before the
// answer is given, so an upstream failure becomes an error status rather than a broken 200. The
// client never sees the download URL or a token.
#ifndef TROVIK_TOOL_FILE_RESPONSE_H
#define TROVIK_TOOL_FILE_RESPONSE_H

#include "base/json_util.h"
#include "drive/url_cache.h"
#include "http/http_server.h"
#include "read/stream_reader.h"

#include <cstdint>
#include <string>

namespace trovik {

// What a Range header asks of a file of a given size (only single ranges are served).
struct RangeAsk {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole; // Whole: no, an invalid or a multi-range header
    int64_t first = 0, last = -1;                          // Part: the bytes [first, last]
};
RangeAsk parse_range(const std::string *header, int64_t size);

// Whether an If-Range value (an entity tag or an HTTP date) still names this version of the file.
bool if_range_holds(const std::string &value, const ListedItem &item);

// The answer to a GET or HEAD of a listed file; its bytes are entry's (bytes_entry of the item),
// resolved through urls.
HttpResponse file_response(const HttpRequest &req, const EntryRef &entry, const ListedItem &item,
                           UrlCache &urls, const ReaderOptions &opts);

} // namespace trovik

#endif
