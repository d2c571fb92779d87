// A file's bytes through its download URL: the one read path of `trovik stream -o`, the streaming
// server and the mount. A read that stays sequential is one download request from where it began
// to the end (or the promised end); its bytes flow into a bounded buffer ahead of the reader, and
// when the buffer is full the connection is simply not read, which holds the server back (for a
// second at most: a reader paused longer is served by a new request when it reads on). How far
// ahead the buffer is filled grows with the reader's run: after a start or a seek, the first bytes
// only, then twice what the reader has read since. A read elsewhere costs one new request, never
// the file again. A download URL that answers 401, 403, 404 or 410, or a connection that drops, is
// resolved again (within the no-progress limit, however long Graph takes to answer) and the read
// goes on from the byte it had reached; failures are retried with
// back-off, a connection that cannot be had for as long as the no-progress limit, throttling waits
// for Retry-After up to a bound. With a chunk stash (the on-disk byte cache), the file is read in
// whole chunks: bytes the stash holds come from it, one request asks for each run of chunks it
// lacks, and each whole chunk that arrives is offered to it; a read elsewhere, like the reader's
// end, lets the chunk on its way arrive whole first (for 2 s at most), so that it is kept.
#ifndef TROVIK_TOOL_STREAM_READER_H
#define TROVIK_TOOL_STREAM_READER_H

#include "base/answer.h"
#include "transport/transport_options.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace trovik {

// Where a file's bytes are: its download URL and size.
struct ByteSource {
    std::string url;
    int64_t size = -1;
};

// A file's bytes kept in whole chunks of chunk_size() (the file's last one shorter), for one
// version of the file (file_size() bytes). Its calls come on the reader's fetch thread.
class ChunkStash {
public:
    virtual ~ChunkStash() = default;
    virtual int64_t chunk_size() const = 0;
    virtual int64_t file_size() const = 0;
    // Whether the chunk is believed kept (a load may still find it gone or spoilt).
    virtual bool has(int64_t index) const = 0;
    // The chunk's bytes; false when it is not kept or fails its check (it is then dropped).
    virtual bool load(int64_t index, std::string &bytes) = 0;
    // Offers a whole chunk; the stash may decline it.
    virtual void keep(int64_t index, const std::string &bytes) = 0;
};

// Resolves the file's download URL; fresh asks past any cache (the last URL failed). false with
// the library's status and message in failure.
using ResolveSource = std::function<bool(bool fresh, ByteSource &source, Answer &failure)>;

struct ReaderOptions {
    const TransportOptions *net = nullptr; // URL policy, connect and no-progress time-outs
    size_t buffer_limit = size_t(4) << 20;  // bytes held at most: 7/8 ahead of the reader, 1/8 behind
    int64_t first_ahead = int64_t(128) << 10; // bytes fetched after a start or a seek before the reader reads on
    int64_t max_request = INT64_MAX;          // bytes one request asks for at most (by default, to the end)
    // Failures in a row that end the read, with back-off between them; a connection that cannot
    // be had (refused, reset, dropped before a byte) is tried again until it has lasted as long as
    // the no-progress limit (net->low_speed_time_s), however many tries that takes.
    int max_attempts = 5;
    long max_wait_s = 30; // a longer Retry-After fails the read
    // Chunks of the file kept elsewhere; with one, the download URL is resolved only when a byte
    // the stash lacks is wanted.
    std::shared_ptr<ChunkStash> stash;
};

struct ReadFailure {
    int status = ZOREL_OK; // ZOREL_E_NETWORK, ZOREL_E_NOTFOUND, ZOREL_E_RATE, ... or the resolver's
    std::string message;   // never holds a token, a secret or the download URL
};

struct ReaderStats {
    long requests = 0;  // download requests sent
    long resolves = 0;  // download URLs resolved (the first included)
    long retries = 0;
    int64_t fetched = 0; // bytes received from upstream
};

class StreamReader {
public:
    StreamReader(ResolveSource resolve, ReaderOptions opts);
    ~StreamReader();
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    // Resolves the file and starts fetching at offset; blocks until the first bytes arrived or
    // the read failed for good. The reader will not be asked for bytes at or past end (-1: the
    // end of the file), so no range reaches past it. A reader read without start() starts at
    // its first read.
    bool start(int64_t offset, int64_t end = -1);
    // Copies len bytes at offset into buf, waiting for them; returns the count (less than len
    // only at the end of the file or of the promised end, or when the read failed after some
    // bytes), 0 at the end, -1 when the read failed (see failure()). A read inside the buffer or
    // a little ahead of it costs no request; a read elsewhere costs one new request. Safe to call
    // from several threads; reads are served one at a time.
    long read(int64_t offset, char *buf, size_t len);

    int64_t size() const; // -1 until known
    ReadFailure failure() const;
    ReaderStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace trovik

#endif
