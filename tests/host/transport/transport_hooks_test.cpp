/*
 * Sends requests through Transport to loopback ports that give no HTTP answer, and checks what was
 * sent, refused or reported. A URL first has its prefix rewritten, then passes through
 * request_url, and the result is what on_answer reports with the failed exchange. Recording
 * lambdas on these two hooks show how far each request came: one refused beforehand leaves no
 * trace in them. The same is checked for the wording of messages, for the bearer marker in a URL
 * and for deadlines set around a call.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace trovik {
namespace {

// Graph sent to a loopback port where nothing listens, the command line's hook setting $top.
TransportOptions to_nowhere()
{
    TransportOptions opts;
    opts.rewrites = {{kGraphRoot, "http://127.0.0.1:1/v1.0"}, {kTokenUrl, "http://127.0.0.1:1/token"}};
    // Bounds the wait on a machine where the port drops connections instead of refusing them.
    opts.connect_timeout_ms = 2000;
    return opts;
}

// "$top=200" is 8 characters long, so the text from at + 8 on is kept after the new value. A URL
// without it comes back unchanged, as the token URL does.
std::string top_1000(const std::string &url)
{
    size_t at = url.find("$top=200");
    return at == std::string::npos ? url : url.substr(0, at) + "$top=1000" + url.substr(at + 8);
}

TEST(TransportHooks, TheHookRewritesAfterThePrefixesAndTheObserverSeesWhatWasSent)
{
    Transport t(to_nowhere());
    std::vector<std::string> hooked, seen;
    // The URL is recorded before it is changed, so hooked shows what the prefix rewriting handed
    // over and seen shows what the hook made of it.
    t.request_url = [&](const std::string &url) {
        hooked.push_back(url);
        return top_1000(url);
    };
    t.on_answer = [&](const std::string &url, const Exchange &ex) {
        // The observer is called for a request that failed to connect too, with answered false.
        EXPECT_FALSE(ex.answered);
        seen.push_back(url);
    };
    t.get("https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200");
    t.post(kTokenUrl, "grant_type=client_credentials", "application/x-www-form-urlencoded");
    // Refused by the prefix rule: neither hook hears of it.
    Exchange refused = t.get("https://graph.microsoft.com/beta/me/drive/root/children?$top=200");
    EXPECT_NE(refused.error.find("refusing"), std::string::npos) << refused.error;
    EXPECT_EQ(hooked, (std::vector<std::string>{"http://127.0.0.1:1/v1.0/me/drive/root/children?$top=200",
                                                "http://127.0.0.1:1/token"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"http://127.0.0.1:1/v1.0/me/drive/root/children?$top=1000",
                                              "http://127.0.0.1:1/token"}));
}

TEST(TransportHooks, MessagesNameTheUrlsSent)
{
    Transport t(to_nowhere());
    t.request_url = top_1000;
    const std::string graph = "https://graph.microsoft.com/v1.0/me/drive";
    const std::string sent = "http://127.0.0.1:1/v1.0/me/drive";
    // Works on text alone; no request is made. A URL is changed when it stands as the one asked
    // for, even twice in one message, but the same URL quoted inside an answer's body stays as the
    // server wrote it.
    struct Case {
        std::string said, shown;
    } cases[] = {
        {"GET " + graph + "/root:/A:/children?$top=200: transport: Failed to connect",
         "GET " + sent + "/root:/A:/children?$top=1000: transport: Failed to connect"},
        {"children: " + graph + "/root/children?$top=200 answered HTTP 503: {\"a\":\"" + graph + "\"}",
         "children: " + sent + "/root/children?$top=1000 answered HTTP 503: {\"a\":\"" + graph + "\"}"},
        {"POST " + std::string(kTokenUrl) + ": transport: x\n  token: " + kTokenUrl + " answered HTTP 400",
         "POST http://127.0.0.1:1/token: transport: x\n  token: http://127.0.0.1:1/token answered HTTP 400"},
        // Never sent, or sent as it is: the words stay.
        {"children: the next link https://graph.microsoft.com/beta/x is not on the Graph service root",
         "children: the next link https://graph.microsoft.com/beta/x is not on the Graph service root"},
        {"download https://cdn.example/f?tempauth=*** failed", "download https://cdn.example/f?tempauth=*** failed"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(t.naming_sent_urls(c.said), c.shown);
}

// The library appends its bearer marker and the access token to a Graph URL that may have come from
// Graph (a next link). Cut at the first marker, a URL holding two would put the text between them,
// chosen by the server, into the Authorization header: it is refused, unsent.
TEST(TransportBearer, AUrlHoldingTheMarkerTwiceIsRefusedUnsent)
{
    Transport t(to_nowhere());
    std::vector<std::string> sent;
    t.request_url = [&](const std::string &url) {
        sent.push_back(url);
        return url;
    };
    const std::string next = std::string(kGraphRoot) + "/me/drive/root/children?$skiptoken=s1";
    const std::string marker = AMBRELIX_BEARER_MARKER;
    // One marker or none is accepted. Two are refused whether text stands between them or not, and
    // also when they follow a "#".
    struct Case {
        std::string url;
        bool refused;
    } cases[] = {
        {next + marker + "access-token", false},
        {next, false},
        {next + marker + "chosen-by-the-server" + marker + "access-token", true},
        {next + marker + marker + "access-token", true},
        {next + "#x" + marker + "a" + marker, true},
    };
    for (const Case &c : cases) {
        sent.clear();
        char *body = nullptr, *err = nullptr;
        long code = 0;
        // The result is -1 for a refused URL and for one sent in vain, so the checks on sent and
        // on the error text have to tell the two apart.
        EXPECT_EQ(t.io()->http_get(t.io()->ctx, c.url.c_str(), &body, &code, &err), -1) << c.url; // nothing listens
        // The message is copied before its buffer goes back through free_buf, the release function
        // of the same io table.
        const std::string error = err ? err : "";
        t.io()->free_buf(t.io()->ctx, body);
        t.io()->free_buf(t.io()->ctx, err);
        EXPECT_EQ(sent.size(), c.refused ? 0u : 1u) << c.url;
        EXPECT_EQ(error.find("bearer marker") != std::string::npos, c.refused) << c.url << ": " << error;
        // Whichever way the request fails, the token must not show up in the message.
        EXPECT_EQ(error.find("access-token"), std::string::npos) << error;
    }
}

// A loopback port that takes connections and never answers: a Graph that hangs.
struct SilentServer {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Stays 0 when bind, listen or getsockname fails, which the test checks before it goes on.
    int port = 0;
    SilentServer()
    {
        // The port is left at zero, so the system picks a free one and getsockname reads it back.
        // The kernel completes connections from the listen queue without an accept, so a client
        // connects and then waits for an answer.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd); }
};

TEST(TransportDeadline, RequestsWaitNoLongerThanTheirThreadsDeadline)
{
    SilentServer graph;
    ASSERT_NE(graph.port, 0);
    TransportOptions opts;
    opts.rewrites = {{kGraphRoot, "http://127.0.0.1:" + std::to_string(graph.port) + "/v1.0"}};
    Transport t(opts);
    int sent = 0;
    t.on_answer = [&](const std::string &, const Exchange &) { sent++; };
    const std::string url = std::string(kGraphRoot) + "/me/drive";
    using Clock = std::chrono::steady_clock;
    const auto soon = std::chrono::milliseconds(300);
    // In the first round both deadlines are about 300 ms away. In the second the inner one is a
    // minute away and must not extend the outer one.
    for (bool nested : {false, true}) {
        RequestDeadline bound(Clock::now() + soon);
        RequestDeadline farther(Clock::now() + (nested ? std::chrono::minutes(1) : soon)); // the nearer one holds
        const auto began = Clock::now();
        Exchange ex = t.get(url);
        EXPECT_FALSE(ex.answered);
        // Three seconds leave room for a slow machine and are still far below the minute that the
        // farther deadline would allow.
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(3)) << "nested " << nested;
    }
    EXPECT_EQ(sent, 2);
    // Asked for once the deadline has passed: refused at once, never sent.
    RequestDeadline passed(Clock::now() - std::chrono::milliseconds(1));
    Exchange ex = t.get(url);
    EXPECT_NE(ex.error.find("not sent"), std::string::npos) << ex.error;
    // Still the two requests of the loop: on_answer was not called for the one refused.
    EXPECT_EQ(sent, 2);
}

} // namespace
} // namespace trovik
