/*
 * Runs a small HTTP server that answers a file's path with a redirect to its download URL and a
 * folder's path with an HTML index or an M3U playlist. run_serve() checks the options, lists the
 * folder once, opens the socket and hands it to a Server, whose accept loop starts a thread per
 * connection. That thread reads and parses a request, lets handle() build the answer and writes
 * it, until one side closes. The threads share the Resolver's cache and the connection tables
 * under separate locks. A signal writes to a pipe the accept loop polls, which then shuts the
 * connections down.
 */
#include "serve.h"

#include "json_util.h"
#include "text_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace trovik {

const char *const kServeSynopsis = "serve [FOLDER]";
const char *const kServeSummary = "serve the drive to media players over local HTTP, with stable URLs";
const char *const kServeDescription =
    "Serves FOLDER (a drive path, default /) over HTTP/1.1 for media players. A GET or HEAD of\n"
    "/<path> below FOLDER answers 302 with a fresh download URL of that file, so the player can\n"
    "seek with byte ranges; a folder answers an HTML index, and /<folder>?m3u an M3U playlist of its\n"
    "playable files whose URLs point back at this server. Resolved URLs are kept for\n"
    "--cache-seconds and resolved afresh after that, so the server's URLs never expire. It listens\n"
    "on loopback unless --listen names another address. Ctrl-C (SIGINT) or SIGTERM stops it.";
const char *const kServeOptionsHelp =
    "  --listen ADDR         HOST:PORT, [IPV6]:PORT or PORT to listen on (default 127.0.0.1:8765;\n"
    "                        port 0 picks a free one). Another address than loopback is served\n"
    "                        with a warning: there is no authentication.\n"
    "  --cache-seconds N     keep a resolved download URL for N seconds (default 300; 0: resolve\n"
    "                        on every request). Keep it well below the URLs' own lifetime.\n"
    "  --all-files           playlists list every file, not only audio and video files\n";

// A new option has to be entered here, in serve_takes_value() if it has a value, in the help text
// and in the loop of run_serve(), which passes over a name it does not know.
const std::vector<std::string> &serve_option_names()
{
    static const std::vector<std::string> names = {"--listen", "--cache-seconds", "--all-files"};
    return names;
}

bool serve_takes_value(const std::string &name)
{
    return name == "--listen" || name == "--cache-seconds";
}

// ---- text ------------------------------------------------------------------------------------------

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The drive-path test the library applies: a leading solidus, at most 2048 bytes, well-formed
// UTF-8, no control byte or DEL, no segment "." or "..", no trailing solidus except the root "/".
bool serve_drive_path_ok(const std::string &p)
{
    if (p.empty() || p[0] != '/' || p.size() > 2048 || !utf8_ok(p))
        return false;
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7F)
            return false;
    if (p.size() > 1 && p.back() == '/')
        return false;
    // Starts behind the leading solidus and compares whole segments, so "/a/..b" passes while
    // "/a/.." fails. For the root "/" the loop sees one empty segment and ends.
    size_t pos = 1;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string::npos)
            end = p.size();
        std::string_view seg(p.data() + pos, end - pos);
        if (seg == "." || seg == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

// Percent-decodes a request path; false on a malformed escape. '+' stays '+'.
bool serve_percent_decode(const std::string &in, std::string &out)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits have to lie inside the string: for "%4" at the end hi becomes -1, which
        // makes lo -1 as well, so the one test below covers a short escape and a bad digit alike.
        int hi = i + 2 < in.size() ? hex_value(in[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(in[i + 2]) : -1;
        if (lo < 0)
            return false;
        // "%41" gives 4 * 16 + 1 = 65, an 'A'. The result may be any byte, a NUL or a solidus
        // included, which is why handle() runs the path test on the decoded text.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// A drive path as a request path: every byte but the RFC 3986 unreserved ones and the solidus as %XX.
std::string serve_encode_path(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + 16);
    for (unsigned char c : path) {
        if (unreserved(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Text made safe for HTML element content and double-quoted attribute values.
std::string serve_html_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// The help text above repeats this address and the 300 seconds by hand, so a change here needs the
// same change there.
constexpr const char *kDefaultListen = "127.0.0.1:8765";
constexpr long kDefaultCacheSeconds = 300;
constexpr size_t kMaxHead = 16384;
constexpr int kIdleMs = 15000;     // a kept-alive connection without a new request is closed
constexpr int kHeadMs = 10000;     // a request head must arrive within this once begun
constexpr int kMaxConnections = 64;
constexpr size_t kMaxSlots = 4096; // resolved entries kept before expired ones are dropped

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Audio and video files by their extension: what a playlist lists unless --all-files is given.
bool playable_name(const std::string &name)
{
    static const std::set<std::string> ext = {
        "aac", "ac3", "aif", "aifc", "aiff", "alac", "amr", "ape", "au", "caf", "dff", "dsf", "dts", "eac3",
        "flac", "m4a", "m4b", "mka", "mp2", "mp3", "mpc", "oga", "ogg", "opus", "ra", "spx", "tta", "wav",
        "weba", "wma", "wv", "3g2", "3gp", "asf", "avi", "divx", "f4v", "flv", "m2t", "m2ts", "m4v", "mkv",
        "mov", "mp4", "mpeg", "mpg", "mts", "mxf", "ogm", "ogv", "qt", "rm", "rmvb", "ts", "vob", "webm",
        "wmv", "wtv"};
    // The part after the last dot counts, in any case: "Song.MP3" gives "mp3" and is listed,
    // "a.mp3.txt" gives "txt" and is not. A name without a dot, or ending in one, has no
    // extension.
    size_t dot = name.rfind('.');
    return dot != std::string::npos && dot + 1 < name.size() && ext.count(lower(name.substr(dot + 1))) != 0;
}

// Returns false once the peer is gone or, through the 30 s send time-out that serve() sets on an
// accepted socket, when the peer has stopped reading; connection() then ends and frees its place.
bool send_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        // send() may take part of the bytes, so done moves on by what it took. MSG_NOSIGNAL turns
        // a write to a closed connection into an error return instead of a SIGPIPE.
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

const char *reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// The HTTP status with which a failed library call is answered.
int http_status_of(int status)
{
    switch (status) {
    case ZOREL_E_NOTFOUND: return 404;
    case ZOREL_E_RATE: return 503;
    case ZOREL_E_CONFIG:
    case ZOREL_E_BUFFER: return 500;
    default: return 502; // authentication, network, protocol: the drive behind this server failed
    }
}

// ---- listening address -----------------------------------------------------------------------------

struct ListenAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

bool is_loopback(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// "host:port" (or "[v6]:port") of a socket address, numerically.
std::string shown_addr(const sockaddr *sa, socklen_t len)
{
    char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
    // The numeric flags keep this from asking a name server. IPv6 gets brackets because the result
    // goes into URLs, where "[::1]:8765" keeps the port apart from the address.
    if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

bool parse_listen(const std::string &addr_text, ListenAddr &out, std::string &err)
{
    std::string host, port;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!addr_text.empty() && std::all_of(addr_text.begin(), addr_text.end(), digit)) {
        host = "127.0.0.1";
        port = addr_text;
    } else if (!addr_text.empty() && addr_text[0] == '[') {
        size_t close = addr_text.find(']');
        if (close == std::string::npos || close + 1 >= addr_text.size() || addr_text[close + 1] != ':') {
            err = "--listen takes HOST:PORT, [IPV6]:PORT or PORT";
            return false;
        }
        // For "[::1]:80" close is 4: the host is the 3 characters from index 1, "::1", and the
        // port starts at index 6, behind the bracket and the colon.
        host = addr_text.substr(1, close - 1);
        port = addr_text.substr(close + 2);
    } else {
        size_t colon = addr_text.rfind(':');
        if (colon == std::string::npos || addr_text.find(':') != colon) {
            err = "--listen takes HOST:PORT, [IPV6]:PORT or PORT";
            return false;
        }
        host = addr_text.substr(0, colon);
        port = addr_text.substr(colon + 1);
    }
    char *end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // strtol() returns 0 for an empty string and stops at the first character it cannot use, so
    // emptiness and *end are tested apart from the range. Port 0 is allowed and lets the kernel
    // choose.
    if (port.empty() || *end || p < 0 || p > 65535 || host.empty()) {
        err = "--listen needs a host and a port from 0 to 65535";
        return false;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        err = "--listen: cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
    out.len = static_cast<socklen_t>(res->ai_addrlen);
    freeaddrinfo(res);
    return true;
}

// ---- stopping on a signal ----------------------------------------------------------------------

int g_wake[2] = {-1, -1};

// Runs in signal context, possibly on a connection thread in the middle of its work, so it keeps
// to write(), which is async-signal-safe, and puts errno back for the code it interrupted. The
// byte is never read from the pipe, so the read end stays ready for poll().
void on_stop_signal(int)
{
    int saved = errno;
    char c = 1;
    if (write(g_wake[1], &c, 1) < 0) {
        // nothing to do: the pipe is full, so a wake-up is already pending
    }
    errno = saved;
}

// ---- resolution with a per-entry cache ---------------------------------------------------------

struct Resolution {
    int status = ZOREL_OK;
    std::string error;
    bool folder = false;
    std::string url;
    int64_t size = -1;
    // Points at a string literal in each assignment, so handle() may keep the pointer after the
    // Resolution is gone.
    const char *how = "resolved"; // resolved, cached, or shared (waited for a resolution in progress)
};

// m_ guards slots_ and is released while the hook runs, so different entries are resolved side by
// side and the hook has to bear calls from several threads. A busy slot belongs to the thread that
// set the flag; other requests for that path wait on cv_.
class Resolver {
public:
    Resolver(const ServeHooks &hooks, long cache_s) : hooks_(hooks), cache_(std::chrono::seconds(cache_s)) {}

    // The entry at a drive path (below the base Path of the settings). Concurrent requests for one
    // entry share one resolution; a live resolved entry is answered from the cache.
    Resolution resolve(const std::string &drive)
    {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            Slot &s = slots_[drive];
            if (s.busy) {
                // gen counts finished resolutions. A waiter remembers the count it met, and a
                // changed count tells it that an answer arrived during its wait, even if another
                // thread has made the slot busy again by then.
                uint64_t gen = s.gen;
                cv_.wait(lk, [&] {
                    auto it = slots_.find(drive);
                    return it == slots_.end() || !it->second.busy || it->second.gen != gen;
                });
                // Looked up afresh, because the slot may have been dropped while this thread
                // slept; it then goes round the loop and resolves the path itself. An answer that
                // is there is taken whatever its status, so waiters share a failure instead of
                // each asking again.
                auto it = slots_.find(drive);
                if (it != slots_.end() && it->second.gen != gen && it->second.have) {
                    Resolution r = it->second.last;
                    r.how = "shared";
                    return r;
                }
                continue;
            }
            Clock::time_point start = Clock::now();
            // A failure is never answered from here, so the next request after it asks anew. A
            // folder has the status ZOREL_OK and is remembered like a file.
            if (s.have && s.last.status == ZOREL_OK && start < s.until) {
                Resolution r = s.last;
                r.how = "cached";
                return r;
            }
            // Set before the lock is released: a thread that arrives during ask() has to see the
            // flag, or it would send a second request for the same entry.
            s.busy = true;
            lk.unlock();
            Resolution r = ask(drive);
            lk.lock();
            Slot &t = slots_[drive]; // a busy slot is never dropped
            t.busy = false;
            t.gen++;
            t.have = true;
            // With a cache of 300 s, a request begun at second 10 and answered at second 12 is
            // live until second 310. With 0 s until equals start, so the slot has expired at once
            // and only requests that overlap share its answer.
            t.last = r;
            // Counted from before the request: the URL may have been issued at any moment of it.
            t.until = r.status == ZOREL_OK ? start + cache_ : start;
            // The size is a threshold, not a cap: live and busy slots stay. The slot just filled
            // can be among those dropped, so t must not be used after this, and the local r is
            // returned.
            if (slots_.size() > kMaxSlots)
                drop_expired(Clock::now());
            cv_.notify_all();
            return r;
        }
    }

private:
    struct Slot {
        bool busy = false, have = false;
        uint64_t gen = 0;
        Resolution last;
        Clock::time_point until{};
    };

    Resolution ask(const std::string &drive)
    {
        Resolution r;
        std::string entry = json_quote(drive);
        Answer a = hooks_.stream_url(entry);
        // Two first requests at once may both renew the access token, and a token endpoint that
        // rotates refresh tokens then refuses the later grant; the library keeps the rotated token,
        // so one more try, once the other grant has been stored, succeeds.
        if (a.status == ZOREL_E_AUTH) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            a = hooks_.stream_url(entry);
        }
        // A folder and a missing entry come with the same status, and the wording of the message
        // tells them apart; if the library's text changes, this string has to change with it, or
        // folders are answered with 404.
        if (a.status == ZOREL_E_NOTFOUND && a.error.find(" is a folder, not a playable file") != std::string::npos) {
            r.folder = true;
            return r;
        }
        if (a.status != ZOREL_OK) {
            r.status = a.status;
            r.error = a.error.empty() ? "failed with status " + std::to_string(a.status) : a.error;
            return r;
        }
        JsonDoc doc(a.json);
        r.url = json_str(doc.root(), "url").value_or("");
        r.size = json_int(doc.root(), "size", -1);
        return r;
    }

    void drop_expired(Clock::time_point now)
    {
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (!it->second.busy && it->second.until <= now)
                it = slots_.erase(it);
            else
                ++it;
        }
    }

    const ServeHooks &hooks_;
    const Clock::duration cache_;
    std::mutex m_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Slot> slots_;
};

// ---- HTTP ------------------------------------------------------------------------------------------

struct Request {
    std::string method, target, version;
    std::map<std::string, std::string> headers; // names in lower case
    bool keep_alive = true;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string type = "text/plain; charset=utf-8";
    bool close = false;
    std::string note; // for the request log
};

Response error_response(int status, const std::string &message)
{
    Response r;
    r.status = status;
    r.body = std::to_string(status) + " " + reason_of(status) + ": " + message + "\n";
    r.note = message;
    return r;
}

// Reads one request head (up to the empty line) from fd; bytes after it stay in buf for the next
// request. 1: a head; 0: the connection closed or went idle; -1: too large; -2: too slow.
int read_head(int fd, std::string &buf, std::string &head)
{
    // max() stands for a head that has not begun. The clock starts at the first byte, or on entry
    // when an earlier read already brought part of this request, and later bytes do not extend it,
    // so a client sending a byte at a time is cut off after about 10 s.
    auto deadline = Clock::time_point::max();
    for (;;) {
        size_t end = buf.find("\r\n\r\n");
        size_t skip = 4;
        size_t lf = buf.find("\n\n");
        if (lf != std::string::npos && (end == std::string::npos || lf < end))
            end = lf, skip = 2;
        if (end != std::string::npos) {
            head = buf.substr(0, end);
            buf.erase(0, end + skip);
            return 1;
        }
        // Reached when no end was found, so complete requests waiting in buf do not count. At most
        // 16384 bytes are held here before a read adds up to 4096.
        if (buf.size() > kMaxHead)
            return -1;
        int wait = kIdleMs;
        if (!buf.empty()) {
            if (deadline == Clock::time_point::max())
                deadline = Clock::now() + std::chrono::milliseconds(kHeadMs);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return -2;
            wait = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        int pr = poll(&p, 1, wait);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            return buf.empty() ? 0 : -2;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

// Splits a request head; false with an error response when it is malformed.
bool parse_head(const std::string &head, Request &req, Response &bad)
{
    size_t pos = 0;
    auto next_line = [&](std::string &line) {
        if (pos > head.size())
            return false;
        size_t nl = head.find('\n', pos);
        line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = nl == std::string::npos ? head.size() + 1 : nl + 1;
        return true;
    };
    std::string line;
    // Empty lines before a request line are tolerated, as RFC 9112 allows.
    while (next_line(line) && line.empty()) {
    }
    // sp2 takes over npos from sp1, so the one test catches a line with no space, with one space
    // and with more than two. A head of empty lines ends here as well, with a 400.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
        bad = error_response(400, "malformed request line");
        return false;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        bad = error_response(req.version.rfind("HTTP/", 0) == 0 ? 505 : 400, "HTTP/1.1 or HTTP/1.0 only");
        return false;
    }
    while (next_line(line)) {
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        if (line[0] == ' ' || line[0] == '\t' || colon == std::string::npos || colon == 0) {
            bad = error_response(400, "malformed header line");
            return false;
        }
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        size_t a = value.find_first_not_of(" \t"), z = value.find_last_not_of(" \t");
        value = a == std::string::npos ? "" : value.substr(a, z - a + 1);
        // Host decides whether loopback_host() lets the request through, so there must be one
        // value to judge; other repeated headers are joined below.
        if (name == "host" && req.headers.count("host")) {
            bad = error_response(400, "more than one Host header");
            return false;
        }
        auto it = req.headers.find(name);
        if (it == req.headers.end())
            req.headers.emplace(name, value);
        else
            it->second += ", " + value;
    }
    std::string conn = req.headers.count("connection") ? lower(req.headers["connection"]) : "";
    req.keep_alive = req.version == "HTTP/1.1" ? conn.find("close") == std::string::npos
                                               : conn.find("keep-alive") != std::string::npos;
    return true;
}

// A Host header value that may be written into playlist URLs: a name or an address, a port.
bool host_syntax_ok(const std::string &h)
{
    if (h.empty() || h.size() > 255)
        return false;
    for (unsigned char c : h)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_'))
            return false;
    return true;
}

// Whether a Host value names this machine's loopback: localhost (and names below .localhost),
// 127.x.y.z, [::1], each with or without a port. A loopback server answers no other Host, so a web
// page cannot read the drive through a DNS name rebound to 127.0.0.1.
bool loopback_host(const std::string &h)
{
    std::string name = lower(h);
    // An IPv6 literal is handled apart, because its own colons would be taken for the one before
    // the port. "[::1]:8765" passes; a longer spelling of the same address, such as
    // "[0:0:0:0:0:0:0:1]", does not.
    if (!name.empty() && name[0] == '[') {
        size_t close = name.find(']');
        return close != std::string::npos && name.substr(1, close - 1) == "::1" &&
               (close + 1 == name.size() || name[close + 1] == ':');
    }
    size_t colon = name.find(':');
    if (colon != std::string::npos)
        name.resize(colon);
    // ".localhost" has 10 characters, so a name needs at least one more in front of it.
    // "localhost.example" fails, since the end of the name is compared, not its start.
    if (name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0))
        return true;
    in_addr a{};
    return inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// serve() runs the accept loop on the caller's thread, and connection() runs once per client on a
// thread of its own. conn_lock_ guards conns_, threads_, ended_ and stopping_. The threads hold a
// pointer to this object, so it must not be destroyed while one of them runs.
class Server {
public:
    Server(const ServeHooks &hooks, std::string base, long cache_s, bool all_files, bool quiet, bool loopback,
           std::string self)
        : hooks_(hooks), resolver_(hooks, cache_s), base_(std::move(base)), all_files_(all_files), quiet_(quiet),
          loopback_(loopback), self_(std::move(self))
    {
    }

    // Serves until the wake pipe is written to. Returns whether every connection ended in time;
    // then every connection thread has been joined.
    bool serve(int lfd)
    {
        for (;;) {
            pollfd p[2] = {{lfd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
            int pr = poll(p, 2, 1000);
            reap();
            if (pr < 0 && errno == EINTR)
                continue;
            if (pr < 0 || (p[1].revents & POLLIN))
                break;
            if (pr == 0 || !(p[0].revents & POLLIN))
                continue;
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            timeval tv{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            bool full;
            uint64_t serial = 0;
            {
                std::lock_guard<std::mutex> g(conn_lock_);
                full = conns_.size() >= static_cast<size_t>(kMaxConnections);
                if (!full) {
                    // Entered before the thread starts, since connection() removes the entry when
                    // it ends. The key is a serial and not the socket, whose number the system
                    // gives out again once it is closed, perhaps before the old thread is joined.
                    serial = ++serial_;
                    conns_.emplace(serial, fd);
                }
            }
            if (full) {
                Response r = error_response(503, "too many connections");
                r.close = true;
                r.headers.emplace_back("Retry-After", "1");
                write_response(fd, "GET", r);
                close(fd);
                continue;
            }
            try {
                std::thread t([this, fd, serial] { connection(fd, serial); });
                std::lock_guard<std::mutex> g(conn_lock_);
                threads_.emplace(serial, std::move(t));
            } catch (const std::exception &) {
                // When a thread cannot be started, no connection() will take the entry out of the
                // table, so the place and the socket are given back here.
                std::lock_guard<std::mutex> g(conn_lock_);
                conns_.erase(serial);
                close(fd);
            }
        }
        bool all;
        {
            std::unique_lock<std::mutex> lk(conn_lock_);
            // The shutdown below wakes threads that wait on their sockets and leaves close() to
            // the thread that owns each one. No connection is added meanwhile, since this thread
            // is the one that accepts.
            stopping_ = true;
            for (const auto &[serial, fd] : conns_)
                shutdown(fd, SHUT_RDWR);
            // Each thread takes its socket out of the table at its end, so an empty table means
            // that reap() can join them without a long wait. A thread inside a library call is not
            // woken by the shutdown, hence the limit of 5 s.
            all = conn_done_.wait_for(lk, std::chrono::seconds(5), [&] { return conns_.empty(); });
        }
        if (all)
            reap();
        // On false, threads_ still holds unjoined threads; destroying a joinable std::thread calls
        // std::terminate(), so the caller has to leave the process without destroying this object.
        return all;
    }

private:
    // Joins the threads of the connections that have ended.
    void reap()
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> g(conn_lock_);
            for (uint64_t serial : ended_) {
                auto it = threads_.find(serial);
                if (it != threads_.end()) {
                    done.push_back(std::move(it->second));
                    threads_.erase(it);
                }
            }
            // Every ended serial has its thread entered: reap() runs on the accepting thread, which
            // enters a thread right after starting it.
            ended_.clear();
        }
        for (std::thread &t : done)
            t.join();
    }

private:
    void connection(int fd, uint64_t serial)
    {
        // buf lives as long as the connection: bytes that arrived behind one head are the start of
        // the next request.
        std::string buf, head;
        for (;;) {
            int rc = read_head(fd, buf, head);
            if (rc == 0)
                break;
            Request req;
            Response res;
            if (rc < 0) {
                res = error_response(rc == -1 ? 431 : 408, rc == -1 ? "request head too large" : "request too slow");
                res.close = true;
                write_response(fd, "GET", res);
                log(req, res);
                break;
            }
            if (!parse_head(head, req, res)) {
                res.close = true;
            } else if (req.headers.count("transfer-encoding") ||
                       (req.headers.count("content-length") && req.headers["content-length"] != "0")) {
                // The connection has to close, since the bytes of the unread body would otherwise
                // be taken for the next request. "Content-Length: 0" announces no body and is let
                // through.
                res = error_response(400, "a request body is not accepted");
                res.close = true;
            } else {
                res = handle(req);
            }
            if (!req.keep_alive)
                res.close = true;
            {
                std::lock_guard<std::mutex> g(conn_lock_);
                if (stopping_)
                    res.close = true;
            }
            bool sent = write_response(fd, req.method, res);
            log(req, res);
            if (!sent || res.close)
                break;
        }
        // Closed under the lock, so that the shutdown at a stop never meets a socket number that a
        // new socket of another thread (a transfer of the transport) has taken meanwhile.
        std::lock_guard<std::mutex> g(conn_lock_);
        conns_.erase(serial);
        close(fd);
        ended_.push_back(serial);
        conn_done_.notify_all();
    }

    bool write_response(int fd, const std::string &method, const Response &r)
    {
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
        head += "Server: trovik\r\n";
        if (!r.type.empty())
            head += "Content-Type: " + r.type + "\r\n";
        // The length of the body as a GET would get it: a HEAD answer carries the same header and
        // no body, as HTTP allows.
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        head += "X-Content-Type-Options: nosniff\r\n";
        bool has_cache = false;
        // Names and values are written as they are, so the code that adds one has to keep line
        // breaks out: redirect() tests its URL, and playlist() replaces bytes in its file name.
        for (const auto &[k, v] : r.headers) {
            head += k + ": " + v + "\r\n";
            has_cache = has_cache || k == "Cache-Control";
        }
        // A client that stored the redirect could go on using a download URL after it expired, so
        // it is told to come back here instead.
        if (!has_cache)
            head += "Cache-Control: no-store\r\n";
        head += r.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (method != "HEAD")
            head += r.body;
        return send_all(fd, head);
    }

    void log(const Request &req, const Response &res)
    {
        if (quiet_)
            return;
        std::string target = req.target;
        for (char &c : target)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                c = '?';
        if (target.size() > 300)
            target = target.substr(0, 300) + "...";
        std::string line = "trovik: serve: " + (req.method.empty() ? std::string("-") : req.method) + " " +
                           (target.empty() ? std::string("-") : target) + " " + std::to_string(res.status) +
                           (res.note.empty() ? "" : " " + res.note) + "\n";
        line = hooks_.mask(line);
        std::lock_guard<std::mutex> g(log_lock_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    // The drive path of a request path below the served folder.
    std::string drive_of(const std::string &path) const
    {
        // With the base "/Music", "/" maps to "/Music" and "/a.mp3" to "/Music/a.mp3"; with the
        // base "/" the path is used as it is, which avoids a doubled solidus.
        if (base_ == "/")
            return path;
        return path == "/" ? base_ : base_ + path;
    }

    Response handle(const Request &req)
    {
        if (req.method != "GET" && req.method != "HEAD") {
            Response r = error_response(405, "only GET and HEAD");
            r.headers.emplace_back("Allow", "GET, HEAD");
            return r;
        }
        if (req.target.empty() || req.target[0] != '/')
            return error_response(400, "the request target is not a path");
        auto host = req.headers.find("host");
        std::string host_value = host == req.headers.end() ? "" : host->second;
        if (host != req.headers.end() && !host_syntax_ok(host_value))
            return error_response(400, "malformed Host header");
        if (loopback_ && host != req.headers.end() && !loopback_host(host_value))
            return error_response(421, "this server answers loopback host names only");
        // The query is cut off before decoding, so an encoded question mark, %3F, stays part of
        // the file's name. The path test follows the decoding, so "/%2e%2e/x" is refused like
        // "/../x".
        size_t q = req.target.find('?');
        std::string raw_path = req.target.substr(0, q);
        std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
        std::string path;
        if (!serve_percent_decode(raw_path, path))
            return error_response(400, "malformed percent-encoding in the path");
        if (!serve_drive_path_ok(path))
            return error_response(400, "not a valid drive path");
        std::string drive = drive_of(path);
        // Both parts passed on their own, but joined they may be longer than the 2048 bytes
        // allowed.
        if (!serve_drive_path_ok(drive))
            return error_response(400, "not a valid drive path");

        // The root of the server is the folder that run_serve() has listed at the start, so it
        // needs no resolution.
        bool folder = path == "/";
        const char *how = "";
        if (!folder) {
            Resolution r = resolver_.resolve(drive);
            if (r.status != ZOREL_OK) {
                Response e = error_response(http_status_of(r.status), hooks_.mask(r.error));
                if (r.status == ZOREL_E_RATE)
                    e.headers.emplace_back("Retry-After", "5");
                return e;
            }
            if (!r.folder)
                return redirect(r);
            folder = true;
            how = r.how;
        }
        bool m3u = false;
        // The name before "=" decides, so "?m3u", "?m3u=1" and "?x=2&m3u" all ask for the
        // playlist. An empty query gives one empty key and ends the loop.
        for (size_t pos = 0; pos <= query.size();) {
            size_t amp = query.find('&', pos);
            std::string key = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            key = key.substr(0, key.find('='));
            m3u = m3u || key == "m3u";
            if (amp == std::string::npos)
                break;
            pos = amp + 1;
        }
        Answer a = hooks_.list(drive == "/" ? "" : drive);
        if (a.status == ZOREL_E_AUTH) { // see Resolver::ask
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            a = hooks_.list(drive == "/" ? "" : drive);
        }
        if (a.status != ZOREL_OK)
            return error_response(http_status_of(a.status),
                                  hooks_.mask(a.error.empty() ? "failed with status " + std::to_string(a.status)
                                                              : a.error));
        std::vector<ListedItem> items;
        if (!read_items(a.json, items))
            return error_response(502, "the library's answer is not an item list");
        std::erase_if(items, [](const ListedItem &e) { return e.name.empty(); });
        // The links use the host the client asked for, since that is the name by which it reached
        // the server; the socket's own address may be 0.0.0.0. Without a Host header, self_ stands
        // in.
        std::string origin = "http://" + (host_value.empty() ? self_ : host_value);
        Response res = m3u ? playlist(path, items, origin) : index(path, drive, items);
        res.note = std::string(m3u ? "playlist" : "index") + (*how ? std::string(", folder ") + how : "");
        return res;
    }

    Response redirect(const Resolution &r)
    {
        // Only a plain absolute http(s) URL is handed on, never one that carries the bearer marker
        // (the access token would follow it) and never one that could break the header.
        bool plain = r.url.rfind("https://", 0) == 0 || r.url.rfind("http://", 0) == 0;
        for (unsigned char c : r.url)
            plain = plain && c > 0x20 && c < 0x7F;
        if (!plain || r.url.find("TROVIK-BEARER") != std::string::npos)
            return error_response(502, "the library handed out a download URL that cannot be passed on");
        Response res;
        res.status = 302;
        res.headers.emplace_back("Location", r.url);
        res.type.clear();
        res.note = r.how;
        return res;
    }

    static std::string child_path(const std::string &folder, const std::string &name)
    {
        return folder == "/" ? "/" + name : folder + "/" + name;
    }

    // The HTML index of a folder: its folders, then its files, each linked by its path on this server.
    Response index(const std::string &path, const std::string &drive, std::vector<ListedItem> items) const
    {
        // Folders compare as greater and come first; the sort is stable, so within the two groups
        // the library's order stays. items is taken by value because it is reordered.
        std::stable_sort(items.begin(), items.end(), [](const ListedItem &a, const ListedItem &b) { return a.dir > b.dir; });
        std::string title = serve_html_escape(drive);
        std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body>\n<h1>" + title + "</h1>\n<p><a href=\"" +
                           serve_encode_path(path) + "?m3u\">Play this folder (M3U playlist)</a></p>\n<ul>\n";
        if (path != "/") {
            // "/a/b" gives "/a", and "/a" gives an empty string, which stands for the root. The
            // path is the one on this server, so the links end at the served folder, not above it.
            std::string parent = path.substr(0, path.rfind('/'));
            html += "<li><a href=\"" + serve_encode_path(parent.empty() ? "/" : parent) + "\">Parent folder</a></li>\n";
        }
        for (const ListedItem &e : items) {
            std::string link = serve_encode_path(child_path(path, e.name));
            html += "<li><a href=\"" + link + "\">" + serve_html_escape(e.name) + (e.dir ? "/" : "") + "</a>";
            if (!e.dir && e.size >= 0)
                html += " (" + human_size(e.size) + ")";
            html += "</li>\n";
        }
        html += "</ul>\n</body></html>\n";
        Response r;
        r.type = "text/html; charset=utf-8";
        r.body = std::move(html);
        return r;
    }

    // The M3U playlist of a folder's playable files, each URL on this server as the client named it.
    Response playlist(const std::string &path, const std::vector<ListedItem> &items, const std::string &origin) const
    {
        std::string text = "#EXTM3U\n";
        for (const ListedItem &e : items) {
            if (e.dir || !(all_files_ || playable_name(e.name)))
                continue;
            // An entry is two lines, so a line break in the name would split it: bytes below 0x20
            // become spaces. The URL needs no such step, as it is percent-encoded. The -1 stands
            // for an unknown playing time.
            std::string title = e.name;
            for (char &c : title)
                if (static_cast<unsigned char>(c) < 0x20)
                    c = ' ';
            text += "#EXTINF:-1," + title + "\n" + origin + serve_encode_path(child_path(path, e.name)) + "\n";
        }
        // The last segment of the path names the file. What could end the quoted value is replaced
        // byte by byte, so a two-byte UTF-8 letter becomes two underscores: "Café" gives "Caf__".
        std::string name = path == "/" ? std::string("drive") : path.substr(path.rfind('/') + 1);
        for (char &c : name)
            if (!unreserved(static_cast<unsigned char>(c)) && c != ' ')
                c = '_';
        Response r;
        r.type = "audio/x-mpegurl";
        r.headers.emplace_back("Content-Disposition", "inline; filename=\"" + name + ".m3u\"");
        r.body = std::move(text);
        return r;
    }

    const ServeHooks &hooks_;
    Resolver resolver_;
    const std::string base_;
    const bool all_files_, quiet_, loopback_;
    const std::string self_; // host:port of the listening socket, for requests without Host
    std::mutex conn_lock_, log_lock_;
    std::condition_variable conn_done_;
    std::map<uint64_t, int> conns_;              // open connections: serial, socket
    std::map<uint64_t, std::thread> threads_;    // their threads, joined once they have ended
    std::vector<uint64_t> ended_;                // serials of ended connections not yet joined
    uint64_t serial_ = 0;
    bool stopping_ = false;
};

void say(const ServeHooks &hooks, FILE *f, const std::string &text)
{
    std::string m = hooks.mask(text);
    std::fwrite(m.data(), 1, m.size(), f);
    std::fflush(f);
}

} // namespace

int run_serve(const std::vector<std::pair<std::string, std::string>> &options, const std::vector<std::string> &args,
              bool quiet, const ServeHooks &hooks)
{
    std::string listen_spec = kDefaultListen;
    long cache_s = kDefaultCacheSeconds;
    bool all_files = false;
    for (const auto &[name, value] : options) {
        if (name == "--listen") {
            listen_spec = value;
        } else if (name == "--cache-seconds") {
            char *end = nullptr;
            errno = 0;
            long v = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || errno || v < 0 || v > 86400) {
                say(hooks, stderr, "trovik: --cache-seconds needs a number from 0 to 86400\n");
                return 2;
            }
            cache_s = v;
        } else if (name == "--all-files") {
            all_files = true;
        }
    }
    std::string base = args.empty() || args[0].empty() ? "/" : args[0];
    // serve_drive_path_ok() refuses a trailing solidus, so "/Music/" is cut to "/Music" first; the
    // root keeps its one.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (!serve_drive_path_ok(base)) {
        say(hooks, stderr, "trovik: serve: FOLDER must be a drive path such as /Music\n");
        return 2;
    }
    ListenAddr addr;
    std::string err;
    if (!parse_listen(listen_spec, addr, err)) {
        say(hooks, stderr, "trovik: " + err + "\n");
        return 2;
    }

    // The first listing checks the account and the folder, and leaves a live access token in the
    // library's cache before concurrent requests arrive.
    Answer first = hooks.list(base == "/" ? "" : base);
    if (first.status != ZOREL_OK)
        return hooks.failed("serve", first);

    int lfd = socket(addr.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (lfd >= 0)
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr.ss), addr.len) != 0 || listen(lfd, 64) != 0) {
        say(hooks, stderr, "trovik: serve: cannot listen on " + listen_spec + ": " + std::strerror(errno) + "\n");
        if (lfd >= 0)
            close(lfd);
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    // The address is read back from the socket, because port 0 has become a real port by now, and
    // the loopback test then judges the address in use and not the option's text.
    getsockname(lfd, reinterpret_cast<sockaddr *>(&bound), &blen);
    const sockaddr *bsa = reinterpret_cast<const sockaddr *>(&bound);
    bool loopback = is_loopback(bsa);
    std::string self = shown_addr(bsa, blen);
    if (!loopback)
        say(hooks, stderr,
            "trovik: serve: warning: listening on " + self +
                ", not on loopback: anyone who can reach this address can read the drive (there is no "
                "authentication)\n");

    // The pipe comes before the handlers, which write to it. Non-blocking matters for the write
    // end: many signals could fill the pipe, and the handler must not wait.
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(hooks, stderr, std::string("trovik: serve: pipe: ") + std::strerror(errno) + "\n");
        close(lfd);
        return 1;
    }
    struct sigaction sa{}, old_int{}, old_term{}, old_pipe{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // send_all() suppresses SIGPIPE by itself; this covers other writes, such as a log line to a
    // standard error whose reader has gone.
    sigaction(SIGPIPE, &ign, &old_pipe);

    std::string url = "http://" + self + "/";
    say(hooks, stdout,
        "trovik: serve: serving " + base + " at " + url + " (playlist " + url + "?m3u, cache " +
            std::to_string(cache_s) + " s); Ctrl-C stops\n");

    bool clean;
    {
        Server server(hooks, base, cache_s, all_files, quiet, loopback, self);
        clean = server.serve(lfd);
        close(lfd);
        if (!clean) {
            // A connection is still inside a library call (a slow answer): leave without waiting
            // for it, and without running destructors that it may still use.
            say(hooks, stderr, "trovik: serve: stopped with requests still in progress\n");
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    // The old handlers come back before the pipe is closed, or a late signal would make
    // on_stop_signal() write to a closed descriptor, or to one that is in use again for something
    // else.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(g_wake[0]);
    close(g_wake[1]);
    g_wake[0] = g_wake[1] = -1;
    say(hooks, stderr, "trovik: serve: stopped\n");
    return 0;
}

} // namespace trovik
