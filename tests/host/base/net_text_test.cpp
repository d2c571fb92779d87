#include "base/drive_path.h"
#include "base/net_text.h"
#include "base/secrets.h"
#include "transport/transport.h"

#include <gtest/gtest.h>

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
        EXPECT_NE(ex.error.find("only HTTPS"), std::string::npos) << url << ": " << ex.error;
    }
}

TEST(EntryRef, PathsWithOrWithoutSolidiAndIds)
{
    struct Case {
        const char *text;
        bool ok, is_id;
        const char *value;
    } cases[] = {
        {"", true, false, "/"},          {"/", true, false, "/"},
        {"Music", true, false, "/Music"}, {"/Music/", true, false, "/Music"},
        {"Music/Live//", true, false, "/Music/Live"},
        {"id:01ABC!12", true, true, "01ABC!12"},
        {"id:", false, false, ""},       {"/a/../b", false, false, ""},
        {"/a//b", true, false, "/a//b"},     {"/a\x01", false, false, ""},
    };
    for (const Case &c : cases) {
        EntryRef ref;
        std::string err;
        EXPECT_EQ(parse_entry_ref(c.text, ref, err), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ref.is_id(), c.is_id) << c.text;
            EXPECT_EQ(ref.value, c.value) << c.text;
        }
    }
}

TEST(PercentCoding, RoundTripsAndRejectsBadEscapes)
{
    EXPECT_EQ(percent_encode_path("/a b/c&d/é"), "/a%20b/c%26d/%C3%A9");
    std::string out;
    EXPECT_TRUE(form_decode("a%20b+c", out));
    EXPECT_EQ(out, "a b c");
    EXPECT_TRUE(percent_decode("a+b", out));
    EXPECT_EQ(out, "a+b");
    EXPECT_FALSE(percent_decode("%4", out));
    EXPECT_FALSE(percent_decode("%zz", out));
}

TEST(Secrets, MaskedInRawPercentAndFormEncodedForms)
{
    Secrets s;
    s.add("M.R3_BAY.-CANARY*Rt!x");
    s.add("Sec+ret/ 1");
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
    std::string body = "grant_type=refresh_token&refresh_token=a%2Bb+c&client_id=x";
    EXPECT_EQ(form_field(body, "grant_type"), "refresh_token");
    EXPECT_EQ(form_field(body, "refresh_token"), "a+b c");
    EXPECT_EQ(form_field(body, "scope"), "");
}

} // namespace
} // namespace trovik
