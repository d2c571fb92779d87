#include "read/stream_reader.h"

#include "read/range_fetch.h"
#include "transport/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace trovik {

namespace {

// A request that delivered this much made progress: the count of failures in a row starts over.
constexpr int64_t kSteadyProgress = int64_t(64) << 10;

// The longest wait between two tries, so that the read goes on soon after an outage ends.
constexpr long kLongestBackoffMs = 2000;

// A request held back this long by a full buffer is ended; the next one starts when the reader
// reads on. A paused player holds no connection, and the bytes after the pause come through a
// request made after it, as a download URL that expired meanwhile is found out then.
constexpr std::chrono::seconds kLongestHold{1};

// How long a reader with a stash that ends or seeks inside a chunk it is fetching waits for the
// rest of that chunk, so that the chunk is kept: a player or a scanner that read its head and
// closed the file, or read a few bytes here and there, finds them kept next time.
constexpr std::chrono::seconds kChunkFinish{2};

using Clock = std::chrono::steady_clock;

// Failures in a row of one read: how many, and since when.
struct FailureRun {
    int count = 0;
    Clock::time_point since;

    // Counts one more; whether to try again: fewer than max_tries have failed, or the failures are
    // an outage (no connection could be had) that has lasted less than bound.
    bool another(bool outage, int max_tries, std::chrono::seconds bound)
    {
        const Clock::time_point now = Clock::now();
        if (count++ == 0)
            since = now;
        return count < max_tries || (outage && now - since < bound);
    }
    std::string tries() const { return " (" + std::to_string(count) + " tries)"; }
};

} // namespace

// The reader's side (start, read) and one fetch thread share a ring buffer: the fetcher appends at
// hi while there is room ahead of the reader (see room_locked), and waits otherwise (its curl
// transfer waits with it, unread); a read elsewhere bumps the generation, which stops the request
// in flight. With a stash, the fetcher copies the chunks it holds into the ring and fills the
// chunks it lacks whole, from their first byte to their last, gathering each on its way to the
// ring (fetch thread only) and offering it once it is whole. A seek while a chunk is being
// gathered lets the request in flight bring the rest of that chunk first (past the ring, for
// kChunkFinish at most), so that the chunk is kept; the request for the new place follows.
struct StreamReader::Impl final : RangeSink {
    ResolveSource resolve;
    ReaderOptions opts;
    TransportOptions net;

    std::mutex reading; // reads are served one at a time
    mutable std::mutex m;
    std::condition_variable arrived; // readers wait here for bytes or a failure
    std::condition_variable wanted;  // the fetcher waits here for room, a seek or the end

    // Under m:
    bool started = false, failed = false;
    ReadFailure failure;
    ReaderStats stats;
    ByteSource source;
    int64_t end = -1;   // the promised end (-1: none)
    int64_t span = -1;  // min(end, size), -1 while unknown
    std::unique_ptr<char[]> ring;
    int64_t cap = 0, ahead_limit = 0;
    int64_t lo = 0, hi = 0; // the file's bytes [lo, hi) are in the ring
    int64_t pos = 0;        // where the reader is: bytes from here up to hi are kept
    int64_t run_from = 0;   // where the reader's run began (its start or its last seek)
    int64_t fetch_to = 0;   // the end of the request in flight (hi when none)
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> stop{false};

    uint64_t fetch_gen = 0; // the generation of the request in flight (fetch thread only)
    int64_t delivered = 0;  // where the next byte of the request in flight belongs (fetch thread only)
    uint64_t finishing_gen = 0;  // the seek a chunk is being finished for (fetch thread only) ...
    Clock::time_point finish_by; // ... and until when
    std::atomic<bool> released{false}; // the request in flight was held back too long
    std::thread fetcher;

    // The stash's chunks (fetch thread only, but for chunk, set before it starts).
    int64_t chunk = 0;          // the stash's chunk size, 0 without a stash
    bool from_network = true;   // the bytes being stored came from the download, not the stash
    int64_t gathering = -1;     // the chunk being gathered, -1 for none
    std::string gathered;       // its bytes so far
    std::vector<std::pair<int64_t, std::string>> whole; // gathered chunks not yet offered

    Impl(ResolveSource r, ReaderOptions o) : resolve(std::move(r)), opts(o)
    {
        if (opts.net)
            net = *opts.net;
        opts.first_ahead = std::max<int64_t>(opts.first_ahead, 1);
        opts.max_request = std::max<int64_t>(opts.max_request, 1);
        opts.buffer_limit = std::max<size_t>(opts.buffer_limit, 1);
        opts.max_attempts = std::max(opts.max_attempts, 1);
        if (opts.stash && opts.stash->chunk_size() > 0 && opts.stash->file_size() >= 0)
            chunk = opts.stash->chunk_size();
        else
            opts.stash.reset();
    }

    void fail_locked(int status, std::string message)
    {
        if (!failed) {
            failed = true;
            failure = {status, std::move(message)};
        }
        arrived.notify_all();
    }
    void fail(int status, std::string message)
    {
        std::lock_guard<std::mutex> g(m);
        fail_locked(status, std::move(message));
    }

    bool learn_size_locked(int64_t size, std::string &why)
    {
        if (source.size >= 0 && size != source.size) {
            why = "the file changed during the read (its size was " + std::to_string(source.size) + ", now " +
                  std::to_string(size) + ")";
            return false;
        }
        source.size = size;
        span = end < 0 ? size : std::min(end, size);
        arrived.notify_all();
        return true;
    }

    // RangeSink, called by the fetch thread's transfer.
    bool learn_size(int64_t size, std::string &why) override
    {
        std::lock_guard<std::mutex> g(m);
        return learn_size_locked(size, why);
    }
    int64_t limit() override
    {
        std::lock_guard<std::mutex> g(m);
        return fetch_limit_locked();
    }
    bool superseded() override { return stop || released || (generation != fetch_gen && !finishing_chunk()); }
    // Whether the request in flight, after a seek, is to bring the rest of the chunk it is
    // gathering first.
    bool finishing_chunk()
    {
        if (!chunk || !from_network || gathering < 0 ||
            gathering * chunk + static_cast<int64_t>(gathered.size()) != delivered)
            return false;
        const uint64_t seek = generation;
        if (finishing_gen != seek) {
            finishing_gen = seek;
            finish_by = Clock::now() + kChunkFinish;
        }
        return Clock::now() < finish_by;
    }
    size_t store(const char *p, size_t len) override;

    // How far the fetcher fills: twice the reader's run past its beginning (first_ahead at least),
    // so a reader that only looks at a few bytes after a seek takes few, and never more than
    // ahead_limit ahead of the reader.
    int64_t wanted_to_locked() const
    {
        const int64_t run = run_from + std::max(opts.first_ahead, 2 * (pos - run_from));
        return std::min(chunk ? chunk_end(run) : run, pos + ahead_limit);
    }

    // Chunks: the first byte after the chunk holding byte at - 1 (at itself on a boundary), the
    // length of chunk c, and how far requests go: the promised end, with a stash the end of its
    // chunk, so that the chunk is kept whole.
    int64_t chunk_end(int64_t at) const { return at > INT64_MAX - chunk ? INT64_MAX : (at + chunk - 1) / chunk * chunk; }
    int64_t chunk_length(int64_t c) const { return std::min(chunk, source.size - c * chunk); }
    int64_t fetch_limit_locked() const
    {
        return chunk && span >= 0 ? std::min(source.size, chunk_end(span)) : span;
    }
    // Where bytes wanted from off on are fetched from: with a stash that lacks off's chunk, its
    // first byte, so the chunk can be kept.
    int64_t fetch_start_locked(int64_t off) const
    {
        if (!chunk || off >= source.size || opts.stash->has(off / chunk))
            return off;
        return off / chunk * chunk;
    }
    void gather(int64_t at, const char *p, size_t n);
    bool copy_from_stash(int64_t from, int64_t to);
    int64_t room_locked() const { return wanted_to_locked() - hi; }

    bool resolve_source(bool fresh, Answer *passing = nullptr);
    bool resolve_again(FailureRun &failures);
    std::chrono::seconds outage_bound() const { return std::chrono::seconds(net.low_speed_time_s); }
    std::chrono::milliseconds backoff(const FailureRun &failures) const
    {
        const long longest = std::min(kLongestBackoffMs, opts.max_wait_s * 1000);
        return std::chrono::milliseconds(std::min<long>(250L << std::min(failures.count - 1, 8), longest));
    }
    bool next_request(int64_t &from, int64_t &to, bool &stashed);
    bool wait_before_retry(std::chrono::milliseconds d);
    void count_retry()
    {
        std::lock_guard<std::mutex> g(m);
        stats.retries++;
    }
    void run();
    size_t copy_out(int64_t off, char *buf, size_t len);
};

// A failure the caller may try again after (the network, throttling) goes to passing when it is
// given; any other fails the reader.
bool StreamReader::Impl::resolve_source(bool fresh, Answer *passing)
{
    ByteSource next;
    Answer why;
    {
        std::lock_guard<std::mutex> g(m);
        stats.resolves++;
    }
    if (!resolve(fresh, next, why)) {
        int status = why.status != ZOREL_OK ? why.status : ZOREL_E_NETWORK;
        std::string message = why.error.empty() ? "the file's download URL could not be resolved" : why.error;
        if (passing && (status == ZOREL_E_NETWORK || status == ZOREL_E_RATE)) {
            *passing = {status, "", std::move(message)};
            return false;
        }
        fail(status, message);
        return false;
    }
    std::lock_guard<std::mutex> g(m);
    source.url = next.url;
    std::string changed;
    if (next.size >= 0 && !learn_size_locked(next.size, changed)) {
        fail_locked(ZOREL_E_NETWORK, changed);
        return false;
    }
    return true;
}

size_t StreamReader::Impl::store(const char *p, size_t len)
{
    std::unique_lock<std::mutex> lk(m);
    size_t done = 0;
    while (done < len && !superseded()) {
        if (generation != fetch_gen) { // a seek: the rest of the chunk being gathered, past the ring
            const int64_t rest = gathering * chunk + chunk_length(gathering) - delivered;
            const size_t k = static_cast<size_t>(std::min(static_cast<int64_t>(len - done), rest));
            gather(delivered, p + done, k);
            delivered += static_cast<int64_t>(k);
            done += k;
            stats.fetched += static_cast<int64_t>(k);
            continue;
        }
        const int64_t room = room_locked();
        if (room <= 0) {
            if (wanted.wait_for(lk, kLongestHold) == std::cv_status::timeout && room_locked() <= 0)
                released = true;
            continue;
        }
        const size_t k = static_cast<size_t>(std::min(static_cast<int64_t>(len - done), room));
        const size_t at = static_cast<size_t>(hi % cap), first = std::min(k, static_cast<size_t>(cap) - at);
        std::memcpy(ring.get() + at, p + done, first);
        std::memcpy(ring.get(), p + done + first, k - first);
        if (chunk && from_network)
            gather(hi, p + done, k);
        hi += static_cast<int64_t>(k);
        delivered = hi;
        lo = std::max(lo, hi - cap);
        done += k;
        if (from_network)
            stats.fetched += static_cast<int64_t>(k);
        arrived.notify_all();
    }
    if (!whole.empty()) {
        std::vector<std::pair<int64_t, std::string>> offered;
        offered.swap(whole);
        lk.unlock(); // the stash writes to disk; the reader goes on meanwhile
        for (const auto &[c, bytes] : offered)
            opts.stash->keep(c, bytes);
    }
    return done;
}

// Adds n downloaded bytes at offset at to the chunk being gathered; a chunk is gathered only from
// its first byte on, and moves to whole once it is complete.
void StreamReader::Impl::gather(int64_t at, const char *p, size_t n)
{
    while (n > 0) {
        const int64_t c = at / chunk, into = at - c * chunk, len = chunk_length(c);
        if (gathering != c || static_cast<int64_t>(gathered.size()) != into) {
            gathering = -1;
            gathered.clear();
            if (into != 0) {
                const size_t skip = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len - into));
                at += static_cast<int64_t>(skip), p += skip, n -= skip;
                continue;
            }
            gathering = c;
            gathered.reserve(static_cast<size_t>(len));
        }
        const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len - into));
        gathered.append(p, k);
        at += static_cast<int64_t>(k), p += k, n -= k;
        if (static_cast<int64_t>(gathered.size()) == len) {
            whole.emplace_back(c, std::move(gathered));
            gathered = std::string();
            gathering = -1;
        }
    }
}

// Stores the stash's bytes [from, to) of one chunk; false when it no longer holds the chunk.
bool StreamReader::Impl::copy_from_stash(int64_t from, int64_t to)
{
    const int64_t c = from / chunk;
    std::string bytes;
    if (!opts.stash->load(c, bytes))
        return false;
    from_network = false;
    store(bytes.data() + (from - c * chunk), static_cast<size_t>(to - from));
    from_network = true;
    return true;
}

// Waits until the reader wants bytes, then names the next request: from hi to the end, or
// max_request bytes of it; false when the reader ends. With a stash, the rest of hi's chunk when
// the stash holds it (stashed), else up to the next chunk it holds.
bool StreamReader::Impl::next_request(int64_t &from, int64_t &to, bool &stashed)
{
    std::unique_lock<std::mutex> lk(m);
    fetch_to = hi;
    wanted.wait(lk, [&] {
        const int64_t limit = fetch_limit_locked();
        return stop || (!failed && (limit < 0 || hi < limit) && room_locked() > 0);
    });
    if (stop)
        return false;
    fetch_gen = generation;
    released = false;
    from = delivered = hi;
    const int64_t most = opts.max_request > INT64_MAX - from ? INT64_MAX : from + opts.max_request;
    const int64_t limit = fetch_limit_locked();
    to = limit >= 0 ? std::min(most, limit) : most;
    stashed = chunk && opts.stash->has(from / chunk);
    if (stashed) {
        to = std::min(to, (from / chunk + 1) * chunk);
    } else if (chunk) {
        for (int64_t c = from / chunk + 1; c * chunk < to; ++c)
            if (opts.stash->has(c)) {
                to = c * chunk;
                break;
            }
    }
    fetch_to = to;
    if (!stashed)
        stats.requests++;
    return true;
}

// Resolves the download URL afresh after it expired or its connection dropped. A resolution that
// fails for a passing reason (a 503 or a network failure on the way to Graph) is tried again on
// the requests' back-off, within the same run of failures. The player waits meanwhile, so the
// tries together, Graph's requests included, take no longer than the no-progress limit.
bool StreamReader::Impl::resolve_again(FailureRun &failures)
{
    const Clock::time_point until = Clock::now() + outage_bound();
    const RequestDeadline bound(until);
    for (;;) {
        Answer passing;
        if (resolve_source(true, &passing))
            return true;
        if (passing.status == ZOREL_OK) // failed for good: the reader has failed
            return false;
        count_retry();
        const bool more = failures.another(passing.status == ZOREL_E_NETWORK, opts.max_attempts, outage_bound());
        if (more && Clock::now() + backoff(failures) >= until) {
            fail(passing.status, "the download URL could not be resolved again within " +
                                     std::to_string(net.low_speed_time_s) + " s: " + passing.error + failures.tries());
            return false;
        }
        if (!more) {
            fail(passing.status, passing.error + failures.tries());
            return false;
        }
        if (!wait_before_retry(backoff(failures)))
            return false;
    }
}

bool StreamReader::Impl::wait_before_retry(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lk(m);
    wanted.wait_for(lk, d, [&] { return stop || released || generation != fetch_gen; });
    return !stop;
}

void StreamReader::Impl::run()
{
    CURL *h = curl_easy_init();
    if (!h)
        return fail(ZOREL_E_NETWORK, "curl_easy_init failed");
    int64_t from = 0, to = 0;
    FailureRun failures;
    bool fresh = false, bytes_since_resolve = false, stashed = false;
    while (next_request(from, to, stashed)) {
        if (stashed) { // a chunk found spoilt or gone is dropped from the stash, and fetched next
            copy_from_stash(from, to);
            continue;
        }
        std::string url;
        {
            std::lock_guard<std::mutex> g(m);
            url = source.url;
        }
        // A reader with a stash resolves the download URL when it first needs a byte it lacks.
        if (url.empty()) {
            if (!resolve_source(false))
                break;
            std::lock_guard<std::mutex> g(m);
            url = source.url;
        }
        RangeResult r = fetch_range(h, url, net, from, to, *this);
        bytes_since_resolve = bytes_since_resolve || r.got > 0;
        if (r.got >= kSteadyProgress || r.outcome == RangeOutcome::Done)
            failures = FailureRun();
        // A request that failed while finishing a chunk after a seek is done with all the same:
        // the request for the new place meets its own failures.
        if (r.outcome == RangeOutcome::Done || r.outcome == RangeOutcome::Superseded || generation != fetch_gen)
            continue;
        // A URL refused again right after it was resolved afresh is refused for good.
        if (r.outcome == RangeOutcome::Fatal || (r.outcome == RangeOutcome::Stale && fresh && !bytes_since_resolve)) {
            fail(r.status, r.message);
            break;
        }
        count_retry();
        if (r.outcome == RangeOutcome::Stale || r.outcome == RangeOutcome::Dropped) {
            // The URL may have expired, or its server dropped us: a fresh one goes on from hi.
            if (!resolve_again(failures))
                break;
            fresh = true;
            bytes_since_resolve = false;
            if (r.outcome == RangeOutcome::Stale)
                continue;
        }
        if (r.outcome == RangeOutcome::Throttled && r.wait_s > opts.max_wait_s) {
            fail(ZOREL_E_RATE, r.message + " and asks to wait " + std::to_string(r.wait_s) + " s");
            break;
        }
        if (r.got >= kSteadyProgress)
            continue;
        if (!failures.another(r.unreachable, opts.max_attempts, outage_bound())) {
            fail(r.status, r.message + failures.tries());
            break;
        }
        if (!wait_before_retry(r.outcome == RangeOutcome::Throttled ? std::chrono::milliseconds(r.wait_s * 1000)
                                                                   : backoff(failures)))
            break;
    }
    curl_easy_cleanup(h);
}

StreamReader::StreamReader(ResolveSource resolve, ReaderOptions opts)
    : impl_(std::make_unique<Impl>(std::move(resolve), opts))
{
    transport_global_init();
}

StreamReader::~StreamReader()
{
    {
        Impl &r = *impl_;
        std::unique_lock<std::mutex> lk(r.m);
        if (r.chunk && r.started && !r.failed && r.pos > 0) {
            const int64_t c = (r.pos - 1) / r.chunk, end = std::min(r.source.size, (c + 1) * r.chunk);
            if (r.hi < end && r.hi >= c * r.chunk && !r.opts.stash->has(c))
                r.arrived.wait_for(lk, kChunkFinish, [&] { return r.failed || r.hi >= end; });
        }
        r.stop = true;
    }
    impl_->wanted.notify_all();
    impl_->arrived.notify_all();
    if (impl_->fetcher.joinable())
        impl_->fetcher.join();
}

bool StreamReader::start(int64_t offset, int64_t end)
{
    Impl &r = *impl_;
    {
        std::lock_guard<std::mutex> g(r.m);
        if (r.started)
            return !r.failed;
        r.started = true;
        r.end = r.span = end;
        r.lo = r.hi = r.pos = r.run_from = r.fetch_to = std::max<int64_t>(offset, 0);
    }
    if (r.chunk) {
        std::lock_guard<std::mutex> g(r.m);
        std::string never; // the source's size is not known yet, so it cannot contradict
        r.learn_size_locked(r.opts.stash->file_size(), never);
    } else if (!r.resolve_source(false)) {
        return false;
    }
    std::unique_lock<std::mutex> lk(r.m);
    const int64_t limit = r.fetch_limit_locked();
    const int64_t most = limit >= 0 ? limit : INT64_MAX;
    r.cap = std::max<int64_t>(1, std::min(static_cast<int64_t>(r.opts.buffer_limit), most));
    // With a stash the ring holds two chunks, so that the chunk the reader is in is fetched whole.
    if (r.chunk)
        r.cap = std::max(r.cap, std::min(2 * r.chunk, 2 * std::max<int64_t>(r.source.size, 1)));
    r.lo = r.hi = r.fetch_to = r.fetch_start_locked(r.pos);
    // An eighth of the buffer stays behind the reader, so a short step back costs no request.
    r.ahead_limit = r.cap - r.cap / 8;
    r.ring.reset(new char[static_cast<size_t>(r.cap)]);
    r.fetcher = std::thread([&r] { r.run(); });
    const int64_t first = r.pos;
    r.arrived.wait(lk, [&] { return r.failed || r.hi > first || (r.span >= 0 && first >= r.span); });
    return !r.failed;
}

// Copies what the ring holds of [off, off + len); the reader is then at the end of it.
size_t StreamReader::Impl::copy_out(int64_t off, char *buf, size_t len)
{
    const int64_t stop_at = span >= 0 ? std::min(hi, span) : hi;
    const size_t n = std::min(len, static_cast<size_t>(stop_at - off));
    const size_t at = static_cast<size_t>(off % cap), first = std::min(n, static_cast<size_t>(cap) - at);
    std::memcpy(buf, ring.get() + at, first);
    std::memcpy(buf + first, ring.get(), n - first);
    pos = off + static_cast<int64_t>(n);
    wanted.notify_all();
    return n;
}

long StreamReader::read(int64_t offset, char *buf, size_t len)
{
    Impl &r = *impl_;
    std::lock_guard<std::mutex> one(r.reading);
    bool started;
    {
        std::lock_guard<std::mutex> g(r.m);
        started = r.started;
    }
    // A reader used without start() starts where it is first read.
    if (!started && !start(offset))
        return -1;
    std::unique_lock<std::mutex> lk(r.m);
    size_t copied = 0;
    int64_t off = std::max<int64_t>(offset, 0);
    while (copied < len && !(r.span >= 0 && off >= r.span)) {
        if (r.lo <= off && off < r.hi) {
            const size_t n = r.copy_out(off, buf + copied, len - copied);
            copied += n;
            off += static_cast<int64_t>(n);
            continue;
        }
        if (r.failed || r.stop)
            break;
        // The next byte, or one ahead that the request in flight is to bring before the reader
        // gets there, is on its way; anything else is a seek, and costs one new request.
        const bool coming = off == r.hi || (off > r.hi && off < std::min(r.fetch_to, r.wanted_to_locked()));
        if (!coming) {
            r.generation++;
            r.run_from = off;
            r.lo = r.hi = r.fetch_to = r.fetch_start_locked(off);
        }
        r.pos = off;
        r.wanted.notify_all();
        r.arrived.wait(lk, [&] {
            return r.failed || r.stop || (r.lo <= off && off < r.hi) || (r.span >= 0 && off >= r.span);
        });
    }
    if (copied == 0 && r.failed)
        return -1;
    return static_cast<long>(copied);
}

int64_t StreamReader::size() const
{
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->source.size;
}

ReadFailure StreamReader::failure() const
{
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->failure;
}

ReaderStats StreamReader::stats() const
{
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->stats;
}

} // namespace trovik
