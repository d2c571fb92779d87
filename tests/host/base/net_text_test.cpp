/*
 * Checks the text handling beneath network requests: telling loopback hosts, rewriting and
 * refusing URLs, percent and form coding, splitting queries, and masking secrets. The host rules
 * work on what parse_url extracts, so names that merely begin like a loopback address do not count
 * as one. The coding tests keep two dialects apart, since '+' means a space in forms but stands
 * for itself in a path. Nothing here needs a server, as the transport cases end in a rewritten URL
 * or a refusal.
 */
#include "base/net_text.h"
#include "base/secrets.h"
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trovik {
namespace {

TEST(Loopback, DecidedFromTheParsedAddress)
{
    struct Case {
        const char *url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1/", true},
        {"http://127.1.2.3:8080/x", true},
        {"http://127.example.net/", false},
        {"http://127.0.0.1.nip.io/", false},
        {"http://localhost.example.net/", false},
        {"http://[::1]:9/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://[::ffff:10.0.0.1]/", false},
        // curl reads these numeric forms as 127.0.0.1 and connects there: they are loopback.
        {"http://0x7f.1/", true},
        {"http://2130706433/", true},
        {"http://LOCALHOST/", true},
        {"http://128.0.0.1/", false},
    };
    for (const Case &c : cases) {
        // A URL that fails to parse ends the test here, because the host in u would then mean
        // nothing.
        UrlParts u;
        ASSERT_TRUE(parse_url(c.url, u)) << c.url;
        EXPECT_EQ(is_loopback_host(u.host), c.loopback) << c.url;
    }
    UrlParts u;
    EXPECT_FALSE(parse_url("http://127.0.0.1@evil.example/", u)) << "user-info hides the real host";
    EXPECT_FALSE(parse_url("ftp://127.0.0.1/", u));
}

TEST(Transport, RewritesOnTheParsedUrlAndRefusesTheRestOfTheHost)
{
    TransportOptions opts;
    // One rule maps the Graph root to a local address. URLs under that root are rewritten, other
    // paths on the same host are refused, and other hosts pass through unchanged.
    opts.rewrites = {{kGraphRoot, "http://127.0.0.1:9/v1.0"}};
    Transport t(opts);
    struct Case {
        const char *in;
        const char *out; // null: refused
    } cases[] = {
        {"https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200",
         "http://127.0.0.1:9/v1.0/me/drive/root/children?$top=200"},
        {"https://GRAPH.microsoft.com/v1.0/me/drive", "http://127.0.0.1:9/v1.0/me/drive"},
        {"https://graph.microsoft.com/v1.0", "http://127.0.0.1:9/v1.0"},
        {"https://graph.microsoft.com/v1.0@evil.example/x", nullptr},
        {"https://graph.microsoft.com/v1.0%40evil/x", nullptr},
        {"https://graph.microsoft.com/beta/me", nullptr},
        {"https://other.example/v1.0/me", "https://other.example/v1.0/me"},
        {"not a url", nullptr},
    };
    for (const Case &c : cases) {
        std::string out, err;
        bool ok = t.rewrite(c.in, out, err);
        EXPECT_EQ(ok, c.out != nullptr) << c.in << ": " << err;
        // A refused case has a null out, which must not reach the comparison: building or
        // comparing a std::string with a null pointer is undefined.
        if (ok && c.out) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(Transport, PlainHttpOnlyToLoopback)
{
    Transport t(TransportOptions{});
    for (const char *url : {"http://127.example.net:1/x", "http://localhost.example.net:1/x", "http://10.0.0.1:1/"}) {
        Exchange ex = t.get(url);
        EXPECT_FALSE(ex.answered) << url;
        // The message is matched as well, since a failed lookup or connection would also leave the
        // exchange unanswered without proving that the scheme was refused.
        EXPECT_NE(ex.error.find("only HTTPS"), std::string::npos) << url << ": " << ex.error;
    }
}

TEST(PercentCoding, DecodesStrictlyAndPlusIsASpaceInFormsOnly)
{
    using namespace std::string_literals;
    const std::optional<std::string> refused;
    struct Case {
        std::string in;
        std::optional<std::string> path, form; // percent_decode's and form_decode's results
    } cases[] = {
        {"", ""s, ""s},
        {"a%20b+c", "a b+c"s, "a b c"s},
        {"%2B+%2b", "+++"s, "+ +"s}, // an encoded '+' is never a space
        {"%C3%A9%7e", "\xC3\xA9~"s, "\xC3\xA9~"s},
        {"a%00b%0A", "a\0b\n"s, "a\0b\n"s}, // kept: what the text names decides on them
        {"%", refused, refused},
        {"a%4", refused, refused},
        {"%zz", refused, refused},
        {"%4g", refused, refused},
        {"ok%20then%", refused, refused},
        {"+%+", refused, refused},
    };
    // A failed decode becomes an empty optional, so whatever it left in out is not compared. Both
    // decoders write to the same out, so each must replace the earlier text rather than append to
    // it.
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(percent_decode(c.in, out) ? std::optional(out) : refused, c.path) << c.in;
        EXPECT_EQ(form_decode(c.in, out) ? std::optional(out) : refused, c.form) << c.in;
    }
    // The s suffix keeps the final NUL in the input, which becomes %00. The variant for paths
    // differs in leaving '/' as it stands.
    EXPECT_EQ(percent_encode("a b+c/~é\0"s), "a%20b%2Bc%2F~%C3%A9%00");
    EXPECT_EQ(percent_encode(""), "");
    EXPECT_EQ(percent_encode_path("/a b/c&d/é"), "/a%20b/c%26d/%C3%A9");
}

TEST(QueryFields, SplitAtAmpersandsWithValuesWhereTheyBegin)
{
    // Five fields: the gap in "&&" yields none, while "=x" yields one with an empty name. Only the
    // first '=' separates name from value, so "a=b=c" holds "b=c", starting at offset 12.
    const std::string query = "play&&v=1&a=b=c&=x&e=";
    std::vector<QueryField> f = query_fields(query);
    // Must stop the test on a mismatch, because the lines below index f[0] to f[4].
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].name, "play");
    EXPECT_FALSE(f[0].has_value);
    EXPECT_EQ(f[1].name, "v");
    EXPECT_EQ(query.substr(f[1].value_at, f[1].value.size()), "1");
    EXPECT_EQ(f[2].name, "a");
    EXPECT_EQ(f[2].value, "b=c");
    EXPECT_EQ(query.substr(f[2].value_at, f[2].value.size()), "b=c");
    EXPECT_EQ(f[3].name, "");
    EXPECT_EQ(f[3].value, "x");
    EXPECT_TRUE(f[4].has_value);
    EXPECT_EQ(f[4].value, "");
    EXPECT_TRUE(query_fields("").empty());
    EXPECT_TRUE(query_fields("&&").empty());
}

TEST(Secrets, MaskedInRawPercentAndFormEncodedForms)
{
    Secrets s;
    s.add("M.R3_BAY.-CANARY*Rt!x");
    s.add("Sec+ret/ 1");
    // The second secret appears with its space as '+', as %20 and raw, and the first with its hex
    // digits in both cases; each spelling has to be found.
    std::string echoed = "refresh_token=M.R3_BAY.-CANARY%2ARt%21x&client_secret=Sec%2Bret%2F+1&raw=Sec+ret/ 1"
                         "&lower=M.R3_BAY.-CANARY%2aRt%21x&pct=Sec%2Bret%2F%201";
    std::string masked = s.mask(echoed);
    EXPECT_EQ(masked, "refresh_token=***&client_secret=***&raw=***&lower=***&pct=***");
    // A message cut inside a secret: its head at the end of a line is masked, a short one is not.
    EXPECT_EQ(s.mask("refused: M.R3_BAY.-CA\nnext line M.R3_"), "refused: ***\nnext line M.R3_");
    s.add("abc"); // too short to mask safely
    EXPECT_EQ(s.mask("abcdef"), "abcdef");
}

TEST(FormField, FindsAndDecodesOneField)
{
    // Decoding comes after the split, so %2B gives a literal '+' while the bare '+' becomes a
    // space. An absent field reads as empty text.
    std::string body = "grant_type=refresh_token&refresh_token=a%2Bb+c&client_id=x";
    EXPECT_EQ(form_field(body, "grant_type"), "refresh_token");
    EXPECT_EQ(form_field(body, "refresh_token"), "a+b c");
    EXPECT_EQ(form_field(body, "scope"), "");
    // A field that does not decode is no field: the next of the name counts.
    EXPECT_EQ(form_field("code=%zz&code=%41+b", "code"), "A b");
}

} // namespace
} // namespace trovik
