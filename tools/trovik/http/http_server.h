// The one embedded HTTP server of the host (serve, its WebDAV face, and login's redirect), on GNU
// libmicrohttpd in its strict mode: a thread per connection and a per-connection idle time-out
// from the library; a deadline for each request head, a cap of connections per peer address and
// for the server (see connection_guard.h); request bodies capped, and a connection closed after
// a request it could not frame. Handlers see a parsed request and return a response whose body
// is either fixed or pulled from a callback as the client takes it (back-pressure: the callback
// is called again only when the socket has room).
#ifndef TROVIK_TOOL_HTTP_SERVER_H
#define TROVIK_TOOL_HTTP_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovik {

struct HttpRequest {
    std::string method;     // as sent: "GET", "HEAD", "PROPFIND", ...
    std::string version;    // "HTTP/1.1" or "HTTP/1.0"
    std::string raw_target; // the request target as sent, query included
    std::string path;       // the target's path, percent-decoded ("/Music/a b.flac")
    std::string query;      // the raw query after '?', "" when none
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case, in order
    std::string body;       // the request body (at most the server's body cap)
    std::string peer;       // the client's address ("127.0.0.1", "::1")
    std::string local;      // the address the connection arrived on
    std::chrono::steady_clock::time_point started; // when the request line arrived

    // The first header of that (lower-case) name, or null.
    const std::string *header(std::string_view name) const;
};

// Pulls the next bytes of a streamed body into buf (at most max); returns the count, 0 at the
// end, or -1 to cut the connection (a body whose length was promised is then never padded).
using BodyPull = std::function<long(uint64_t offset, char *buf, size_t max)>;

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Length is the server's
    std::string body;      // the body, unless pull is set
    BodyPull pull;         // a streamed body of pull_length bytes (-1: until pull returns 0)
    int64_t pull_length = -1;
    bool omit_body = false; // HEAD: headers as for GET (Content-Length included), no body
};

HttpResponse text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;
// One line per finished request, for the server's log.
using HttpLogger = std::function<void(const HttpRequest &, int status, uint64_t bytes_sent)>;

struct HttpServerOptions {
    std::string address = "127.0.0.1"; // an IPv4 or IPv6 literal
    int port = 0;                       // 0: a free port
    unsigned connection_limit = 512;    // past it, a new connection's request is answered 503
    unsigned per_peer_limit = 64;       // connections of one peer address (see connection_guard.h)
    unsigned head_timeout_s = 10;       // for a complete request head, however slowly it comes
    unsigned idle_timeout_s = 60;       // a connection idle this long in a body or an answer is closed
    size_t body_limit = 1 << 20;        // a larger request body answers 413
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer(); // stops the server
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Starts listening; false with a message when it cannot.
    bool start(const HttpServerOptions &opts, HttpHandler handler, HttpLogger logger, std::string &err);
    int port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace trovik

#endif
