// The server's Host header test: which Host values each listening address answers, and the origin
// that playlist URLs are built from.
#include "serve/host_check.h"

#include <gtest/gtest.h>

using namespace trovik;

namespace {

HttpRequest with_host(const char *host, const char *version = "HTTP/1.1")
{
    HttpRequest r;
    r.version = version;
    r.local = "127.0.0.1";
    // A null host leaves the header out and "" adds an empty one. The table tells them apart: 400
    // for the first, 421 for the second.
    if (host)
        r.headers.emplace_back("host", host);
    return r;
}

struct Case {
    const char *listen;
    const char *host;  // null: no Host header
    int status;        // 0: answered
    // Empty when the request is refused, so no URL can be built from a rejected Host.
    const char *origin;
};

TEST(HostCheck, AnswersOnlyNamesOfTheListeningAddress)
{
    // Extra names are listed without a port, and IPv6 addresses in brackets, as they stand in a
    // Host header.
    const std::vector<std::string> allowed = {"media.lan", "[fe80::1]"};
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8080", 0, "http://127.0.0.1:8080"},
        {"127.0.0.1", "127.0.0.1", 0, "http://127.0.0.1:8080"},
        {"127.0.0.1", "localhost:8080", 0, "http://localhost:8080"},
        {"127.0.0.1", "LocalHost:8080", 0, "http://localhost:8080"},
        {"127.0.0.1", "media.lan:8080", 0, "http://media.lan:8080"},
        {"127.0.0.1", "[fe80::1]:8080", 0, "http://[fe80::1]:8080"},
        {"127.0.0.1", "[FE80:0::1]:8080", 0, "http://[fe80::1]:8080"},
        {"127.0.0.1", nullptr, 400, ""},
        {"127.0.0.1", "", 421, ""},
        {"127.0.0.1", "evil.com", 421, ""},
        {"127.0.0.1", "evil.com:8080", 421, ""},
        {"127.0.0.1", "127.0.0.1:1:evil.com", 421, ""},
        {"127.0.0.1", "127.0.0.1:8081", 421, ""},
        {"127.0.0.1", "127.0.0.1:", 421, ""},
        {"127.0.0.1", "127.0.0.1:080800", 421, ""},
        {"127.0.0.1", "127.0.0.1:99999", 421, ""},
        {"127.0.0.1", "127.0.0.2:8080", 421, ""},
        {"127.0.0.1", "[::1]:8080", 421, ""},
        {"127.0.0.1", "media.lan.evil.com:8080", 421, ""},
        {"127.0.0.1", "localhost.:8080", 421, ""},
        {"127.0.0.1", "user@localhost:8080", 421, ""},
        {"127.0.0.1", "localhost/x:8080", 421, ""},
        {"127.0.0.1", "[::1:8080", 421, ""},
        {"127.0.0.1", "[localhost]:8080", 421, ""},
        {"127.0.0.1", "[127.0.0.1]:8080", 421, ""},
        {"::1", "[::1]:8080", 0, "http://[::1]:8080"},
        {"::1", "[0:0::1]:8080", 0, "http://[::1]:8080"},
        {"::1", "localhost:8080", 0, "http://localhost:8080"},
        {"::1", "127.0.0.1:8080", 421, ""},
        {"0.0.0.0", "127.0.0.1:8080", 0, "http://127.0.0.1:8080"},
        {"0.0.0.0", "localhost:8080", 0, "http://localhost:8080"},
        {"0.0.0.0", "192.0.2.7:8080", 421, ""},
        {"0.0.0.0", "[::1]:8080", 421, ""},
        {"::", "[::1]:8080", 0, "http://[::1]:8080"},
        {"::", "127.0.0.1:8080", 0, "http://127.0.0.1:8080"},
        {"::", "192.0.2.7:8080", 421, ""},
        {"192.0.2.7", "192.0.2.7:8080", 0, "http://192.0.2.7:8080"},
        {"192.0.2.7", "localhost:8080", 421, ""},
        {"192.0.2.7", "127.0.0.1:8080", 421, ""},
    };
    for (const Case &c : cases) {
        HostCheck check(c.listen, 8080, allowed);
        HostCheck::Verdict v = check.check(with_host(c.host));
        std::string what = std::string(c.listen) + " Host " + (c.host ? c.host : "(none)");
        EXPECT_EQ(v.status, c.status) << what;
        EXPECT_EQ(v.origin, c.origin) << what;
    }
}

TEST(HostCheck, HostHeadersBeyondOneAndRequestsWithoutOne)
{
    HostCheck check("127.0.0.1", 8080, {});
    HttpRequest twice = with_host("127.0.0.1:8080");
    // Two Host headers are refused even when they agree, and with 400, not the 421 of a wrong
    // name.
    twice.headers.emplace_back("host", "127.0.0.1:8080");
    EXPECT_EQ(check.check(twice).status, 400);
    // HTTP/1.0 may leave Host out: URLs then name the address the connection arrived on.
    HostCheck any("::", 8080, {});
    // The same request as HTTP/1.1 gets 400 in the table above.
    HttpRequest old = with_host(nullptr, "HTTP/1.0");
    EXPECT_EQ(any.check(old).origin, "http://127.0.0.1:8080");
    // An IPv6 address has to gain brackets in the origin, or its colons would run into the port.
    old.local = "::1";
    EXPECT_EQ(any.check(old).origin, "http://[::1]:8080");
}

TEST(HostCheck, AllowHostNames)
{
    // The port is not part of a name, so "media.lan:8080" fails. IPv6 needs its brackets, and what
    // they enclose must be an address: "::1" and "[nope]" both fail.
    for (const char *good : {"media.lan", "tv", "192.0.2.7", "[::1]", "[2001:db8::7]"})
        EXPECT_TRUE(HostCheck::name_ok(good)) << good;
    for (const char *bad : {"", "media.lan:8080", "::1", "[::1]:80", "a b", "x/y", "[nope]", "under_score"})
        EXPECT_FALSE(HostCheck::name_ok(bad)) << bad;
}

} // namespace
