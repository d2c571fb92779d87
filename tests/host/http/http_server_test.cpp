// The embedded HTTP server on loopback, driven by libcurl and raw sockets: fixed and pulled bodies,
// HEAD, the body cap, failing handlers, idle connections, the connection limits, the deadline of a
// request head, and requests whose framing cannot be trusted.
#include "http/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace trovik;

namespace {

// One finished transfer as the client saw it. rc and status are kept apart because a body that is
// cut short fails the transfer although its status line had already arrived.
struct Fetched {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case
};

// libcurl calls this once per piece of the body, so it appends. Returning anything other than size
// * n would make libcurl abort the transfer.
size_t take_body(char *p, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(p, size * n);
    return size * n;
}

// libcurl calls this for each line of the answer's head, the status line and the closing blank
// line included; neither has a colon here, so both are passed over. "Content-Type:
// text/x-test\r\n" is stored as "content-type" -> "text/x-test". A repeated header keeps its last
// value.
size_t take_header(char *p, size_t size, size_t n, void *out)
{
    std::string line(p, size * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // With nothing before the line end, find_last_not_of gives npos, and npos + 1 wraps to 0,
        // so the value becomes empty.
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string> *>(out))[name] = value;
    }
    return size * n;
}

// Runs one request on a handle of its own, so no connection is reused between two calls. from, if
// given, is the local address the client connects from, which is how a test plays a second peer.
Fetched fetch(const std::string &url, const std::string &method = "GET", const std::string *body = nullptr,
              std::vector<std::string> headers = {}, const char *from = nullptr)
{
    Fetched f;
    CURL *c = curl_easy_init();
    if (from)
        curl_easy_setopt(c, CURLOPT_INTERFACE, from);
    curl_slist *list = nullptr;
    for (const std::string &h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    // Keeps libcurl from using signals for its time-outs, which matters because some tests fetch
    // from several threads at once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, take_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &f.headers);
    // HEAD needs NOBODY: with just the method name replaced, libcurl would wait for the bytes that
    // Content-Length announces.
    if (method == "HEAD")
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (method != "GET")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        // libcurl does not copy these bytes, so body has to live until the transfer is done.
        // POSTFIELDS alone would send a POST; the custom method set above turns it into a PUT.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    f.rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    // The header list is used by the handle during the transfer and may be freed only after it.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return f;
}

// A connected TCP socket to 127.0.0.1:port from the address from, that sends nothing.
int idle_socket(int port, const char *from = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    // The port is still 0 here, so the kernel picks a free source port. The same struct is filled
    // again below with the server's address for connect. Failure at either step closes the socket
    // and gives -1.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whether the server has closed the socket within the wait (a read meets the end or a reset).
bool closed_within(int fd, std::chrono::milliseconds wait)
{
    // The wait is split into whole seconds and microseconds: 3000 ms gives 3 s and 0 us, 100 ms
    // gives 0 s and 100000 us.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // A time-out gives -1 with another errno and so counts as still open. A byte that arrives also
    // counts as open, and is consumed.
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// What the server sends back to the bytes, up to its close (or 5 s of silence).
std::string raw_exchange(int port, const std::string &bytes)
{
    int fd = idle_socket(port);
    if (fd < 0)
        return "";
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // The sending side stays open, so the loop ends by the server's close, an error or the receive
    // time-out, not by a half-close of the client. An empty result can also mean that no
    // connection was made.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
}

// The status codes of the answers in a byte stream, in order.
std::vector<int> statuses_in(const std::string &answers)
{
    std::vector<int> out;
    // The search text is 9 characters long, so at + 9 is the first digit of the code; atoi stops
    // at the space after it. "HTTP/1.1 413 ..." gives 413.
    for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
        out.push_back(std::atoi(answers.c_str() + at + 9));
    return out;
}

// One call of the server's log callback. target is the raw target before decoding, and bytes
// counts body bytes without head or chunk framing.
struct Logged {
    std::string method, target;
    int status;
    uint64_t bytes;
};

// A server on a free loopback port with a handler the test sets and a log of finished requests.
class Server : public ::testing::Test {
protected:
    // The ASSERT needs a void function and leaves just this helper when it fails; the test itself
    // goes on. base is set last because the port is known only once the server listens.
    void start(HttpHandler handler, HttpServerOptions opts = {})
    {
        std::string err;
        ASSERT_TRUE(server.start(opts, std::move(handler),
                                 [this](const HttpRequest &r, int status, uint64_t bytes) {
                                     // The callback runs outside the test's thread, so the log is
                                     // written and read under the lock.
                                     std::lock_guard<std::mutex> g(lock);
                                     log.push_back({r.method, r.raw_target, status, bytes});
                                 },
                                 err))
            << err;
        base = "http://127.0.0.1:" + std::to_string(server.port());
    }
    // The log once it holds n lines (the server writes a line after the client has its answer).
    std::vector<Logged> log_of(size_t n)
    {
        // Waits at most about 200 * 10 ms = 2 s, then returns what there is, so a missing line
        // shows up as a wrong size and not as a hang. The inner scope gives the lock back before
        // the sleep; held across it, the lock would keep the server from adding the awaited line.
        for (int i = 0; i < 200; i++) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (log.size() >= n)
                    return log;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> g(lock);
        return log;
    }

    std::string base;
    std::mutex lock;
    std::vector<Logged> log;
    HttpServer server; // stopped first, while the log it writes to still exists
};

// Checks both directions of one exchange: the answer as the client gets it and the request as the
// handler got it. Path and query are split at the '?', and only the path is decoded: "%20" becomes
// a space and "%2F" a slash, while '+' stays '+' and the query keeps its "%20".
TEST_F(Server, FixedBodyAndTheRequestAsParsed)
{
    // Read after fetch returns; the handler must have returned its response before the client can
    // have the answer.
    HttpRequest seen;
    start([&](const HttpRequest &r) {
        seen = r;
        HttpResponse res = text_response(201, "hello", "text/x-test");
        res.headers.emplace_back("X-Answer", "42");
        return res;
    });
    Fetched f = fetch(base + "/a%20b/c+d%2Fe?x=1&y=%20", "GET", nullptr, {"X-Mixed-Case: v", "Host: example"});
    EXPECT_EQ(f.rc, CURLE_OK);
    EXPECT_EQ(f.status, 201);
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(f.headers["content-type"], "text/x-test");
    EXPECT_EQ(f.headers["content-length"], "5");
    EXPECT_EQ(f.headers["x-answer"], "42");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.raw_target, "/a%20b/c+d%2Fe?x=1&y=%20");
    EXPECT_EQ(seen.path, "/a b/c+d/e");
    EXPECT_EQ(seen.query, "x=1&y=%20");
    ASSERT_NE(seen.header("x-mixed-case"), nullptr);
    EXPECT_EQ(*seen.header("x-mixed-case"), "v");
    EXPECT_EQ(*seen.header("host"), "example");
    EXPECT_EQ(seen.peer, "127.0.0.1");
    EXPECT_EQ(seen.local, "127.0.0.1");
    std::vector<Logged> l = log_of(1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].status, 201);
    EXPECT_EQ(l[0].bytes, 5u);
}

TEST_F(Server, PulledBodiesWithAndWithoutALength)
{
    std::string data(300000, '\0');
    // The letters repeat every 26 bytes, so a piece taken from a wrong offset almost surely breaks
    // the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    start([&](const HttpRequest &r) {
        HttpResponse res;
        res.pull = [&](uint64_t offset, char *buf, size_t max) -> long {
            // At offset 300000 this gives 0, which ends the body when no length was announced.
            size_t n = std::min(max, data.size() - static_cast<size_t>(offset));
            std::memcpy(buf, data.data() + offset, n);
            return static_cast<long>(n);
        };
        // A length of -1 means unknown: the server then sends chunks and no Content-Length.
        res.pull_length = r.path == "/sized" ? static_cast<int64_t>(data.size()) : -1;
        return res;
    });
    Fetched sized = fetch(base + "/sized");
    EXPECT_EQ(sized.rc, CURLE_OK);
    EXPECT_EQ(sized.headers["content-length"], std::to_string(data.size()));
    // Compared as a bool so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(sized.body == data);
    Fetched open = fetch(base + "/open");
    EXPECT_EQ(open.rc, CURLE_OK);
    EXPECT_EQ(open.headers.count("content-length"), 0u);
    EXPECT_EQ(open.headers["transfer-encoding"], "chunked");
    EXPECT_TRUE(open.body == data);
    // Both entries show 300000, so the chunked answer is logged without its framing.
    for (const Logged &l : log_of(2))
        EXPECT_EQ(l.bytes, data.size()) << l.target;
}

// The handler promises 5000 bytes, gives up to 1000 and then fails. By then the head may be on its
// way with its status, so the client can learn of the failure only from a connection that ends too
// early.
TEST_F(Server, APullThatFailsCutsTheConnection)
{
    start([](const HttpRequest &) {
        HttpResponse res;
        res.pull = [](uint64_t offset, char *buf, size_t max) -> long {
            if (offset >= 1000)
                return -1;
            size_t n = std::min<size_t>(max, 1000 - offset);
            std::memset(buf, 'x', n);
            return static_cast<long>(n);
        };
        res.pull_length = 5000;
        return res;
    });
    Fetched f = fetch(base + "/");
    EXPECT_NE(f.rc, CURLE_OK);
    EXPECT_LE(f.body.size(), 1000u);
}

// The two paths drop the body in different ways: for /fixed the handler returns the full text and
// the server holds it back, for /pulled the handler sets omit_body. Either way the length is
// announced, pull is not called, and the log shows 0 bytes.
TEST_F(Server, HeadHasTheLengthOfGetAndNoBody)
{
    std::atomic<int> pulls{0};
    start([&](const HttpRequest &r) {
        if (r.path == "/fixed")
            return text_response(200, std::string(1234, 'f'));
        HttpResponse res;
        res.pull = [&](uint64_t, char *buf, size_t) -> long {
            pulls++;
            buf[0] = 'p';
            return 1;
        };
        res.pull_length = 98765;
        res.omit_body = r.method == "HEAD";
        return res;
    });
    for (const char *path : {"/fixed", "/pulled"}) {
        Fetched f = fetch(base + path, "HEAD");
        EXPECT_EQ(f.rc, CURLE_OK) << path;
        EXPECT_EQ(f.status, 200) << path;
        EXPECT_EQ(f.headers["content-length"], path == std::string("/fixed") ? "1234" : "98765") << path;
        EXPECT_EQ(f.body, "") << path;
    }
    EXPECT_EQ(pulls, 0);
    for (const Logged &l : log_of(2))
        EXPECT_EQ(l.bytes, 0u);
}

// The limit is inclusive: 1000 bytes pass and 1001 get 413. calls staying at 1 shows that both
// refusals happen before the handler is reached.
TEST_F(Server, BodiesAreCapped)
{
    std::atomic<int> calls{0};
    std::string got;
    HttpServerOptions opts;
    opts.body_limit = 1000;
    start(
        [&](const HttpRequest &r) {
            calls++;
            got = r.body;
            return text_response(200, "ok");
        },
        opts);
    std::string small(1000, 's'), large(1001, 'l');
    Fetched ok = fetch(base + "/", "PUT", &small);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(got, small);
    Fetched refused = fetch(base + "/", "PUT", &large);
    EXPECT_EQ(refused.status, 413);
    // Without a Content-Length the cap is found while the chunks arrive.
    Fetched chunked = fetch(base + "/", "PUT", &large, {"Transfer-Encoding: chunked"});
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(calls, 1);
}

// An exception in a handler becomes a 500 and the server goes on serving. A '%' without two hex
// digits after it gets 400: "%zz" has wrong digits, "%4" one digit, "%" none.
TEST_F(Server, FailuresOfTheHandlerAndTheTarget)
{
    start([](const HttpRequest &r) -> HttpResponse {
        if (r.path == "/throw")
            throw std::runtime_error("handler failed");
        return text_response(200, "fine");
    });
    EXPECT_EQ(fetch(base + "/throw").status, 500);
    EXPECT_EQ(fetch(base + "/fine").status, 200);
    for (const char *target : {"/a%zz", "/a%4", "/a%"})
        EXPECT_EQ(fetch(base + target).status, 400) << target;
    // Two handled requests and three bad targets make 5 lines, so refused targets are logged as
    // well. The fetches run one after another, which puts the 500 first.
    std::vector<Logged> l = log_of(5);
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].status, 500);
}

TEST_F(Server, IdleConnectionsDoNotHoldUpARequest)
{
    start([](const HttpRequest &) { return text_response(200, "served"); });
    std::vector<int> idle;
    for (int i = 0; i < 200; i++) {
        int fd = idle_socket(server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    auto t0 = std::chrono::steady_clock::now();
    Fetched f = fetch(base + "/");
    auto waited = std::chrono::steady_clock::now() - t0;
    // Closed before the checks, so the sockets are released whatever the checks find.
    for (int fd : idle)
        close(fd);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "served");
    EXPECT_LT(waited, std::chrono::seconds(10)); // the client's own time-out is 20 s
}

// Four silent connections use up the limit of 4, so the fifth gets 503 with a Retry-After although
// none of the four has sent a request.
TEST_F(Server, ConnectionsPastTheLimitAreRefused)
{
    HttpServerOptions opts;
    opts.connection_limit = 4;
    start([](const HttpRequest &) { return text_response(200, "served"); }, opts);
    std::vector<int> idle;
    for (int i = 0; i < 4; i++)
        idle.push_back(idle_socket(server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the server accept them
    Fetched refused = fetch(base + "/");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["retry-after"], "5");
    for (int fd : idle)
        close(fd);
    Fetched served;
    // Retries for at least 50 * 20 ms = 1 s, since a place becomes free only when the server has
    // seen a close.
    for (int i = 0; i < 50 && served.status != 200; i++) { // the server notices the closes soon
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        served = fetch(base + "/");
    }
    EXPECT_EQ(served.status, 200);
}

TEST_F(Server, IdleConnectionsAreClosedAfterTheTimeOut)
{
    HttpServerOptions opts;
    opts.idle_timeout_s = 1;
    start([](const HttpRequest &) { return text_response(200, "served"); }, opts);
    int fd = idle_socket(server.port());
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto t0 = std::chrono::steady_clock::now();
    char c;
    // 0 means an orderly close; the receive time-out would give -1.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0); // closed by the server, not by the 10 s receive time-out
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    close(fd);
}

// Each byte arrives long before the idle time-out, so only a limit on the head as a whole can end
// this connection.
TEST_F(Server, ARequestHeadHasADeadlineHoweverSlowlyItComes)
{
    HttpServerOptions opts;
    opts.head_timeout_s = 1;
    start([](const HttpRequest &) { return text_response(200, "served"); }, opts);
    int fd = idle_socket(server.port());
    ASSERT_GE(fd, 0);
    // The head has 81 bytes and no closing blank line, so it is never complete. At 100 ms a byte
    // it would take about 8 s, while the deadline is 1 s; sending should therefore fail after a
    // dozen bytes or so, which leaves sent below 81.
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'x');
    auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (; sent < head.size() && send(fd, &head[sent], 1, MSG_NOSIGNAL) == 1; sent++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // well within the 60 s idle time
    EXPECT_LT(sent, head.size());
    EXPECT_TRUE(closed_within(fd, std::chrono::seconds(3)));
    // Covers the sending and the wait for the close together, so the connection has to end near
    // the deadline and not just at some time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    close(fd);
}

TEST_F(Server, APeersCrowdCostsOnlyItsOwnWaitingConnections)
{
    HttpServerOptions opts;
    opts.per_peer_limit = 4;
    start([](const HttpRequest &) { return text_response(200, "served"); }, opts);
    std::vector<int> crowd;
    for (int i = 0; i < 6; i++) {
        crowd.push_back(idle_socket(server.port(), "127.0.0.2"));
        ASSERT_GE(crowd.back(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // accepted in this order
    }
    EXPECT_EQ(fetch(base + "/").status, 200);
    EXPECT_EQ(fetch(base + "/", "GET", nullptr, {}, "127.0.0.2").status, 200);
    // The fifth and sixth socket and the request closed the three that had waited longest.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(closed_within(crowd[i], std::chrono::seconds(2))) << i;
    // These are expected to stay open, so each check lasts its full wait; 100 ms keeps the test
    // short.
    for (int i = 3; i < 6; i++)
        EXPECT_FALSE(closed_within(crowd[i], std::chrono::milliseconds(100))) << i;
    for (int fd : crowd)
        close(fd);
}

// The counterpart to the crowd of waiting connections: here both of the peer's connections are
// inside a handler, so there is no waiting one to close and the new one gets 503. Another peer is
// still served.
TEST_F(Server, APeerWithAllItsConnectionsBusyIsToldToRetry)
{
    HttpServerOptions opts;
    opts.per_peer_limit = 2;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    start(
        [&](const HttpRequest &r) {
            std::unique_lock<std::mutex> lk(m);
            if (r.path == "/slow") {
                inside++;
                cv.notify_all();
                // Waiting gives m back, so the second slow request and the request to / can enter
                // the handler. The 10 s bound lets a slow request end even if release is not set.
                cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
            }
            return text_response(200, "served");
        },
        opts);
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; i++)
        busy.emplace_back([&] { fetch(base + "/slow", "GET", nullptr, {}, "127.0.0.2"); });
    {
        // Both slow requests must be inside before the next fetch, or a free place could still let
        // it in. The lock ends with this scope because the handler needs m as well.
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return inside == 2; }));
    }
    Fetched refused = fetch(base + "/", "GET", nullptr, {}, "127.0.0.2");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["retry-after"], "5");
    EXPECT_EQ(fetch(base + "/").status, 200);
    {
        std::lock_guard<std::mutex> g(m);
        // Set under m, so a handler cannot miss the change between testing release and going to
        // sleep.
        release = true;
    }
    cv.notify_all();
    for (std::thread &t : busy)
        t.join();
}

// When the end of a request is in doubt, the bytes after it cannot be told apart from its body.
// Each case therefore sends a complete second request behind the first: it must be answered after
// a well framed one and ignored after a refused one.
TEST_F(Server, ARequestThatCannotBeFramedIsRefusedAndEndsTheConnection)
{
    HttpServerOptions opts;
    opts.body_limit = 10;
    start([](const HttpRequest &) { return text_response(200, "served"); }, opts);
    // Connection: close makes the server end the exchange after the well framed case, so reading
    // does not have to wait for the time-out.
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name, request;
        int status;    // of the first answer; 0: the connection closed unanswered
        size_t served; // requests answered by the handler, the one sent after it included
    };
    // With "both lengths", a Content-Length of 5 would end the body after "2\r\nab", while the
    // chunks run on to the zero chunk. With "two Content-Length", 2 ends the body at "ab" and 3
    // would swallow the 'G' of the next request. In "body over the cap", the chunk size b is
    // hexadecimal for 11, one more than the limit of 10.
    const Case cases[] = {
        {"well framed", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", 200, 2},
        {"both lengths", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "2\r\nab\r\n0\r\n\r\n", 400, 0},
        {"two Content-Length", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
         400, 0},
        {"unknown coding", "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nab", 400, 0},
        {"body over the cap", "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "b\r\n0123456789a\r\n0\r\n\r\n", 413, 0},
        {"space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, 0},
    };
    for (const Case &c : cases) {
        const std::string got = raw_exchange(server.port(), c.request + next);
        const std::vector<int> statuses = statuses_in(got);
        EXPECT_EQ(statuses.empty() ? 0 : statuses.front(), c.status) << c.name << "\n" << got;
        size_t served = 0;
        // The handler's body text is counted and not the 200 codes, so this tells how many
        // requests reached the handler.
        for (size_t at = got.find("served"); at != std::string::npos; at = got.find("served", at + 1))
            served++;
        EXPECT_EQ(served, c.served) << c.name << "\n" << got;
    }
}

// The first server stays up while the second asks for the same port, so the second start has to
// fail and name the address in its error, with an IPv6 address in brackets as in a URL.
TEST(HttpServerListen, IPv6LoopbackAndAPortInUse)
{
    HttpServer v6;
    HttpServerOptions opts;
    opts.address = "::1";
    std::string err;
    ASSERT_TRUE(v6.start(opts, [](const HttpRequest &r) { return text_response(200, r.peer); }, nullptr, err))
        << err;
    Fetched f = fetch("http://[::1]:" + std::to_string(v6.port()) + "/");
    EXPECT_EQ(f.body, "::1");

    HttpServer again;
    opts.port = v6.port();
    EXPECT_FALSE(again.start(opts, [](const HttpRequest &) { return text_response(200, ""); }, nullptr, err));
    EXPECT_NE(err.find("cannot listen on [::1]:" + std::to_string(v6.port())), std::string::npos) << err;
}

} // namespace
