// Percent-encoding, query pairs, drive paths in URLs, the two service endpoints, and the test that a
// URL lies on the Graph origin.

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "trovik_internal.h"

namespace {

// Holds one trovik_buf for a scope. It starts zeroed, which is the state without storage, and the
// destructor frees it, so a failed ASSERT that leaves the test early still releases the memory.
struct Buf {
    trovik_buf b = {};
    ~Buf() { trovik_buf_free(&b); }
    // Takes the length from n and does not look for a terminator, so a NUL byte inside the content
    // would be kept. A null p, meaning nothing was ever stored, reads as empty text.
    std::string str() const { return b.p ? std::string(b.p, b.n) : std::string(); }
};

// Copies the encoder's heap result into a std::string and frees it, so the table rows compare
// plain values. The marker for a null result contains < and >, which the encoder would have turned
// into %3C and %3E, so it cannot be mistaken for encoded text.
std::string encode(const char *s)
{
    char *e = ambrelix_percent_encode(s);
    std::string r = e ? e : "<null>";
    // A null result needs no branch here, since free does nothing for a null pointer.
    free(e);
    return r;
}

TEST(PercentEncode, Texts)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // The encoder works byte by byte. In "a b/c~" the space 0x20 becomes %20, the slash 0x2F
    // becomes %2F and the tilde stays. A character of two UTF-8 bytes yields two escapes, and a
    // percent sign is encoded again, so "100%" gives "100%25".
    const Case cases[] = {
        {"a b/c~", "a%20b%2Fc~"},
        {"\xC3\xA9", "%C3%A9"},
        {"100%", "100%25"},
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a+b=c&d?e#f", "a%2Bb%3Dc%26d%3Fe%23f"},
        {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
        {"!*'();:@$,[]", "%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"},
        {"\xE2\x99\xAB", "%E2%99%AB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode(c.in), c.out);
    }
    // Null in gives null out, which is different from the empty string that "" gives. The call is
    // made directly because encode() would replace the null with its marker.
    char *n = ambrelix_percent_encode(nullptr);
    EXPECT_EQ(n, nullptr);
}

TEST(PercentEncode, EveryByteValue)
{
    std::string all, want;
    // Starts at 1 because the encoder takes a C string: a NUL byte would end the input there and
    // the remaining 255 values would not be tested.
    for (int c = 1; c < 256; c++) {
        all += (char)c;
        // These are the unreserved characters of RFC 3986. The ranges are spelled out, so the
        // expectation does not depend on the locale as isalnum would.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            want += (char)c;
        } else {
            // Room for the percent sign, two hex digits and the NUL. Because c is an int from 1 to
            // 255, it prints as two digits; a negative char widened to int would print eight.
            char t[4];
            snprintf(t, sizeof t, "%%%02X", c);
            want += t;
        }
    }
    EXPECT_EQ(encode(all.c_str()), want);
}

// trovik_buf_addq encodes its value and appends it after what is there. The "v=" written by
// trovik_buf_adds stays raw, and the last two calls succeed without adding a byte.
TEST(UrlAppend, EncodedValue)
{
    Buf x;
    ASSERT_EQ(trovik_buf_adds(&x.b, "v="), 0);
    ASSERT_EQ(trovik_buf_addq(&x.b, "a b&c"), 0);
    ASSERT_EQ(trovik_buf_addq(&x.b, nullptr), 0); // null is the empty text
    ASSERT_EQ(trovik_buf_addq(&x.b, ""), 0);
    EXPECT_EQ(x.str(), "v=a%20b%26c");
}

TEST(UrlAppend, QueryPairs)
{
    struct Case {
        const char *start; // content before the pair (null: a buffer without storage)
        const char *key;
        const char *val;
        const char *out;
    };
    // The separator depends on whether the buffer holds bytes: '?' when n is zero, '&' otherwise.
    // The existing text is not searched for a '?', so "x" gets '&', and this also suits form
    // bodies such as the grant_type row. A null key or value is written as nothing, but the '='
    // stays.
    const Case cases[] = {
        {nullptr, "k", "v w", "?k=v%20w"},
        {"", "k", "v", "?k=v"}, // a block without content still opens the query
        {"x", "k", "v w", "x&k=v%20w"},
        {nullptr, nullptr, "v", "?=v"},
        {"x", nullptr, "v", "x&=v"},
        {nullptr, "k", nullptr, "?k="},
        {"x", "k", nullptr, "x&k="},
        {nullptr, "k", "", "?k="},
        {"grant_type=refresh_token", "scope", "offline_access Files.Read.All",
         "grant_type=refresh_token&scope=offline_access%20Files.Read.All"},
        {nullptr, "a b", "c/d", "?a b=c%2Fd"}, // the key is written verbatim
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.start ? c.start : "(empty)") << " " << (c.key ? c.key : "(null)"));
        Buf x;
        // A null start skips the append, so the buffer has no storage at all, while "" goes
        // through trovik_buf_adds. Both must lead to the same '?'.
        if (c.start) {
            ASSERT_EQ(trovik_buf_adds(&x.b, c.start), 0);
        }
        ASSERT_EQ(trovik_buf_query(&x.b, c.key, c.val), 0);
        EXPECT_EQ(x.str(), c.out);
    }
}

// The pairs share one buffer, so the first call finds it empty and writes '?', and the next two
// find content and write '&'. No state besides the buffer is needed to build a query.
TEST(UrlAppend, SuccessivePairsAreJoined)
{
    Buf x;
    ASSERT_EQ(trovik_buf_query(&x.b, "a", "1"), 0);
    ASSERT_EQ(trovik_buf_query(&x.b, "b", "2 3"), 0);
    ASSERT_EQ(trovik_buf_query(&x.b, "c", "\xC3\xA9"), 0);
    EXPECT_EQ(x.str(), "?a=1&b=2%203&c=%C3%A9");
}

TEST(UrlAppend, DrivePaths)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // Slashes pass through as segment separators, even doubled or trailing ones, and the bytes
    // between them are encoded. The colon has to be encoded because Graph uses it to end a path
    // inside a URL: "/a:b" becomes "/a%3Ab".
    const Case cases[] = {
        {"/Music/My Album", "/Music/My%20Album"},
        {"a//b/", "a//b/"},
        {"/a:b", "/a%3Ab"},
        {"/", "/"},
        {"///", "///"},
        {"plain", "plain"},
        {"/100%/x#y?z", "/100%25/x%23y%3Fz"},
        {"/caf\xC3\xA9/\xE2\x99\xAB.mp3", "/caf%C3%A9/%E2%99%AB.mp3"},
        {"/a+b/c&d=e", "/a%2Bb/c%26d%3De"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        Buf x;
        // The colon written here stays raw, which shows that trovik_buf_addpath encodes its own
        // argument and leaves earlier content alone.
        ASSERT_EQ(trovik_buf_adds(&x.b, "root:"), 0);
        ASSERT_EQ(trovik_buf_addpath(&x.b, c.in), 0);
        EXPECT_EQ(x.str(), std::string("root:") + c.out);
    }
}

TEST(UrlAppend, EmptyOrNullPathAppendsNothing)
{
    // The cast gives both list elements the type const char *, without which the braced list would
    // have no common type.
    for (const char *p : {(const char *)nullptr, ""}) {
        Buf x;
        EXPECT_EQ(trovik_buf_addpath(&x.b, p), 0);
        EXPECT_EQ(x.b.n, 0u);
        // The pointer is still null, so an empty path does not even cause an allocation.
        EXPECT_EQ(x.b.p, nullptr);
    }
}

// Puts back the endpoints that were in use before the test.
class Endpoints : public testing::Test {
protected:
    // Borrowed pointers, not copies. The setter stores the pointer it is given, so handing these
    // back restores exactly the earlier state, which one test checks by comparing addresses.
    const char *saved_graph = nullptr;
    const char *saved_token = nullptr;
    void SetUp() override
    {
        saved_graph = trovik_graph_base();
        saved_token = trovik_token_url();
    }
    // Google Test runs this even after a failed assertion, so a local test address does not stay
    // in force for the next test.
    void TearDown() override { trovik_test_endpoints(saved_graph, saved_token); }
};

// The part of an absolute URL after its scheme and authority.
std::string path_of(const std::string &url)
{
    size_t s = url.find("://");
    if (s == std::string::npos)
        return "<no authority>";
    size_t p = url.find('/', s + 3);
    return p == std::string::npos ? "" : url.substr(p);
}

// The built-in endpoints, taken while the program starts, before any test can replace them.
const std::string k_builtin_graph = trovik_graph_base();
const std::string k_builtin_token = trovik_token_url();

TEST_F(Endpoints, DefaultsAreHttpsUrlsWithTheirPaths)
{
    const std::string &graph = k_builtin_graph, &token = k_builtin_token;
    // Puts the built-in root in force, because the origin checks below compare with the root in
    // use and not with k_builtin_graph. The null leaves the token URL as it is.
    trovik_test_endpoints(graph.c_str(), nullptr);
    // rfind with position 0 can match at the very start only, so this is a prefix test.
    EXPECT_EQ(graph.rfind("https://", 0), 0u) << graph;
    EXPECT_EQ(token.rfind("https://", 0), 0u) << token;
    EXPECT_EQ(path_of(graph), "/v1.0") << graph;
    EXPECT_EQ(path_of(token), "/common/oauth2/v2.0/token") << token;
    // The text on the right is the same URL with an empty host, 13 characters long. Anything
    // longer must therefore carry a host.
    EXPECT_GT(graph.size(), strlen("https:///v1.0"));
    // Request paths such as "/me/drive/root/children" bring their own leading slash, so a slash at
    // the end of the root would be doubled.
    EXPECT_NE(graph.back(), '/');
    EXPECT_EQ(trovik_on_graph_origin(graph.c_str()), 1);
    EXPECT_EQ(trovik_on_graph_origin((graph + "/me/drive/root/children").c_str()), 1);
}

TEST_F(Endpoints, ReplacementStoresThePointerAndNullKeepsTheOther)
{
    // Static, because the library keeps the pointer itself: the text must still exist when it is
    // read through trovik_graph_base later on.
    static const char graph[] = "http://127.0.0.1:8080/v1.0";
    static const char token[] = "http://127.0.0.1:8080/common/oauth2/v2.0/token";
    trovik_test_endpoints(nullptr, token);
    // Both sides are char pointers, so EXPECT_EQ compares addresses and not text. An equal copy
    // would fail here.
    EXPECT_EQ(trovik_graph_base(), saved_graph);
    EXPECT_EQ(trovik_token_url(), token); // the text itself, not a copy

    trovik_test_endpoints(graph, nullptr);
    EXPECT_EQ(trovik_graph_base(), graph);
    EXPECT_EQ(trovik_token_url(), token);

    // With two nulls the call changes nothing, so a null cannot be used to go back to the built-in
    // endpoints.
    trovik_test_endpoints(nullptr, nullptr);
    EXPECT_EQ(trovik_graph_base(), graph);
    EXPECT_EQ(trovik_token_url(), token);

    trovik_test_endpoints(saved_graph, saved_token);
    EXPECT_EQ(trovik_graph_base(), saved_graph);
    EXPECT_EQ(trovik_token_url(), saved_token);
}

TEST_F(Endpoints, GraphOriginMatchesSchemeAndAuthorityOnly)
{
    trovik_test_endpoints("https://graph.microsoft.com/v1.0", nullptr);
    struct Case {
        const char *url;
        int on;
    };
    // A match needs the scheme and the authority in full, followed by '/', '?', '#' or the end of
    // the text. A plain prefix test would accept "graph.microsoft.com.evil.com", and text before
    // an '@' is user information, not the host. The authority is compared as text without
    // normalising, so even ":443", the default port of https, counts as another origin.
    const Case cases[] = {
        {"https://graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken=abc", 1},
        {"https://graph.microsoft.com/v1.0", 1},
        {"https://graph.microsoft.com/", 1},
        {"https://graph.microsoft.com", 1},
        {"https://graph.microsoft.com?x=1", 1},
        {"https://graph.microsoft.com#f", 1},
        {"https://graph.microsoft.com/beta/other", 1}, // any path on the same origin
        {"HTTPS://GRAPH.Microsoft.COM/v1.0/me", 1},    // letter case does not count
        {"https://graph.microsoft.com.evil.com/", 0},
        {"https://graph.microsoft.com.evil.com/v1.0/me", 0},
        {"https://graph.microsoft.com@evil.com/", 0},
        {"https://user@graph.microsoft.com/", 0},
        {"https://graph.microsoft.com:443/v1.0/me", 0},
        {"https://graph.microsoft.com:8443/v1.0/me", 0},
        {"https://graph.microsoft.com./v1.0", 0},
        {"https://graph.microsoft.co/v1.0", 0},
        {"https://agraph.microsoft.com/v1.0", 0},
        {"https://graph.microsoft.com\\@evil.com/", 0},
        {"http://graph.microsoft.com/", 0},
        {"http://graph.microsoft.com/v1.0/me", 0},
        {"httpss://graph.microsoft.com/", 0},
        {"ftp://graph.microsoft.com/", 0},
        {"https:/graph.microsoft.com/", 0},
        {"//graph.microsoft.com/v1.0/me", 0},
        {"graph.microsoft.com/v1.0/me", 0},
        {"/v1.0/me/drive", 0},
        {"https://evil.com/https://graph.microsoft.com/", 0},
        {"https://evil.com/?next=https://graph.microsoft.com/", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(trovik_on_graph_origin(c.url), c.on);
    }
    EXPECT_EQ(trovik_on_graph_origin(nullptr), 0);
}

TEST_F(Endpoints, GraphOriginFollowsTheRootInUse)
{
    static const char local[] = "http://127.0.0.1:8080/v1.0";
    // The origin is derived from the root now in force. The port belongs to it: 8080 matches,
    // while 8081 and a missing port do not. The public Graph host, accepted under the other root,
    // is refused here.
    trovik_test_endpoints(local, nullptr);
    struct Case {
        const char *url;
        int on;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1.0/me/drive/items/X/children?page=2", 1},
        {"http://127.0.0.1:8080/", 1},
        {"http://127.0.0.1:8081/v1.0/me", 0},
        {"http://127.0.0.1/v1.0/me", 0},
        {"https://127.0.0.1:8080/v1.0/me", 0},
        {"http://127.0.0.10:8080/v1.0/me", 0},
        {"https://graph.microsoft.com/v1.0/me", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(trovik_on_graph_origin(c.url), c.on);
    }
}

} // namespace
