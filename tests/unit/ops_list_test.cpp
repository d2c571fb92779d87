// Folder listing end to end, through the flat export and the handler table, with the scripted
// transport: request URLs, paging, duplicates, the page limit, next links off the Graph origin, error
// envelopes in success answers, token renewal, buffer rules and masked secrets.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ops_fixture.h"

namespace {

using namespace ops;

// One entry of the item-list JSON.
std::string entry(const std::string &name, const std::string &path, bool dir, long long size, long long mtime,
                  const std::string &id, const std::string &parent)
{
    // One id fills both "id" and "backend_id", and the shared tail closes the object. Callers pass
    // size -1 for an item without a size and mtime 0 for one without a date.
    return "{\"name\":" + q(name) + ",\"path\":" + q(path) + (dir ? ",\"folder\":true,\"kind\":\"dir\"" : ",\"folder\":false,\"kind\":\"file\"") +
           ",\"size\":" + std::to_string(size) + ",\"mtime_ms\":" + std::to_string(mtime) + ",\"id\":" + q(id) +
           ",\"backend_id\":" + q(id) + ",\"parent_id\":" + q(parent) + kEntryTail;
}

// The tests compare whole texts, so the order of the entries counts as well as their content; an
// empty list gives {"items":[]}.
std::string items(const std::vector<std::string> &entries)
{
    std::string s = "{\"items\":[";
    for (size_t i = 0; i < entries.size(); i++)
        s += (i ? "," : "") + entries[i];
    return s + "]}";
}

// Runs the listing with the transport passed in io, where flat_list uses the one selected through
// trovik_set_io; both capture the same kind of Outcome, so the two can be compared.
Outcome table_list(const ambrelix_io *io, const std::string &set, const char *folder)
{
    std::vector<char> buf(kBig, 'x');
    int rc = zorel_get()->list(io, set.c_str(), folder, buf.data(), kBig);
    return capture(rc, buf.data());
}

class OpsList : public OpsTest {};

TEST_F(OpsList, PagesFollowNextLinksWithTheirOwnQueryAndListEachIdOnce)
{
    Gate gate;
    ASSERT_EQ(trovik_set_io(&gate.io), ZOREL_OK);
    grant();
    // The two links place $skiptoken and $top in different order, and each is routed under its
    // exact text. Rebuilding a link or appending $top again would therefore miss the route.
    const std::string p2 = kRootChildren + "&$skiptoken=p2";
    const std::string p3 = kGraph + "/me/drive/root/children?$skiptoken=p3&$top=200";
    route(kRootChildren, 200,
          page({drive_item("F1", "Rock", R"("folder":{"childCount":2},"size":0,"lastModifiedDateTime":"2024-01-02T03:04:05.123Z")"),
                drive_item("S1", "Song \"One\".mp3",
                           R"("size":4096,"lastModifiedDateTime":"2023-12-31T23:59:59Z","file":{"mimeType":"audio/mpeg"})")},
               p2));
    // S1 comes back as "dup", and the expected list keeps the entry from the first page. The size
    // 123456789012 does not fit in 32 bits, so this page also shows that sizes are held in a wider
    // type.
    route(p2, 200, page({drive_item("S1", "dup"), drive_item("S2", "\xC3\x89t\xC3\xA9.flac", R"("size":123456789012)")}, p3));
    route(p3, 200, page({drive_item("S3", "last.ogg", R"("size":1)")}));

    Outcome o = flat_list(settings(), "");
    ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
    // The dates become milliseconds since 1970: 2024-01-02T03:04:05.123Z is 1704164645 seconds
    // plus 123 ms, and 2023-12-31T23:59:59Z is 1704067199000. S2 and S3 carry no date and get 0.
    const std::string want = items({
        entry("Rock", "/Rock", true, 0, 1704164645123LL, "F1", ""),
        entry("Song \"One\".mp3", "/Song \"One\".mp3", false, 4096, 1704067199000LL, "S1", ""),
        entry("\xC3\x89t\xC3\xA9.flac", "/\xC3\x89t\xC3\xA9.flac", false, 123456789012LL, 0, "S2", ""),
        entry("last.ogg", "/last.ogg", false, 1, 0, "S3", ""),
    });
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.result, want);
    EXPECT_EQ(o.error, "");

    // One grant, then each page once, each carrying the access token in the bearer marker.
    EXPECT_EQ(gate.methods(), (std::vector<std::string>{"POST", "GET", "GET", "GET"}));
    EXPECT_EQ(gate.tokens_sent(), (std::vector<std::string>{kAccess, kAccess, kAccess}));
    EXPECT_EQ(gets(kRootChildren), 1);
    EXPECT_EQ(gets(p2), 1);
    EXPECT_EQ(gets(p3), 1);
    EXPECT_EQ(requests(), 4);
    EXPECT_EQ(std::string(trovik_fake_last_url()), p3);
    EXPECT_EQ(gate.released, gate.handed);

    // The same listing through the handler table with the host's own record.
    Outcome t = table_list(&gate.io, settings(), nullptr);
    // This call passed a null folder, yet it must give the text obtained for "" above.
    EXPECT_EQ(t.rc, ZOREL_OK);
    EXPECT_EQ(t.out, want);
    EXPECT_EQ(grants(), 1); // the token came from the cache
}

TEST_F(OpsList, FolderIdsBecomeChildrenUrls)
{
    // A folder that starts with a solidus is a path below the base Path, percent-encoded segment
    // by segment: "/a//b" under "Media Lib" becomes root:/Media%20Lib/a//b:. The other nonempty
    // folders in the table are taken as item ids, put into the URL as they stand, and the base
    // Path plays no part.
    struct Case {
        const char *label;
        std::string extra; // settings members
        const char *folder;
        std::string url;
        // The virtual path starts from the folder argument and leaves the base Path out: with Path
        // "Music" and folder "/Rock" it is /Rock/a.flac.
        std::string vpath;  // of the one item a.flac
        std::string parent; // "parent_id" of every entry
    } cases[] = {
        {"drive root", "", "", kRootChildren, "/a.flac", ""},
        {"null folder id is the root", "", nullptr, kRootChildren, "/a.flac", ""},
        {"base Path", R"("Path":"Music")", "", kGraph + "/me/drive/root:/Music:/children?$top=200", "/a.flac", ""},
        {"base Path trimmed, one solidus dropped", R"("Path":" /Music/Live ")", "",
         kGraph + "/me/drive/root:/Music/Live:/children?$top=200", "/a.flac", ""},
        {"folder below the base Path", R"("Path":"Music")", "/Rock", kGraph + "/me/drive/root:/Music/Rock:/children?$top=200",
         "/Rock/a.flac", "/Rock"},
        {"segments percent-encoded", "", "/My Album/\xC3\xA9t\xC3\xA9 #1?",
         kGraph + "/me/drive/root:/My%20Album/%C3%A9t%C3%A9%20%231%3F:/children?$top=200",
         "/My Album/\xC3\xA9t\xC3\xA9 #1?/a.flac", "/My Album/\xC3\xA9t\xC3\xA9 #1?"},
        {"empty segments kept", R"("Path":"Media Lib")", "/a//b", kGraph + "/me/drive/root:/Media%20Lib/a//b:/children?$top=200",
         "/a//b/a.flac", "/a//b"},
        {"Graph item id", "", "ABC!123", kGraph + "/me/drive/items/ABC!123/children?$top=200", "ABC!123/a.flac", "ABC!123"},
        {"item id unencoded, base Path unused", R"("Path":"Music")", "01XY%2F/z", kGraph + "/me/drive/items/01XY%2F/z/children?$top=200",
         "01XY%2F/z/a.flac", "01XY%2F/z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The first two cases share a URL, so without the reset the request count of one would run
        // into the next. The reset drops the scripted grant too, which is why it is added again.
        trovik_fake_reset();
        grant();
        route(c.url, 200, page({drive_item("A1", "a.flac", R"("size":5)")}));
        const std::string want = items({entry("a.flac", c.vpath, false, 5, 0, "A1", c.parent)});
        Outcome f = flat_list(settings(c.extra), c.folder);
        EXPECT_EQ(f.rc, ZOREL_OK) << f.error;
        EXPECT_EQ(f.out, want);
        Outcome t = table_list(trovik_io_fake(), settings(c.extra), c.folder);
        EXPECT_EQ(t.rc, ZOREL_OK) << t.error;
        EXPECT_EQ(t.out, want);
        EXPECT_EQ(gets(c.url), 2);
    }
}

TEST_F(OpsList, BadFolderIdsAreRefusedBeforeAnyGraphRequest)
{
    const std::string at_limit = "/" + std::string(2041, 'x'); // "/Music" + this = 2048 bytes
    const std::string over_limit = at_limit + "x";
    // The literal "ab\x01" "c" is split because \x01c would be read as one hex escape. \xC0\xAF is
    // an overlong UTF-8 form and \xE2\x88 a sequence cut short; both are refused as paths.
    struct Case {
        std::string folder;
        const char *msg;
    } cases[] = {
        {"a..b", "folder id is not a Graph item id"},
        {"ab\x01" "c", "folder id is not a Graph item id"},
        {"ab\nc", "folder id is not a Graph item id"},
        {std::string(2049, 'i'), "folder id is not a Graph item id"},
        {"/a/../b", "folder is not a valid drive path"},
        {"/a/.", "folder is not a valid drive path"},
        {"/a/", "folder is not a valid drive path"},
        {"/a\x7f", "folder is not a valid drive path"},
        {"/\xC0\xAF", "folder is not a valid drive path"},
        {"/\xE2\x88", "folder is not a valid drive path"},
        {over_limit, "the virtual path is longer than 2048 bytes"},
    };
    grant();
    // The limit applies to the base Path and the folder together: "/Music" has 6 bytes and
    // at_limit 2042, which makes 2048, while over_limit makes 2049. Without the base Path both
    // would stay under the limit.
    const std::string set = settings(R"("Path":"Music")");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder.substr(0, 40));
        Outcome o = flat_list(set, c.folder.c_str());
        EXPECT_EQ(o.rc, ZOREL_E_NOTFOUND);
        EXPECT_EQ(o.out, envelope(c.msg));
        EXPECT_EQ(o.error, c.msg);
        EXPECT_EQ(o.result, "");
    }
    // Eleven refused listings share one grant: the first obtains the token before its folder id is
    // turned down, and the rest find it in the cache.
    EXPECT_EQ(requests(), 1); // the grant only

    const std::string url = kGraph + "/me/drive/root:/Music" + at_limit + ":/children?$top=200";
    route(url, 200, page({}));
    EXPECT_EQ(flat_list(set, at_limit.c_str()).rc, ZOREL_OK);
    EXPECT_EQ(gets(url), 1);
}

TEST_F(OpsList, AtMostOneThousandPages)
{
    grant();
    // Page 1 is the plain folder URL; page k above 1 adds $skiptoken=k. Page 1001 is scripted too,
    // so that a listing that went too far would be answered and counted.
    auto url_of = [](int k) { return k == 1 ? kRootChildren : kRootChildren + "&$skiptoken=" + std::to_string(k); };
    for (int k = 1; k <= 1001; k++)
        route(url_of(k), 200, page({"{\"id\":\"i" + std::to_string(k) + "\"}"}, url_of(k + 1)));

    Outcome o = flat_list(settings(), "");
    EXPECT_EQ(o.rc, ZOREL_E_PROTOCOL);
    EXPECT_EQ(o.error, "folder needs more than 1000 pages");
    EXPECT_EQ(o.out, envelope("folder needs more than 1000 pages"));
    EXPECT_EQ(requests(), 1 + 1000);
    // Page 1000 is still requested; it is the next link in its answer that makes the listing fail.
    EXPECT_EQ(gets(url_of(1000)), 1);
    EXPECT_EQ(gets(url_of(1001)), 0);

    // Page 1000 without a next link completes the listing.
    route(url_of(1000), 200, page({R"({"id":"i1000"})"}));
    ASSERT_EQ(trovik_list(settings().c_str(), "", nullptr, 0), ZOREL_OK);
    const std::string json = trovik_result_json();
    EXPECT_NE(json.find("\"id\":\"i1\","), std::string::npos);
    EXPECT_NE(json.find("\"id\":\"i1000\","), std::string::npos);
    EXPECT_EQ(json.find("\"id\":\"i1001\""), std::string::npos);
    // "backend_id" occurs once in an entry, so counting it counts the entries.
    size_t entries = 0;
    for (size_t at = json.find("\"backend_id\""); at != std::string::npos; at = json.find("\"backend_id\"", at + 1))
        entries++;
    EXPECT_EQ(entries, 1000u);
}

TEST_F(OpsList, NextLinkOffTheGraphOriginEndsTheListingUnrequested)
{
    // The links differ from the Graph origin by a foreign host, by scheme, by a longer host name,
    // by a Graph name placed before an @, or by lacking a scheme or a host. The message shows them
    // with the access_token value masked and the part before the @ dropped.
    struct Case {
        std::string next;
        std::string shown; // the link as the message names it
    } cases[] = {
        {"https://evil.example.com/v1.0/me/drive/root/children?$skiptoken=2&access_token=leak",
         "https://evil.example.com/v1.0/me/drive/root/children?$skiptoken=2&access_token=***"},
        {"http://graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken=2",
         "http://graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken=2"},
        {"https://graph.microsoft.com.evil.net/v1.0/me/drive/root/children?$skiptoken=2",
         "https://graph.microsoft.com.evil.net/v1.0/me/drive/root/children?$skiptoken=2"},
        {"https://graph.microsoft.com@evil.net/v1.0/x?$skiptoken=2", "https://evil.net/v1.0/x?$skiptoken=2"},
        {"/v1.0/me/drive/root/children?$skiptoken=2", "/v1.0/me/drive/root/children?$skiptoken=2"},
        {"graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken=2",
         "graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        // With an empty cache each case makes its own grant, which the count of 2 requests below
        // relies on.
        trovik_forget_tokens();
        trovik_fake_reset();
        grant();
        route(kRootChildren, 200, page({drive_item("A", "a.flac")}, c.next));
        // The link gets a working route, so following it would turn into a successful listing and
        // not into a transport failure that might pass for the refusal.
        route(c.next, 200, page({drive_item("B", "b.flac")}));
        Outcome o = flat_list(settings(), "");
        EXPECT_EQ(o.rc, ZOREL_E_PROTOCOL);
        EXPECT_EQ(o.error.rfind("children: ", 0), 0u) << o.error;
        EXPECT_NE(o.error.find(c.shown), std::string::npos) << o.error;
        EXPECT_EQ(o.error.find("leak"), std::string::npos);
        EXPECT_EQ(o.out, envelope(o.error));
        EXPECT_EQ(o.result, "");
        EXPECT_EQ(requests(), 2); // the grant and the first page, nothing to the link
        EXPECT_EQ(gets(c.next), 0);
    }
}

TEST_F(OpsList, SuccessAnswerCarryingAGraphErrorIsAFailure)
{
    const std::string p2 = kRootChildren + "&$skiptoken=2";
    // The message takes the Graph error code and the first line of the error's own message, so the
    // throttling text ends before "retry later". An error object without a code is not reported as
    // a Graph error; the answer then fails for its lacking value[].
    struct Case {
        const char *label;
        std::string url; // the page that answers with the body below
        int code;
        std::string body;
        int rc;
        std::string msg;
    } cases[] = {
        {"second page", p2, 200,
         R"({"error":{"code":"activityLimitReached","message":"The request has been throttled\nretry later"}})",
         ZOREL_E_PROTOCOL,
         "children: " + p2 + " answered HTTP 200 with the Graph error activityLimitReached: The request has been throttled"},
        {"first page, no message", kRootChildren, 200, R"({"error":{"code":"generalException"}})", ZOREL_E_PROTOCOL,
         "children: " + kRootChildren + " answered HTTP 200 with the Graph error generalException"},
        {"partial content status", p2, 206, R"({"error":{"code":"x","message":"y"}})", ZOREL_E_PROTOCOL,
         "children: " + p2 + " answered HTTP 206 with the Graph error x: y"},
        {"envelope without a code", p2, 200, R"({"error":{"message":"odd"}})", ZOREL_E_PROTOCOL,
         "the children answer has no value[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        trovik_fake_reset();
        grant();
        route(kRootChildren, 200, page({drive_item("A", "a.flac")}, p2));
        // Set after the normal page, because in the first-page case both use the same URL and the
        // later answer has to win.
        route(c.url, c.code, c.body);
        Outcome o = flat_list(settings(), "");
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.error, c.msg);
        EXPECT_EQ(o.out, envelope(c.msg));
        // In the second-page cases the first page had already given an entry, yet the failure
        // leaves no partial list behind.
        EXPECT_EQ(o.result, "");
    }
}

TEST_F(OpsList, HttpAndTransportFailuresNameTheRequest)
{
    const std::string url = kGraph + "/me/drive/root:/Music/Nope:/children?$top=200";
    const std::string nf = R"({"error":{"code":"itemNotFound","message":"Item does not exist"}})";
    // 404 and 410 count as not found, 400, 401 and 403 as an authorization failure, 429 as rate
    // limiting, 503 as a network failure and 302 as a protocol error. The message quotes the first
    // nonblank line of the body, so "\r\n<html>\n<body>" gives <html>, and an empty body leaves
    // out the colon.
    struct Case {
        int code; // 0: the transport fails with `body` as its text
        std::string body;
        int rc;
        std::string msg;
    } cases[] = {
        {404, nf, ZOREL_E_NOTFOUND, "children: " + url + " answered HTTP 404: " + nf},
        {410, "", ZOREL_E_NOTFOUND, "children: " + url + " answered HTTP 410"},
        {401, "Unauthorized", ZOREL_E_AUTH, "children: " + url + " answered HTTP 401: Unauthorized"},
        {403, R"({"error":{"code":"accessDenied"}})", ZOREL_E_AUTH,
         "children: " + url + R"( answered HTTP 403: {"error":{"code":"accessDenied"}})"},
        {429, "Too Many Requests", ZOREL_E_RATE, "children: " + url + " answered HTTP 429: Too Many Requests"},
        {503, "\r\n<html>\n<body>busy</body>", ZOREL_E_NETWORK, "children: " + url + " answered HTTP 503: <html>"},
        {302, "moved", ZOREL_E_PROTOCOL, "children: " + url + " answered HTTP 302: moved"},
        {400, "bad", ZOREL_E_AUTH, "children: " + url + " answered HTTP 400: bad"},
        {200, "not json", ZOREL_E_PROTOCOL, "the children answer is not a JSON object"},
        {200, "[]", ZOREL_E_PROTOCOL, "the children answer is not a JSON object"},
        {0, "connection reset by peer", ZOREL_E_NETWORK, "GET " + url + ": connection reset by peer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " " << c.body);
        // The 401 case needs a token granted within the call itself; one left in the cache by the
        // case before would be renewed and the request repeated.
        trovik_forget_tokens();
        trovik_fake_reset();
        grant();
        if (c.code)
            route(url, c.code, c.body);
        else
            ASSERT_EQ(trovik_fake_fail("GET", url.c_str(), c.body.c_str()), ZOREL_OK);
        Outcome o = flat_list(settings(R"("Path":"Music")"), "/Nope");
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.error, c.msg);
        EXPECT_EQ(o.out, envelope(c.msg));
        EXPECT_EQ(o.result, "");
    }
}

// ---- token renewal ----------------------------------------------------------------------------------

class OpsListRenewal : public OpsTest {
protected:
    Gate gate;
    const std::string rot1 = "rt-rot1-Kd8Pq2Vb";
    const std::string rot2 = "rt-rot2-Ls9Wn4Jh";

    void SetUp() override
    {
        OpsTest::SetUp();
        // Follows the base SetUp, which selects the scripted transport and would undo this choice
        // if it ran later.
        ASSERT_EQ(trovik_set_io(&gate.io), ZOREL_OK);
        route(kRootChildren, 200, page({drive_item("A", "a.flac")}));
    }

    // A first listing caches kAccess with the rotated refresh token rot1.
    void cache_first_token()
    {
        grant(kAccess, rot1);
        ASSERT_EQ(flat_list(settings(), "").rc, ZOREL_OK);
        // From here on a grant answers with a different pair, so a renewal can be told apart from
        // the cached state by the access and refresh tokens that are sent.
        grant(kAccess2, rot2);
    }

    // Rebuilds the text Gate writes into its 401 answer; pass "***" where the library is expected
    // to have masked the token.
    std::string refused_msg(const std::string &token)
    {
        return "children: " + kRootChildren + " answered HTTP 401: " +
               R"({"error":{"code":"InvalidAuthenticationToken","message":"Token )" + token + R"( has expired."}})";
    }
};

TEST_F(OpsListRenewal, RefusedCachedTokenIsRenewedOnceWithTheKeptRefreshToken)
{
    cache_first_token();
    gate.refuse(kAccess);
    Outcome o = flat_list(settings(), "");
    ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
    EXPECT_EQ(o.out, items({entry("a.flac", "/a.flac", false, -1, 0, "A", "")}));
    EXPECT_EQ(grants(), 2);
    // The renewal sends rot1 from the cache and not the refresh token of the settings; the
    // trailing & makes sure that the whole value is compared.
    EXPECT_NE(std::string(trovik_fake_last_body(kTokenUrl.c_str())).find("refresh_token=" + rot1 + "&"), std::string::npos);
    // In order: the listing that filled the cache, the refused request, and its repetition with
    // the new token.
    EXPECT_EQ(gate.tokens_sent(), (std::vector<std::string>{kAccess, kAccess, kAccess2}));

    // The renewed token is in the cache: the next listing sends it without a grant.
    ASSERT_EQ(flat_list(settings(), "").rc, ZOREL_OK);
    EXPECT_EQ(grants(), 2);
    EXPECT_EQ(gate.tokens_sent().back(), kAccess2);
    EXPECT_EQ(gate.released, gate.handed);
}

TEST_F(OpsListRenewal, SecondRefusalAfterTheRenewalIsReported)
{
    cache_first_token();
    gate.refuse(kAccess);
    gate.refuse(kAccess2);
    Outcome o = flat_list(settings(), "");
    EXPECT_EQ(o.rc, ZOREL_E_AUTH);
    // The renewed token, which the answer echoes, is masked.
    EXPECT_EQ(o.error, refused_msg("***"));
    EXPECT_EQ(o.out, envelope(refused_msg("***")));
    // One grant filled the cache and one was the renewal; the second 401 does not start a third.
    EXPECT_EQ(grants(), 2);
    EXPECT_EQ(gate.tokens_sent(), (std::vector<std::string>{kAccess, kAccess, kAccess2}));
    expect_outcome_clean(o, {rot1, rot2});
}

TEST_F(OpsListRenewal, TokenFromTheSessionsOwnGrantIsNotRenewed)
{
    // Nothing is cached beforehand, so the token comes from a grant made in this call, and a 401
    // on it is reported straight away.
    grant(kAccess, rot1);
    gate.refuse(kAccess);
    Outcome o = flat_list(settings(), "");
    EXPECT_EQ(o.rc, ZOREL_E_AUTH);
    EXPECT_EQ(o.error, refused_msg("***"));
    EXPECT_EQ(grants(), 1);
    EXPECT_EQ(gate.tokens_sent(), (std::vector<std::string>{kAccess}));
    expect_outcome_clean(o, {rot1});
}

TEST_F(OpsListRenewal, ARenewedSessionIsNotRenewedAgainOnALaterPage)
{
    const std::string p2 = kRootChildren + "&$skiptoken=2";
    // Replaces the fixture's one-page answer before the first listing, which therefore reads both
    // pages and adds two tokens to the log.
    route(kRootChildren, 200, page({drive_item("A", "a.flac")}, p2));
    route(p2, 200, page({drive_item("B", "b.flac")}));
    cache_first_token();
    gate.refuse(kAccess);
    // kAccess2 is refused on p2 alone, so the renewed token passes the first page and fails on the
    // second.
    gate.refuse_at(kAccess2, p2);
    Outcome o = flat_list(settings(), "");
    EXPECT_EQ(o.rc, ZOREL_E_AUTH);
    EXPECT_EQ(o.error, "children: " + p2 + " answered HTTP 401: " +
                           R"({"error":{"code":"InvalidAuthenticationToken","message":"Token *** has expired."}})");
    // The one renewal is spent for the rest of the call; a new page does not bring another.
    EXPECT_EQ(grants(), 2);
    // Two pages of the first listing, then the refused page, its repetition and the refused next page.
    EXPECT_EQ(gate.tokens_sent(), (std::vector<std::string>{kAccess, kAccess, kAccess, kAccess2, kAccess2}));
}

TEST_F(OpsListRenewal, FailedRenewalReportsTheGrantsStatusAndMessage)
{
    cache_first_token();
    gate.refuse(kAccess);
    const std::string desc = std::string("AADSTS7000215: Invalid client secret ") + kSecret + " for refresh token " +
                             kRefresh + ".";
    // Replaces the answer that cache_first_token left for the renewal. The listing then reports
    // this error_description, with both credentials masked, in place of the 401 that led to the
    // grant.
    ASSERT_EQ(trovik_fake_set("POST", kTokenUrl.c_str(), 400,
                              ("{\"error\":\"invalid_client\",\"error_description\":" + q(desc) + "}").c_str()),
              ZOREL_OK);
    Outcome o = flat_list(settings(), "");
    EXPECT_EQ(o.rc, ZOREL_E_AUTH);
    EXPECT_EQ(o.error, "AADSTS7000215: Invalid client secret *** for refresh token ***.");
    EXPECT_EQ(o.out, envelope(o.error));
    EXPECT_EQ(grants(), 2);
    expect_outcome_clean(o);
}

TEST_F(OpsListRenewal, OtherRefusalsOfACachedTokenAreNotRenewed)
{
    cache_first_token();
    // A 403 gives the same status as a 401, but it does not set off a renewal: the count stays at
    // the one grant that filled the cache.
    route(kRootChildren, 403, "Forbidden");
    Outcome o = flat_list(settings(), "");
    EXPECT_EQ(o.rc, ZOREL_E_AUTH);
    EXPECT_EQ(o.error, "children: " + kRootChildren + " answered HTTP 403: Forbidden");
    EXPECT_EQ(grants(), 1);
}

// ---- runner, buffers and secrets ---------------------------------------------------------------------

TEST_F(OpsList, SettingsAndTransportAreCheckedFirst)
{
    grant();
    route(kRootChildren, 200, page({}));
    // The text "not json" without a transport gives the settings error, so the settings are
    // checked before the transport; the last case has valid settings and gets as far as "no
    // transport".
    struct Case {
        const char *settings;
        bool transport;
        int rc;
        const char *msg;
    } cases[] = {
        {nullptr, true, ZOREL_E_CONFIG, "settings are NULL"},
        {"not json", false, ZOREL_E_CONFIG, "settings are not a JSON object"},
        {"{\"ClientId\":\"c\",\"ClientSecret\":\"s\"}", true, ZOREL_E_CONFIG,
         "a refresh token (refresh_token or RefreshToken) is required"},
        {"{\"RuntimeType\":\"ONEDRIVEX\",\"ClientId\":\"c\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", true,
         ZOREL_E_CONFIG, "RuntimeType is not ONEDRIVE"},
        {"{\"ClientId\":\"c\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", false, ZOREL_E_NETWORK, "no transport"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "(null)");
        if (c.transport)
            trovik_use_fake();
        else
            trovik_set_io(nullptr);
        for (int buffered = 0; buffered < 2; buffered++) {
            std::vector<char> buf(256, 'x');
            int rc = trovik_list(c.settings, "", buffered ? buf.data() : nullptr, buffered ? 256 : 0);
            EXPECT_EQ(rc, c.rc);
            if (buffered) {
                EXPECT_EQ(std::string(buf.data()), envelope(c.msg));
            }
            EXPECT_STREQ(trovik_last_error(), c.msg);
            EXPECT_STREQ(trovik_result_json(), "");
        }
    }
    // The grant and the root page were scripted, so a request sent too early would have been
    // answered and counted.
    EXPECT_EQ(requests(), 0);
}

TEST_F(OpsList, BufferRules)
{
    grant();
    route(kRootChildren, 200, page({drive_item("A", "a.flac"), drive_item("B", "b.flac", R"("folder":{})")}));
    const std::string set = settings();
    const std::string want = items({entry("a.flac", "/a.flac", false, -1, 0, "A", ""), entry("b.flac", "/b.flac", true, -1, 0, "B", "")});
    const int32_t len = (int32_t)want.size();
    // The answer needs len + 1 bytes because of the terminator. The flat export treats a null
    // buffer or a capacity of 0 or less as a request for the result slot alone and succeeds, while
    // the handler table refuses the null and zero-capacity cases listed here. A buffer of at least
    // one byte that is too small is left holding "".
    struct Case {
        bool table;
        bool buffer;
        int32_t cap;
        int rc;
        const char *out; // expected buffer; null: untouched
        const char *error;
    } cases[] = {
        {false, true, len + 1, ZOREL_OK, want.c_str(), ""},
        {false, true, len, ZOREL_E_BUFFER, "", "output buffer too small"},
        {false, true, 1, ZOREL_E_BUFFER, "", "output buffer too small"},
        {false, false, 0, ZOREL_OK, nullptr, ""},
        {false, false, len + 1, ZOREL_OK, nullptr, ""},
        {false, true, 0, ZOREL_OK, nullptr, ""},
        {false, true, -1, ZOREL_OK, nullptr, ""},
        {true, true, len + 1, ZOREL_OK, want.c_str(), ""},
        {true, true, len, ZOREL_E_BUFFER, "", "output buffer too small"},
        {true, false, 0, ZOREL_E_BUFFER, nullptr, "output buffer too small"},
        {true, true, 0, ZOREL_E_BUFFER, nullptr, "output buffer too small"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.table ? "table" : "flat") << " cap " << c.cap
                                          << (c.buffer ? "" : " no buffer"));
        std::vector<char> buf(len + 64, 'x');
        // The x filling ends in a terminator, so the buffer can be read as text even when the call
        // leaves it alone, and then it equals before.
        buf.back() = '\0';
        const std::string before(buf.data());
        char *out = c.buffer ? buf.data() : nullptr;
        int rc = c.table ? zorel_get()->list(trovik_io_fake(), set.c_str(), "", out, c.cap)
                         : trovik_list(set.c_str(), "", out, c.cap);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(std::string(buf.data()), c.out ? std::string(c.out) : before);
        // The whole answer stays in the result slot even when the buffer was too small for it.
        EXPECT_EQ(std::string(trovik_result_json()), want);
        EXPECT_STREQ(trovik_last_error(), c.error);
    }

    // A failure whose envelope does not fit leaves "" and keeps its own status.
    char small[8] = "xxxxxxx";
    // Eight bytes cannot hold the envelope, yet the status does not turn into ZOREL_E_BUFFER as it
    // does for a success whose answer does not fit.
    EXPECT_EQ(trovik_list(set.c_str(), "a..b", small, sizeof small), ZOREL_E_NOTFOUND);
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(trovik_last_error(), "folder id is not a Graph item id");
    const std::string env = envelope("folder id is not a Graph item id");
    // One byte beyond the text, for the terminator, is the smallest size that takes the envelope;
    // one less gives "" again.
    std::vector<char> exact(env.size() + 1, 'x');
    EXPECT_EQ(trovik_list(set.c_str(), "a..b", exact.data(), (int32_t)exact.size()), ZOREL_E_NOTFOUND);
    EXPECT_EQ(std::string(exact.data()), env);
    EXPECT_EQ(trovik_list(set.c_str(), "a..b", exact.data(), (int32_t)exact.size() - 1), ZOREL_E_NOTFOUND);
    EXPECT_STREQ(exact.data(), "");
}

TEST_F(OpsList, SecretsAreMaskedInEveryFailure)
{
    const std::string creds = std::string(" client ") + kSecret + " token " + kRefresh;
    struct Case {
        const char *label;
        // Scripts the failure of one case. It runs inside the loop, after the reset, which would
        // otherwise wipe the script out.
        std::function<void()> program;
        int rc;
        std::string msg;
    } cases[] = {
        {"grant refused with an echoing description",
         [&] {
             trovik_fake_set("POST", kTokenUrl.c_str(), 400,
                             ("{\"error\":\"invalid_grant\",\"error_description\":" + q("AADSTS70000: revoked" + creds) + "}").c_str());
         },
         ZOREL_E_AUTH, "AADSTS70000: revoked client *** token ***"},
        {"token endpoint unreachable",
         [&] { trovik_fake_fail("POST", kTokenUrl.c_str(), ("proxy said" + creds).c_str()); }, ZOREL_E_NETWORK,
         "POST " + kTokenUrl + ": proxy said client *** token ***"},
        {"Graph echoes the access token",
         [&] {
             grant();
             route(kRootChildren, 403, std::string("{\"error\":{\"code\":\"accessDenied\",\"message\":\"token ") + kAccess + "\"}}");
         },
         ZOREL_E_AUTH,
         "children: " + kRootChildren + R"( answered HTTP 403: {"error":{"code":"accessDenied","message":"token ***"}})"},
        {"transport failure text with credentials",
         [&] {
             grant();
             trovik_fake_fail("GET", kRootChildren.c_str(), ("tls alert" + creds + " " + kAccess).c_str());
         },
         ZOREL_E_NETWORK, "GET " + kRootChildren + ": tls alert client *** token *** ***"},
        {"envelope in a success answer",
         [&] {
             grant();
             route(kRootChildren, 200, std::string("{\"error\":{\"code\":\"quota\",\"message\":\"for ") + kSecret + "\"}}");
         },
         ZOREL_E_PROTOCOL, "children: " + kRootChildren + " answered HTTP 200 with the Graph error quota: for ***"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // An empty cache makes sure that the grant takes place; a cached token would let a case
        // bypass the scripted token endpoint.
        trovik_forget_tokens();
        trovik_fake_reset();
        c.program();
        Outcome o = flat_list(settings(), "");
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.error, c.msg);
        EXPECT_EQ(o.out, envelope(c.msg));
        // The comparisons above leave out the result slot; this check searches it for credentials
        // as well.
        expect_outcome_clean(o);
        Outcome t = table_list(trovik_io_fake(), settings(), nullptr);
        EXPECT_EQ(t.rc, c.rc);
        EXPECT_EQ(t.error, c.msg);
        expect_outcome_clean(t);
    }
}

} // namespace
