#include "read/stream_reader.h"

#include "read/range_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace trovik {

namespace {

// A range request that delivered this much made progress: the count of failures in a row starts over.
constexpr int64_t kSteadyProgress = int64_t(64) << 10;

} // namespace

// The reader's side (start, read) and one fetch thread share a ring buffer: the fetcher appends at
// hi while the reader is less than ahead_limit bytes behind it, and waits otherwise (its curl
// transfer waits with it); a read elsewhere bumps the generation, which stops the range in flight.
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
    int64_t fetch_to = 0;   // the end of the range in flight (hi when none)
    int64_t next_when = 0;  // the next range is asked once the reader is here (half into the last)
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> stop{false};

    uint64_t fetch_gen = 0; // the generation of the range in flight (fetch thread only)
    std::thread fetcher;

    Impl(ResolveSource r, ReaderOptions o) : resolve(std::move(r)), opts(o)
    {
        if (opts.net)
            net = *opts.net;
        opts.first_window = std::max<int64_t>(opts.first_window, 1);
        opts.max_window = std::max(opts.max_window, opts.first_window);
        opts.buffer_limit = std::max<size_t>(opts.buffer_limit, 1);
        opts.max_attempts = std::max(opts.max_attempts, 1);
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
        return span;
    }
    bool superseded() override { return stop || generation != fetch_gen; }
    size_t store(const char *p, size_t len) override;

    bool resolve_source(bool fresh, Answer *passing = nullptr);
    bool resolve_again(int &failures);
    std::chrono::milliseconds backoff(int failures) const
    {
        return std::chrono::milliseconds(std::min<long>(250L << std::min(failures - 1, 8), opts.max_wait_s * 1000));
    }
    bool next_range(int64_t &window, int64_t &from, int64_t &to);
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
        const int64_t room = ahead_limit - (hi - pos);
        if (room <= 0) {
            wanted.wait(lk);
            continue;
        }
        const size_t k = static_cast<size_t>(std::min(static_cast<int64_t>(len - done), room));
        const size_t at = static_cast<size_t>(hi % cap), first = std::min(k, static_cast<size_t>(cap) - at);
        std::memcpy(ring.get() + at, p + done, first);
        std::memcpy(ring.get(), p + done + first, k - first);
        hi += static_cast<int64_t>(k);
        lo = std::max(lo, hi - cap);
        done += k;
        stats.fetched += static_cast<int64_t>(k);
        arrived.notify_all();
    }
    return done;
}

// Waits until the reader wants bytes, then names the next range (after a seek, of the first
// window's size); false when the reader ends.
bool StreamReader::Impl::next_range(int64_t &window, int64_t &from, int64_t &to)
{
    std::unique_lock<std::mutex> lk(m);
    fetch_to = hi;
    wanted.wait(lk, [&] {
        return stop || (!failed && (span < 0 || hi < span) && hi - pos < ahead_limit && pos >= next_when);
    });
    if (stop)
        return false;
    if (fetch_gen != generation)
        window = opts.first_window;
    fetch_gen = generation;
    from = hi;
    to = span >= 0 ? std::min(from + window, span) : from + window;
    fetch_to = to;
    stats.requests++;
    return true;
}

// Resolves the download URL afresh after it expired or its connection dropped. A resolution that
// fails for a passing reason (a 503 or a network failure on the way to Graph) is tried again on
// the ranges' back-off, within the same budget of failures in a row.
bool StreamReader::Impl::resolve_again(int &failures)
{
    for (;;) {
        Answer passing;
        if (resolve_source(true, &passing))
            return true;
        if (passing.status == ZOREL_OK) // failed for good: the reader has failed
            return false;
        count_retry();
        if (++failures >= opts.max_attempts) {
            fail(passing.status, passing.error + " (" + std::to_string(failures) + " tries)");
            return false;
        }
        if (!wait_before_retry(backoff(failures)))
            return false;
    }
}

bool StreamReader::Impl::wait_before_retry(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lk(m);
    wanted.wait_for(lk, d, [&] { return superseded(); });
    return !stop;
}

void StreamReader::Impl::run()
{
    CURL *h = curl_easy_init();
    if (!h)
        return fail(ZOREL_E_NETWORK, "curl_easy_init failed");
    int64_t window = opts.first_window, from = 0, to = 0;
    int failures = 0;
    bool fresh = false, bytes_since_resolve = false;
    while (next_range(window, from, to)) {
        std::string url;
        {
            std::lock_guard<std::mutex> g(m);
            url = source.url;
        }
        RangeResult r = fetch_range(h, url, net, from, to, *this);
        bytes_since_resolve = bytes_since_resolve || r.got > 0;
        if (r.got >= kSteadyProgress || r.outcome == RangeOutcome::Done)
            failures = 0;
        if (r.outcome == RangeOutcome::Done) {
            // The next range waits until the reader is half into this one: a reader that only
            // looked at a few bytes after a seek costs no further request.
            std::lock_guard<std::mutex> g(m);
            if (!superseded()) // a seek since has set its own
                next_when = from + (hi - from) / 2;
            window = std::min(window * 2, opts.max_window);
        }
        if (r.outcome == RangeOutcome::Done || r.outcome == RangeOutcome::Superseded)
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
        if (++failures >= opts.max_attempts) {
            fail(r.status, r.message + " (" + std::to_string(failures) + " tries)");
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
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->stop = true;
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
        r.lo = r.hi = r.pos = r.fetch_to = r.next_when = std::max<int64_t>(offset, 0);
    }
    if (!r.resolve_source(false))
        return false;
    std::unique_lock<std::mutex> lk(r.m);
    const int64_t most = r.span >= 0 ? r.span : INT64_MAX;
    r.cap = std::max<int64_t>(1, std::min(static_cast<int64_t>(r.opts.buffer_limit), most));
    // An eighth of the buffer stays behind the reader, so a short step back costs no request.
    r.ahead_limit = r.cap - r.cap / 8;
    r.ring.reset(new char[static_cast<size_t>(r.cap)]);
    r.fetcher = std::thread([&r] { r.run(); });
    const int64_t first = r.hi;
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
        // The next byte, or one a little ahead in the range in flight, is on its way; anything
        // else is a seek, and costs one new range.
        const bool coming = off == r.hi || (off > r.hi && off < r.fetch_to && off - r.hi <= r.ahead_limit);
        if (!coming) {
            r.generation++;
            r.lo = r.hi = r.fetch_to = r.next_when = off;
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
