#include "transport/transport.h"

#include "base/ascii.h"
#include "base/json_util.h"
#include "base/net_text.h"
#include "base/safe_text.h"
#include "base/secrets.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace trovik {

namespace {

// Connections the process-wide share keeps open. libcurl's default (5) counts the connections in
// use too, so with more than five transfers at once every connection handed back closed one that
// was idle, often itself: tree with 8 jobs opened a connection per folder. This bound is above the
// transfers the host runs at once (tree's most jobs, the servers' threads), so each one finds an
// idle connection again.
constexpr long kPooledConnections = 64;

// The process-wide share: connections, DNS answers and TLS sessions, each behind its own lock.
struct Share {
    CURLSH *sh = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL *, curl_lock_data d, curl_lock_access, void *ud)
    {
        static_cast<Share *>(ud)->locks[d].lock();
    }
    static void unlock(CURL *, curl_lock_data d, void *ud) { static_cast<Share *>(ud)->locks[d].unlock(); }

    Share()
    {
        sh = curl_share_init();
        curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
};

Share &share()
{
    static Share *s = new Share; // lives as long as the process: handles may outlive statics
    return *s;
}

// One easy handle per thread for the library's requests, reused so its settings stay put.
struct EasyHandle {
    CURL *h = nullptr;
    ~EasyHandle()
    {
        if (h)
            curl_easy_cleanup(h);
    }
    CURL *fresh()
    {
        if (!h)
            h = curl_easy_init();
        else
            curl_easy_reset(h);
        return h;
    }
};
thread_local EasyHandle t_easy;

// The nearest RequestDeadline of this thread (max: none).
thread_local std::chrono::steady_clock::time_point t_deadline = std::chrono::steady_clock::time_point::max();

// Milliseconds left before this thread's deadline: LONG_MAX without one, 0 once it has passed.
long ms_before_deadline()
{
    if (t_deadline == std::chrono::steady_clock::time_point::max())
        return LONG_MAX;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_deadline - std::chrono::steady_clock::now());
    return std::clamp<long>(left.count(), 0, LONG_MAX);
}

struct Sink {
    std::string *body;
    std::map<std::string, std::string> *headers;
    size_t cap;
    bool too_big = false;
};

size_t on_body(char *p, size_t size, size_t n, void *ud)
{
    auto *s = static_cast<Sink *>(ud);
    size_t len = size * n;
    if (s->body->size() + len > s->cap) {
        s->too_big = true;
        return 0;
    }
    s->body->append(p, len);
    return len;
}

size_t on_header(char *p, size_t size, size_t n, void *ud)
{
    auto *s = static_cast<Sink *>(ud);
    size_t len = size * n;
    std::string line(p, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        s->headers->clear(); // a new answer (after an interim 1xx) starts its own header block
        return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return len;
    std::string name = ascii_lower(std::string_view(line).substr(0, colon));
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
        v++;
    (*s->headers)[name] = line.substr(v);
    return len;
}

char *heap_copy(const std::string &s)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

// Hands an exchange to the library in the record's terms.
int deliver(const Exchange &ex, char **b, long *code, char **e)
{
    if (!ex.answered) {
        if (e)
            *e = heap_copy(ex.error);
        return -1;
    }
    char *body = heap_copy(ex.body);
    if (!body) {
        if (e)
            *e = heap_copy("transport: out of memory");
        return -1;
    }
    if (b)
        *b = body;
    else
        std::free(body);
    if (code)
        *code = ex.status;
    return 0;
}

// The policy every request of the host follows, JSON and bytes alike.
bool apply_policy(CURL *h, const std::string &url, const TransportOptions &opts, std::string &err)
{
    UrlParts u;
    if (!parse_url(url, u)) {
        err = "transport: the URL does not parse (or carries user-info)";
        return false;
    }
    bool loopback = is_loopback_host(u.host);
    if (u.scheme != "https" && !loopback) {
        err = "transport: refusing " + u.scheme + " to " + u.host + " (only HTTPS, or plain HTTP to loopback)";
        return false;
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share().sh);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kPooledConnections);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Loopback traffic never goes through a proxy: a proxy would see plain-HTTP tokens.
    if (loopback)
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opts.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
    return true;
}

} // namespace

void transport_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share();
    });
}

bool configure_byte_transfer(CURL *h, const std::string &url, const TransportOptions &opts, std::string &err)
{
    if (!apply_policy(h, url, opts, err))
        return false;
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr); // byte ranges are of the file itself
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, opts.low_speed_time_s);
    return true;
}

bool split_bearer(const std::string &in, std::string &url, std::string &token)
{
    size_t pos = in.find(AMBRELIX_BEARER_MARKER);
    if (pos == std::string::npos) {
        url = in;
        token.clear();
        return true;
    }
    url = in.substr(0, pos);
    token = in.substr(pos + AMBRELIX_BEARER_MARKER_LEN);
    return token.find(AMBRELIX_BEARER_MARKER) == std::string::npos;
}

long retry_after_seconds(const std::string &value)
{
    size_t a = value.find_first_not_of(" \t");
    if (a == std::string::npos)
        return -1;
    size_t z = value.find_last_not_of(" \t");
    std::string v = value.substr(a, z - a + 1);
    bool digits = !v.empty();
    for (unsigned char c : v)
        digits = digits && std::isdigit(c);
    if (digits)
        return v.size() > 9 ? -1 : std::strtol(v.c_str(), nullptr, 10);
    time_t when = curl_getdate(v.c_str(), nullptr);
    if (when == -1)
        return -1;
    long wait = static_cast<long>(when - std::time(nullptr));
    return wait < 0 ? 0 : wait;
}

// The decoded value of body's first field name, and where its encoded text lies ({npos, 0} when
// there is none).
static std::pair<size_t, size_t> form_value(const std::string &body, const std::string &name, std::string &value)
{
    for (const QueryField &f : query_fields(body)) {
        std::string key;
        if (f.has_value && form_decode(f.name, key) && key == name && form_decode(f.value, value))
            return {f.value_at, f.value.size()};
    }
    value.clear();
    return {std::string::npos, 0};
}

std::string form_field(const std::string &body, const std::string &name)
{
    std::string value;
    form_value(body, name, value);
    return value;
}

RequestDeadline::RequestDeadline(std::chrono::steady_clock::time_point until) : outer_(t_deadline)
{
    t_deadline = std::min(t_deadline, until);
}

RequestDeadline::~RequestDeadline()
{
    t_deadline = outer_;
}

Transport::Transport(TransportOptions opts) : opts_(std::move(opts))
{
    transport_global_init();
    io_.ctx = this;
    io_.http_get = &Transport::c_get;
    io_.http_post = &Transport::c_post;
    io_.free_buf = &Transport::c_free;
}

bool Transport::rewrite(const std::string &url, std::string &out, std::string &err) const
{
    UrlParts u;
    if (!parse_url(url, u)) {
        err = "transport: the URL does not parse (or carries user-info)";
        return false;
    }
    bool same_host = false;
    for (const Rewrite &r : opts_.rewrites) {
        UrlParts from;
        if (!parse_url(r.from, from) || u.scheme != from.scheme || u.host != from.host || u.port != from.port)
            continue;
        same_host = true;
        std::string prefix = from.path == "/" ? "" : from.path;
        bool inside = u.path.compare(0, prefix.size(), prefix) == 0 &&
                      (u.path.size() == prefix.size() || u.path[prefix.size()] == '/');
        if (inside) {
            out = r.to + u.path.substr(prefix.size()) + (u.query.empty() ? "" : "?" + u.query);
            return true;
        }
    }
    if (same_host) {
        err = "transport: refusing a URL on " + u.host + " outside the prefixes sent elsewhere";
        return false;
    }
    out = url;
    return true;
}

Exchange Transport::perform(const std::string &url, const std::string *body, const std::vector<std::string> &headers)
{
    Exchange ex;
    CURL *h = t_easy.fresh();
    if (!h) {
        ex.error = "transport: curl_easy_init failed";
        return ex;
    }
    if (!apply_policy(h, url, opts_, ex.error))
        return ex;
    Sink sink{&ex.body, &ex.headers, opts_.max_answer_bytes};
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_slist *list = nullptr;
    for (const std::string &line : headers)
        list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // The total bound takes in the connect; the caller's deadline may be nearer than either.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(std::min(opts_.timeout_ms, ms_before_deadline()), 1L));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(h);
    // The header list held the bearer credential: it is freed right away and the handle forgets it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
        ex.answered = true;
    } else if (sink.too_big) {
        ex.error = "transport: the answer is larger than " + std::to_string(opts_.max_answer_bytes >> 20) +
                   " MiB; refused";
    } else {
        ex.error = std::string("transport: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (!ex.answered)
        ex.body.clear();
    return ex;
}

bool Transport::target(const std::string &url, std::string &out, std::string &err) const
{
    if (!rewrite(url, out, err))
        return false;
    if (request_url)
        out = request_url(out);
    return true;
}

std::string Transport::naming_sent_urls(const std::string &text) const
{
    static const char *const kSpace = " \t\r\n";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find_first_of(kSpace, at), text.size());
        std::string word = text.substr(at, end - at), sent, err;
        bool colon = !word.empty() && word.back() == ':';
        std::string url = colon ? word.substr(0, word.size() - 1) : word;
        bool quoted = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
        out += quoted && target(url, sent, err) ? sent + (colon ? ":" : "") : word;
        at = std::min(text.find_first_not_of(kSpace, end), text.size());
        out.append(text, end, at - end);
    }
    return out;
}

Exchange Transport::request(const std::string &url, const std::string *body, const std::vector<std::string> &headers)
{
    std::string sent;
    Exchange refused;
    if (!target(url, sent, refused.error))
        return refused;
    if (ms_before_deadline() == 0) {
        refused.error = "transport: not sent: the time allowed for it had run out";
        return refused;
    }
    for (int attempt = 0;; ++attempt) {
        Exchange ex = perform(sent, body, headers);
        ex.retries = attempt;
        if (ex.answered && (ex.status == 429 || ex.status == 503) && attempt < opts_.max_retries) {
            auto it = ex.headers.find("retry-after");
            long wait = it == ex.headers.end() ? -1 : retry_after_seconds(it->second);
            if (wait >= 0 && wait <= opts_.max_retry_wait_s && wait * 1000 < ms_before_deadline()) {
                retries++;
                std::this_thread::sleep_for(std::chrono::seconds(wait));
                continue;
            }
        }
        if (on_answer)
            on_answer(sent, ex);
        return ex;
    }
}

// A refresh-token grant passes the gate: the account's lock is held across it and its write-back.
Exchange Transport::grant(const std::string &url, const std::string &body, const std::vector<std::string> &headers)
{
    std::string presented = form_field(body, "refresh_token");
    if (!gate || presented.empty())
        return request(url, &body, headers);
    Exchange ex;
    std::string sent = presented;
    if (!gate->enter(sent, ex.error))
        return ex;
    // The gate hands over the settings file's token when another process rotated it meanwhile.
    std::string form = body;
    if (sent != presented) {
        auto [at, length] = form_value(body, "refresh_token", presented);
        form.replace(at, length, percent_encode(sent));
    }
    ex = request(url, &form, headers);
    std::string rotated;
    if (ex.answered && ex.status == 200) {
        JsonDoc doc(ex.body);
        rotated = json_str(doc.root(), "refresh_token").value_or("");
        secrets().add(rotated);
        secrets().add(json_str(doc.root(), "access_token").value_or(""));
    }
    gate->leave(sent, rotated);
    return ex;
}

Exchange Transport::get(const std::string &url, const std::vector<std::string> &headers)
{
    gets++;
    return request(url, nullptr, headers);
}

Exchange Transport::post(const std::string &url, const std::string &body, const std::string &content_type)
{
    posts++;
    std::vector<std::string> headers{"Accept: application/json", "Expect:"};
    if (!content_type.empty())
        headers.push_back("Content-Type: " + content_type);
    if (form_field(body, "grant_type") == "refresh_token")
        return grant(url, body, headers);
    return request(url, &body, headers);
}

int Transport::c_get(void *ctx, const char *url, char **b, long *code, char **e)
{
    try {
        auto *t = static_cast<Transport *>(ctx);
        if (!t || !url) {
            if (e)
                *e = heap_copy("transport: no URL");
            return -1;
        }
        std::string asked, token;
        if (!split_bearer(url, asked, token)) {
            if (e)
                *e = heap_copy("transport: refusing a URL that holds the bearer marker more than once");
            return -1;
        }
        std::vector<std::string> headers{"Accept: application/json"};
        if (!token.empty()) {
            if (has_control(token)) {
                if (e)
                    *e = heap_copy("transport: the access token holds a control character");
                return -1;
            }
            secrets().add(token);
            headers.push_back("Authorization: Bearer " + token);
        }
        return deliver(t->get(asked, headers), b, code, e);
    } catch (...) {
        if (e)
            *e = heap_copy("transport: out of memory");
        return -1;
    }
}

int Transport::c_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
                      char **e)
{
    try {
        auto *t = static_cast<Transport *>(ctx);
        if (!t || !url) {
            if (e)
                *e = heap_copy("transport: no URL");
            return -1;
        }
        Exchange ex = t->post(url, body ? body : "", ct ? ct : "");
        return deliver(ex, b, code, e);
    } catch (...) {
        if (e)
            *e = heap_copy("transport: out of memory");
        return -1;
    }
}

void Transport::c_free(void *, void *p)
{
    std::free(p);
}

} // namespace trovik
