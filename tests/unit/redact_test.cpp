// Redaction of URLs and form bodies, scrubbing of known secrets, and one-line bodies.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "trovik_internal.h"

namespace {

std::string redact(const char *url, size_t n = 4096)
{
    std::string out(n, 'Z');
    trovik_redact_into(url, out.data(), n);
    return std::string(out.c_str());
}

TEST(Redact, UserInfoIsDropped)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"https://user:pa55word@host.example/path?x=1", "https://host.example/path?x=1"},
        {"https://a@b:c@host/p", "https://host/p"},        // up to the last at sign
        {"https://user@host", "https://host"},
        {"https://@host/", "https://host/"},
        {"x://u@h", "x://h"},
        {"a+b-c.d://u:p@h/", "a+b-c.d://h/"},
        {"HTTPS://U:P@Host/", "HTTPS://Host/"},
        {"https://host/p@x?q=a@b", "https://host/p@x?q=a@b"}, // at signs in the path and query stay
        {"https://host?x=u@h", "https://host?x=u@h"},
        {"https://host#u@h", "https://host#u@h"},
        {"ht tp://user:pw@host/", "ht tp://user:pw@host/"},   // not a scheme: nothing dropped
        {"1http://user:pw@host/", "1http://user:pw@host/"},
        {"://user:pw@host/", "://user:pw@host/"},
        {"see https://user:pw@host/", "see https://user:pw@host/"},
        {"mailto:user@host", "mailto:user@host"},
        {"https://h/?r=http://u@evil/", "https://h/?r=http://u@evil/"}, // only the first "://" counts
        {"", ""},
        {"no url at all", "no url at all"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(redact(c.in), c.out);
    }
}

TEST(Redact, SecretQueryValuesAreMasked)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"https://h/p?access_token=abc&x=1", "https://h/p?access_token=***&x=1"},
        {"https://h/p?ACCESS_TOKEN=abc&x=1", "https://h/p?ACCESS_TOKEN=***&x=1"},
        {"https://h/p?x=1&Access_Token=abc", "https://h/p?x=1&Access_Token=***"},
        {"https://h/?access_token=1&refresh_token=2&client_secret=3&tempauth=4&token=5&password=6&passwd=7&pw=8"
         "&code=9",
         "https://h/?access_token=***&refresh_token=***&client_secret=***&tempauth=***&token=***&password=***"
         "&passwd=***&pw=***&code=9"},
        {"https://h/?Pw=s3cret", "https://h/?Pw=***"},
        {"https://h/?token=&a=b", "https://h/?token=***&a=b"}, // an empty value is masked too
        {"https://h/?token", "https://h/?token"},              // no '=': not the key
        {"https://h/?tokens=x&my_token=y&token_type=z", "https://h/?tokens=x&my_token=y&token_type=z"},
        {"https://h/?token=a?b&c=d", "https://h/?token=***&c=d"}, // a value runs past '?'
        {"https://h/?token=abc#frag", "https://h/?token=***#frag"},
        {"https://h/?a=b#frag&token=x", "https://h/?a=b#frag&token=***"},
        {"https://h/p#token=x", "https://h/p#token=x"},       // right after '#' is not examined
        {"https://h/p#x?token=y", "https://h/p#x?token=***"},
        {"https://h/??token=x", "https://h/??token=***"},
        {"https://h/?&&pw=x&", "https://h/?&&pw=***&"},
        {"https://u:p@h/d?tempauth=eyJ0eXAi.x.y&x=1", "https://h/d?tempauth=***&x=1"},
        {"refresh_token=R1&refresh_token=R2", "refresh_token=R1&refresh_token=***"},
        {"grant_type=refresh_token&refresh_token=RT-1&client_id=cid-2&client_secret=CS%2F3&scope="
         "offline_access%20Files.Read.All",
         "grant_type=refresh_token&refresh_token=***&client_id=cid-2&client_secret=***&scope="
         "offline_access%20Files.Read.All"},
        {"?token=a&token=b&token=c", "?token=***&token=***&token=***"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(redact(c.in), c.out);
    }
}

TEST(Redact, OutputSizeLimits)
{
    char out[8];
    memset(out, 'Z', sizeof out);
    trovik_redact_into("https://u:p@h/", out, 0);
    for (char ch : out)
        EXPECT_EQ(ch, 'Z'); // nothing written

    memset(out, 'Z', sizeof out);
    trovik_redact_into(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");

    // A short area holds a prefix of the redacted text, never of the original.
    const std::string full = "https://h/?token=***&x=1";
    for (size_t n = 1; n <= full.size() + 1; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(redact("https://u:secret@h/?token=secret&x=1", n), full.substr(0, n - 1));
    }
}

TEST(Redact, LongUrlsAreRedactedWhole)
{
    std::string pad(5000, 'p');
    std::string in = "https://user:pw@h/" + pad + "?a=1&client_secret=" + pad + "&b=2";
    std::string want = "https://h/" + pad + "?a=1&client_secret=***&b=2";
    EXPECT_EQ(redact(in.c_str(), 20000), want);
}

// Settings texts for scrubbing; the record borrows them.
trovik_cfg cfg_of(const char *secret, const char *refresh, const char *id, const char *scope)
{
    trovik_cfg c = {};
    c.client_secret = (char *)secret;
    c.refresh_token = (char *)refresh;
    c.client_id = (char *)id;
    c.scope = (char *)scope;
    return c;
}

std::string scrub(const std::string &msg, const trovik_cfg *c, const char *access)
{
    std::string s = msg;
    trovik_scrub(s.data(), c, access);
    return std::string(s.c_str());
}

TEST(Scrub, MasksEveryKnownSecret)
{
    trovik_cfg c = cfg_of("S3cr3t!", "RT.0123", "client-42", "Files.Read.All");
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"grant failed: S3cr3t! rejected", "grant failed: *** rejected"},
        {"S3cr3t!S3cr3t! and S3cr3t!", "****** and ***"},
        {"token RT.0123 for client-42 in Files.Read.All with eyJ.access",
         "token *** for *** in *** with ***"},
        {"nothing secret here", "nothing secret here"},
        {"", ""},
        {"S3cr3t", "S3cr3t"}, // a part of a secret is not the secret
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        EXPECT_EQ(scrub(k.in, &c, "eyJ.access"), k.out);
    }
}

TEST(Scrub, ShortSecretsStayAndFourBytesAreMasked)
{
    trovik_cfg c = cfg_of("abc", "wxyz", nullptr, nullptr);
    EXPECT_EQ(scrub("abc wxyz", &c, "tok"), "abc ***");
    trovik_cfg e = cfg_of("", nullptr, nullptr, nullptr);
    EXPECT_EQ(scrub("plain", &e, ""), "plain");
}

TEST(Scrub, NullRecordMasksOnlyTheAccessToken)
{
    EXPECT_EQ(scrub("S3cr3t! and at-123456", nullptr, "at-123456"), "S3cr3t! and ***");
    EXPECT_EQ(scrub("S3cr3t! and at-123456", nullptr, nullptr), "S3cr3t! and at-123456");
    trovik_scrub(nullptr, nullptr, "at-123456"); // a null message is left alone
}

TEST(Scrub, SecretsAreMaskedInOrderSecretFirst)
{
    // The client id is a prefix of the secret: masking the secret first leaves nothing behind.
    trovik_cfg c = cfg_of("abcd1234", "refresh-abcd1234-x", "abcd", nullptr);
    EXPECT_EQ(scrub("abcd1234 abcd", &c, nullptr), "*** ***");
    // The refresh token holds the secret: the secret is masked inside it before the token is looked for.
    EXPECT_EQ(scrub("refresh-abcd1234-x", &c, nullptr), "refresh-***-x");
}

TEST(Scrub, EachSearchStartsAgainAtTheBeginning)
{
    // Masking "a***" in "aa***" leaves "a***", which is found again from the start.
    trovik_cfg c = cfg_of("a***", nullptr, nullptr, nullptr);
    EXPECT_EQ(scrub("aa***", &c, nullptr), "***");
}

std::string line_of(const char *body, size_t n = 512)
{
    std::string out(n, 'Z');
    trovik_body_line(body, out.data(), n);
    return std::string(out.c_str());
}

TEST(BodyLine, OnePrintableLine)
{
    struct Case {
        std::string body;
        std::string out;
    };
    const Case cases[] = {
        {"\r\n\nhello world\nsecond line", "hello world"},
        {"{\n  \"error\": {\"code\": \"x\"}\n}", "{"},
        {"abc\r\ndef", "abc"},
        {"abc\rdef", "abc"},
        {"a\tb\xC3\xA9" "c", "a b  c"},
        {"trailing   \t ", "trailing"},
        {"  leading", "  leading"},
        {"   ", ""},
        {"   \nnext", ""},               // the spaces were written, so the break ends the line
        {"\x01\x7F\x80\xFF", ""},
        {"x\x01y", "x y"},
        {"", ""},
        {"\n\r\n", ""},
        {std::string(300, 'x'), std::string(160, 'x')},
        {std::string(158, 'x') + "  yyyy", std::string(158, 'x')},
        {std::string(160, 'x') + "\nmore", std::string(160, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body.substr(0, 40)));
        EXPECT_EQ(line_of(c.body.c_str()), c.out);
    }
    EXPECT_EQ(line_of(nullptr), "");
}

TEST(BodyLine, OutputSizeLimits)
{
    EXPECT_EQ(line_of("abcdefghijklmnop", 10), "abcdefghi");
    EXPECT_EQ(line_of("abcdefgh  ijk", 10), "abcdefgh");
    EXPECT_EQ(line_of("abc", 1), "");
    EXPECT_EQ(line_of(std::string(300, 'y').c_str(), 161), std::string(160, 'y'));
    EXPECT_EQ(line_of(std::string(300, 'y').c_str(), 100), std::string(99, 'y'));

    char out[4] = {'Z', 'Z', 'Z', 'Z'};
    trovik_body_line("abc", out, 0);
    for (char ch : out)
        EXPECT_EQ(ch, 'Z');
}

} // namespace
