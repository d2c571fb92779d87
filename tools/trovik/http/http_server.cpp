#include "http/http_server.h"

#include "base/ascii.h"
#include "base/net_text.h"
#include "http/connection_guard.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace trovik {

const std::string *HttpRequest::header(std::string_view name) const
{
    for (const auto &[k, v] : headers)
        if (k == name)
            return &v;
    return nullptr;
}

HttpResponse text_response(int status, std::string body, std::string content_type)
{
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

namespace {

// What the callbacks of one server share.
struct Handlers {
    HttpServerOptions opts;
    HttpHandler handler;
    HttpLogger logger;
    std::unique_ptr<ConnectionGuard> guard;
};

constexpr size_t kPullBlock = 64 * 1024;          // bytes asked of a pulled body at a time
constexpr size_t kConnectionMemory = 256 * 1024;   // per connection: request head, read and write buffers
// Connections past the cap that are still taken, to be answered 503 rather than cut at once.
constexpr unsigned kRefusalRoom = 64;
constexpr const char *kRetryAfterSeconds = "5";

// One request from its request line to the end of its response; MHD keeps a pointer to it in the
// request's context, and a pulled body keeps it alive for as long as MHD keeps the response.
struct Exchange {
    HttpRequest req;
    bool begun = false;     // the head has been read into req
    bool too_large = false; // the body passed the cap; the rest is dropped
    int status = 0;
    bool head = false;
    uint64_t fixed_bytes = 0;
    std::atomic<uint64_t> pulled_bytes{0};
};
using ExchangePtr = std::shared_ptr<Exchange>;

struct Pulled {
    BodyPull pull; // empty: a HEAD answer whose body is never asked for
    ExchangePtr exchange;
};

// The numeric text of a socket address; an IPv4 client of a dual-stack socket shows as IPv4.
std::string address_text(const sockaddr *sa)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (!sa)
        return "";
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

MHD_Result add_header(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto *headers = static_cast<std::vector<std::pair<std::string, std::string>> *>(cls);
    headers->emplace_back(ascii_lower(key ? key : ""), value ? value : "");
    return MHD_YES;
}

// The request's head: method, version, target, headers, addresses. false when the target's path
// is not well percent-encoded.
bool read_head(MHD_Connection *conn, const char *method, const char *version, HttpRequest &req)
{
    req.method = method;
    req.version = version;
    size_t q = req.raw_target.find('?');
    req.query = q == std::string::npos ? "" : req.raw_target.substr(q + 1);
    MHD_get_connection_values(conn, MHD_HEADER_KIND, add_header, &req.headers);
    if (const MHD_ConnectionInfo *ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        req.peer = address_text(ci->client_addr);
    if (const MHD_ConnectionInfo *ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (getsockname(ci->connect_fd, reinterpret_cast<sockaddr *>(&local), &len) == 0)
            req.local = address_text(reinterpret_cast<const sockaddr *>(&local));
    }
    // Decoded here, not through MHD's own unescaping of the path, so that a %00 stays a byte of the
    // path instead of cutting it there; '+' is itself in a path.
    return percent_decode(std::string_view(req.raw_target).substr(0, q), req.path);
}

ssize_t pull_body(void *cls, uint64_t pos, char *buf, size_t max)
{
    auto *p = static_cast<Pulled *>(cls);
    if (!p->pull)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    long n;
    try {
        n = p->pull(pos, buf, max);
    } catch (...) {
        n = -1;
    }
    if (n < 0)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    if (n == 0)
        return MHD_CONTENT_READER_END_OF_STREAM;
    p->exchange->pulled_bytes += static_cast<uint64_t>(n);
    return n;
}

void free_pulled(void *cls)
{
    delete static_cast<Pulled *>(cls);
}

// The MHD response of a handler's answer. A HEAD answer marked omit_body keeps the length of the
// body it stands for, and its body is never pulled (MHD sends no body to HEAD).
MHD_Response *make_response(HttpResponse &res, const ExchangePtr &ex)
{
    MHD_Response *r;
    bool omitted = res.omit_body && ex->head;
    if (res.pull || omitted) {
        uint64_t size = res.pull ? (res.pull_length < 0 ? MHD_SIZE_UNKNOWN : static_cast<uint64_t>(res.pull_length))
                                 : res.body.size();
        auto *p = new Pulled{omitted ? BodyPull() : std::move(res.pull), ex};
        r = MHD_create_response_from_callback(size, kPullBlock, pull_body, p, free_pulled);
        if (!r)
            delete p;
    } else {
        r = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
        ex->fixed_bytes = ex->head ? 0 : res.body.size();
    }
    if (!r)
        return nullptr;
    bool closes = false;
    for (const auto &[name, value] : res.headers) {
        closes = closes || strcasecmp(name.c_str(), "Connection") == 0;
        if (strcasecmp(name.c_str(), "Content-Length") != 0)
            MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    // After a request that could not be read or whose body was not taken, what follows on the
    // connection cannot be trusted to start the next request.
    if (!closes && (res.status == 400 || res.status == 413))
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    return r;
}

MHD_Result send(MHD_Connection *conn, Exchange &ex, const ExchangePtr &keep, HttpResponse res)
{
    MHD_Response *r = make_response(res, keep);
    if (!r)
        return MHD_NO;
    ex.status = res.status;
    MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    return ok;
}

ConnectionGuard::Slot *slot_of(MHD_Connection *conn)
{
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci ? static_cast<ConnectionGuard::Slot *>(ci->socket_context) : nullptr;
}

void on_connection(void *cls, MHD_Connection *conn, void **socket_context, MHD_ConnectionNotificationCode code)
{
    ConnectionGuard &guard = *static_cast<Handlers *>(cls)->guard;
    auto *slot = static_cast<ConnectionGuard::Slot *>(*socket_context);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        if (slot)
            guard.closed(slot);
        *socket_context = nullptr;
        return;
    }
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo *peer = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    try {
        *socket_context = fd ? guard.opened(fd->connect_fd, peer ? address_text(peer->client_addr) : "") : nullptr;
    } catch (...) {
        *socket_context = nullptr; // out of memory: the connection goes unguarded
    }
}

// A head whose body length is not told one way only: both Content-Length and Transfer-Encoding,
// either of them twice, or a transfer coding other than chunked (the only one the server reads).
bool framing_ambiguous(const HttpRequest &req)
{
    int lengths = 0, codings = 0;
    for (const auto &[name, value] : req.headers) {
        lengths += name == "content-length";
        if (name == "transfer-encoding") {
            codings++;
            std::string_view v = value;
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            if (ascii_lower(v) != "chunked")
                return true;
        }
    }
    return lengths + codings > 1;
}

// Called once per request before its head is parsed, with the target as sent: the exchange
// starts here and MHD hands it to every later call of this request.
void *begin_exchange(void *, const char *uri, MHD_Connection *)
{
    auto *ex = new ExchangePtr(std::make_shared<Exchange>());
    (*ex)->req.raw_target = uri ? uri : "";
    (*ex)->req.started = std::chrono::steady_clock::now();
    return ex;
}

MHD_Result on_request(void *cls, MHD_Connection *conn, const char *, const char *method, const char *version,
                      const char *upload, size_t *upload_size, void **req_cls)
{
    auto *h = static_cast<Handlers *>(cls);
    auto *keep = static_cast<ExchangePtr *>(*req_cls);
    if (!keep)
        return MHD_NO;
    Exchange &ex = **keep;
    try {
        if (!ex.begun) {
            ex.begun = true;
            ex.head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
            if (ConnectionGuard::Slot *slot = slot_of(conn); slot && h->guard->head_arrived(slot)) {
                HttpResponse busy = text_response(503, "503 Service Unavailable: too many connections\n");
                busy.headers.emplace_back("Retry-After", kRetryAfterSeconds);
                busy.headers.emplace_back("Connection", "close");
                return send(conn, ex, *keep, std::move(busy));
            }
            if (!read_head(conn, method, version, ex.req))
                return send(conn, ex, *keep, text_response(400, "400 Bad Request: malformed percent-encoding\n"));
            if (framing_ambiguous(ex.req))
                return send(conn, ex, *keep,
                            text_response(400, "400 Bad Request: the body's length is not told one way\n"));
            const std::string *length = ex.req.header("content-length");
            if (length && std::strtoull(length->c_str(), nullptr, 10) > h->opts.body_limit)
                return send(conn, ex, *keep, text_response(413, "413 Content Too Large\n"));
            return MHD_YES; // the body, if any, comes in the next calls
        }
        if (*upload_size) {
            if (!ex.too_large && ex.req.body.size() + *upload_size <= h->opts.body_limit) {
                ex.req.body.append(upload, *upload_size);
            } else {
                ex.too_large = true;
                ex.req.body.clear();
            }
            *upload_size = 0;
            return MHD_YES;
        }
        if (ex.too_large)
            return send(conn, ex, *keep, text_response(413, "413 Content Too Large\n"));
        HttpResponse res;
        try {
            res = h->handler(ex.req);
        } catch (...) {
            res = text_response(500, "500 Internal Server Error\n");
        }
        return send(conn, ex, *keep, std::move(res));
    } catch (...) {
        return MHD_NO; // out of memory: the connection is closed
    }
}

void end_exchange(void *cls, MHD_Connection *conn, void **req_cls, MHD_RequestTerminationCode toe)
{
    auto *h = static_cast<Handlers *>(cls);
    if (ConnectionGuard::Slot *slot = slot_of(conn))
        h->guard->answered(slot);
    auto *keep = static_cast<ExchangePtr *>(*req_cls);
    *req_cls = nullptr;
    if (!keep)
        return;
    Exchange &ex = **keep;
    int status = ex.status;
    if (!status)
        if (const MHD_ConnectionInfo *ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_HTTP_STATUS))
            status = static_cast<int>(ci->http_status);
    uint64_t bytes = ex.pulled_bytes + (toe == MHD_REQUEST_TERMINATED_COMPLETED_OK ? ex.fixed_bytes : 0);
    if (h->logger && ex.begun) {
        try {
            h->logger(ex.req, status, bytes);
        } catch (...) {
            // a failed log line must not take the server down
        }
    }
    delete keep;
}

// A listening socket on the address: IPv6 "::" takes IPv4 clients too, another IPv6 address
// only its own. -1 with a message on failure.
int listen_socket(const HttpServerOptions &opts, std::string &err)
{
    sockaddr_storage ss{};
    socklen_t len;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, opts.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(opts.port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, opts.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(opts.port));
        len = sizeof *v6;
    } else {
        err = opts.address + " is not an IPv4 or IPv6 address";
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, v6only = opts.address != "::";
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              (ss.ss_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0) &&
              bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 && listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        std::string shown = ss.ss_family == AF_INET6 ? "[" + opts.address + "]" : opts.address;
        err = "cannot listen on " + shown + ":" + std::to_string(opts.port) + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

} // namespace

struct HttpServer::Impl {
    Handlers handlers;
    MHD_Daemon *daemon = nullptr;
    int port = 0;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(const HttpServerOptions &opts, HttpHandler handler, HttpLogger logger, std::string &err)
{
    stop();
    impl_->handlers = {opts, std::move(handler), std::move(logger),
                       std::make_unique<ConnectionGuard>(ConnectionLimits{
                           opts.connection_limit, opts.per_peer_limit, std::chrono::seconds(opts.head_timeout_s)})};
    int fd = listen_socket(opts, err);
    if (fd < 0)
        return false;
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD;
    if (opts.address.find(':') != std::string::npos)
        flags |= MHD_USE_IPv6;
    impl_->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &on_request, &impl_->handlers, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, opts.connection_limit + kRefusalRoom, MHD_OPTION_CONNECTION_TIMEOUT,
        opts.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_URI_LOG_CALLBACK, &begin_exchange, nullptr, MHD_OPTION_NOTIFY_CONNECTION, &on_connection,
        &impl_->handlers, MHD_OPTION_NOTIFY_COMPLETED, &end_exchange, &impl_->handlers, MHD_OPTION_END);
    if (!impl_->daemon) {
        err = "cannot start the HTTP server on " + opts.address + ":" + std::to_string(bound_port(fd));
        close(fd);
        return false;
    }
    impl_->port = bound_port(fd);
    return true;
}

int HttpServer::port() const
{
    return impl_->port;
}

void HttpServer::stop()
{
    if (impl_->daemon) {
        MHD_stop_daemon(impl_->daemon); // joins every connection thread; closes the listening socket
        impl_->daemon = nullptr;
    }
    impl_->handlers.guard.reset(); // every connection has closed
}

} // namespace trovik
