/*
 * Performs one ranged download and sorts its ending into an outcome the caller can act on. The
 * header callback collects the status and range, and at the blank line decides whether the body
 * may be stored; the body callback then passes bytes to the sink and counts them. The callbacks
 * share one Request, and narrow its end when the answer is shorter or the sink wants less. They
 * also stop transfers on purpose, which curl reports as an error, so the final classification
 * looks at the Request before curl's code.
 */
#include "read/range_fetch.h"

#include "base/ascii.h"
#include "base/net_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace trovik {

namespace {

std::string host_of(const std::string &url)
{
    UrlParts u;
    return parse_url(url, u) ? u.host : "the download server";
}

// curl's message with the URL and its query (the tempauth secret) cut out, should curl quote them.
std::string scrubbed(std::string text, const std::string &url)
{
    const size_t q = url.find('?');
    // The whole URL goes first: cutting the query out first would break the match and leave the
    // rest of the URL in the text. An empty string is skipped because it would be found forever.
    for (const std::string &secret : {url, q == std::string::npos ? std::string() : url.substr(q)})
        for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;)
            text.replace(at, secret.size(), "(the download URL)");
    return text;
}

bool parse_count(std::string_view s, int64_t &out)
{
    // from_chars accepts a minus sign and stops at the first odd character, hence the checks on
    // the sign and on the end pointer. Empty or overflowing text fails through ec.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

// "bytes A-B/T" or "bytes A-B/*" (total -1), or "bytes */T" (first and last -1).
bool parse_content_range(std::string_view v, int64_t &first, int64_t &last, int64_t &total)
{
    if (ascii_lower(v.substr(0, 6)) != "bytes ")
        return false;
    v.remove_prefix(6);
    const size_t slash = v.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string_view span = v.substr(0, slash), whole = v.substr(slash + 1);
    total = -1;
    if (whole != "*" && !parse_count(whole, total))
        return false;
    if (span == "*") {
        first = last = -1;
        return total >= 0;
    }
    const size_t dash = span.find('-');
    return dash != std::string_view::npos && parse_count(span.substr(0, dash), first) &&
           parse_count(span.substr(dash + 1), last) && last >= first;
}

// One request as its callbacks see it.
struct Request {
    Request(RangeSink &s, int64_t f, int64_t t) : sink(s), from(f), to(t) {}
    RangeSink &sink;
    int64_t from, to;
    long status = 0;
    bool accepting = false; // the body is the file's bytes from `from`
    std::string content_range, retry_after, fatal;
    int64_t got = 0;

    bool reached() const { return from + got >= to; }

    // At the end of an answer's headers: whether the transfer goes on.
    bool accept_headers()
    {
        int64_t first = 0, last = 0, total = 0;
        const bool ranged = parse_content_range(content_range, first, last, total);
        // A full answer starts at byte 0, so it is usable only when the request did too. For a
        // later start the body is discarded and the request ends as a network failure.
        if (status == 200 && from == 0) {
            accepting = true; // the server ignored the range: the whole file follows
            to = INT64_MAX;
            return true;
        }
        if (status == 416 && ranged && first < 0 && total <= from) {
            if (!sink.learn_size(total, fatal))
                return false;
            // With to equal to from, reached() holds with no bytes received, so the request counts
            // as done.
            to = from; // a file of unknown size ends before the range
            return true;
        }
        if (status != 206)
            return true; // an error answer, whose body is discarded
        if (!ranged || first != from) {
            fatal = "the download answered another range than the one asked for";
            return false;
        }
        if (total >= 0 && !sink.learn_size(total, fatal))
            return false;
        // The server may send less than asked: for [0, 1000) answered by "bytes 0-499/4000", to
        // becomes 500.
        to = std::min(to, last + 1);
        accepting = true;
        return true;
    }
};

size_t on_header(char *p, size_t size, size_t n, void *ud)
{
    auto &rq = *static_cast<Request *>(ud);
    const size_t len = size * n;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // Each status line begins a new answer on the same request, such as the final one after an
    // interim 100, so headers of the one before must not linger.
    if (line.substr(0, 5) == "HTTP/") {
        const size_t sp = line.find(' ');
        int64_t code = 0;
        rq.status = sp != std::string_view::npos && parse_count(line.substr(sp + 1, 3), code) ? long(code) : 0;
        rq.content_range.clear();
        rq.retry_after.clear();
        return len;
    }
    if (line.empty())
        return rq.status / 100 == 1 || rq.accept_headers() ? len : 0;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return len;
    const std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    if (name == "content-range")
        rq.content_range = value;
    else if (name == "retry-after")
        rq.retry_after = value;
    return len;
}

size_t on_body(char *p, size_t size, size_t n, void *ud)
{
    auto &rq = *static_cast<Request *>(ud);
    const size_t len = size * n;
    // Claiming the bytes as consumed lets an error answer run to its end without a curl write
    // error.
    if (!rq.accepting)
        return len;
    // The limit is asked for again with each piece, as the sink may learn or change it during the
    // transfer.
    const int64_t end = std::min(rq.to, rq.sink.limit() >= 0 ? rq.sink.limit() : rq.to);
    // With end 1000, 900 bytes already reached and a piece of 300, take is 100.
    const size_t take = static_cast<size_t>(std::clamp<int64_t>(end - (rq.from + rq.got), 0, int64_t(len)));
    const size_t stored = take ? rq.sink.store(p, take) : 0;
    rq.got += static_cast<int64_t>(stored);
    if (stored < take)
        return 0; // superseded
    if (take < len) {
        // Moving the end to what has arrived makes reached() true, so the abort that follows is
        // classed as done, not as a failure.
        rq.to = rq.from + rq.got; // every byte wanted is in: the rest is not read
        return 0;
    }
    return len;
}

int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Request *>(ud)->sink.superseded() ? 1 : 0;
}

RangeResult classify(const Request &rq, CURLcode rc, const char *errbuf, const std::string &url,
                     const TransportOptions &net)
{
    RangeResult r;
    r.got = rq.got;
    const std::string host = host_of(url);
    // The sink's stop comes before everything else, as it also shows up as a curl error.
    if (rq.sink.superseded()) {
        r.outcome = RangeOutcome::Superseded;
    } else if (!rq.fatal.empty()) {
        r.outcome = RangeOutcome::Fatal;
        r.message = rq.fatal;
    } else if (rq.reached() || (rc == CURLE_OK && rq.accepting && rq.got > 0)) {
        r.outcome = RangeOutcome::Done; // a shorter answer goes on with the next range
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        // Bytes already received make it a dropped connection, after which the reader resolves the
        // URL again before going on.
        r.outcome = rq.got > 0 ? RangeOutcome::Dropped : RangeOutcome::Network;
        r.message = "the download from " + host + " stalled: no bytes for " + std::to_string(net.low_speed_time_s) + " s";
    } else if (rc != CURLE_OK) {
        r.outcome = rq.got > 0 ? RangeOutcome::Dropped : RangeOutcome::Network;
        r.unreachable = rq.got == 0;
        r.message = "the download from " + host + " failed: " + scrubbed(errbuf[0] ? errbuf : curl_easy_strerror(rc), url);
    } else {
        const long s = rq.status;
        const long wait = rq.retry_after.empty() ? -1 : retry_after_seconds(rq.retry_after);
        r.message = "the download from " + host + " answered " + std::to_string(s);
        if (s == 401 || s == 403 || s == 404 || s == 410) {
            r.outcome = RangeOutcome::Stale;
            r.status = s == 404 || s == 410 ? ZOREL_E_NOTFOUND : ZOREL_E_AUTH;
        } else if ((s == 429 || s == 503) && wait >= 0) {
            r.outcome = RangeOutcome::Throttled;
            r.status = ZOREL_E_RATE;
            r.wait_s = wait;
        } else if (s == 429) {
            r.status = ZOREL_E_RATE;
        } else if (s == 200 || s == 206) {
            r.message += " with no bytes";
        } else if (s < 500) {
            // Other statuses of 500 and up keep the default, a network failure that may be
            // retried.
            r.outcome = RangeOutcome::Fatal;
        }
    }
    return r;
}

} // namespace

RangeResult fetch_range(CURL *h, const std::string &url, const TransportOptions &net, int64_t from, int64_t to,
                        RangeSink &sink)
{
    std::string err;
    if (!configure_byte_transfer(h, url, net, err)) {
        RangeResult r;
        r.outcome = RangeOutcome::Fatal;
        r.message = err;
        return r;
    }
    Request rq(sink, from, to);
    char range[48];
    // HTTP ranges include their last byte, so [0, 1000) is sent as "0-999".
    if (to == INT64_MAX)
        std::snprintf(range, sizeof range, "%lld-", static_cast<long long>(from));
    else
        std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(from), static_cast<long long>(to - 1));
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_RANGE, range);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L << 10);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &rq);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &rq);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &rq);
    // curl calls the progress function only when NOPROGRESS is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call but errbuf does not, and curl keeps only the pointer.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // If the body was cut short at the sink's limit, reached() is true and the count is not the
    // file's size. A size that contradicts the known one sets fatal, so this must precede
    // classify.
    if (rc == CURLE_OK && rq.status == 200 && rq.accepting && !rq.reached())
        sink.learn_size(rq.got, rq.fatal); // the whole file arrived: its size is now known
    return classify(rq, rc, errbuf, url, net);
}

} // namespace trovik
