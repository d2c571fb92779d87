// The libcurl transport of the command-line host: an ambrelix_io record whose GET cuts the URL at
// the first bearer marker and sends the token as "Authorization: Bearer", whose POST sends the body
// with the given content type, and whose buffers are released through free_buf.
//
// TLS peers and host names are always verified; plain HTTP is allowed to loopback hosts only, so an
// access token never crosses a network in clear. Redirects are not followed. Each thread keeps its
// own easy handle, so connections are reused and concurrent calls are safe. Answers 429 and 503
// that carry Retry-After are retried after that wait a bounded number of times; the last answer is
// handed on. URL prefixes can be rewritten (the built-in Graph root and token endpoint towards a
// local emulator, next links included).
#ifndef TROVIK_TOOL_TRANSPORT_H
#define TROVIK_TOOL_TRANSPORT_H

#include "ambrelix-io.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace trovik {

inline constexpr const char *kGraphRoot = "https://graph.microsoft.com/v1.0";
inline constexpr const char *kTokenUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
inline constexpr const char *kAuthorizeUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";

// Wraps every refresh-token grant the library sends: enter before the POST (false stops it with a
// transport failure carrying the message) with the refresh token of the request's form, which
// enter may replace with a newer one (the form then carries that one); leave after it with the
// token sent and the refresh token the answer carried ("" when none). Both are called on the
// thread that sends the grant.
class GrantGate {
public:
    virtual ~GrantGate() = default;
    virtual bool enter(std::string &token, std::string &err) = 0;
    virtual void leave(const std::string &presented, const std::string &rotated) = 0;
};

struct Rewrite {
    std::string from; // prefix as the library writes it
    std::string to;   // replacement
};

struct TransportOptions {
    std::vector<Rewrite> rewrites;
    long connect_timeout_ms = 15000;
    long timeout_ms = 120000;
    int max_retries = 3;      // retries of one request after 429 or 503 with Retry-After
    long max_retry_wait_s = 120; // a longer Retry-After is not waited for; the answer is handed on
    std::string user_agent = "trovik/1.0";
};

// One HTTP exchange as the transport saw it.
struct Exchange {
    bool answered = false;               // an HTTP answer arrived (any status)
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case; the last of each name
    std::string error;                   // why no answer arrived (never holds a token)
    int retries = 0;
};

class Transport {
public:
    explicit Transport(TransportOptions opts);
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // The record to hand to the library; ctx points at this transport.
    const ambrelix_io *io() const { return &io_; }

    // The URL after the prefix rewrites (the first matching rule wins; a prefix matches only up to
    // the end of the URL, a solidus, a question mark or a number sign).
    std::string rewrite(const std::string &url) const;

    // A GET with extra request header lines (no bearer marker handling) and a form POST; both
    // rewrite the URL and retry as described above.
    Exchange get(const std::string &url, const std::vector<std::string> &headers = {});
    Exchange post(const std::string &url, const std::string &body, const std::string &content_type);

    // Observers, set before the record is used; they may be called from any thread, one at a time.
    // on_refresh_token: a token answer (any successful POST answer) carried this refresh token.
    std::function<void(const std::string &)> on_refresh_token;
    // on_children_page: a successful GET answered a children page holding this many items.
    std::function<void(size_t)> on_children_page;

    std::atomic<long> gets{0}, posts{0}, retries{0};

private:
    Exchange perform(const char *method, const std::string &url, const std::string *body,
                     const std::vector<std::string> &headers);
    Exchange request(const char *method, const std::string &url, const std::string *body,
                     const std::vector<std::string> &headers);
    void observe(bool post, const std::string &url, const Exchange &ex);

    static int c_get(void *ctx, const char *url, char **b, long *code, char **e);
    static int c_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
                      char **e);
    static void c_free(void *ctx, void *p);

    TransportOptions opts_;
    ambrelix_io io_{};
    std::mutex observer_lock_;
};

// Splits "url#TROVIK-BEARER:token" at the first marker; token is empty without one.
void split_bearer(const std::string &in, std::string &url, std::string &token);

// Seconds to wait for a Retry-After value (delta seconds or an HTTP date), or -1 when unusable.
long retry_after_seconds(const std::string &value);

// Initialises libcurl once for the process.
void transport_global_init();

} // namespace trovik

#endif
