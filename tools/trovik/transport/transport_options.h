// The time-outs, limits, retries and URL rewrites of the host's transport, as the command line sets
// them; the readers and servers read them too, so they live apart from the transport itself.
#ifndef TROVIK_TOOL_TRANSPORT_OPTIONS_H
#define TROVIK_TOOL_TRANSPORT_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

namespace trovik {

struct Rewrite {
    std::string from; // URL prefix as the library writes it (scheme, host, path prefix)
    std::string to;   // replacement
};

struct TransportOptions {
    std::vector<Rewrite> rewrites;
    long connect_timeout_ms = 15000;
    long timeout_ms = 120000;      // total bound of one JSON request
    long low_speed_time_s = 30;    // a byte transfer below 1 byte/s for this long fails
    size_t max_answer_bytes = size_t(64) << 20; // JSON answers, after decompression
    int max_retries = 3;           // retries of one request after 429 or 503 with Retry-After
    long max_retry_wait_s = 120;   // a longer Retry-After is not waited for; the answer is handed on
    std::string user_agent = "trovik/1.0";
};

} // namespace trovik

#endif
