// The one HTTP exchange through a transport record: request shape, the bearer marker, the URL limit,
// the release rule for the transport's buffers, the failure line, and the unaccepted-status message.

#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "trovik_internal.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_heap_accounting = false; // the sanitizers' allocators keep their own books
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool k_heap_accounting = false;
#else
constexpr bool k_heap_accounting = true;
#endif
#else
constexpr bool k_heap_accounting = true;
#endif

// Bytes the process heap has handed out and not yet taken back.
size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// A transport that answers from a script and keeps books on every buffer it hands out. Without heap
// mode its buffers live inside the record itself, so a free() applied to one of them would crash;
// free_buf counts each release per buffer.
struct counting {
    // the script
    int rc = 0;
    const char *body = nullptr; // handed out in *b when non-null
    size_t body_len = 0;        // bytes of body to hand out, the NUL included; 0: strlen + 1
    const char *err = nullptr;  // handed out in *e when non-null
    long code = 200;
    bool heap = false;          // hand out malloc'd buffers (for a record without free_buf)
    size_t heap_pad = 0;        // minimum size of a heap buffer, so a leak shows in the heap books

    // what the transport saw
    int gets = 0;
    int posts = 0;
    std::string url;
    std::string req_body;
    std::string ct;
    std::vector<void *> ctx_seen;

    // buffer books
    char pool[4][1024];
    int pool_used = 0;
    std::vector<void *> handed;
    std::map<void *, int> released;
    int foreign_releases = 0;

    char *give(const char *text, size_t n)
    {
        char *p;
        if (heap) {
            p = (char *)malloc(n > heap_pad ? n : heap_pad);
        } else {
            EXPECT_LT(pool_used, 4);
            EXPECT_LE(n, sizeof pool[0]);
            p = pool[pool_used++];
        }
        memcpy(p, text, n);
        handed.push_back(p);
        return p;
    }

    int answer(char **b, long *code_out, char **e)
    {
        EXPECT_EQ(*b, nullptr);
        EXPECT_EQ(*e, nullptr);
        EXPECT_EQ(*code_out, 0);
        if (body)
            *b = give(body, body_len ? body_len : strlen(body) + 1);
        if (err)
            *e = give(err, strlen(err) + 1);
        *code_out = code;
        return rc;
    }

    // Every handed-out buffer released exactly once, and nothing else released.
    void expect_each_released_once() const
    {
        EXPECT_EQ(foreign_releases, 0);
        EXPECT_EQ(released.size(), handed.size());
        for (void *p : handed) {
            auto it = released.find(p);
            ASSERT_NE(it, released.end()) << "a buffer was never released";
            EXPECT_EQ(it->second, 1) << "a buffer was released more than once";
        }
    }
};

int c_get(void *ctx, const char *url, char **b, long *code, char **e)
{
    counting *c = (counting *)ctx;
    c->gets++;
    c->url = url;
    c->ctx_seen.push_back(ctx);
    return c->answer(b, code, e);
}

int c_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code, char **e)
{
    counting *c = (counting *)ctx;
    c->posts++;
    c->url = url;
    c->req_body = body ? body : "<null>";
    c->ct = ct ? ct : "<null>";
    c->ctx_seen.push_back(ctx);
    return c->answer(b, code, e);
}

void c_free(void *ctx, void *p)
{
    counting *c = (counting *)ctx;
    c->ctx_seen.push_back(ctx);
    bool ours = false;
    for (void *h : c->handed)
        ours = ours || h == p;
    if (ours)
        c->released[p]++;
    else
        c->foreign_releases++;
}

ambrelix_io record_of(counting *c)
{
    return ambrelix_io{c, c_get, c_post, c->heap ? nullptr : c_free};
}

const char k_marker[] = "#TROVIK-BEARER:";
const char k_token[] = "AT-eyJ0eXAi.Qz7wSecretAccess";

void expect_empty(const trovik_resp &r)
{
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.body, nullptr);
    EXPECT_EQ(r.len, 0u);
}

// A response record holding garbage that the exchange must overwrite.
trovik_resp dirty_resp()
{
    static char junk[] = "junk";
    return trovik_resp{777, junk, 4};
}

} // namespace

TEST(HttpExchange, MissingTransportFailsBeforeTheUrlIsLookedAt)
{
    counting c;
    const ambrelix_io no_post = {&c, c_get, nullptr, c_free};
    const ambrelix_io no_get = {&c, nullptr, c_post, c_free};
    const std::string long_url = "https://graph.test/" + std::string(8193, 'a');
    struct row {
        const ambrelix_io *io;
        const char *body;
    } rows[] = {
        {nullptr, nullptr}, {nullptr, "a=1"}, {&no_post, nullptr}, {&no_post, "a=1"},
        {&no_get, nullptr}, {&no_get, "a=1"},
    };
    for (const row &w : rows) {
        for (const std::string &url : {std::string("https://graph.test/x"), long_url}) {
            trovik_resp r = dirty_resp();
            char msg[128] = "untouched";
            EXPECT_EQ(trovik_http(w.io, url.c_str(), w.body, nullptr, k_token, &r, msg, sizeof msg), -1);
            EXPECT_STREQ(msg, "no transport");
            expect_empty(r);
        }
    }
    EXPECT_EQ(c.gets + c.posts, 0);

    char small[8];
    trovik_resp r = {};
    EXPECT_EQ(trovik_http(nullptr, "https://graph.test/x", nullptr, nullptr, nullptr, &r, small, sizeof small), -1);
    EXPECT_STREQ(small, "no tran"); // cut to the buffer size minus one
}

TEST(HttpExchange, UrlLimitIsEightKiBWithoutTheMarker)
{
    const std::string base = "https://graph.test/";
    struct row {
        size_t len;
        const char *body;
        const char *bearer;
        bool passes;
    } rows[] = {
        {8192, nullptr, nullptr, true},  {8192, nullptr, k_token, true}, {8192, "a=1", nullptr, true},
        {8193, nullptr, nullptr, false}, {8193, nullptr, k_token, false}, {8193, "a=1", nullptr, false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << w.len << (w.body ? " POST" : " GET") << (w.bearer ? " bearer" : ""));
        std::string url = base + std::string(w.len - base.size(), 'u');
        ASSERT_EQ(url.size(), w.len);
        counting c;
        c.body = "{}";
        ambrelix_io io = record_of(&c);
        trovik_resp r = dirty_resp();
        char msg[128] = "";
        int rc = trovik_http(&io, url.c_str(), w.body, nullptr, w.bearer, &r, msg, sizeof msg);
        if (w.passes) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(c.gets + c.posts, 1);
            EXPECT_EQ(c.url.substr(0, url.size()), url);
            trovik_resp_free(&r);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(msg, "request URL longer than 8 KiB");
            EXPECT_EQ(c.gets + c.posts, 0);
            expect_empty(r);
        }
        c.expect_each_released_once();
    }
}

TEST(HttpExchange, LongestUrlWithLongestTokenReachesTheTransportWhole)
{
    const std::string url = "https://graph.test/" + std::string(8192 - 19, 'p');
    std::string token(8192, 't');
    token[0] = 'A';
    token[8191] = 'Z';
    ASSERT_EQ(url.size(), 8192u);
    counting c;
    c.body = "{}";
    ambrelix_io io = record_of(&c);
    trovik_resp r = {};
    char msg[128] = "";
    ASSERT_EQ(trovik_http(&io, url.c_str(), nullptr, nullptr, token.c_str(), &r, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(c.url.size(), 8192u + 15u + 8192u);
    EXPECT_EQ(c.url, url + k_marker + token);
    trovik_resp_free(&r);
    c.expect_each_released_once();
}

TEST(HttpExchange, RequestShapeFollowsBodyAndBearer)
{
    const char *url = "https://graph.test/v1.0/me/drive/root/children?$top=200";
    const std::string with_marker = std::string(url) + k_marker + k_token;
    struct row {
        const char *body;
        const char *ct;
        const char *bearer;
        bool post;
        std::string sent_url;
        const char *sent_ct;
    } rows[] = {
        {"a=1&b=2", nullptr, nullptr, true, url, "application/x-www-form-urlencoded"},
        {"a=1&b=2", nullptr, k_token, true, url, "application/x-www-form-urlencoded"},
        {"{}", "application/json", k_token, true, url, "application/json"},
        {"", nullptr, nullptr, true, url, "application/x-www-form-urlencoded"},
        {nullptr, nullptr, k_token, false, with_marker, nullptr},
        {nullptr, "text/plain", k_token, false, with_marker, nullptr},
        {nullptr, nullptr, "", false, url, nullptr},
        {nullptr, nullptr, nullptr, false, url, nullptr},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << (w.body ? w.body : "<no body>") << " / " << (w.bearer ? w.bearer : "<null>"));
        counting c;
        c.body = "{\"ok\":true}";
        ambrelix_io io = record_of(&c);
        trovik_resp r = {};
        char msg[128] = "";
        ASSERT_EQ(trovik_http(&io, url, w.body, w.ct, w.bearer, &r, msg, sizeof msg), 0) << msg;
        EXPECT_EQ(c.posts, w.post ? 1 : 0);
        EXPECT_EQ(c.gets, w.post ? 0 : 1);
        EXPECT_EQ(c.url, w.sent_url);
        if (w.post) {
            EXPECT_EQ(c.req_body, w.body);
            EXPECT_EQ(c.ct, w.sent_ct);
        }
        for (void *ctx : c.ctx_seen)
            EXPECT_EQ(ctx, &c);
        EXPECT_STREQ(r.body, "{\"ok\":true}");
        trovik_resp_free(&r);
        c.expect_each_released_once();
    }
}

TEST(HttpExchange, AnyAnsweredStatusIsASuccessfulExchange)
{
    static const char embedded[] = "abc\0def";
    struct row {
        long code;
        const char *body;
        size_t body_len;
        const char *err;
        int transport_rc;
        const char *want_body;
    } rows[] = {
        {200, "{\"value\":[]}", 0, nullptr, 0, "{\"value\":[]}"},
        {404, "{\"error\":{\"code\":\"itemNotFound\"}}", 0, nullptr, 0, "{\"error\":{\"code\":\"itemNotFound\"}}"},
        {500, "oops", 0, nullptr, 0, "oops"},
        {0, "no status reported", 0, nullptr, 0, "no status reported"},
        {200, embedded, sizeof embedded, nullptr, 0, "abc"},
        {204, "", 0, nullptr, 0, ""},
        {200, "body with a warning", 0, "a warning the library must release", 0, "body with a warning"},
    };
    for (bool heap : {false, true}) {
        for (const row &w : rows) {
            SCOPED_TRACE(testing::Message() << w.code << " " << w.want_body << (heap ? " (free)" : " (free_buf)"));
            counting c;
            c.heap = heap;
            c.code = w.code;
            c.body = w.body;
            c.body_len = w.body_len;
            c.err = w.err;
            c.rc = w.transport_rc;
            ambrelix_io io = record_of(&c);
            trovik_resp r = dirty_resp();
            char msg[128] = "untouched";
            ASSERT_EQ(trovik_http(&io, "https://graph.test/a", nullptr, nullptr, k_token, &r, msg, sizeof msg), 0);
            EXPECT_EQ(r.code, w.code);
            ASSERT_NE(r.body, nullptr);
            EXPECT_STREQ(r.body, w.want_body);
            EXPECT_EQ(r.len, strlen(w.want_body));
            for (void *h : c.handed)
                EXPECT_NE((void *)r.body, h) << "the answer must be the library's own copy";
            if (!heap)
                c.expect_each_released_once();
            trovik_resp_free(&r);
            expect_empty(r);
        }
    }
}

TEST(HttpExchange, FailureLineNamesMethodRedactedUrlAndOneLine)
{
    const char *secret_url = "https://user:pa55word@graph.test/v1.0/x?access_token=AT-inquery&$top=5";
    const char *red_url = "https://graph.test/v1.0/x?access_token=***&$top=5";
    const std::string long_err = std::string(300, 'e');
    struct row {
        const char *body;    // request body: POST when set
        int transport_rc;
        const char *answer;  // answer body handed out
        const char *err;     // error text handed out
        std::string want;
    } rows[] = {
        {nullptr, -1, nullptr, "connection refused", std::string("GET ") + red_url + ": connection refused"},
        {nullptr, 7, nullptr, nullptr, std::string("GET ") + red_url + ": transport failure"},
        {nullptr, 0, nullptr, nullptr, std::string("GET ") + red_url + ": transport failure"},
        {nullptr, 0, nullptr, "no body came", std::string("GET ") + red_url + ": no body came"},
        {nullptr, 1, "<html>partial</html>", "timed out", std::string("GET ") + red_url + ": timed out"},
        {nullptr, -1, nullptr, "\r\nreset by peer\nsecond line", std::string("GET ") + red_url + ": reset by peer"},
        {nullptr, -1, nullptr, "", std::string("GET ") + red_url + ": "},
        {nullptr, -1, nullptr, "tab\there\x01 caf\xc3\xa9   ", std::string("GET ") + red_url + ": tab here  caf"},
        {nullptr, -1, nullptr, long_err.c_str(), std::string("GET ") + red_url + ": " + std::string(160, 'e')},
        {"grant_type=refresh_token", -1, nullptr, "TLS handshake failed",
         std::string("POST ") + red_url + ": TLS handshake failed"},
        {"grant_type=refresh_token", 0, nullptr, nullptr, std::string("POST ") + red_url + ": transport failure"},
    };
    for (bool heap : {false, true}) {
        for (const row &w : rows) {
            SCOPED_TRACE(w.want + (heap ? " (free)" : " (free_buf)"));
            counting c;
            c.heap = heap;
            c.rc = w.transport_rc;
            c.body = w.answer;
            c.err = w.err;
            c.code = 502;
            ambrelix_io io = record_of(&c);
            trovik_resp r = dirty_resp();
            char msg[768] = "";
            EXPECT_EQ(trovik_http(&io, secret_url, w.body, nullptr, k_token, &r, msg, sizeof msg), -1);
            EXPECT_EQ(std::string(msg), w.want);
            EXPECT_EQ(strstr(msg, k_token), nullptr);
            EXPECT_EQ(strstr(msg, "AT-inquery"), nullptr);
            EXPECT_EQ(strstr(msg, "pa55word"), nullptr);
            EXPECT_EQ(strstr(msg, "BEARER"), nullptr);
            expect_empty(r);
            if (!heap)
                c.expect_each_released_once();
        }
    }
}

// Each transport outcome once with free_buf, once without: every buffer goes back exactly once.
TEST(HttpExchange, EveryTransportBufferIsReleasedExactlyOnce)
{
    struct row {
        const char *name;
        int transport_rc;
        bool body;
        bool err;
        int want;
    } rows[] = {
        {"answer", 0, true, false, 0},
        {"answer and error text", 0, true, true, 0},
        {"failure with body and error text", 5, true, true, -1},
        {"failure with error text", -1, false, true, -1},
        {"failure with body only", 3, true, false, -1},
        {"no body but error text", 0, false, true, -1},
        {"nothing at all", 0, false, false, -1},
    };
    for (bool heap : {false, true}) {
        for (bool post : {false, true}) {
            for (const row &w : rows) {
                SCOPED_TRACE(testing::Message() << w.name << (post ? " POST" : " GET") << (heap ? " (free)" : " (free_buf)"));
                size_t before = heap_in_use();
                {
                    counting c;
                    c.heap = heap;
                    c.heap_pad = 48 * 1024;
                    c.rc = w.transport_rc;
                    c.body = w.body ? "{\"value\":[]}" : nullptr;
                    c.err = w.err ? "something went wrong" : nullptr;
                    ambrelix_io io = record_of(&c);
                    trovik_resp r = {};
                    char msg[256] = "";
                    EXPECT_EQ(trovik_http(&io, "https://graph.test/r", post ? "a=1" : nullptr, nullptr, k_token, &r,
                                          msg, sizeof msg),
                              w.want);
                    EXPECT_EQ(c.handed.size(), (size_t)(w.body + w.err));
                    if (!heap) {
                        c.expect_each_released_once();
                        for (void *ctx : c.ctx_seen)
                            EXPECT_EQ(ctx, &c);
                    }
                    trovik_resp_free(&r);
                }
                if (heap && k_heap_accounting) {
                    size_t after = heap_in_use();
                    EXPECT_LT(after > before ? after - before : 0, (size_t)(24 * 1024))
                        << "a transport buffer released with free() was kept";
                }
            }
        }
    }
}

TEST(HttpExchange, ResponseReleaseEmptiesTheRecord)
{
    trovik_resp zero = {};
    trovik_resp_free(&zero);
    expect_empty(zero);

    trovik_resp r = {503, trovik_strdup("body"), 4};
    trovik_resp_free(&r);
    expect_empty(r);
    trovik_resp_free(&r); // a second release finds nothing to free
    expect_empty(r);
}

TEST(HttpExchange, UnacceptedStatusMessage)
{
    const std::string long_line(300, 'x');
    struct row {
        const char *what;
        const char *url;
        long code;
        const char *body;
        int rc;
        std::string want;
    } rows[] = {
        {"token", "https://login.test/common/oauth2/v2.0/token", 503, "Service Unavailable\r\nRetry later",
         ZOREL_E_NETWORK, "token: https://login.test/common/oauth2/v2.0/token answered HTTP 503: Service Unavailable"},
        {"children", "https://graph.test/v1.0/me/drive/root/children", 404, "", ZOREL_E_NOTFOUND,
         "children: https://graph.test/v1.0/me/drive/root/children answered HTTP 404"},
        {"item", "https://graph.test/v1.0/me/drive/items/1", 500, nullptr, ZOREL_E_NETWORK,
         "item: https://graph.test/v1.0/me/drive/items/1 answered HTTP 500"},
        {"item", "https://graph.test/i", 418, "   \n", ZOREL_E_PROTOCOL, "item: https://graph.test/i answered HTTP 418"},
        {"token", "https://me:pw@login.test/t?client_secret=Cs-LeakMe&x=1", 400, "\n\nbad\trequest",
         ZOREL_E_AUTH, "token: https://login.test/t?client_secret=***&x=1 answered HTTP 400: bad request"},
        {"children", "https://graph.test/c?token=abc#TROVIK", 429, long_line.c_str(), ZOREL_E_RATE,
         "children: https://graph.test/c?token=***#TROVIK answered HTTP 429: " + std::string(160, 'x')},
        {"item", "https://graph.test/i", -3, "x", 12345, "item: https://graph.test/i answered HTTP -3: x"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.want);
        trovik_resp r = {w.code, (char *)w.body, w.body ? strlen(w.body) : 0};
        char msg[768] = "untouched";
        EXPECT_EQ(fail_status(w.what, w.url, &r, w.rc, msg, sizeof msg), w.rc);
        EXPECT_EQ(std::string(msg), w.want);
        EXPECT_EQ(strstr(msg, "LeakMe"), nullptr);
    }
}
