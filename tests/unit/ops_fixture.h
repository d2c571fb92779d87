// Shared helpers of the end-to-end operation tests: distinctive credentials, builders for settings,
// token answers and Graph pages, a fixture that resets the process-wide state, and a host transport
// ("Gate") that records every request, refuses chosen access tokens with 401 and otherwise hands the
// request to the scripted transport.
#ifndef TROVIK_TESTS_OPS_FIXTURE_H
#define TROVIK_TESTS_OPS_FIXTURE_H

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>
#include <string.h>

#include "trovik_internal.h"

namespace ops {

inline const std::string kGraph = "https://graph.microsoft.com/v1.0";
inline const std::string kTokenUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
inline const std::string kRootChildren = kGraph + "/me/drive/root/children?$top=200";

// Distinctive values: none of them may ever reach a message, a buffer or a result slot in clear.
inline constexpr char kClientId[] = "cid-5e1f0c77-host";
inline constexpr char kSecret[] = "sec-Q7vX9kZpL2wy";
inline constexpr char kRefresh[] = "rt-orig-3Hn8WdJ5";
inline constexpr char kAccess[] = "at-first-Yb4Tq1Rs";
inline constexpr char kAccess2[] = "at-second-Mz3Rv6Xc";

// The fixed tail of every entry of the item-list JSON.
inline constexpr char kEntryTail[] = ",\"title\":null,\"year\":null,\"type\":null,\"media_type\":null,"
                                     "\"container\":null,\"imdb\":null,\"tmdb\":null,\"available\":false}";

// A JSON string token for test data (quotes, backslashes and control bytes escaped).
inline std::string q(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            o += esc;
        } else {
            o += (char)c;
        }
    }
    return o + "\"";
}

// The error envelope of a failed operation.
inline std::string envelope(const std::string &msg)
{
    return "{\"error\":" + q(msg) + "}";
}

// Settings with the distinctive credentials; `extra` holds further members ("\"Path\":\"Music\"").
inline std::string settings(const std::string &extra = "", const std::string &client_id = kClientId)
{
    std::string s = "{\"ClientId\":" + q(client_id) + ",\"ClientSecret\":" + q(kSecret) +
                    ",\"refresh_token\":" + q(kRefresh);
    if (!extra.empty())
        s += "," + extra;
    return s + "}";
}

inline std::string token_answer(const std::string &access, const std::string &refresh = "",
                                long long expires_in = 3600)
{
    std::string s = "{\"token_type\":\"Bearer\",\"access_token\":" + q(access) +
                    ",\"expires_in\":" + std::to_string(expires_in);
    if (!refresh.empty())
        s += ",\"refresh_token\":" + q(refresh);
    return s + "}";
}

// One driveItem; `extra` holds further members.
inline std::string drive_item(const std::string &id, const std::string &name, const std::string &extra = "")
{
    std::string s = "{\"id\":" + q(id) + ",\"name\":" + q(name);
    if (!extra.empty())
        s += "," + extra;
    return s + "}";
}

inline std::string page(const std::vector<std::string> &items, const std::string &next = "")
{
    std::string s = "{\"@odata.context\":\"https://graph.microsoft.com/v1.0/$metadata#items\",\"value\":[";
    for (size_t i = 0; i < items.size(); i++)
        s += (i ? "," : "") + items[i];
    s += "]";
    if (!next.empty())
        s += ",\"@odata.nextLink\":" + q(next);
    return s + "}";
}

// What a call left behind: its status, the caller's buffer and the two result slots of this thread.
struct Outcome {
    int rc;
    std::string out;
    std::string result;
    std::string error;
};

inline Outcome capture(int rc, const char *out)
{
    return Outcome{rc, out ? out : "", trovik_result_json(), trovik_last_error()};
}

inline constexpr int32_t kBig = 1 << 20;

inline Outcome flat_list(const std::string &set, const char *folder)
{
    std::vector<char> buf(kBig, 'x');
    int rc = trovik_list(set.c_str(), folder, buf.data(), kBig);
    return capture(rc, buf.data());
}

inline Outcome flat_stream(const std::string &set, const char *entry)
{
    std::vector<char> buf(kBig, 'x');
    int rc = trovik_stream_url(set.c_str(), entry, buf.data(), kBig);
    return capture(rc, buf.data());
}

inline Outcome flat_validate(const std::string &set)
{
    std::vector<char> buf(kBig, 'x');
    int rc = trovik_validate(set.c_str(), buf.data(), kBig);
    return capture(rc, buf.data());
}

// Fails the test when a credential appears in a text that leaves the library.
inline void expect_no_secret(const std::string &text, const std::vector<std::string> &more = {})
{
    std::vector<std::string> secrets = {kSecret, kRefresh, kAccess, kAccess2};
    secrets.insert(secrets.end(), more.begin(), more.end());
    for (const std::string &s : secrets)
        EXPECT_EQ(text.find(s), std::string::npos) << "secret " << s << " leaked in: " << text;
}

inline void expect_outcome_clean(const Outcome &o, const std::vector<std::string> &more = {})
{
    expect_no_secret(o.out, more);
    expect_no_secret(o.result, more);
    expect_no_secret(o.error, more);
}

// A host transport: records every request as the library handed it over (bearer marker included),
// answers GETs that carry a refused access token with 401, and passes everything to the scripted
// transport otherwise. Counts the buffers it hands out and the ones the library gives back.
struct Gate {
    std::mutex m;
    std::set<std::string> refused;
    std::vector<std::string> log; // "GET <url with marker>" or "POST <url>"
    int handed = 0;
    int released = 0;
    ambrelix_io io{this, get, post, release};

    void refuse(const std::string &token)
    {
        std::lock_guard<std::mutex> hold(m);
        refused.insert(token);
    }

    // Refuses the token only on requests for this URL.
    void refuse_at(const std::string &token, const std::string &url)
    {
        std::lock_guard<std::mutex> hold(m);
        refused.insert(token + " at " + url);
    }

    // The access tokens of the GET requests, in order ("" for a GET without a token).
    std::vector<std::string> tokens_sent()
    {
        std::lock_guard<std::mutex> hold(m);
        std::vector<std::string> t;
        for (const std::string &line : log) {
            if (line.rfind("GET ", 0) != 0)
                continue;
            size_t at = line.find(AMBRELIX_BEARER_MARKER);
            t.push_back(at == std::string::npos ? "" : line.substr(at + AMBRELIX_BEARER_MARKER_LEN));
        }
        return t;
    }

    std::vector<std::string> methods()
    {
        std::lock_guard<std::mutex> hold(m);
        std::vector<std::string> v;
        for (const std::string &line : log)
            v.push_back(line.substr(0, line.find(' ')));
        return v;
    }

    static void count_out(Gate *g, char **b, char **e)
    {
        std::lock_guard<std::mutex> hold(g->m);
        g->handed += (*b != nullptr) + (*e != nullptr);
    }

    static int get(void *ctx, const char *url, char **b, long *code, char **e)
    {
        Gate *g = (Gate *)ctx;
        std::string u = url;
        size_t at = u.find(AMBRELIX_BEARER_MARKER);
        std::string token = at == std::string::npos ? "" : u.substr(at + AMBRELIX_BEARER_MARKER_LEN);
        bool refuse;
        {
            std::lock_guard<std::mutex> hold(g->m);
            g->log.push_back("GET " + u);
            refuse = g->refused.count(token) != 0 || g->refused.count(token + " at " + u.substr(0, at)) != 0;
        }
        int rc = trovik_io_fake()->http_get(nullptr, url, b, code, e);
        if (rc == 0 && refuse) {
            free(*b);
            std::string body = "{\"error\":{\"code\":\"InvalidAuthenticationToken\",\"message\":\"Token " + token +
                               " has expired.\"}}";
            *b = strdup(body.c_str());
            *code = 401;
        }
        count_out(g, b, e);
        return rc;
    }

    static int post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code, char **e)
    {
        Gate *g = (Gate *)ctx;
        {
            std::lock_guard<std::mutex> hold(g->m);
            g->log.push_back(std::string("POST ") + url);
        }
        int rc = trovik_io_fake()->http_post(nullptr, url, body, ct, b, code, e);
        count_out(g, b, e);
        return rc;
    }

    static void release(void *ctx, void *p)
    {
        Gate *g = (Gate *)ctx;
        {
            std::lock_guard<std::mutex> hold(g->m);
            g->released++;
        }
        free(p);
    }
};

// Resets the token cache, the scripted routes and the transport selection around every test, and
// selects the scripted transport.
class OpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        trovik_forget_tokens();
        trovik_fake_reset();
        trovik_use_fake();
    }

    void TearDown() override
    {
        trovik_set_io(nullptr);
        trovik_fake_reset();
        trovik_forget_tokens();
    }

    static void grant(const std::string &access = kAccess, const std::string &refresh = "",
                      long long expires_in = 3600)
    {
        ASSERT_EQ(trovik_fake_set("POST", kTokenUrl.c_str(), 200, token_answer(access, refresh, expires_in).c_str()),
                  ZOREL_OK);
    }

    static void route(const std::string &url, int code, const std::string &body)
    {
        ASSERT_EQ(trovik_fake_set("GET", url.c_str(), code, body.c_str()), ZOREL_OK);
    }

    static int grants() { return trovik_fake_calls("POST", kTokenUrl.c_str()); }
    static int gets(const std::string &url) { return trovik_fake_calls("GET", url.c_str()); }
    static int requests() { return trovik_fake_calls(nullptr, nullptr); }
};

} // namespace ops

#endif // TROVIK_TESTS_OPS_FIXTURE_H
