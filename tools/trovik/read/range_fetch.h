// One range request of a file's bytes over libcurl, for the stream reader: the answer's status and
// Content-Range are checked, the body is handed to a sink as it arrives (the sink may block, which
// holds the transfer back), and the outcome is told in the terms the reader retries by. Messages
// name the download's host, never its URL.
#ifndef TROVIK_TOOL_RANGE_FETCH_H
#define TROVIK_TOOL_RANGE_FETCH_H

#include "transport/transport.h"
#include "zorel.h"

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace trovik {

enum class RangeOutcome {
    Done,       // the bytes arrived (or fewer, when the answer or the file ended sooner)
    Superseded, // the sink stopped it (a seek, or the reader's end)
    Stale,      // 401, 403, 404 or 410 before any byte: the URL may have expired
    Dropped,    // the connection failed after bytes arrived
    Network,    // no answer, a stall, a server error, 429 without a usable Retry-After (unreachable tells)
    Throttled,  // 429 or 503 with a usable Retry-After (wait_s)
    Fatal,      // a failure no retry mends (a refused URL, another status, a wrong range)
};

struct RangeResult {
    RangeOutcome outcome = RangeOutcome::Network;
    int status = ZOREL_E_NETWORK; // the reader's failure status, should it give up
    long wait_s = 0;
    int64_t got = 0;              // bytes handed to the sink
    bool unreachable = false;     // no byte came: the connection was refused, reset or dropped (not a stall)
    std::string message;
};

// The receiver of one request's bytes; its calls come on the requesting thread.
class RangeSink {
public:
    virtual ~RangeSink() = default;
    // The file's size as the answer told it; false with why when it contradicts the known one.
    virtual bool learn_size(int64_t size, std::string &why) = 0;
    // The end of the bytes the reader may want (-1 while unknown).
    virtual int64_t limit() = 0;
    // Takes the next body bytes (all of them unless superseded, when it returns less).
    virtual size_t store(const char *p, size_t len) = 0;
    // Whether the request should stop (checked while it waits for the server too).
    virtual bool superseded() = 0;
};

// Asks url for the bytes [from, to) on handle h (kept by the caller, so connections are reused);
// to INT64_MAX asks for everything from `from` on ("bytes=from-").
RangeResult fetch_range(CURL *h, const std::string &url, const TransportOptions &net, int64_t from, int64_t to,
                        RangeSink &sink);

} // namespace trovik

#endif
