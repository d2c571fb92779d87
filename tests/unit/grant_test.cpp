// The OAuth2 refresh-token grant: the exact form body, and every token answer, OAuth2 error and HTTP
// status with the status code and message it gives. Requests go to the scripted transport's record.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "trovik_internal.h"

namespace {

// Distinctive credentials; none of them, raw or percent-encoded, may appear in a message.
const char k_client_id[] = "cid-grant-7f3a";
const char k_secret[] = "Cs-9qZ+/=sEcRet";
const char k_secret_enc[] = "Cs-9qZ%2B%2F%3DsEcRet";
const char k_refresh[] = "Rt-7wX+/=rEfResh";
const char k_refresh_enc[] = "Rt-7wX%2B%2F%3DrEfResh";
const char k_access[] = "AT-Ak3Xv-access-0xBEEF";
const char k_rotated[] = "Rt-rotated-Q9v";
const char k_untouched[] = "<untouched>";

trovik_cfg cfg_of(const char *id, const char *secret, const char *refresh, const char *scope = nullptr)
{
    trovik_cfg c = {};
    c.client_id = (char *)id;
    c.client_secret = (char *)secret;
    c.refresh_token = (char *)refresh;
    c.scope = (char *)scope;
    return c;
}

void expect_no_secret(const char *msg)
{
    for (const char *s : {k_secret, k_secret_enc, k_refresh, k_refresh_enc, k_access, k_rotated, "sEcRet",
                          "rEfResh", "0xBEEF"})
        EXPECT_EQ(strstr(msg, s), nullptr) << "message carries " << s << ": " << msg;
}

void expect_zero(const trovik_token &t)
{
    EXPECT_EQ(t.access, nullptr);
    EXPECT_EQ(t.refresh, nullptr);
    EXPECT_EQ(t.scope, nullptr);
    EXPECT_EQ(t.expires_in, 0);
}

class Grant : public testing::Test {
  protected:
    void SetUp() override
    {
        saved_graph_ = trovik_graph_base();
        saved_token_ = trovik_token_url();
        trovik_fake_reset();
    }
    void TearDown() override
    {
        trovik_test_endpoints(saved_graph_, saved_token_);
        trovik_fake_reset();
    }

    // Programs the token endpoint and runs one grant with the distinctive credentials.
    int run(long status, const std::string &body, trovik_token *out, char *msg, size_t mn,
            const char *scope = TROVIK_DEFAULT_SCOPE)
    {
        EXPECT_EQ(trovik_fake_set("POST", trovik_token_url(), (int)status, body.c_str()), ZOREL_OK);
        trovik_cfg c = cfg_of(k_client_id, k_secret, k_refresh);
        return trovik_grant(trovik_io_fake(), &c, scope, out, msg, mn);
    }

    std::string url_line(const char *tail) const { return std::string("token: ") + trovik_token_url() + tail; }

    const char *saved_graph_ = nullptr;
    const char *saved_token_ = nullptr;
};

} // namespace

TEST_F(Grant, FormBodyFieldsInOrderPercentEncoded)
{
    struct row {
        const char *refresh;
        const char *secret;
        const char *scope;
        std::string want;
    } rows[] = {
        {k_refresh, k_secret, TROVIK_DEFAULT_SCOPE,
         std::string("grant_type=refresh_token&refresh_token=") + k_refresh_enc + "&client_id=" + k_client_id +
             "&client_secret=" + k_secret_enc + "&scope=offline_access%20Files.Read.All"},
        {nullptr, "plain", "Files.Read offline_access",
         std::string("grant_type=refresh_token&refresh_token=&client_id=") + k_client_id +
             "&client_secret=plain&scope=Files.Read%20offline_access"},
        {"a b&c=d?e#f", "~-._", "https://graph.microsoft.com/.default",
         std::string("grant_type=refresh_token&refresh_token=a%20b%26c%3Dd%3Fe%23f&client_id=") + k_client_id +
             "&client_secret=~-._&scope=https%3A%2F%2Fgraph.microsoft.com%2F.default"},
        {"\xc3\xa9t\xc3\xa9", "100%", "", std::string("grant_type=refresh_token&refresh_token=%C3%A9t%C3%A9&client_id=") +
                                              k_client_id + "&client_secret=100%25&scope="},
    };
    const char *url = trovik_token_url();
    for (const row &w : rows) {
        SCOPED_TRACE(w.want);
        ASSERT_EQ(trovik_fake_set("POST", url, 200, R"({"access_token":"x","expires_in":3600})"), ZOREL_OK);
        trovik_cfg c = cfg_of(k_client_id, w.secret, w.refresh);
        trovik_token t = {};
        char msg[768] = "";
        ASSERT_EQ(trovik_grant(trovik_io_fake(), &c, w.scope, &t, msg, sizeof msg), ZOREL_OK) << msg;
        EXPECT_EQ(std::string(trovik_fake_last_body(url)), w.want);
        EXPECT_EQ(strchr(trovik_fake_last_body(url), '+'), nullptr);
        EXPECT_STREQ(trovik_fake_last_url(), url); // the POST goes to the bare token URL
        trovik_token_free(&t);
    }
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 4);
    EXPECT_EQ(trovik_fake_calls("POST", url), 4);
}

namespace {

struct capture {
    int gets = 0;
    int posts = 0;
    std::string url, body, ct;
};

int cap_get(void *ctx, const char *, char **, long *, char **)
{
    ((capture *)ctx)->gets++;
    return -1;
}

int cap_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code, char **)
{
    capture *c = (capture *)ctx;
    c->posts++;
    c->url = url;
    c->body = body;
    c->ct = ct ? ct : "<null>";
    *b = strdup(R"({"access_token":"tok","expires_in":3600})");
    *code = 200;
    return 0;
}

} // namespace

TEST_F(Grant, PostsFormWithoutBearer)
{
    capture c;
    const ambrelix_io io = {&c, cap_get, cap_post, nullptr};
    trovik_cfg cfg = cfg_of(k_client_id, k_secret, k_refresh);
    trovik_token t = {};
    char msg[768] = "";
    ASSERT_EQ(trovik_grant(&io, &cfg, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_EQ(c.gets, 0);
    EXPECT_EQ(c.posts, 1);
    EXPECT_EQ(c.url, trovik_token_url());
    EXPECT_EQ(c.ct, "application/x-www-form-urlencoded");
    EXPECT_EQ(c.body.rfind("grant_type=refresh_token&refresh_token=", 0), 0u);
    EXPECT_STREQ(t.access, "tok");
    trovik_token_free(&t);
    expect_zero(t);
}

TEST_F(Grant, SuccessfulTokenAnswers)
{
    const std::string max_access(8192, 'A');
    const std::string max_refresh(8192, 'R');
    struct row {
        std::string body;
        const char *access;
        const char *refresh;
        const char *scope;
        int64_t expires_in;
    } rows[] = {
        {std::string(R"({"access_token":")") + k_access + R"(","expires_in":3599})", k_access, nullptr, nullptr, 3599},
        {std::string(R"({"token_type":"Bearer","scope":"Files.Read.All","expires_in":3600,"ext_expires_in":3600,)"
                     R"("access_token":")") + k_access + R"(","refresh_token":")" + k_rotated + R"("})",
         k_access, k_rotated, "Files.Read.All", 3600},
        {R"({"access_token":"a","expires_in":"3599"})", "a", nullptr, nullptr, 0},
        {R"({"access_token":"a","expires_in":3599.0})", "a", nullptr, nullptr, 0},
        {R"({"access_token":"a"})", "a", nullptr, nullptr, 0},
        {R"({"access_token":"a","expires_in":-5})", "a", nullptr, nullptr, -5},
        {R"({"access_token":"a","refresh_token":"","scope":"","expires_in":61})", "a", nullptr, nullptr, 61},
        {R"({"access_token":"a","refresh_token":7,"scope":["s"]})", "a", nullptr, nullptr, 0},
        {R"({"access_token":"first","access_token":"second","expires_in":1,"expires_in":2})", "first", nullptr,
         nullptr, 1},
        {R"({"access_token":"a","error":"invalid_grant","error_description":"ignored"})", "a", nullptr, nullptr, 0},
        {R"({"access_token":")" + max_access + R"(","refresh_token":")" + max_refresh + R"(","expires_in":3600})",
         max_access.c_str(), max_refresh.c_str(), nullptr, 3600},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.body.substr(0, 120));
        trovik_token t = {};
        char msg[768] = "";
        ASSERT_EQ(run(200, w.body, &t, msg, sizeof msg), ZOREL_OK) << msg;
        EXPECT_STREQ(t.access, w.access);
        EXPECT_STREQ(t.refresh, w.refresh);
        EXPECT_STREQ(t.scope, w.scope);
        EXPECT_EQ(t.expires_in, w.expires_in);
        trovik_token_free(&t);
        expect_zero(t);
    }
}

TEST_F(Grant, FailedAnswersMapToStatusAndMessage)
{
    const std::string over_access(8193, 'A');
    const std::string over_refresh(8193, 'R');
    const std::string desc300 = "AADSTS50173: " + std::string(287, 'd');
    const std::string long_code(200, 'q');
    const char *U = k_untouched;
    struct row {
        long status;
        std::string body;
        int rc;
        std::string msg;
    } rows[] = {
        // 200 answers that carry no usable token
        {200, R"({"access_token":"","expires_in":3600})", ZOREL_E_PROTOCOL,
         "the token answer carries no access_token and no error"},
        {200, "{}", ZOREL_E_PROTOCOL, "the token answer carries no access_token and no error"},
        {200, R"({"access_token":42,"error":""})", ZOREL_E_PROTOCOL,
         "the token answer carries no access_token and no error"},
        {200, R"({"error":{"code":"invalid_grant"}})", ZOREL_E_PROTOCOL,
         "the token answer carries no access_token and no error"},
        {200, "", ZOREL_E_PROTOCOL, "the token answer is not a JSON object"},
        {200, "[1,2]", ZOREL_E_PROTOCOL, "the token answer is not a JSON object"},
        {200, "access_token=abc&expires_in=3600", ZOREL_E_PROTOCOL, "the token answer is not a JSON object"},
        {200, R"({"access_token":"a",})", ZOREL_E_PROTOCOL, "the token answer is not a JSON object"},
        {200, R"({"access_token":")" + over_access + R"("})", ZOREL_E_PROTOCOL,
         "the access token is longer than 8 KiB"},
        {200, R"({"access_token":"a","refresh_token":")" + over_refresh + R"("})", ZOREL_E_PROTOCOL,
         "the rotated refresh token is longer than 8 KiB"},
        // an OAuth2 error inside a 200 answer reads as a 400, its description reduced to one line
        {200, R"({"error":"invalid_grant","error_description":"\r\nAADSTS70000: grant revoked\r\nTrace ID: 1"})",
         ZOREL_E_AUTH, "AADSTS70000: grant revoked"},
        {200, R"({"error":"invalid_grant"})", ZOREL_E_AUTH, U},
        {200, R"({"access_token":"","error":"invalid_client","error_description":"bad client"})", ZOREL_E_AUTH,
         "bad client"},
        {200, R"({"error":"temporarily_unavailable","error_description":"busy"})", ZOREL_E_AUTH,
         "HTTP 400 (temporarily_unavailable)"},
        {200, R"({"error":")" + long_code + R"("})", ZOREL_E_AUTH, "HTTP 400 (" + long_code.substr(0, 127) + ")"},
        // 400 and 401 with an OAuth2 error: the description whole, line breaks included, up to 255 bytes
        {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired\r\nTrace ID: 7"})", ZOREL_E_AUTH,
         "AADSTS70008: expired\r\nTrace ID: 7"},
        {400, R"({"error":"invalid_grant","error_description":")" + desc300 + R"("})", ZOREL_E_AUTH,
         desc300.substr(0, 255)},
        {400, R"({"error":"invalid_grant"})", ZOREL_E_AUTH, U},
        {400, R"({"error":"invalid_scope","error_description":""})", ZOREL_E_AUTH, U},
        {400, R"({"error":"interaction_required","error_description":"sign in again"})", ZOREL_E_AUTH,
         "HTTP 400 (interaction_required)"},
        {401, R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret"})",
         ZOREL_E_AUTH, "AADSTS7000215: Invalid client secret"},
        {401, R"({"error":"whatever"})", ZOREL_E_AUTH, U},
        // 400 and 401 without a readable OAuth2 error
        {400, "Bad Request\nsecond line", ZOREL_E_AUTH, "! answered HTTP 400: Bad Request"},
        {400, R"({"foo":1})", ZOREL_E_AUTH, R"(! answered HTTP 400: {"foo":1})"},
        {400, R"({"error":{"code":"x"}})", ZOREL_E_AUTH, R"(! answered HTTP 400: {"error":{"code":"x"}})"},
        {400, R"({"error":"","error_description":"d"})", ZOREL_E_AUTH,
         R"(! answered HTTP 400: {"error":"","error_description":"d"})"},
        {401, "", ZOREL_E_AUTH, "! answered HTTP 401"},
        {401, "[]", ZOREL_E_AUTH, "! answered HTTP 401: []"},
        // every other status: the mapped status code, the fail_status line
        {503, "Service Unavailable\r\nTry later", ZOREL_E_NETWORK, "! answered HTTP 503: Service Unavailable"},
        {500, R"({"error":"server_error","error_description":"boom"})", ZOREL_E_NETWORK,
         R"(! answered HTTP 500: {"error":"server_error","error_description":"boom"})"},
        {403, R"({"error":"invalid_client","error_description":"forbidden"})", ZOREL_E_AUTH,
         R"(! answered HTTP 403: {"error":"invalid_client","error_description":"forbidden"})"},
        {429, "slow down", ZOREL_E_RATE, "! answered HTTP 429: slow down"},
        {404, "", ZOREL_E_NOTFOUND, "! answered HTTP 404"},
        {410, "gone", ZOREL_E_NOTFOUND, "! answered HTTP 410: gone"},
        {204, "", ZOREL_E_PROTOCOL, "! answered HTTP 204"},
        {201, R"({"access_token":"a"})", ZOREL_E_PROTOCOL, R"(! answered HTTP 201: {"access_token":"a"})"},
        {206, "partial", ZOREL_E_PROTOCOL, "! answered HTTP 206: partial"},
        {302, "moved", ZOREL_E_PROTOCOL, "! answered HTTP 302: moved"},
        {405, "", ZOREL_E_PROTOCOL, "! answered HTTP 405"},
        // a quoted answer never carries the credentials sent or a token it holds
        {201, std::string(R"({"access_token":")") + k_access + R"(","refresh_token":")" + k_rotated +
                  R"(","expires_in":3600})",
         ZOREL_E_PROTOCOL, R"(! answered HTTP 201: {"access_token":"***","refresh_token":"***","expires_in":3600})"},
        {503, std::string("upstream refused the refresh token ") + k_refresh, ZOREL_E_NETWORK,
         "! answered HTTP 503: upstream refused the refresh token ***"},
        {502, std::string(150, 'x') + k_secret, ZOREL_E_NETWORK, "! answered HTTP 502: " + std::string(150, 'x') + "***"},
        {400, std::string(R"({"received":")") + k_secret + R"("})", ZOREL_E_AUTH,
         R"(! answered HTTP 400: {"received":"***"})"},
        {400, std::string(R"({"error":"invalid_grant","error_description":"refresh token )") + k_refresh +
                  R"( was revoked"})",
         ZOREL_E_AUTH, "refresh token *** was revoked"},
        {200, std::string(R"({"error":"invalid_client","error_description":"secret )") + k_secret + R"( expired"})",
         ZOREL_E_AUTH, "secret *** expired"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << w.status << " " << w.body.substr(0, 100));
        std::string want = w.msg[0] == '!' ? url_line(w.msg.c_str() + 1) : w.msg;
        trovik_token t = {};
        char msg[768];
        strcpy(msg, k_untouched);
        EXPECT_EQ(run(w.status, w.body, &t, msg, sizeof msg), w.rc);
        EXPECT_EQ(std::string(msg), want);
        expect_zero(t);
        expect_no_secret(msg);
    }
}

TEST_F(Grant, ExchangeFailuresAreNetworkErrors)
{
    trovik_cfg c = cfg_of(k_client_id, k_secret, k_refresh);
    trovik_token t = {};
    char msg[768];

    // the transport cannot reach the endpoint
    ASSERT_EQ(trovik_fake_fail("POST", trovik_token_url(), "connection reset by peer"), ZOREL_OK);
    EXPECT_EQ(trovik_grant(trovik_io_fake(), &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_NETWORK);
    EXPECT_EQ(std::string(msg), std::string("POST ") + trovik_token_url() + ": connection reset by peer");
    expect_zero(t);
    expect_no_secret(msg);
    EXPECT_EQ(trovik_fake_calls("POST", trovik_token_url()), 1);

    // a transport's failure text that quotes the credentials
    ASSERT_EQ(trovik_fake_fail("POST", trovik_token_url(), (std::string("rejected ") + k_secret).c_str()), ZOREL_OK);
    EXPECT_EQ(trovik_grant(trovik_io_fake(), &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_NETWORK);
    EXPECT_EQ(std::string(msg), std::string("POST ") + trovik_token_url() + ": rejected ***");
    expect_no_secret(msg);

    // no transport at all, or one without a POST
    const ambrelix_io half = {nullptr, trovik_io_fake()->http_get, nullptr, nullptr};
    for (const ambrelix_io *io : {(const ambrelix_io *)nullptr, &half}) {
        EXPECT_EQ(trovik_grant(io, &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_NETWORK);
        EXPECT_STREQ(msg, "no transport");
        expect_zero(t);
    }

    // an endpoint without a route answers the scripted transport's 404
    trovik_fake_reset();
    EXPECT_EQ(trovik_grant(trovik_io_fake(), &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_NOTFOUND);
    EXPECT_EQ(std::string(msg), url_line(" answered HTTP 404: The requested resource could not be found."));
    expect_zero(t);
}

TEST_F(Grant, RedirectedEndpointIsRedactedInEveryMessage)
{
    static const char redirected[] = "https://svc:Pw-0xBEEF@login.test/tenant/oauth2/v2.0/token?client_secret=Cs-q&x=1";
    static const char shown[] = "https://login.test/tenant/oauth2/v2.0/token?client_secret=***&x=1";
    trovik_test_endpoints(nullptr, redirected);
    EXPECT_STREQ(trovik_token_url(), redirected);
    EXPECT_STREQ(trovik_graph_base(), saved_graph_);

    trovik_cfg c = cfg_of(k_client_id, k_secret, k_refresh);
    trovik_token t = {};
    char msg[768];

    ASSERT_EQ(trovik_fake_set("POST", redirected, 503, "unavailable"), ZOREL_OK);
    EXPECT_EQ(trovik_grant(trovik_io_fake(), &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_NETWORK);
    EXPECT_EQ(std::string(msg), std::string("token: ") + shown + " answered HTTP 503: unavailable");
    expect_no_secret(msg);
    EXPECT_EQ(strstr(msg, "Cs-q"), nullptr);

    ASSERT_EQ(trovik_fake_set("POST", redirected, 400, "<html>bad</html>"), ZOREL_OK);
    EXPECT_EQ(trovik_grant(trovik_io_fake(), &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_AUTH);
    EXPECT_EQ(std::string(msg), std::string("token: ") + shown + " answered HTTP 400: <html>bad</html>");

    ASSERT_EQ(trovik_fake_fail("POST", redirected, "name not resolved"), ZOREL_OK);
    EXPECT_EQ(trovik_grant(trovik_io_fake(), &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_NETWORK);
    EXPECT_EQ(std::string(msg), std::string("POST ") + shown + ": name not resolved");
    expect_no_secret(msg);
    expect_zero(t);

    // the body went to the redirected endpoint exactly as built
    EXPECT_EQ(trovik_fake_calls("POST", redirected), 3);
    EXPECT_EQ(std::string(trovik_fake_last_body(redirected)).rfind("grant_type=refresh_token&", 0), 0u);

    // an endpoint longer than the URL limit never reaches the transport
    static std::string too_long = "https://login.test/" + std::string(8192, 'l');
    trovik_test_endpoints(nullptr, too_long.c_str());
    trovik_fake_reset();
    EXPECT_EQ(trovik_grant(trovik_io_fake(), &c, TROVIK_DEFAULT_SCOPE, &t, msg, sizeof msg), ZOREL_E_NETWORK);
    EXPECT_STREQ(msg, "request URL longer than 8 KiB");
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 0);
}

TEST(TokenAnswer, ParsedDirectly)
{
    char msg[256] = "";
    trovik_token t = {(char *)"stale", (char *)"stale", (char *)"stale", 9};
    EXPECT_EQ(trovik_parse_token(nullptr, 0, &t, msg, sizeof msg), ZOREL_E_PROTOCOL);
    EXPECT_STREQ(msg, "the token answer is empty");
    expect_zero(t);

    // only len bytes are read
    const char *body = R"({"access_token":"abc","expires_in":3600}{"garbage")";
    ASSERT_EQ(trovik_parse_token(body, 40, &t, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_STREQ(t.access, "abc");
    EXPECT_EQ(t.expires_in, 3600);
    trovik_token_free(&t);
    EXPECT_EQ(trovik_parse_token(body, strlen(body), &t, msg, sizeof msg), ZOREL_E_PROTOCOL);
    EXPECT_STREQ(msg, "the token answer is not a JSON object");
    expect_zero(t);

    // an empty description gives no message: the buffer keeps what it held
    const char *bare = R"({"error":"invalid_grant","error_description":"  \n "})";
    strcpy(msg, k_untouched);
    EXPECT_EQ(trovik_parse_token(bare, strlen(bare), &t, msg, sizeof msg), ZOREL_E_AUTH);
    EXPECT_STREQ(msg, k_untouched);

    trovik_token zero = {};
    trovik_token_free(&zero);
    expect_zero(zero);
}
