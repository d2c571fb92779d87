// Sessions: an access token from the token cache or from a grant that prefers the kept refresh token;
// failed opens leave the cache as it was; closing is safe at any time.

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "trovik_internal.h"

namespace {

// Owns heap copies of the strings it is given. They come from strdup because trovik_cfg_free
// releases them in the destructor. Copying is deleted, since two objects holding the same pointers
// would release them twice.
struct settings {
    trovik_cfg c = {};
    // The id and the secret must not be null, because strdup reads them straight away. A null
    // refresh token or scope stays null in the record, which stands for a setting that was left
    // out; an empty scope is kept as an empty string.
    settings(const char *id, const char *secret, const char *refresh, const char *scope = nullptr)
    {
        c.client_id = strdup(id);
        c.client_secret = strdup(secret);
        c.refresh_token = refresh ? strdup(refresh) : nullptr;
        c.scope = scope ? strdup(scope) : nullptr;
    }
    ~settings() { trovik_cfg_free(&c); }
    settings(const settings &) = delete;
    settings &operator=(const settings &) = delete;
};

const char *S = TROVIK_DEFAULT_SCOPE;
// The secret and the refresh token contain +, / and =, which change under percent encoding, so a
// request body that carried the raw token would not match enc(). Their mixed-case endings let a
// test search a message for a fragment as well as for the whole value.
const char k_secret[] = "Cs-sess-9Zq+/=SeCrEt";
const char k_refresh[] = "Rt-sess-4Wy+/=ReFrEsH";
const char k_kept[] = "Rt-kept-rotated-K7p";

// Joins the text without JSON escaping, so the tokens must not contain quotes or backslashes. A
// null refresh leaves the member out, which is an answer without rotation: "AT-b" and nullptr give
// {"access_token":"AT-b","expires_in":3600}.
std::string token_answer(const std::string &access, const char *refresh, int expires_in = 3600)
{
    std::string a = "{\"access_token\":\"" + access + "\"";
    if (refresh)
        a += std::string(",\"refresh_token\":\"") + refresh + "\"";
    return a + ",\"expires_in\":" + std::to_string(expires_in) + "}";
}

int64_t now_s()
{
    return (int64_t)time(nullptr);
}

// Returns the refresh token of the last token request as it stood in the body, still
// percent-encoded, so callers compare it with enc(...) and not with the plain token.
std::string sent_refresh()
{
    std::string body = trovik_fake_last_body(trovik_token_url());
    size_t at = body.find("&refresh_token=");
    if (at == std::string::npos)
        return "<none>";
    // Skips the 15 characters of "&refresh_token=". If the value is the last field, find returns
    // npos and the huge count that results makes substr stop at the end of the body.
    at += 15;
    return body.substr(at, body.find('&', at) - at);
}

std::string enc(const char *s)
{
    // The encoder hands back a heap string that the caller frees, so it is copied into r before
    // the release.
    char *e = ambrelix_percent_encode(s);
    std::string r = e;
    free(e);
    return r;
}

// A closed session looks the same as a zero-initialised one in these five fields, which is why
// tests can apply this check after a first close, a repeated close and the close of a session that
// was not opened.
void expect_closed(const trovik_sess &s)
{
    EXPECT_EQ(s.io, nullptr);
    EXPECT_EQ(s.cfg, nullptr);
    EXPECT_EQ(s.access, nullptr);
    EXPECT_EQ(s.rt, nullptr);
    EXPECT_EQ(s.from_cache, 0);
}

// The token cache and the fake transport are shared by the tests in the process. Both are emptied
// before and after each test, so a slot, a canned answer or a call count cannot leak into the next
// one.
class Session : public testing::Test {
  protected:
    void SetUp() override
    {
        trovik_cache_clear();
        trovik_fake_reset();
    }
    void TearDown() override
    {
        trovik_cache_clear();
        trovik_fake_reset();
    }

    // Setting a new answer replaces the one for the same endpoint but keeps the call counts, so
    // grants() goes on counting across several answers. A failed ASSERT here returns from this
    // helper only, and the calling test carries on.
    void answer(int status, const std::string &body)
    {
        ASSERT_EQ(trovik_fake_set("POST", trovik_token_url(), status, body.c_str()), ZOREL_OK);
    }
    // Counts token requests since the last trovik_fake_reset, not since the last answer().
    int grants() const { return trovik_fake_calls("POST", trovik_token_url()); }

    const ambrelix_io *io = trovik_io_fake();
};

} // namespace

TEST_F(Session, MissGrantsThenHitMakesNoRequest)
{
    settings a("cid-sess-a", k_secret, k_refresh);
    answer(200, token_answer("AT-first", "RT-rot-first"));
    trovik_sess s = {};
    char msg[768] = "";
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_EQ(s.io, io);
    // The session points at the caller's settings and does not copy the record, so the settings
    // must outlive the open session.
    EXPECT_EQ(s.cfg, &a.c);
    EXPECT_STREQ(s.access, "AT-first");
    EXPECT_STREQ(s.rt, "RT-rot-first");
    EXPECT_EQ(s.from_cache, 0);
    EXPECT_EQ(grants(), 1);
    // There is no slot yet and so no kept refresh token, which leaves the one from the settings to
    // be sent.
    EXPECT_EQ(sent_refresh(), enc(k_refresh));
    trovik_sess_close(&s);
    expect_closed(s);

    // a new answer at the endpoint would show if a grant ran
    answer(200, token_answer("AT-second", "RT-rot-second"));
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_STREQ(s.access, "AT-first");
    EXPECT_STREQ(s.rt, "RT-rot-first");
    EXPECT_EQ(s.from_cache, 1);
    EXPECT_EQ(s.cfg, &a.c);
    // Null for method and URL counts requests of any kind. The total is still 1 from the first
    // open, so the hit sent nothing to the token endpoint or anywhere else.
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 1);
    trovik_sess_close(&s);
}

TEST_F(Session, WithoutRotationTheSessionKeepsTheSettingsRefreshToken)
{
    settings a("cid-sess-b", k_secret, k_refresh);
    answer(200, token_answer("AT-b", nullptr));
    trovik_sess s = {};
    char msg[768] = "";
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_STREQ(s.rt, k_refresh);
    // The pointers must differ because the session and the settings each release their own string;
    // a shared one would be freed twice.
    EXPECT_NE(s.rt, a.c.refresh_token); // the session's own copy
    trovik_sess_close(&s);

    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_EQ(s.from_cache, 1);
    // On a hit the session also falls back to the refresh token of the settings when no rotated
    // one was received.
    EXPECT_STREQ(s.rt, k_refresh);
    trovik_sess_close(&s);
}

TEST_F(Session, AbsentAndDefaultScopeShareOneSlot)
{
    // The four records share id, secret and refresh token and differ in scope alone, so a separate
    // slot can only come from the scope.
    settings absent("cid-sess-scope", k_secret, k_refresh);
    settings empty("cid-sess-scope", k_secret, k_refresh, "");
    settings spelled("cid-sess-scope", k_secret, k_refresh, S);
    settings custom("cid-sess-scope", k_secret, k_refresh, "Files.Read");
    trovik_sess s = {};
    char msg[768] = "";

    answer(200, token_answer("AT-default", nullptr));
    ASSERT_EQ(trovik_sess_open(&s, io, &absent.c, msg, sizeof msg), ZOREL_OK) << msg;
    trovik_sess_close(&s);
    // The default scope is sent although the settings have none, with its space encoded as %20.
    EXPECT_NE(std::string(trovik_fake_last_body(trovik_token_url())).find("&scope=offline_access%20Files.Read.All"),
              std::string::npos);

    // The answer is changed before the hits are tried, so a wrongly started grant would show up as
    // AT-custom as well as in the count.
    answer(200, token_answer("AT-custom", nullptr));
    for (settings *same : {&spelled, &empty}) {
        ASSERT_EQ(trovik_sess_open(&s, io, &same->c, msg, sizeof msg), ZOREL_OK) << msg;
        EXPECT_EQ(s.from_cache, 1);
        EXPECT_STREQ(s.access, "AT-default");
        trovik_sess_close(&s);
    }
    EXPECT_EQ(grants(), 1);

    ASSERT_EQ(trovik_sess_open(&s, io, &custom.c, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_EQ(s.from_cache, 0);
    EXPECT_STREQ(s.access, "AT-custom");
    trovik_sess_close(&s);
    EXPECT_EQ(grants(), 2);
    // Taking the text from the last "&scope=" to the end of the body makes this an exact match. It
    // would fail if the default scopes were added to the custom one, or if another field followed.
    EXPECT_EQ(std::string(trovik_fake_last_body(trovik_token_url())).substr(
                  std::string(trovik_fake_last_body(trovik_token_url())).rfind("&scope=")),
              "&scope=Files.Read");

    // both slots serve their own token
    ASSERT_EQ(trovik_sess_open(&s, io, &custom.c, msg, sizeof msg), ZOREL_OK);
    // Getting AT-custom and then AT-default with the grant count still at 2 shows that the second
    // scope got its own slot and did not overwrite the first.
    EXPECT_STREQ(s.access, "AT-custom");
    trovik_sess_close(&s);
    ASSERT_EQ(trovik_sess_open(&s, io, &absent.c, msg, sizeof msg), ZOREL_OK);
    EXPECT_STREQ(s.access, "AT-default");
    trovik_sess_close(&s);
    EXPECT_EQ(grants(), 2);
}

TEST_F(Session, TokenExpiringNowIsNotServed)
{
    settings a("cid-sess-now", k_secret, k_refresh);
    // The casts are needed because the token struct has non-const pointers. These tokens point at
    // literals, so they must not be passed to trovik_token_free.
    trovik_token stale = {(char *)"AT-stale", nullptr, nullptr, 61};
    // The numbers fit a 60-second margin: now - 1 + 61 - 60 = now. A token is served only before
    // that second, so this one is a miss, and it stays a miss if the clock ticks before the open.
    tok_put(&a.c, S, &stale, now_s() - 1); // expires_at is the current second or earlier
    answer(200, token_answer("AT-fresh", nullptr));
    trovik_sess s = {};
    char msg[768] = "";
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_EQ(s.from_cache, 0);
    EXPECT_STREQ(s.access, "AT-fresh");
    EXPECT_EQ(grants(), 1);
    trovik_sess_close(&s);
}

TEST_F(Session, KeptRotatedRefreshTokenIsSentOnTheNextGrant)
{
    settings a("cid-sess-kept", k_secret, k_refresh);
    // The pointer is saved so that the check after the open can tell an untouched field from one
    // that was replaced by an equal string.
    char *settings_rt = a.c.refresh_token;
    // an expired slot whose refresh token was rotated by an earlier grant
    trovik_token old = {(char *)"AT-old", (char *)k_kept, nullptr, 61};
    // A lifetime of 61 seconds stored 1000 seconds ago is long expired, yet the slot stays and
    // still hands out its refresh token. The next line confirms this before the grant relies on
    // it.
    tok_put(&a.c, S, &old, now_s() - 1000);
    ASSERT_STREQ(trovik_cached_refresh(&a.c, S), k_kept);

    answer(200, token_answer("AT-new", nullptr));
    trovik_sess s = {};
    char msg[768] = "";
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
    EXPECT_EQ(sent_refresh(), enc(k_kept));
    EXPECT_STREQ(s.access, "AT-new");
    EXPECT_STREQ(s.rt, k_refresh); // the settings' token, not the kept one the grant sent
    trovik_sess_close(&s);
    // the caller's settings were not changed
    EXPECT_EQ(a.c.refresh_token, settings_rt);
    EXPECT_STREQ(a.c.refresh_token, k_refresh);
    // the slot keeps the rotated token and now serves the new access token
    EXPECT_STREQ(trovik_cached_refresh(&a.c, S), k_kept);
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK);
    EXPECT_EQ(s.from_cache, 1);
    EXPECT_STREQ(s.access, "AT-new");
    // The first open reported k_refresh because its answer had no rotation. This hit is filled
    // from the slot, which still holds the rotated token, so the two opens report different
    // refresh tokens for one access token.
    EXPECT_STREQ(s.rt, k_kept);
    trovik_sess_close(&s);

    // a rotation in the answer becomes the session's and the slot's refresh token
    trovik_token expire = {(char *)"AT-x", nullptr, nullptr, 61};
    // Storing a token without a refresh token over an existing slot expires its access token but
    // keeps k_kept, as the next request shows. This forces another grant without losing the
    // rotated token.
    tok_put(&a.c, S, &expire, now_s() - 1000);
    answer(200, token_answer("AT-newer", "Rt-rotated-again"));
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK);
    EXPECT_EQ(sent_refresh(), enc(k_kept));
    EXPECT_STREQ(s.rt, "Rt-rotated-again");
    trovik_sess_close(&s);
    // The rotated token from the answer has replaced k_kept in the slot, so the next grant for
    // this key would send the new one.
    EXPECT_STREQ(trovik_cached_refresh(&a.c, S), "Rt-rotated-again");
}

TEST_F(Session, FailedGrantNeverQuotesTheKeptRefreshToken)
{
    // the caller scrubs the settings' secrets; the kept token the grant sent is masked by the grant itself
    settings a("cid-sess-quote", k_secret, k_refresh);
    trovik_token old = {(char *)"AT-old", (char *)k_kept, nullptr, 61};
    tok_put(&a.c, S, &old, now_s() - 1000);
    // The endpoint echoes the kept token in plain form. The caller does not hold that token in its
    // settings and could not mask it, so the message must already carry *** in its place.
    answer(400, std::string(R"({"error":"invalid_grant","error_description":"AADSTS70000: )") + k_kept +
                    R"( was revoked"})");
    trovik_sess s = {};
    char msg[768] = "";
    EXPECT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_E_AUTH);
    EXPECT_STREQ(msg, "AADSTS70000: *** was revoked");
    EXPECT_EQ(sent_refresh(), enc(k_kept));

    answer(503, std::string("upstream saw ") + k_kept);
    // The session is opened again without a close in between, which works because a failed open
    // leaves no strings in it. This case covers the other message form, where part of the raw body
    // is quoted and needs the same masking.
    EXPECT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_E_NETWORK);
    EXPECT_EQ(std::string(msg), "token: " + std::string(trovik_token_url()) + " answered HTTP 503: upstream saw ***");
    trovik_sess_close(&s);
}

TEST_F(Session, ShortLivedTokensAreNotCached)
{
    settings a("cid-sess-short", k_secret, k_refresh);
    // Three ways to be too short to store: exactly 60 seconds, zero, and no expires_in at all. 61
    // seconds is the shortest lifetime the other tests store.
    for (const std::string &body : {token_answer("AT-short", nullptr, 60), token_answer("AT-short", nullptr, 0),
                                    std::string(R"({"access_token":"AT-short"})")}) {
        SCOPED_TRACE(body);
        // Resets the call count so that grants() can be compared with i, and drops the answer,
        // which is why answer() has to follow. The token cache is not cleared here, so a token
        // stored by an earlier body would show as a hit.
        trovik_fake_reset();
        answer(200, body);
        for (int i = 1; i <= 2; i++) {
            trovik_sess s = {};
            char msg[768] = "";
            ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
            EXPECT_EQ(s.from_cache, 0);
            EXPECT_STREQ(s.access, "AT-short");
            trovik_sess_close(&s);
            // Both opens succeed and each sends its own request, so the count rises with i. Such a
            // token is usable for the session that received it but is not shared.
            EXPECT_EQ(grants(), i);
        }
    }
}

TEST_F(Session, FailedOpenLeavesTheCacheExactlyAsItWas)
{
    const std::string url = trovik_token_url();
    // One byte above the 8 KiB limit: 8 * 1024 + 1 = 8193.
    const std::string too_long(8193, 'A');
    struct row {
        // When this is set, body holds the text of the transport error and status is not used. A
        // msg of "<untouched>" means that the open fails without writing to the message buffer.
        bool fail_transport;
        int status;
        std::string body;
        int rc;
        std::string msg;
    } rows[] = {
        {false, 400, R"({"error":"invalid_grant","error_description":"AADSTS70008: the grant has expired"})",
         ZOREL_E_AUTH, "AADSTS70008: the grant has expired"},
        {false, 401, R"({"error":"invalid_client","error_description":"bad client secret"})", ZOREL_E_AUTH,
         "bad client secret"},
        {false, 400, R"({"error":"invalid_grant"})", ZOREL_E_AUTH, "<untouched>"},
        {false, 503, "Service Unavailable", ZOREL_E_NETWORK, "token: " + url + " answered HTTP 503: Service Unavailable"},
        {false, 200, R"({"token_type":"Bearer"})", ZOREL_E_PROTOCOL,
         "the token answer carries no access_token and no error"},
        {false, 200, R"({"access_token":")" + too_long + R"("})", ZOREL_E_PROTOCOL,
         "the access token is longer than 8 KiB"},
        {true, 0, "connection refused", ZOREL_E_NETWORK, "POST " + url + ": connection refused"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.msg);
        trovik_cache_clear();
        trovik_fake_reset();
        // One time value is used for the puts and the gets of a row, so a slow run cannot make a
        // live token expire between them.
        int64_t now = now_s();

        // sixteen slots: key 0 the oldest, expired, with a rotated refresh token; keys 1 to 15 live
        std::vector<std::unique_ptr<settings>> k;
        // Keys 0 to 15 fill the cache, key 16 is held back to force a replacement at the end, and
        // key 17 is never stored.
        for (int i = 0; i < 18; i++) {
            std::string id = "cid-fail-" + std::to_string(i);
            k.push_back(std::make_unique<settings>(id.c_str(), k_secret, k_refresh));
        }
        std::vector<std::string> access;
        for (int i = 0; i < 18; i++)
            access.push_back("AT-live-" + std::to_string(i) + "-0xC0FFEE");
        trovik_token t0 = {(char *)access[0].c_str(), (char *)k_kept, nullptr, 61};
        // Key 0 goes in first, so it is the least recently used slot when the others follow.
        tok_put(&k[0]->c, S, &t0, now - 1000);
        for (int i = 1; i < 16; i++) {
            // The token points into the access vector, which does not grow after this point, so
            // the pointers stay valid.
            trovik_token t = {(char *)access[i].c_str(), nullptr, nullptr, 3600};
            tok_put(&k[i]->c, S, &t, now);
        }

        if (w.fail_transport)
            ASSERT_EQ(trovik_fake_fail("POST", url.c_str(), w.body.c_str()), ZOREL_OK);
        else
            answer(w.status, w.body);

        // key 0 misses and grants with its kept token; key 17 has no slot at all
        for (int target : {0, 17}) {
            trovik_sess s = {};
            char msg[768] = "<untouched>";
            EXPECT_EQ(trovik_sess_open(&s, io, &k[target]->c, msg, sizeof msg), w.rc);
            EXPECT_EQ(std::string(msg), w.msg);
            EXPECT_EQ(s.access, nullptr);
            EXPECT_EQ(s.rt, nullptr);
            EXPECT_EQ(s.from_cache, 0);
            // Key 0 is expired but still supplies its kept token; key 17 has no slot, so the token
            // of its settings is sent.
            EXPECT_EQ(sent_refresh(), enc(target == 0 ? k_kept : k_refresh));
            for (const char *secret : {k_secret, k_refresh, k_kept, "SeCrEt", "ReFrEsH", "0xC0FFEE"})
                EXPECT_EQ(strstr(msg, secret), nullptr) << secret;
            trovik_sess_close(&s);
            // The repeated close checks that a session whose open failed can be closed more than
            // once, like one that succeeded.
            trovik_sess_close(&s);
            expect_closed(s);
        }
        // One request for each target shows that both opens reached the token endpoint and neither
        // was answered from the cache.
        EXPECT_EQ(grants(), 2);

        // nothing was stored or touched: key 0 is still expired, kept and the least recently used
        EXPECT_STREQ(trovik_cached_refresh(&k[0]->c, S), k_kept);
        EXPECT_EQ(trovik_cached_refresh(&k[17]->c, S), nullptr);
        trovik_token none = {};
        EXPECT_EQ(tok_get(&k[0]->c, S, now, &none), 0);
        trovik_token t16 = {(char *)access[16].c_str(), nullptr, nullptr, 3600};
        // The cache is full, so this put has to replace a slot. If a failed open, or the lookups
        // just above, had counted as a use of key 0, another key would be replaced instead.
        tok_put(&k[16]->c, S, &t16, now);
        EXPECT_EQ(trovik_cached_refresh(&k[0]->c, S), nullptr) << "key 0 should have been the one replaced";
        for (int i = 1; i < 17; i++) {
            trovik_token got = {};
            ASSERT_EQ(tok_get(&k[i]->c, S, now, &got), 1) << i;
            EXPECT_EQ(access[i], got.access);
            // The token that tok_get fills in belongs to the caller and is released here, unlike
            // the ones above that point at strings of the test.
            trovik_token_free(&got);
        }
    }
}

TEST_F(Session, OpenWithoutTransportFailsAndStoresNothing)
{
    settings a("cid-sess-noio", k_secret, k_refresh);
    trovik_sess s = {};
    char msg[768] = "";
    EXPECT_EQ(trovik_sess_open(&s, nullptr, &a.c, msg, sizeof msg), ZOREL_E_NETWORK);
    EXPECT_STREQ(msg, "no transport");
    EXPECT_EQ(s.access, nullptr);
    // A miss without a transport must not leave even an empty slot behind.
    EXPECT_EQ(trovik_cached_refresh(&a.c, S), nullptr);
    trovik_sess_close(&s);
    expect_closed(s);

    // a cached token needs no transport at all
    trovik_token live = {(char *)"AT-live", nullptr, nullptr, 3600};
    tok_put(&a.c, S, &live, now_s());
    // The hit is decided before the transport is needed, so a null io is accepted here while the
    // same call failed on a miss.
    ASSERT_EQ(trovik_sess_open(&s, nullptr, &a.c, msg, sizeof msg), ZOREL_OK);
    EXPECT_EQ(s.from_cache, 1);
    EXPECT_STREQ(s.access, "AT-live");
    // The stored token has no refresh token, so the session takes the one from the settings.
    EXPECT_STREQ(s.rt, k_refresh);
    trovik_sess_close(&s);
}

TEST_F(Session, ClosingTwiceIsHarmless)
{
    settings a("cid-sess-close", k_secret, k_refresh);
    answer(200, token_answer("AT-close", "RT-rot-close"));
    trovik_sess s = {};
    char msg[768] = "";
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK) << msg;
    trovik_sess_close(&s);
    expect_closed(s);
    trovik_sess_close(&s);
    expect_closed(s);

    // A zeroed session that was never opened has nothing to release, and closing it must leave it
    // zeroed.
    trovik_sess zero = {};
    trovik_sess_close(&zero);
    expect_closed(zero);

    // a closed session can be opened again; the cache still serves the token
    ASSERT_EQ(trovik_sess_open(&s, io, &a.c, msg, sizeof msg), ZOREL_OK);
    // Closing releases the strings of the session and not the slot, so the token is still there
    // for the next open.
    EXPECT_EQ(s.from_cache, 1);
    EXPECT_STREQ(s.access, "AT-close");
    trovik_sess_close(&s);
    trovik_sess_close(&s);
    expect_closed(s);
}
