// Secret canaries: every failure path reachable through the exports and the handler table is driven
// with distinctive values for the client id, client secret, refresh token, scope and access token, and
// with answers that echo them back. None may reach the caller buffer, a result or error slot, or a
// message, and no URL that the transport receives may carry one, except the access token right after
// the bearer marker.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trovik_internal.h"

namespace {

// Each canary mixes letter cases, and most add digits, so a match in an output can hardly be
// chance. None contains a quote or backslash, because settings() pastes them into JSON without
// escaping.
const char k_cid[] = "CANARYcid7Qx";
const char k_secret[] = "CANARYsecretZ9x";
const char k_refresh[] = "CANARYrefreshK3x";
const char k_scope[] = "CANARYscope Files.Read";
const char k_access[] = "CANARYaccessW5x";
const char *const k_canaries[] = {k_cid, k_secret, k_refresh, k_scope, k_access};

// The extra text goes in just before the closing brace, so it must start with a comma, as in
// ,"Path":"a/../b". An empty extra leaves a valid object.
std::string settings(const std::string &extra = "")
{
    return std::string("{\"ClientId\":\"") + k_cid + "\",\"ClientSecret\":\"" + k_secret + "\",\"refresh_token\":\"" +
           k_refresh + "\",\"scope\":\"" + k_scope + "\",\"ID\":\"canary-settings\"" + extra + "}";
}

// Text that quotes the settings' secrets, as a careless server might, and once a token was granted the
// access token too (before the grant the library cannot know it).
std::string echo(bool with_access = true)
{
    return std::string("client_id=") + k_cid + " client_secret=" + k_secret + " refresh_token=" + k_refresh +
           " scope=" + k_scope + (with_access ? std::string(" token ") + k_access : std::string());
}

// Gives the text as a complete JSON string, quotes included, so callers paste it straight after a
// colon. The std::string copy is taken before trovik_buf_free, since the buffer's pointer is dead
// afterwards.
std::string json_text(const std::string &s)
{
    trovik_buf b = {};
    trovik_buf_json_str(&b, s.c_str());
    std::string out = b.p;
    trovik_buf_free(&b);
    return out;
}

struct request {
    std::string method, url;
};
// Shared by both recorders and expect_clean_urls. Canary::reset clears it before each run, so a
// URL found in it belongs to the run named in the trace.
std::vector<request> g_requests;

// Records every request, then answers through the scripted transport's routes.
int rec_get(void *, const char *url, char **b, long *code, char **e)
{
    // The URL is stored before forwarding and exactly as the library passed it, bearer marker and
    // token included. The scripted transport's own last URL is cut at the marker, so only this
    // record can show what follows it.
    g_requests.push_back({"GET", url});
    const ambrelix_io *f = trovik_io_fake();
    return f->http_get(f->ctx, url, b, code, e);
}

int rec_post(void *, const char *url, const char *body, const char *ct, char **b, long *code, char **e)
{
    // Only the URL is kept. The form body legitimately carries the secrets, so it is outside the
    // check.
    g_requests.push_back({"POST", url});
    const ambrelix_io *f = trovik_io_fake();
    return f->http_post(f->ctx, url, body, ct, b, code, e);
}

// Calls free directly instead of the scripted transport's free_buf, which holds only as long as
// that transport's buffers come from the malloc family.
void rec_free(void *, void *p)
{
    free(p);
}

// The context is null because the recorders keep their state in g_requests and ignore their first
// argument.
const ambrelix_io k_rec = {nullptr, rec_get, rec_post, rec_free};

// Builds route addresses from the library's own base, so they stay equal to the requested URLs if
// the base changes. The path must begin with a slash.
std::string graph(const std::string &path)
{
    return std::string(trovik_graph_base()) + path;
}

// Routes match the whole URL, query included. If the library asked for another page size, the
// failure cases would still fail, but on the fixed 404 and not on their echoing answer, so this
// must follow the library's request exactly.
const std::string k_root = "/me/drive/root/children?$top=200";

std::string grant_ok()
{
    return std::string("{\"access_token\":\"") + k_access + "\",\"expires_in\":3600}";
}

// One file and no next link, so the listing is complete after a single page request.
std::string good_page()
{
    return "{\"value\":[{\"id\":\"01A\",\"name\":\"a.flac\",\"size\":1,\"file\":{}}]}";
}

enum class op { list, stream, validate };

// The cases fill this by position, so the order of the fields matters. The last three have
// defaults, which lets an ordinary failure case stop after arg.
struct canary_case {
    const char *name;
    // Runs after reset, which empties the route table. Routes programmed while the case list is
    // being built would be lost.
    std::function<void()> program; // routes of the scripted transport
    op what;
    // Not used by op::validate, whose cases pass an empty string.
    const char *arg;         // folder id or entry JSON
    bool cached = false;     // a token of these settings is in the cache already
    std::string extra = "";  // more settings members
    bool success = false;    // the call succeeds
};

// A helper returning void, because ASSERT_EQ returns from the function it stands in. A failure
// here leaves only this helper, and the case carries on with the failure recorded.
void set(const char *method, const std::string &url, int code, const std::string &body)
{
    ASSERT_EQ(trovik_fake_set(method, url.c_str(), code, body.c_str()), ZOREL_OK);
}

void fail(const char *method, const std::string &url, const std::string &text)
{
    ASSERT_EQ(trovik_fake_fail(method, url.c_str(), text.c_str()), ZOREL_OK);
}

// The lambdas run after this function has returned, so they capture the token URL and the grants
// helper by copy. Capturing by reference would leave them dangling.
std::vector<canary_case> cases()
{
    const std::string tok = trovik_token_url();
    auto grants = [tok] { set("POST", tok, 200, grant_ok()); };
    return {
        {"listing succeeds", [=] { grants(); set("GET", graph(k_root), 200, good_page()); }, op::list, "", false, "",
         true},
        {"grant refused with a description that echoes the secrets",
         [=] {
             set("POST", tok, 400,
                 "{\"error\":\"invalid_grant\",\"error_description\":" + json_text(echo(false)) + "}");
         },
         op::list, ""},
        {"grant refused with an unknown code", [=] {
             set("POST", tok, 400, "{\"error\":" + json_text(std::string("bad_") + k_secret) + "}");
         }, op::list, ""},
        {"grant answered 401 with a body that echoes the form",
         [=] { set("POST", tok, 401, "grant_type=refresh_token&" + echo(false)); }, op::list, ""},
        {"grant answered 503 with an echoing body", [=] { set("POST", tok, 503, echo(false)); }, op::validate, ""},
        {"grant answered 200 with an OAuth2 error", [=] {
             set("POST", tok, 200, "{\"error\":\"invalid_client\",\"error_description\":" + json_text(echo(false)) + "}");
         }, op::stream, "{\"id\":\"01A\"}"},
        {"grant transport failure that quotes the secrets", [=] { fail("POST", tok, echo(false)); }, op::list, ""},
        {"page 404 that echoes the token", [=] { grants(); set("GET", graph(k_root), 404, echo()); }, op::list, ""},
        {"page 401 on a granted token", [=] {
             // The grant has to succeed first, otherwise the call would end at the token step and
             // the page answer would never be read.
             grants();
             set("GET", graph(k_root), 401,
                 "{\"error\":{\"code\":\"InvalidAuthenticationToken\",\"message\":" + json_text(echo()) + "}}");
         }, op::list, ""},
        {"page 500 with an echoing body", [=] { grants(); set("GET", graph(k_root), 500, echo()); }, op::validate, ""},
        {"page transport failure that quotes the token",
         [=] { grants(); fail("GET", graph(k_root), std::string("GET failed, bearer ") + k_access); }, op::list, ""},
        {"success answer carrying a Graph error envelope", [=] {
             // The status is 200, so the failure can be recognised only from the error member in
             // the body.
             grants();
             set("GET", graph(k_root), 200,
                 "{\"error\":{\"code\":\"generalException\",\"message\":" + json_text(echo()) + "}}");
         }, op::list, ""},
        {"next link off the Graph service root that carries the token", [=] {
             // The link itself holds the access token and the client secret. Following it would
             // put both into g_requests, and quoting it in an error would put them into the slots.
             grants();
             set("GET", graph(k_root), 200,
                 std::string("{\"@odata.nextLink\":\"https://evil.example/next?access_token=") + k_access + "&x=" +
                     k_access + "&secret=" + k_secret + "\",\"value\":[]}");
         }, op::list, ""},
        {"page that is not JSON", [=] { grants(); set("GET", graph(k_root), 200, echo()); }, op::validate, ""},
        {"cached token refused and its renewal refused", [=] {
             set("GET", graph(k_root), 401, echo());
             set("POST", tok, 400, "{\"error\":\"invalid_grant\",\"error_description\":" + json_text(echo()) + "}");
         }, op::list, "", true},
        {"cached token refused twice", [=] {
             // The primed token gets a 401, the renewal is granted, and the same route then
             // answers 401 again, so the call must give up with an error.
             grants();
             set("GET", graph(k_root), 401, echo());
         }, op::validate, "", true},
        {"item 404 that echoes the secrets", [=] {
             // The id in the entry JSON decides the route: {"id":"01A"} asks for
             // /me/drive/items/01A.
             grants();
             set("GET", graph("/me/drive/items/01A"), 404, echo());
         }, op::stream, "{\"id\":\"01A\"}"},
        {"item that is a folder", [=] {
             // This entry is a bare JSON string and not an object, so the case also covers the
             // short form of naming an item.
             grants();
             set("GET", graph("/me/drive/items/01F"), 200, "{\"id\":\"01F\",\"name\":\"F\",\"folder\":{}}");
         }, op::stream, "\"01F\""},
        {"item without a download URL", [=] {
             // The secrets sit in the item's name, so an error message that quoted the name would
             // be caught.
             grants();
             set("GET", graph("/me/drive/items/01A"), 200, "{\"id\":\"01A\",\"name\":" + json_text(echo()) + "}");
         }, op::stream, "{\"id\":\"01A\"}"},
        {"item answer that is an error envelope", [=] {
             grants();
             set("GET", graph("/me/drive/items/01A"), 200, "{\"error\":{\"message\":" + json_text(echo()) + "}}");
         }, op::stream, "{\"id\":\"01A\"}"},
        {"entry without an id", [=] { grants(); }, op::stream, "{\"name\":\"x\"}"},
        {"folder id that is not an item id", [=] { grants(); }, op::list, "a..b"},
        {"base Path that is no drive path", [=] { grants(); }, op::list, "", false, ",\"Path\":\"a/../b\""},
        {"RuntimeType of another kind", [=] { grants(); }, op::validate, "", false, ",\"RuntimeType\":\"GDRIVE\""},
    };
}

class Canary : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        reset();
        // Drops the selected recorder so that a later test in the same process starts with no
        // transport.
        trovik_set_io(nullptr);
    }
    static void reset()
    {
        // A token left over from an earlier run would let a call skip the grant, and the grant
        // failure cases would then test nothing.
        trovik_forget_tokens();
        trovik_fake_reset();
        g_requests.clear();
    }

    // Stores a live token for the settings, as an earlier call would have.
    static void prime(const std::string &s)
    {
        trovik_cfg cfg;
        char msg[256];
        ASSERT_EQ(trovik_cfg_parse(s.c_str(), 1, &cfg, msg, sizeof msg), ZOREL_OK) << msg;
        trovik_token t = {};
        // The cast only satisfies the field's type. The token text is a constant, so this
        // trovik_token must not be freed; only cfg is released below.
        t.access = (char *)k_access;
        t.expires_in = 3600;
        // The grant time is now and the lifetime 3600 seconds, so the token is still live when the
        // case makes its call. The key comes from the parsed settings, so the same settings text
        // must be used for both.
        trovik_cache_put(&cfg, trovik_scope_of(&cfg), &t, (int64_t)time(nullptr));
        trovik_cfg_free(&cfg);
    }

    // Runs one operation through either entry path. The flat exports use the globally selected
    // transport, while the handler table takes it as an argument.
    static int call(const canary_case &c, bool flat, const std::string &s, char *out, int32_t cap)
    {
        if (flat) {
            trovik_set_io(&k_rec);
            switch (c.what) {
            case op::list: return trovik_list(s.c_str(), c.arg, out, cap);
            case op::stream: return trovik_stream_url(s.c_str(), c.arg, out, cap);
            case op::validate: return trovik_validate(s.c_str(), out, cap);
            }
        }
        // With no transport selected, a handler that ignored its argument and used the global
        // selection could not reach the recorder, and the success case would fail.
        trovik_set_io(nullptr);
        const zorel_handler *h = zorel_get();
        switch (c.what) {
        case op::list: return h->list(&k_rec, s.c_str(), c.arg, out, cap);
        case op::stream: return h->stream_url(&k_rec, s.c_str(), c.arg, out, cap);
        case op::validate: return h->validate(&k_rec, s.c_str(), out, cap);
        }
        // Reached only for a value outside the three enumerators.
        return 0;
    }

    // The text is built from char pointers at the call sites, so those must not be null. EXPECT is
    // used so that one leak does not hide another.
    static void expect_clean(const std::string &where, const std::string &text)
    {
        for (const char *c : k_canaries)
            EXPECT_EQ(text.find(c), std::string::npos) << where << " holds " << c << ": " << text;
    }

    // Every URL the transport received: bare of every canary, the access token only after the marker.
    static void expect_clean_urls()
    {
        for (const request &r : g_requests) {
            // Without a marker find gives npos, and substr(0, npos) is the whole URL, so an
            // unmarked URL is checked in full.
            size_t marker = r.url.find(AMBRELIX_BEARER_MARKER);
            expect_clean(r.method + " URL", r.url.substr(0, marker));
            if (marker != std::string::npos) {
                EXPECT_EQ(r.method, "GET");
                // The rest must equal the token exactly, so nothing else may trail behind it.
                EXPECT_EQ(r.url.substr(marker + AMBRELIX_BEARER_MARKER_LEN), k_access) << r.url;
            }
        }
    }
};

TEST_F(Canary, NoSecretLeavesThroughBuffersSlotsMessagesOrUrls)
{
    for (const canary_case &c : cases()) {
        for (bool flat : {true, false}) {
            for (bool buffer : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (flat ? ", flat export" : ", handler table") +
                             (buffer ? ", with buffer" : ", without buffer"));
                // The order is fixed: reset empties cache, routes and record, prime then stores a
                // token, and program sets the routes. Resetting later would undo the other two.
                reset();
                std::string s = settings(c.extra);
                if (c.cached)
                    prime(s);
                c.program();
                char out[1 << 14];
                // Zeroing keeps out a valid empty string in the runs without a buffer, where the
                // call never sees it.
                memset(out, 0, sizeof out);
                int rc = call(c, flat, s, buffer ? out : nullptr, buffer ? (int32_t)sizeof out : 0);
                // The handler table may answer ZOREL_E_BUFFER when a successful result has no
                // buffer to go to; the flat export must still return ZOREL_OK.
                if (c.success)
                    EXPECT_TRUE(rc == ZOREL_OK || (!flat && !buffer && rc == ZOREL_E_BUFFER)) << rc;
                else
                    EXPECT_NE(rc, ZOREL_OK);
                expect_clean("the caller buffer", out);
                expect_clean("the result slot", trovik_result_json());
                expect_clean("the error slot", trovik_last_error());
                expect_clean("the scripted transport's last URL", trovik_fake_last_url());
                expect_clean_urls();
                // On failure the caller's buffer holds the same message as the error slot, wrapped
                // as JSON: a message of no transport would read {"error":"no transport"}.
                if (!c.success && buffer) {
                    EXPECT_EQ(std::string(out), "{\"error\":" + json_text(trovik_last_error()) + "}");
                }
            }
        }
    }
}

// The utility exports that take settings, and the redaction export, with the same canaries.
TEST_F(Canary, UtilityExportsKeepTheSecrets)
{
    // A foreign RuntimeType and then an invalid Path make trovik_drive_base return null, each
    // leaving a message that could quote the settings.
    std::string s = settings(",\"RuntimeType\":\"GDRIVE\"");
    EXPECT_EQ(trovik_drive_base(s.c_str()), nullptr);
    expect_clean("the error slot", trovik_last_error());
    expect_clean("the result slot", trovik_result_json());
    s = settings(",\"Path\":\"a/../b\"");
    EXPECT_EQ(trovik_drive_base(s.c_str()), nullptr);
    expect_clean("the error slot", trovik_last_error());

    // Puts canaries in the user info, the query and the fragment, so redaction has to cover all
    // three parts of the URL.
    std::string url = std::string("https://") + k_cid + ":" + k_secret + "@graph.example/p?access_token=" + k_access +
                      "&refresh_token=" + k_refresh + "&client_secret=" + k_secret + "#x&token=" + k_access;
    expect_clean("the redacted URL", trovik_redact(url.c_str()));
    EXPECT_EQ(trovik_download(s.c_str(), url.c_str(), nullptr, 0), ZOREL_E_NOTSUPPORTED);
    expect_clean("the error slot", trovik_last_error());
}

} // namespace
