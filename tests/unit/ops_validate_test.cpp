// Settings validation end to end, through the flat export and the handler table, with the scripted
// transport: the answer's members, rotated refresh tokens carried into later grants and handed back,
// settings ids, the listing of the served folder, and failures with masked secrets.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <time.h>
#include <vector>

#include "ops_fixture.h"

namespace {

using namespace ops;

// A 36-character lower-case version-4 GUID.
bool is_guid(const std::string &g)
{
    // Comes first so that the fixed positions read below, up to index 35, exist.
    if (g.size() != 36)
        return false;
    for (size_t i = 0; i < g.size(); i++) {
        // The dashes split the digits 8-4-4-4-12, which puts them at 8, 13, 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Compares both ways: a dash missing from its place fails, and so does a dash anywhere
        // else.
        if (dash != (g[i] == '-'))
            return false;
        if (!dash && !((g[i] >= '0' && g[i] <= '9') || (g[i] >= 'a' && g[i] <= 'f')))
            return false;
    }
    // Position 14 holds the version digit, and position 19 the variant, which is 8, 9, a or b in a
    // version-4 GUID.
    return g[14] == '4' && std::string("89ab").find(g[19]) != std::string::npos;
}

// The answer is `head` followed by ,"ID":"<a fresh GUID>"} .
bool ends_with_new_id(const std::string &answer, const std::string &head)
{
    // Includes the opening quote of the value, so the GUID starts right after it.
    const std::string id = ",\"ID\":\"";
    // The length is tested first, which keeps the later positions inside the string. For the head
    // {"RuntimeType":"ONEDRIVE" that is 25 + 7 + 36 + 2 = 70 characters, the last 2 being the
    // closing quote and brace.
    return answer.size() == head.size() + id.size() + 36 + 2 && answer.compare(0, head.size(), head) == 0 &&
           answer.compare(head.size(), id.size(), id) == 0 && is_guid(answer.substr(head.size() + id.size(), 36)) &&
           answer.compare(answer.size() - 2, 2, "\"}") == 0;
}

class OpsValidate : public OpsTest {
protected:
    void SetUp() override
    {
        OpsTest::SetUp();
        // Gives the default settings a root folder that lists without error. No grant is scripted
        // here, because the tests differ in the refresh token the grant answers with.
        route(kRootChildren, 200, page({drive_item("A", "a.flac")}));
    }
};

TEST_F(OpsValidate, AnswerMembers)
{
    const std::string rotated = "rt-new-Tz6Fq3Ma";
    // Writes the refresh token under a chosen key. `extra` follows a comma, so it must not be
    // empty.
    auto with_key = [](const char *key, const std::string &extra) {
        return "{\"ClientId\":" + q(kClientId) + ",\"ClientSecret\":" + q(kSecret) + ",\"" + key + "\":" + q(kRefresh) +
               "," + extra + "}";
    };
    // The refresh token is handed back only when it differs from the one in the settings. The
    // RuntimeType picks the member's name, refresh_token for ONEDRIVE and RefreshToken for
    // ONEDRIVEB, whichever key the settings used. A missing or empty RuntimeType counts as
    // ONEDRIVE.
    struct Case {
        const char *label;
        std::string settings;
        std::string rotated; // the refresh token the grant answers with; "" for none
        // Empty when the settings have no ID: the answer then ends in a random GUID and can only
        // be checked by its shape.
        std::string answer;
    } cases[] = {
        {"no rotation", settings(R"("ID":"acc-1")"), "", R"({"RuntimeType":"ONEDRIVE"})"},
        {"rotation to the same token", settings(R"("ID":"acc-1")"), kRefresh, R"({"RuntimeType":"ONEDRIVE"})"},
        {"rotated, ONEDRIVE", settings(R"("RuntimeType":"ONEDRIVE","ID":"acc-1")"), rotated,
         R"({"RuntimeType":"ONEDRIVE","refresh_token":")" + rotated + "\"}"},
        {"rotated, no RuntimeType", settings(R"("ID":"acc-1")"), rotated,
         R"({"RuntimeType":"ONEDRIVE","refresh_token":")" + rotated + "\"}"},
        {"rotated, empty RuntimeType", settings(R"("RuntimeType":"","ID":"acc-1")"), rotated,
         R"({"RuntimeType":"ONEDRIVE","refresh_token":")" + rotated + "\"}"},
        {"rotated, ONEDRIVEB", settings(R"("RuntimeType":"ONEDRIVEB","ID":"acc-1")"), rotated,
         R"({"RuntimeType":"ONEDRIVEB","RefreshToken":")" + rotated + "\"}"},
        {"ONEDRIVEB with the lower-case settings key", with_key("refresh_token", R"("RuntimeType":"ONEDRIVEB","ID":"x")"),
         rotated, R"({"RuntimeType":"ONEDRIVEB","RefreshToken":")" + rotated + "\"}"},
        {"ONEDRIVE with the upper-camel settings key", with_key("RefreshToken", R"("ID":"x")"), rotated,
         R"({"RuntimeType":"ONEDRIVE","refresh_token":")" + rotated + "\"}"},
        {"ONEDRIVEB, no rotation", with_key("RefreshToken", R"("RuntimeType":"ONEDRIVEB","ID":"x")"), "",
         R"({"RuntimeType":"ONEDRIVEB"})"},
        {"numeric ID is an id", settings(R"("ID":42)"), "", R"({"RuntimeType":"ONEDRIVE"})"},
        {"rotated, ONEDRIVEB, no ID", settings(R"("RuntimeType":"ONEDRIVEB")"), rotated, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the access token of the previous case would still be live, no new grant
        // would be made, and the refresh token kept from that case would be handed back.
        trovik_forget_tokens();
        grant(kAccess, c.rotated);
        Outcome o = flat_validate(c.settings);
        ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
        if (c.answer.empty()) {
            // The head stops before the closing brace, because the new ID follows the refresh
            // token as the last member.
            EXPECT_TRUE(ends_with_new_id(o.out, R"({"RuntimeType":"ONEDRIVEB","RefreshToken":")" + rotated + "\""))
                << o.out;
        } else {
            EXPECT_EQ(o.out, c.answer);
        }
        EXPECT_EQ(o.result, o.out);
        EXPECT_EQ(o.error, "");
    }
}

TEST_F(OpsValidate, NewSettingsIdWhenNoneIsGiven)
{
    grant();
    std::vector<std::string> seen;
    // A missing, empty, blank or null ID counts as none. A number does count as an ID, as the row
    // with 42 in AnswerMembers shows.
    for (const char *extra : {"", R"("ID":"")", R"("ID":"  \t ")", R"("ID":null)", R"("ID":"")"}) {
        SCOPED_TRACE(extra);
        Outcome o = flat_validate(settings(extra));
        ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
        EXPECT_TRUE(ends_with_new_id(o.out, R"({"RuntimeType":"ONEDRIVE")")) << o.out;
        // The answers can differ only in the GUID, so unequal answers mean that each call made a
        // new one.
        for (const std::string &s : seen)
            EXPECT_NE(s, o.out);
        seen.push_back(o.out);
    }
    // A given id is never echoed.
    Outcome o = flat_validate(settings(R"("ID":"host-id-1")"));
    EXPECT_EQ(o.out, R"({"RuntimeType":"ONEDRIVE"})");
}

TEST_F(OpsValidate, RotatedRefreshTokensAreCarriedIntoLaterGrantsAndHandedBack)
{
    const std::string rot1 = "rt-rot1-Kd8Pq2Vb";
    const std::string rot2 = "rt-rot2-Ls9Wn4Jh";
    const std::string set = settings(R"("ID":"acc-1")");
    grant(kAccess, rot1);
    Outcome first = flat_validate(set);
    ASSERT_EQ(first.rc, ZOREL_OK) << first.error;
    EXPECT_EQ(first.out, R"({"RuntimeType":"ONEDRIVE","refresh_token":")" + rot1 + "\"}");
    // The trailing "&" closes the value, so a longer token that merely begins with the same
    // characters would not match.
    EXPECT_NE(std::string(trovik_fake_last_body(kTokenUrl.c_str())).find(std::string("refresh_token=") + kRefresh + "&"),
              std::string::npos);

    // While the access token lives, the host that did not store rot1 still gets it back.
    Outcome again = flat_validate(set);
    EXPECT_EQ(again.out, first.out);
    // The second call made no grant, so the refresh token it handed back was kept from the first.
    EXPECT_EQ(grants(), 1);

    // Once the access token has expired, the next grant sends the kept rot1, not the settings' token.
    trovik_cfg cfg;
    char msg[256];
    // Parses the same settings as the calls around it, so that the put below lands on the cache
    // entry those calls use.
    ASSERT_EQ(trovik_cfg_parse(set.c_str(), 1, &cfg, msg, sizeof msg), ZOREL_OK);
    // A lifetime of 3600 seconds, stored below as obtained 7200 seconds ago, has been over for an
    // hour, so the test needs no waiting.
    trovik_token stale = {(char *)"at-stale-Hh5Uu7", nullptr, nullptr, 3600};
    trovik_cache_put(&cfg, trovik_scope_of(&cfg), &stale, (int64_t)time(nullptr) - 7200);
    trovik_cfg_free(&cfg);
    // Scripted only now, so that the answer of the second grant can be told from that of the first
    // by both of its tokens.
    grant(kAccess2, rot2);
    Outcome second = flat_validate(set);
    ASSERT_EQ(second.rc, ZOREL_OK) << second.error;
    EXPECT_EQ(grants(), 2);
    const std::string body = trovik_fake_last_body(kTokenUrl.c_str());
    EXPECT_NE(body.find("refresh_token=" + rot1 + "&"), std::string::npos) << body;
    // The settings still hold the first token, so the newest one, rot2, is handed back and rot1 is
    // dropped.
    EXPECT_EQ(second.out, R"({"RuntimeType":"ONEDRIVE","refresh_token":")" + rot2 + "\"}");

    // The host stores rot2: nothing more to hand back.
    const std::string stored = "{\"ClientId\":" + q(kClientId) + ",\"ClientSecret\":" + q(kSecret) +
                               ",\"refresh_token\":" + q(rot2) + ",\"ID\":\"acc-1\"}";
    Outcome third = flat_validate(stored);
    EXPECT_EQ(third.out, R"({"RuntimeType":"ONEDRIVE"})");
    // Still two grants: the settings now carry another refresh token, yet the live access token is
    // found and used again.
    EXPECT_EQ(grants(), 2);
}

TEST_F(OpsValidate, ListsEveryPageOfTheServedFolder)
{
    Gate gate;
    ASSERT_EQ(trovik_set_io(&gate.io), ZOREL_OK);
    grant();
    const std::string base = kGraph + "/me/drive/root:/Music/Live%20Sets:/children?$top=200";
    // The first page names this URL as its next link. It is on the Graph origin, so it is
    // followed.
    const std::string p2 = base + "&$skiptoken=2";
    route(base, 200, page({drive_item("A", "a")}, p2));
    route(p2, 200, page({drive_item("B", "b")}));
    Outcome o = flat_validate(settings(R"("Path":"/Music/Live Sets","ID":"acc-1")"));
    ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
    EXPECT_EQ(o.out, R"({"RuntimeType":"ONEDRIVE"})");
    // One grant and one GET for each of the two pages, in that order.
    EXPECT_EQ(gate.methods(), (std::vector<std::string>{"POST", "GET", "GET"}));
    EXPECT_EQ(gets(base), 1);
    EXPECT_EQ(gets(p2), 1);
    // SetUp routes the root listing too, so a handler that ignored Path would succeed unnoticed
    // without this check.
    EXPECT_EQ(gets(kRootChildren), 0);

    Outcome t = [&] {
        char buf[256];
        // The Path has no leading slash this time and must lead to the same folder URL.
        int rc = zorel_get()->validate(&gate.io, settings(R"("Path":"Music/Live Sets","ID":"acc-1")").c_str(), buf, sizeof buf);
        return capture(rc, buf);
    }();
    EXPECT_EQ(t.rc, ZOREL_OK);
    EXPECT_EQ(t.out, R"({"RuntimeType":"ONEDRIVE"})");
    // The count runs on from the flat call: one GET there and one here, so a listing is fetched
    // anew for each validation.
    EXPECT_EQ(gets(p2), 2);
}

TEST_F(OpsValidate, Failures)
{
    const std::string missing = kGraph + "/me/drive/root:/Nope:/children?$top=200";
    const std::string nf = R"({"error":{"code":"itemNotFound","message":"Item does not exist"}})";
    // Puts the client secret and the refresh token into the token endpoint's error text, which the
    // message must show as "expired for *** and ***".
    const std::string echo = std::string(" for ") + kSecret + " and " + kRefresh;
    struct Case {
        const char *label;
        std::string settings;
        bool transport;
        // Scripts the answers for one case when the loop calls it. It is empty where the call
        // fails before any request is made.
        std::function<void()> program;
        int rc;
        // Empty for the foreign next link, where the loop checks only that the link is named with
        // its token value masked.
        std::string msg;
    } cases[] = {
        {"no transport", settings(), false, [] {}, ZOREL_E_NETWORK, "no transport"},
        {"settings not JSON", "{", true, [] {}, ZOREL_E_CONFIG, "settings are not a JSON object"},
        {"no refresh token", R"({"ClientId":"c","ClientSecret":"s"})", true, [] {}, ZOREL_E_CONFIG,
         "a refresh token (refresh_token or RefreshToken) is required"},
        {"revoked refresh token", settings(), true,
         [&] {
             // A refused grant is reported by its error_description alone, without the URL and
             // status that the 503 case shows.
             trovik_fake_set("POST", kTokenUrl.c_str(), 400,
                             ("{\"error\":\"invalid_grant\",\"error_description\":" + q("AADSTS700082: expired" + echo) + "}").c_str());
         },
         ZOREL_E_AUTH, "AADSTS700082: expired for *** and ***"},
        {"token endpoint down", settings(), true, [] { trovik_fake_set("POST", kTokenUrl.c_str(), 503, "Service Unavailable"); },
         ZOREL_E_NETWORK, "token: " + kTokenUrl + " answered HTTP 503: Service Unavailable"},
        {"base Path that names no folder", settings(R"("Path":"Nope")"), true,
         [&] {
             grant();
             route(missing, 404, nf);
         },
         ZOREL_E_NOTFOUND, "children: " + missing + " answered HTTP 404: " + nf},
        {"Graph echoes the access token", settings(), true,
         [&] {
             grant();
             route(kRootChildren, 401, std::string("bad token ") + kAccess);
         },
         ZOREL_E_AUTH, "children: " + kRootChildren + " answered HTTP 401: bad token ***"},
        {"next link off the Graph origin", settings(), true,
         [&] {
             grant();
             // The page itself is a valid 200 answer. Only its next link, on another host, makes
             // the validation fail.
             route(kRootChildren, 200, page({}, "https://other.example/v1.0/next?token=t"));
         },
         ZOREL_E_PROTOCOL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        trovik_forget_tokens();
        // Comes before the program, since a reset after it would remove the answers just scripted.
        trovik_fake_reset();
        if (c.transport)
            trovik_use_fake();
        else
            trovik_set_io(nullptr);
        c.program();
        Outcome o = flat_validate(c.settings);
        EXPECT_EQ(o.rc, c.rc);
        if (!c.msg.empty()) {
            EXPECT_EQ(o.error, c.msg);
        } else {
            EXPECT_NE(o.error.find("https://other.example/v1.0/next?token=***"), std::string::npos) << o.error;
        }
        // Built from the reported error and not from `msg`, so it also holds for the case whose
        // `msg` is empty.
        EXPECT_EQ(o.out, envelope(o.error));
        EXPECT_EQ(o.result, "");
        expect_outcome_clean(o);

        Outcome t = [&] {
            char buf[512];
            // Runs on the same script as the flat call, so both ways in must end with the same
            // code and message.
            int rc = zorel_get()->validate(c.transport ? trovik_io_fake() : nullptr, c.settings.c_str(), buf, sizeof buf);
            return capture(rc, buf);
        }();
        EXPECT_EQ(t.rc, c.rc);
        EXPECT_EQ(t.error, o.error);
    }
}

TEST_F(OpsValidate, BufferRules)
{
    grant();
    // The given ID keeps a random GUID out of the answer, so its text and length are fixed.
    const std::string set = settings(R"("ID":"acc-1")");
    const std::string want = R"({"RuntimeType":"ONEDRIVE"})";
    // 26 characters, so a capacity of 27 is the smallest that holds the answer with its
    // terminating zero.
    const int32_t len = (int32_t)want.size();
    struct Case {
        bool table;
        bool buffer;
        int32_t cap;
        int rc;
        const char *out;
        const char *error;
    } cases[] = {
        {false, true, len + 1, ZOREL_OK, want.c_str(), ""},
        {false, true, len, ZOREL_E_BUFFER, "", "output buffer too small"},
        {false, false, 0, ZOREL_OK, nullptr, ""},
        {true, true, len + 1, ZOREL_OK, want.c_str(), ""},
        {true, true, len, ZOREL_E_BUFFER, "", "output buffer too small"},
        {true, false, 0, ZOREL_E_BUFFER, nullptr, "output buffer too small"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.table ? "table" : "flat") << " cap " << c.cap
                                          << (c.buffer ? "" : " no buffer"));
        char buf[64];
        memset(buf, 'x', sizeof buf);
        buf[sizeof buf - 1] = '\0';
        // The snapshot of the filled buffer is what a case with a null `out` expects to find again
        // after the call.
        const std::string before(buf);
        char *out = c.buffer ? buf : nullptr;
        int rc = c.table ? zorel_get()->validate(trovik_io_fake(), set.c_str(), out, c.cap)
                         : trovik_validate(set.c_str(), out, c.cap);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(std::string(buf), c.out ? std::string(c.out) : before);
        // Holds for each row, including those that report ZOREL_E_BUFFER: the validation itself
        // succeeded and only the copy to the caller did not.
        EXPECT_EQ(std::string(trovik_result_json()), want);
        EXPECT_STREQ(trovik_last_error(), c.error);
    }
}

} // namespace
