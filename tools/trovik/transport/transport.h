// The libcurl transport of the host: an ambrelix_io record whose GET cuts the URL at the bearer
// marker (refusing a URL that holds it twice) and sends the token only as "Authorization: Bearer", whose POST sends the body with
// the given content type, and whose buffers are released through free_buf.
//
// TLS peers and host names are always verified; plain HTTP goes only to loopback hosts, never
// through a proxy, so an access token never crosses a network in clear. Redirects are not
// followed. Connections, DNS answers and TLS sessions are shared by every handle of the process;
// each thread keeps its own easy handle. Answers are accepted compressed, over HTTP/2 where TLS
// offers it; a JSON answer larger than the cap is refused. Answers 429 and 503 that carry
// Retry-After are retried after that wait a bounded number of times. URLs of the built-in Graph
// root and token endpoint can be sent elsewhere (a local emulator), next links included; a URL on
// such a host outside the rewritten prefix is refused, so a token meant for one never reaches the
// other. The command line may rewrite each URL further and watch each answer (it shapes and counts
// Graph's pages, which the transport knows nothing of); a message that quotes the URLs the library
// asked for can be turned to name the URLs sent instead.
#ifndef TROVIK_TOOL_TRANSPORT_H
#define TROVIK_TOOL_TRANSPORT_H

#include "ambrelix-io.h"
#include "transport/transport_options.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

typedef void CURL;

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

// One HTTP exchange as the transport saw it.
struct Exchange {
    bool answered = false; // an HTTP answer arrived (any status)
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case; the last of each name
    std::string error;                          // why no answer arrived (never holds a token)
    int retries = 0;
};

// The host's URL policy and time-outs on an easy handle for a byte transfer (a download URL):
// the URL, protocols, verification, no proxy towards loopback, no redirects, the connect
// time-out and the no-progress limit instead of a total time. false with a message when the URL
// may not be fetched (not http(s), plain HTTP to a host that is not loopback, user-info).
bool configure_byte_transfer(CURL *h, const std::string &url, const TransportOptions &opts, std::string &err);

// Bounds the requests of the Transport that the constructing thread sends while it lives: each
// waits (to connect, for its answer, for a Retry-After) only until the deadline, and one asked for
// after it fails at once, unsent. A bound inside another keeps the nearer deadline. A reader that
// resolves a download URL again mid-stream does it under one, so a Graph that hangs holds the
// stream no longer than its no-progress limit.
class RequestDeadline {
public:
    explicit RequestDeadline(std::chrono::steady_clock::time_point until);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline &) = delete;
    RequestDeadline &operator=(const RequestDeadline &) = delete;

private:
    std::chrono::steady_clock::time_point outer_;
};

class Transport {
public:
    explicit Transport(TransportOptions opts);
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // The record to hand to the library; ctx points at this transport.
    const ambrelix_io *io() const { return &io_; }
    const TransportOptions &options() const { return opts_; }

    // The URL after the prefix rewrites; false when the URL does not parse or lies on a rewritten
    // host outside the rewritten prefix.
    bool rewrite(const std::string &url, std::string &out, std::string &err) const;
    // The URL a request for url is sent to: the prefix rewrites, then request_url; false as rewrite.
    bool target(const std::string &url, std::string &out, std::string &err) const;
    // text with each URL it quotes as a word of its own (as the library's messages quote the URL
    // they asked for, a colon may end the word) replaced by the URL that request is sent to.
    std::string naming_sent_urls(const std::string &text) const;

    // A GET with extra request header lines (no bearer marker handling) and a form POST; both go
    // to target(url) and retry as described above.
    Exchange get(const std::string &url, const std::vector<std::string> &headers = {});
    Exchange post(const std::string &url, const std::string &body, const std::string &content_type);

    // Set before the record is used; the hooks are called on the thread that sends the request.
    GrantGate *gate = nullptr;
    // The URL to send instead of the rewritten one (unset: as it is).
    std::function<std::string(const std::string &url)> request_url;
    // Every exchange that was sent, once its retries are over, with the URL it went to.
    std::function<void(const std::string &url, const Exchange &ex)> on_answer;

    std::atomic<long> gets{0}, posts{0}, retries{0};

private:
    Exchange perform(const std::string &url, const std::string *body, const std::vector<std::string> &headers);
    Exchange request(const std::string &url, const std::string *body, const std::vector<std::string> &headers);
    Exchange grant(const std::string &url, const std::string &body, const std::vector<std::string> &headers);

    static int c_get(void *ctx, const char *url, char **b, long *code, char **e);
    static int c_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code,
                      char **e);
    static void c_free(void *ctx, void *p);

    TransportOptions opts_;
    ambrelix_io io_{};
};

// Splits "url#TROVIK-BEARER:token" at the marker; token is empty without one. false when the
// marker comes more than once: the library marks a URL that may have come from Graph (a next link),
// and cut at the first marker the text after it, chosen by the server, would go out as the token.
bool split_bearer(const std::string &in, std::string &url, std::string &token);

// Seconds to wait for a Retry-After value (delta seconds or an HTTP date), or -1 when unusable.
long retry_after_seconds(const std::string &value);

// The value of one field of an application/x-www-form-urlencoded body, decoded; "" when absent.
std::string form_field(const std::string &body, const std::string &name);

// Initialises libcurl and the process-wide share once.
void transport_global_init();

} // namespace trovik

#endif
