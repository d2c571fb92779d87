// The scripted in-memory transport: route programming, answers, counters, the recorded request
// texts, and its use by many threads at once.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "trovik_internal.h"

namespace {

// Must equal the scripted transport's body for unrouted requests byte for byte, since
// expect_answer compares whole bodies.
const char k_not_found[] = "The requested resource could not be found.";
const char k_marker[] = "#TROVIK-BEARER:";

// One request through the scripted transport's record, its buffers released through free_buf.
struct answer {
    // Starting values that neither expect_answer nor expect_failure accepts, so an answer that was
    // never filled in cannot pass.
    int rc = 99;
    long code = -1;
    // Tells a null body from an empty one, which the string alone could not: a route programmed
    // with no body must still deliver an empty text.
    bool has_body = false;
    std::string body;
    bool has_err = false;
    std::string err;
};

answer request(const char *method, const char *url, const char *body = nullptr, void *ctx = nullptr)
{
    const ambrelix_io *io = trovik_io_fake();
    // The outputs start out dirty on purpose. The transport has to overwrite all three, null
    // included; a pointer left alone would look like a body or error and be handed to free_buf.
    char *b = (char *)"stale";
    char *e = (char *)"stale";
    long code = 12345;
    answer a;
    // Any method other than POST goes out as a GET, and its body argument is ignored.
    if (strcmp(method, "POST") == 0)
        a.rc = io->http_post(ctx, url, body, "application/x-www-form-urlencoded", &b, &code, &e);
    else
        a.rc = io->http_get(ctx, url, &b, &code, &e);
    a.code = code;
    if (b) {
        // Copied before the release, so the answer owns its text and stays valid after the
        // transport's buffer is gone.
        a.has_body = true;
        a.body = b;
        io->free_buf(ctx, b);
    }
    if (e) {
        a.has_err = true;
        a.err = e;
        io->free_buf(ctx, e);
    }
    return a;
}

// Any HTTP status counts as a delivered answer: a 404 or 503 still has rc 0, a body and a null
// error.
void expect_answer(const answer &a, long code, const std::string &body)
{
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.code, code);
    EXPECT_TRUE(a.has_body);
    EXPECT_EQ(a.body, body);
    EXPECT_FALSE(a.has_err);
}

// A transport failure has no HTTP answer, so the code must be reset to 0 and the body pointer to
// null, with only the error text set.
void expect_failure(const answer &a, const std::string &err)
{
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.code, 0);
    EXPECT_FALSE(a.has_body);
    EXPECT_TRUE(a.has_err);
    EXPECT_EQ(a.err, err);
}

class FakeTransport : public testing::Test {
  protected:
    // The route table and counters are shared by the whole process, so each test must start from
    // an empty table or its totals would include earlier requests.
    void SetUp() override { trovik_fake_reset(); }
    void TearDown() override
    {
        trovik_fake_reset();
        // Some tests select the fake as the library's transport; this keeps the selection from
        // reaching the next test.
        trovik_set_io(nullptr);
    }
};

const char *U1 = "https://graph.test/v1.0/me/drive/root/children";
const char *U2 = "https://graph.test/v1.0/me/drive/items/42";

} // namespace

TEST_F(FakeTransport, TheRecordCarriesTheThreeFunctionsAndNoContext)
{
    const ambrelix_io *io = trovik_io_fake();
    ASSERT_NE(io, nullptr);
    // The record is one shared object, so callers may fetch it again at any time and compare
    // pointers.
    EXPECT_EQ(io, trovik_io_fake());
    EXPECT_EQ(io->ctx, nullptr);
    EXPECT_NE(io->http_get, nullptr);
    EXPECT_NE(io->http_post, nullptr);
    EXPECT_NE(io->free_buf, nullptr);
}

TEST_F(FakeTransport, ProgrammedRoutesAnswerTheirMethodAndUrlOnly)
{
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "{\"value\":[]}"), ZOREL_OK);
    ASSERT_EQ(trovik_fake_set("POST", U1, 201, "posted"), ZOREL_OK);
    // A null body is accepted and answers as an empty text, not as a null pointer.
    ASSERT_EQ(trovik_fake_set("GET", U2, 503, nullptr), ZOREL_OK);
    ASSERT_EQ(trovik_fake_set("GET", "https://graph.test/odd", 299, "odd"), ZOREL_OK);

    expect_answer(request("GET", U1), 200, "{\"value\":[]}");
    expect_answer(request("POST", U1, "x=1"), 201, "posted");
    expect_answer(request("GET", U2), 503, "");
    expect_answer(request("GET", "https://graph.test/odd"), 299, "odd");
    // U2 has a GET route only, so a POST to the same address falls through to the 404.
    expect_answer(request("POST", U2, "x=1"), 404, k_not_found);
    // Matching is exact: one trailing slash makes it a different URL.
    expect_answer(request("GET", "https://graph.test/v1.0/me/drive/root/children/"), 404, k_not_found);
    // the context argument is ignored
    int dummy = 0;
    expect_answer(request("GET", U1, nullptr, &dummy), 200, "{\"value\":[]}");
}

TEST_F(FakeTransport, BearerMarkerIsCutBeforeMatching)
{
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "page"), ZOREL_OK);
    // The library sends the access token behind this marker. Cutting it lets a test program plain
    // URLs without knowing the token, and keeps the token out of the recorded URL.
    std::string with_token = std::string(U1) + k_marker + "AT-secret-token-value";
    expect_answer(request("GET", with_token.c_str()), 200, "page");
    EXPECT_STREQ(trovik_fake_last_url(), U1);
    // The count is looked up under the bare URL, which shows that the marked request was booked on
    // that route.
    EXPECT_EQ(trovik_fake_calls("GET", U1), 1);

    // cut at the first marker; a second marker belongs to the token part
    std::string twice = std::string(U1) + k_marker + "tok" + k_marker + "more";
    expect_answer(request("GET", twice.c_str()), 200, "page");
    EXPECT_STREQ(trovik_fake_last_url(), U1);
    EXPECT_EQ(trovik_fake_calls("GET", U1), 2);

    // a marker with nothing before it leaves the empty URL
    expect_answer(request("GET", "#TROVIK-BEARER:tok"), 404, k_not_found);
    EXPECT_STREQ(trovik_fake_last_url(), "");
}

TEST_F(FakeTransport, UrlBeforeTheMarkerIsCutTo8199Bytes)
{
    // The host part is 19 characters, so 8180 letters bring the URL to exactly 8199 bytes, the
    // longest that survives before a marker.
    const std::string prefix = "https://graph.test/" + std::string(8199 - 19, 'k');
    ASSERT_EQ(prefix.size(), 8199u);
    ASSERT_EQ(trovik_fake_set("GET", prefix.c_str(), 200, "long"), ZOREL_OK);

    // Here 9199 bytes stand before the marker. The last 1000 are dropped, and what is left equals
    // the programmed route.
    std::string longer = prefix + std::string(1000, 'z') + k_marker + "tok";
    expect_answer(request("GET", longer.c_str()), 200, "long");
    EXPECT_EQ(std::string(trovik_fake_last_url()), prefix);

    // The boundary itself: 8199 bytes before the marker pass without loss and count on the same
    // route, making two.
    std::string exact = prefix + k_marker + "tok";
    expect_answer(request("GET", exact.c_str()), 200, "long");
    EXPECT_EQ(trovik_fake_calls("GET", prefix.c_str()), 2);

    // without a marker the URL is used whole, so the longer URL does not match
    std::string bare = prefix + "z";
    expect_answer(request("GET", bare.c_str()), 404, k_not_found);
    // All 8200 bytes come back, so the record of the last URL has no such limit of its own when
    // there is no marker.
    EXPECT_EQ(std::string(trovik_fake_last_url()), bare);
}

TEST_F(FakeTransport, ReprogrammingKeepsOneRouteAndItsCount)
{
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "first"), ZOREL_OK);
    expect_answer(request("GET", U1), 200, "first");
    expect_answer(request("GET", U1), 200, "first");
    // Programming a known method and URL replaces the answer in place. The two earlier calls stay
    // counted, so the next request makes three.
    ASSERT_EQ(trovik_fake_set("GET", U1, 500, "second"), ZOREL_OK);
    expect_answer(request("GET", U1), 500, "second");
    EXPECT_EQ(trovik_fake_calls("GET", U1), 3);

    // set, fail, set again: the route turns into a failing one and back, still one route
    ASSERT_EQ(trovik_fake_fail("GET", U1, "connection reset by peer"), ZOREL_OK);
    expect_failure(request("GET", U1), "connection reset by peer");
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "back"), ZOREL_OK);
    expect_answer(request("GET", U1), 200, "back");
    // Three calls so far, one failing and one after the route was restored: five. A failing answer
    // counts like any other.
    EXPECT_EQ(trovik_fake_calls("GET", U1), 5);
    // A null method adds up the routes of both methods for the URL; only the GET route exists
    // here, so the sum is the same.
    EXPECT_EQ(trovik_fake_calls(nullptr, U1), 5);
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 5);
}

TEST_F(FakeTransport, FailingRoutes)
{
    // A null text selects the default message connection refused, while an empty text is kept as
    // an empty error.
    ASSERT_EQ(trovik_fake_fail("POST", U1, nullptr), ZOREL_OK);
    ASSERT_EQ(trovik_fake_fail("GET", U2, ""), ZOREL_OK);
    expect_failure(request("POST", U1, "grant_type=refresh_token"), "connection refused");
    expect_failure(request("GET", U2), "");
    // a failing route still counts the call and records the POST body
    EXPECT_EQ(trovik_fake_calls("POST", U1), 1);
    EXPECT_EQ(trovik_fake_calls("GET", U2), 1);
    EXPECT_STREQ(trovik_fake_last_body(U1), "grant_type=refresh_token");
    EXPECT_STREQ(trovik_fake_last_url(), U2);
}

TEST_F(FakeTransport, ProgrammingRejectsBadMethodsAndUrls)
{
    // Method names are compared whole and with case, so get and a GET with a trailing space are
    // refused like PUT. A missing URL is refused whatever the method.
    struct row {
        const char *method;
        const char *url;
    } rows[] = {
        {"get", U1}, {"Get", U1}, {"post", U1}, {"PUT", U1}, {"", U1}, {"GET ", U1}, {nullptr, U1},
        {"GET", nullptr}, {"POST", nullptr}, {nullptr, nullptr},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << (w.method ? w.method : "<null>") << " " << (w.url ? w.url : "<null>"));
        // Both programming calls share the same checks, and a refusal must leave the table
        // unchanged, as the requests after the loop confirm.
        EXPECT_EQ(trovik_fake_set(w.method, w.url, 200, "x"), ZOREL_E_CONFIG);
        EXPECT_EQ(trovik_fake_fail(w.method, w.url, "x"), ZOREL_E_CONFIG);
    }
    // nothing was programmed: every method answers the fixed 404
    expect_answer(request("GET", U1), 404, k_not_found);
    expect_answer(request("POST", U1, "b"), 404, k_not_found);
    // The two requests just made matched no route, so they add nothing to a per-URL count.
    EXPECT_EQ(trovik_fake_calls(nullptr, U1), 0);
}

TEST_F(FakeTransport, CountsPerRouteAndInTotal)
{
    // Three routes get 3, 2 and 1 requests, and two more requests match nothing. Per-URL counts
    // see only the first six, the total sees all eight.
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "g"), ZOREL_OK);
    ASSERT_EQ(trovik_fake_set("POST", U1, 200, "p"), ZOREL_OK);
    ASSERT_EQ(trovik_fake_set("GET", U2, 200, "g2"), ZOREL_OK);
    for (int i = 0; i < 3; i++)
        request("GET", U1);
    for (int i = 0; i < 2; i++)
        request("POST", U1, "b");
    request("GET", U2);
    request("GET", "https://graph.test/nowhere");
    request("POST", U2, "no post route");

    EXPECT_EQ(trovik_fake_calls("GET", U1), 3);
    EXPECT_EQ(trovik_fake_calls("POST", U1), 2);
    EXPECT_EQ(trovik_fake_calls(nullptr, U1), 5);
    // The POST to U2 had no route, so only the GET is counted for this URL.
    EXPECT_EQ(trovik_fake_calls(nullptr, U2), 1);
    EXPECT_EQ(trovik_fake_calls("POST", U2), 0);
    EXPECT_EQ(trovik_fake_calls(nullptr, "https://graph.test/nowhere"), 0);
    EXPECT_EQ(trovik_fake_calls("GET", nullptr), 8); // a null URL gives every request, the method ignored
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 8);
    // Unrouted requests are recorded as well: the last one was the POST to U2.
    EXPECT_STREQ(trovik_fake_last_url(), U2);
}

TEST_F(FakeTransport, NullUrlRequestFailsUncounted)
{
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "g"), ZOREL_OK);
    request("GET", U1);
    // A null URL is refused before anything is recorded, so the total stays at one and the last
    // URL is still that of the valid request.
    expect_failure(request("GET", nullptr), "null url");
    expect_failure(request("POST", nullptr, "b"), "null url");
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 1);
    EXPECT_STREQ(trovik_fake_last_url(), U1);
}

TEST_F(FakeTransport, LastBodyOfPostRoutes)
{
    ASSERT_EQ(trovik_fake_set("POST", U1, 200, "p"), ZOREL_OK);
    ASSERT_EQ(trovik_fake_set("GET", U2, 200, "g"), ZOREL_OK);
    EXPECT_STREQ(trovik_fake_last_body(U1), ""); // no POST has matched yet
    request("POST", U1, "first=1");
    request("POST", U1, "second=2");
    EXPECT_STREQ(trovik_fake_last_body(U1), "second=2");
    request("GET", U1); // a GET records nothing (and has no route here)
    EXPECT_STREQ(trovik_fake_last_body(U1), "second=2");
    // A null body is recorded as an empty text and replaces the older one; it does not leave
    // second=2 standing.
    request("POST", U1, nullptr);
    EXPECT_STREQ(trovik_fake_last_body(U1), "");

    request("GET", U2);
    EXPECT_STREQ(trovik_fake_last_body(U2), ""); // only a GET route
    // A body is stored with its POST route, so without a route there is nowhere to keep it and the
    // lookup gives an empty text.
    request("POST", "https://graph.test/unrouted", "lost");
    EXPECT_STREQ(trovik_fake_last_body("https://graph.test/unrouted"), "");
    EXPECT_STREQ(trovik_fake_last_body(nullptr), "");

    // reprogramming keeps the recorded body
    ASSERT_EQ(trovik_fake_set("POST", U1, 500, "p2"), ZOREL_OK);
    // Sent while the route answers 500. The body survives the next programming call because only
    // the answer is replaced.
    request("POST", U1, "third=3");
    ASSERT_EQ(trovik_fake_set("POST", U1, 200, "p3"), ZOREL_OK);
    EXPECT_STREQ(trovik_fake_last_body(U1), "third=3");
}

TEST_F(FakeTransport, AnswersAreCopiesUntouchedByLaterProgramming)
{
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "original"), ZOREL_OK);
    const ambrelix_io *io = trovik_io_fake();
    char *b = nullptr, *e = nullptr;
    long code = 0;
    // Calls the record directly because the request helper would free the body at once, and this
    // test needs to hold it.
    ASSERT_EQ(io->http_get(nullptr, U1, &b, &code, &e), 0);
    ASSERT_EQ(trovik_fake_set("GET", U1, 500, "replaced"), ZOREL_OK);
    // After both the replacement and the reset, the body must still be readable. It belongs to the
    // caller until free_buf, so the transport may not hand out its own stored text.
    trovik_fake_reset();
    EXPECT_STREQ(b, "original");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(e, nullptr);
    io->free_buf(nullptr, b);
}

TEST_F(FakeTransport, ResetEmptiesEverything)
{
    ASSERT_EQ(trovik_fake_set("GET", U1, 200, "g"), ZOREL_OK);
    ASSERT_EQ(trovik_fake_set("POST", U2, 200, "p"), ZOREL_OK);
    request("GET", U1);
    request("POST", U2, "body");
    const char *kept = trovik_fake_last_url(); // per-thread text: a reset leaves it alone
    trovik_fake_reset();
    // The old pointer is read before this thread asks for the last URL again, because that next
    // call may replace the text it points to.
    EXPECT_STREQ(kept, U2);
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 0);
    EXPECT_EQ(trovik_fake_calls("GET", U1), 0);
    EXPECT_STREQ(trovik_fake_last_url(), "");
    EXPECT_STREQ(trovik_fake_last_body(U2), "");
    expect_answer(request("GET", U1), 404, k_not_found);
    expect_answer(request("POST", U2, "b"), 404, k_not_found);
    trovik_fake_reset();
    trovik_fake_reset(); // resetting an empty table is harmless
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 0);
}

// Even indexes are GET and odd ones POST, each with its own status and body: route 149 is a POST
// answering 349. A route lost or mixed up while the table grows would give a wrong answer.
TEST_F(FakeTransport, ManyRoutesGrowTheTable)
{
    std::vector<std::string> urls;
    for (int i = 0; i < 150; i++)
        urls.push_back("https://graph.test/r/" + std::to_string(i));
    for (int i = 0; i < 150; i++)
        ASSERT_EQ(trovik_fake_set(i % 2 ? "POST" : "GET", urls[i].c_str(), 200 + i, ("body " + urls[i]).c_str()),
                  ZOREL_OK);
    // Asks in reverse order of programming, so a match cannot depend on the routes being used in
    // the order they were added.
    for (int i = 149; i >= 0; i--)
        expect_answer(request(i % 2 ? "POST" : "GET", urls[i].c_str(), "b"), 200 + i, "body " + urls[i]);
    for (int i = 0; i < 150; i++)
        EXPECT_EQ(trovik_fake_calls(nullptr, urls[i].c_str()), 1);
}

TEST_F(FakeTransport, ReturnedTextsBelongToTheCallingThread)
{
    ASSERT_EQ(trovik_fake_set("POST", U1, 200, "p"), ZOREL_OK);
    request("POST", U1, "main-body");
    // The pointer is held across the other thread's work. This thread must not call
    // trovik_fake_last_url before the comparison below, as that could replace the text.
    const char *mine = trovik_fake_last_url();
    EXPECT_STREQ(mine, U1);
    std::thread other([] {
        for (int i = 0; i < 20; i++) {
            request("GET", U2);
            EXPECT_STREQ(trovik_fake_last_url(), U2);
            // The recorded data is common to all threads, so the body posted by the main thread is
            // visible here; only the returned copy belongs to the calling thread.
            EXPECT_STREQ(trovik_fake_last_body(U1), "main-body");
        }
    });
    other.join();
    EXPECT_STREQ(mine, U1); // another thread's calls did not release this thread's text
    // The last request overall came from the other thread, so its URL is now reported here too.
    EXPECT_STREQ(trovik_fake_last_url(), U2);
}

TEST_F(FakeTransport, SelectedThroughTheFrame)
{
    // A cached token for these settings would let the listing skip the grant, and the POST route
    // would never be called.
    trovik_forget_tokens();
    const char *settings =
        "{\"ClientId\":\"cid-frame-fake\",\"ClientSecret\":\"Cs-frame-S3cret\",\"refresh_token\":\"Rt-frame-R3fresh\"}";
    const char *token_url = trovik_token_url();
    ASSERT_EQ(trovik_fake_set("POST", token_url, 400,
                              "{\"error\":\"invalid_grant\",\"error_description\":\"the grant expired\"}"),
              ZOREL_OK);
    ASSERT_EQ(trovik_use_fake(), ZOREL_OK);
    char out[1024];
    // The refused grant ends the listing before any page request, so the token route receives the
    // only call, and its description becomes the error text.
    EXPECT_EQ(trovik_list(settings, "/", out, sizeof out), ZOREL_E_AUTH);
    EXPECT_STREQ(trovik_last_error(), "the grant expired");
    EXPECT_EQ(trovik_fake_calls("POST", token_url), 1);
    EXPECT_STREQ(trovik_fake_last_url(), token_url);
    EXPECT_NE(strstr(trovik_fake_last_body(token_url), "client_id=cid-frame-fake"), nullptr);

    // another selection leaves the table alone, and requests no longer arrive here
    ASSERT_EQ(trovik_set_io(nullptr), ZOREL_OK);
    // With no transport selected the library fails on its own, and the fake's total stays at one.
    EXPECT_EQ(trovik_list(settings, "/", out, sizeof out), ZOREL_E_NETWORK);
    EXPECT_STREQ(trovik_last_error(), "no transport");
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 1);

    ASSERT_EQ(trovik_use_fake(), ZOREL_OK);
    EXPECT_EQ(trovik_list(settings, "/", out, sizeof out), ZOREL_E_AUTH);
    // The second listing asks for a grant again, since a refused grant leaves no token to reuse.
    // The route and its count survived the change of transport.
    EXPECT_EQ(trovik_fake_calls("POST", token_url), 2);
}

// Programming, inspection and requests from many threads at once; every count adds up afterwards.
TEST(FakeTransportConcurrency, ProgrammingAndRequestsFromManyThreads)
{
    // These tests do not use the fixture, so they clear the shared table themselves at both ends.
    trovik_fake_reset();
    constexpr int k_threads = 8;
    constexpr int k_routes = 12;
    constexpr int k_rounds = 6;
    const char *shared = "https://graph.test/shared";
    // Long runs of one letter make a torn answer visible: a body mixing a and b equals neither
    // text.
    const std::string shared_a = "answer A " + std::string(64, 'a');
    const std::string shared_b = "answer B " + std::string(64, 'b');
    ASSERT_EQ(trovik_fake_set("GET", shared, 200, shared_a.c_str()), ZOREL_OK);

    // The threads only tally mismatches here, and the total is checked once after the join.
    std::atomic<int> bad{0};
    std::atomic<int> shared_gets{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        // The thread number is captured by copy because the loop changes it while threads start.
        // The rest is captured by reference, which holds because all threads are joined before
        // those variables go away.
        threads.emplace_back([&, t] {
            std::vector<std::string> urls;
            for (int j = 0; j < k_routes; j++) {
                // Each thread has its own URLs, so it alone decides the last body on them and can
                // compare it exactly while the others run.
                urls.push_back("https://graph.test/t" + std::to_string(t) + "/r" + std::to_string(j));
                if (trovik_fake_set("GET", urls[j].c_str(), 200, urls[j].c_str()) != ZOREL_OK ||
                    trovik_fake_set("POST", urls[j].c_str(), 201, "posted") != ZOREL_OK)
                    bad++;
            }
            for (int round = 0; round < k_rounds; round++) {
                for (int j = 0; j < k_routes; j++) {
                    std::string marked = urls[j] + k_marker + "tok-" + std::to_string(t);
                    answer g = request("GET", marked.c_str());
                    if (g.rc != 0 || g.code != 200 || g.body != urls[j])
                        bad++;
                    std::string body = "t=" + std::to_string(t) + "&round=" + std::to_string(round);
                    answer p = request("POST", urls[j].c_str(), body.c_str());
                    if (p.rc != 0 || p.code != 201 || p.body != "posted")
                        bad++;
                    if (trovik_fake_last_body(urls[j].c_str()) != body)
                        bad++;
                    // Another thread may have made the latest request, so only what holds for all
                    // of them is checked: the 19-character host prefix and no trace of the marker.
                    const char *last = trovik_fake_last_url();
                    if (strncmp(last, "https://graph.test/", 19) != 0 || strstr(last, "TROVIK"))
                        bad++;
                }
                // the shared route flips between two answers and a failure under the readers
                if (t % 2 == 0) {
                    // Only even threads write. Rounds 2 and 5 program the failure, rounds 1 and 3
                    // answer A, and rounds 0 and 4 answer B.
                    if (round % 3 == 2)
                        trovik_fake_fail("GET", shared, "flapping");
                    else
                        trovik_fake_set("GET", shared, 200, (t + round) % 2 ? shared_a.c_str() : shared_b.c_str());
                }
                answer s = request("GET", shared);
                shared_gets++;
                // The reader may see any of the three states, but it must be a whole one: a status
                // or body from one route state with the error of another counts as bad.
                bool ok = (s.rc == 0 && s.code == 200 && (s.body == shared_a || s.body == shared_b)) ||
                          (s.rc == -1 && s.code == 0 && s.err == "flapping" && !s.has_body);
                if (!ok)
                    bad++;
                // The value changes all the time and is not checked; the call adds a reader of the
                // total while routes and counts are being changed.
                trovik_fake_calls(nullptr, nullptr);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();

    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < k_threads; t++) {
        for (int j = 0; j < k_routes; j++) {
            std::string url = "https://graph.test/t" + std::to_string(t) + "/r" + std::to_string(j);
            EXPECT_EQ(trovik_fake_calls("GET", url.c_str()), k_rounds);
            EXPECT_EQ(trovik_fake_calls("POST", url.c_str()), k_rounds);
            // Rounds run from 0 to 5, so the last body on a route of thread 3 is t=3&round=5.
            EXPECT_EQ(trovik_fake_last_body(url.c_str()),
                      "t=" + std::to_string(t) + "&round=" + std::to_string(k_rounds - 1));
        }
    }
    EXPECT_EQ(trovik_fake_calls("GET", shared), shared_gets.load());
    // Each round makes 12 GETs, 12 POSTs and one shared GET, so 8 threads times 6 rounds times 25
    // gives 1200. A lost update of the counter would make it smaller.
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), k_threads * k_rounds * (2 * k_routes + 1));
    trovik_fake_reset();
}

// Resets racing with requests: every request sees either a programmed answer or the fixed 404.
TEST(FakeTransportConcurrency, ResetWhileRequestsRun)
{
    trovik_fake_reset();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Each of the 200 turns programs the route, yields so that readers can get in between, and
    // empties the table again.
    std::thread resetter([&] {
        for (int i = 0; i < 200; i++) {
            trovik_fake_set("GET", U1, 200, "programmed");
            std::this_thread::yield();
            trovik_fake_reset();
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            int n = 0;
            // A reader goes on until the resets have ended and it has made at least 50 requests,
            // so a thread that starts late still does some work.
            while (!stop.load() || n < 50) {
                answer a = request("GET", U1);
                // Status and body must belong together. A programmed status with the 404 text, or
                // a transport failure, would mean that the request saw a half-removed route.
                bool ok = a.rc == 0 && ((a.code == 200 && a.body == "programmed") || (a.code == 404 && a.body == k_not_found));
                if (!ok)
                    bad++;
                trovik_fake_last_url();
                n++;
            }
        });
    }
    // Joined first because it sets stop, without which the readers would not finish.
    resetter.join();
    for (std::thread &th : readers)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    trovik_fake_reset();
}
