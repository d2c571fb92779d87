#include "transport.h"

#include "json_util.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace trovik {

namespace {

constexpr size_t kMaxBody = size_t(256) << 20;

// One easy handle per thread: connections and TLS sessions are reused between the requests of a
// thread, and no handle is ever shared between threads.
struct EasyHandle {
    CURL *h = nullptr;
    ~EasyHandle()
    {
        if (h)
            curl_easy_cleanup(h);
    }
    // Returns a handle with default options, or null when libcurl cannot create one. A reset keeps
    // live connections but drops options, so nothing set for the previous request, such as its
    // POST body, leaks into the next.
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

struct Sink {
    std::string *body;
    std::map<std::string, std::string> *headers;
    bool too_big = false;
};

size_t on_body(char *p, size_t size, size_t n, void *ud)
{
    auto *s = static_cast<Sink *>(ud);
    size_t len = size * n;
    if (s->body->size() + len > kMaxBody) {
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
    // libcurl's header data is not NUL-terminated, hence the explicit length. Lines that are
    // skipped still return len, because a different count would abort the transfer.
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
    // Header names are case-insensitive, so "Retry-After: 5" is stored as "retry-after" with value
    // "5", the spelling request looks up.
    std::string name = line.substr(0, colon);
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
        v++;
    (*s->headers)[name] = line.substr(v);
    return len;
}

// Guards a token before it is put in a header line, where a CR or LF would end the line early.
// Bytes from 0x80 up pass.
bool has_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool loopback_host(const std::string &host)
{
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" || host == "::1";
}

// Scheme and host of url, through curl's own URL parser; false when url does not parse.
bool scheme_and_host(const std::string &url, std::string &scheme, std::string &host)
{
    CURLU *u = curl_url();
    if (!u)
        return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *s = nullptr, *h = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
            scheme = s;
            host = h;
            for (char &c : scheme)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ok = true;
        }
        curl_free(s);
        curl_free(h);
    }
    curl_url_cleanup(u);
    return ok;
}

// Uses malloc because the library gives these buffers back through c_free, which calls free.
// Returns null when memory runs out.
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
    // Failure means that no HTTP answer arrived; a 404 is still a delivery, returning 0 with its
    // status and body. On failure the body and code outputs are left untouched.
    if (!ex.answered) {
        if (e)
            *e = heap_copy(ex.error);
        return -1;
    }
    // Copied before an output is written, so running out of memory is reported as a failure and
    // not as an answer without a body.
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

} // namespace

void transport_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void split_bearer(const std::string &in, std::string &url, std::string &token)
{
    size_t pos = in.find(AMBRELIX_BEARER_MARKER);
    if (pos == std::string::npos) {
        url = in;
        token.clear();
        return;
    }
    url = in.substr(0, pos);
    // Taken as is, without decoding: a second marker would remain part of the token.
    token = in.substr(pos + AMBRELIX_BEARER_MARKER_LEN);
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
    // Nine digits fit even a 32-bit long; longer numbers are treated as unusable. "120" gives 120.
    if (digits)
        return v.size() > 9 ? -1 : std::strtol(v.c_str(), nullptr, 10);
    time_t when = curl_getdate(v.c_str(), nullptr);
    if (when == -1)
        return -1;
    long wait = static_cast<long>(when - std::time(nullptr));
    // A date already past means no wait, so it yields 0 and not -1, which would stop the retry.
    return wait < 0 ? 0 : wait;
}

Transport::Transport(TransportOptions opts) : opts_(std::move(opts))
{
    transport_global_init();
    // The callbacks are static and get the object back through ctx, so the Transport must outlive
    // each use of the record.
    io_.ctx = this;
    io_.http_get = &Transport::c_get;
    io_.http_post = &Transport::c_post;
    io_.free_buf = &Transport::c_free;
}

std::string Transport::rewrite(const std::string &url) const
{
    for (const Rewrite &r : opts_.rewrites) {
        if (r.from.empty() || url.compare(0, r.from.size(), r.from) != 0)
            continue;
        if (url.size() > r.from.size() && !std::strchr("/?#", url[r.from.size()]))
            continue;
        return r.to + url.substr(r.from.size());
    }
    return url;
}

Exchange Transport::perform(const char *method, const std::string &url, const std::string *body,
                            const std::vector<std::string> &headers)
{
    Exchange ex;
    std::string scheme, host;
    if (!scheme_and_host(url, scheme, host)) {
        ex.error = "transport: the URL does not parse";
        return ex;
    }
    if (scheme != "https" && !(scheme == "http" && loopback_host(host))) {
        ex.error = "transport: refusing " + scheme + " to " + host + " (only HTTPS, or plain HTTP to loopback)";
        return ex;
    }
    CURL *h = t_easy.fresh();
    if (!h) {
        ex.error = "transport: curl_easy_init failed";
        return ex;
    }
    Sink sink{&ex.body, &ex.headers};
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_slist *list = nullptr;
    for (const std::string &line : headers)
        list = curl_slist_append(list, line.c_str());

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opts_.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, opts_.timeout_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.user_agent.c_str());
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
    (void)method;

    CURLcode rc = curl_easy_perform(h);
    // The header list held the bearer credential: it is freed right away and the handle forgets it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
        ex.answered = true;
    } else if (sink.too_big) {
        ex.error = "transport: the answer is larger than 256 MiB";
    } else {
        ex.error = std::string("transport: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (!ex.answered)
        ex.body.clear();
    return ex;
}

Exchange Transport::request(const char *method, const std::string &url, const std::string *body,
                            const std::vector<std::string> &headers)
{
    const std::string target = rewrite(url);
    for (int attempt = 0;; ++attempt) {
        Exchange ex = perform(method, target, body, headers);
        ex.retries = attempt;
        if (ex.answered && (ex.status == 429 || ex.status == 503) && attempt < opts_.max_retries) {
            auto it = ex.headers.find("retry-after");
            long wait = it == ex.headers.end() ? -1 : retry_after_seconds(it->second);
            if (wait >= 0 && wait <= opts_.max_retry_wait_s) {
                retries++;
                std::this_thread::sleep_for(std::chrono::seconds(wait));
                continue;
            }
        }
        return ex;
    }
}

void Transport::observe(bool post, const std::string &url, const Exchange &ex)
{
    if (!ex.answered || ex.status != 200)
        return;
    if (post && on_refresh_token) {
        JsonDoc doc(ex.body);
        auto rt = json_str(doc.root(), "refresh_token");
        if (rt && !rt->empty()) {
            std::lock_guard<std::mutex> g(observer_lock_);
            on_refresh_token(*rt);
        }
    } else if (!post && on_children_page && url.find("/children") != std::string::npos) {
        JsonDoc doc(ex.body);
        yyjson_val *value = yyjson_is_obj(doc.root()) ? yyjson_obj_get(doc.root(), "value") : nullptr;
        if (yyjson_is_arr(value)) {
            std::lock_guard<std::mutex> g(observer_lock_);
            on_children_page(yyjson_arr_size(value));
        }
    }
}

Exchange Transport::get(const std::string &url, const std::vector<std::string> &headers)
{
    gets++;
    return request("GET", url, nullptr, headers);
}

Exchange Transport::post(const std::string &url, const std::string &body, const std::string &content_type)
{
    posts++;
    std::vector<std::string> headers{"Accept: application/json", "Expect:"};
    if (!content_type.empty())
        headers.push_back("Content-Type: " + content_type);
    Exchange ex = request("POST", url, &body, headers);
    observe(true, url, ex);
    return ex;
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
        std::string target, token;
        split_bearer(url, target, token);
        std::vector<std::string> headers{"Accept: application/json"};
        if (!token.empty()) {
            if (has_control(token)) {
                if (e)
                    *e = heap_copy("transport: the access token holds a control character");
                return -1;
            }
            headers.push_back("Authorization: Bearer " + token);
        }
        t->gets++;
        Exchange ex = t->request("GET", target, nullptr, headers);
        t->observe(false, target, ex);
        return deliver(ex, b, code, e);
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
        // A null body is sent as an empty one. A null content type adds no header line, which
        // leaves libcurl's form default in place.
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
    // Matches the malloc in heap_copy; a null pointer is a no-op.
    std::free(p);
}

} // namespace trovik
