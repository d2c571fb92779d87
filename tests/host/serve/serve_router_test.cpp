// The router of trovik serve against a fake drive: which answer each path and method gets, the
// Host check and the drive-path test before the drive is asked, one answer for one failure of
// the drive through every face (page, playlist, WebDAV, a file streamed or redirected), and each
// shown name answering its own item when two items are listed under one name.
#include "fake_drive.h"
#include "read_fixtures.h"

#include "drive/drive_view.h"
#include "drive/item_facts.h"
#include "serve/serve_router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

namespace trovik {
namespace {

using test::listed;

// This is the address and port that the HostCheck made in ask accepts, so a request carrying it as
// Host passes. The refused cases differ from it in the name or in the port alone.
constexpr const char *kHost = "127.0.0.1:8765";

// Names are compared with their case and the first match wins. A missing header gives "", so
// comparing with "" also checks that a header was not sent.
std::string header(const HttpResponse &r, const std::string &name)
{
    for (const auto &[k, v] : r.headers)
        if (k == name)
            return v;
    return "";
}

// The drive is filled in the constructor, while the router waits for the first ask, so a test can
// still change opts in its body. Members are built in declaration order, and view needs drive to
// exist before it.
class Router : public ::testing::Test {
protected:
    Router()
    {
        drive.add("/", listed("Music", true));
        drive.add("/Music", listed("Aria.flac", false, 1000));
        drive.add("/Music", listed("Live", true));
        drive.add("/Music/Live", listed("Encore.wav", false, 10));
    }

    // Sends one request straight to the router's handle, with no socket between. Header names are
    // given in lower case. A test that passes its own list replaces the default Host, so it has to
    // name one itself unless the missing Host is the point.
    HttpResponse ask(const std::string &method, const std::string &path, const std::string &query = "",
                     std::vector<std::pair<std::string, std::string>> headers = {{"host", kHost}})
    {
        // Later changes to opts do not rebuild the router. A test sets its options before the
        // first ask, and one that needs two sets of options makes a second ServeRouter of its own.
        if (!router)
            router = std::make_unique<ServeRouter>(opts, "/", view, HostCheck("127.0.0.1", 8765, {}));
        HttpRequest req;
        req.method = method;
        req.version = "HTTP/1.1";
        req.path = path;
        req.query = query;
        // The raw target is joined from the decoded path and the query: "/Music" with "m3u" gives
        // "/Music?m3u", and an empty query adds no question mark.
        req.raw_target = path + (query.empty() ? "" : "?" + query);
        req.headers = std::move(headers);
        return router->handle(req);
    }

    test::FakeDrive drive;
    DriveView view{drive, DriveViewOptions{}};
    ServeOptions opts;
    std::unique_ptr<ServeRouter> router; // made at the first ask, with opts as they are then
};

TEST_F(Router, EachPathAndMethodGetsItsAnswer)
{
    // With redirects on, a GET of a file answers 302 to its download URL instead of streaming it,
    // which is what the 302 rows below expect.
    opts.redirect = true;
    // The rows pair near neighbours. A doubled or trailing solidus is accepted on a folder, while
    // "/Music/Aria.flac/" is 404 because a file is no folder. The same file answers a page with
    // "play" and a redirect without it.
    struct Case {
        const char *method, *path, *query;
        int status;
        const char *content_type; // "" when not checked
    } cases[] = {
        {"GET", "/", "", 200, "text/html; charset=utf-8"},
        {"GET", "/Music", "", 200, "text/html; charset=utf-8"},
        {"HEAD", "/Music/Live", "", 200, "text/html; charset=utf-8"},
        {"GET", "/Music/Live/", "", 200, "text/html; charset=utf-8"},
        {"GET", "/Music//", "m3u", 200, "audio/x-mpegurl"},
        {"GET", "/Music/Aria.flac/", "", 404, ""},
        {"GET", "/Music", "m3u", 200, "audio/x-mpegurl"},
        {"GET", "/Music/Aria.flac", "play", 200, "text/html; charset=utf-8"},
        {"GET", "/Music/Aria.flac", "", 302, ""},
        {"GET", "/Music/Missing.flac", "", 404, ""},
        {"GET", "/Nowhere/x", "", 404, ""},
        {"GET", "/favicon.ico", "", 200, ""},
        {"GET", "/.trovik/nothing.js", "", 404, ""},
        {"POST", "/favicon.ico", "", 405, ""},
        {"POST", "/Music", "", 405, ""},
        {"PROPFIND", "/Music", "", 405, ""}, // WebDAV is off
        {"GET", "/Music//Aria.flac", "", 302, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
        HttpResponse r = ask(c.method, c.path, c.query);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (*c.content_type) {
            EXPECT_EQ(header(r, "Content-Type"), c.content_type);
        }
        // Checked for every row, so the 404, 405 and 302 answers must carry the header as well as
        // the pages.
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
        if (c.status == 302) {
            EXPECT_EQ(header(r, "Location"), drive.url);
        }
        // With WebDAV off a folder allows just the two read methods. The 405 for the icon is
        // checked by status alone.
        if (c.status == 405 && std::string(c.path) == "/Music") {
            EXPECT_EQ(header(r, "Allow"), "GET, HEAD");
        }
    }
    EXPECT_NE(ask("GET", "/Music", "m3u").body.find("http://127.0.0.1:8765/Music/Aria.flac\n"), std::string::npos)
        << "playlist entries point back at the Host asked";
    EXPECT_EQ(ask("GET", "/Music/").body, ask("GET", "/Music").body) << "a folder's page, with or without a solidus";
}

TEST_F(Router, WebDavMethodsGoToTheShare)
{
    // With the share on, PROPFIND and OPTIONS get real answers, while PUT and DELETE are still
    // refused with 405. A plain GET of a file keeps its redirect, so turning WebDAV on must not
    // take GET away from the other faces.
    opts.webdav = true;
    opts.redirect = true;
    struct Case {
        const char *method, *path;
        int status;
    } cases[] = {
        {"PROPFIND", "/Music/", 207}, {"PROPFIND", "/Music/Aria.flac", 207}, {"PROPFIND", "/Music/Nope", 404},
        {"OPTIONS", "/", 200},        {"PUT", "/Music/new.flac", 405},       {"DELETE", "/Music", 405},
        {"GET", "/Music/Aria.flac", 302},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        std::vector<std::pair<std::string, std::string>> headers = {{"host", kHost}, {"depth", "1"}};
        EXPECT_EQ(ask(c.method, c.path, "", headers).status, c.status);
    }
    EXPECT_EQ(header(ask("OPTIONS", "/"), "DAV"), "1");
    // The WebDAV face claims PUT but not POST, so the two refusals come by different ways. Both
    // have to list the same methods as OPTIONS does.
    for (const char *method : {"POST", "PUT"}) {
        HttpResponse refused = ask(method, "/Music");
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(header(refused, "Allow"), header(ask("OPTIONS", "/"), "Allow")) << method;
    }
}

TEST_F(Router, RefusedRequestsNeverReachTheDrive)
{
    opts.webdav = true;
    // One solidus and 2048 letters make a path of 2049 bytes, which is refused for its length.
    const std::string too_long = "/" + std::string(2048, 'a');
    // A path with a dot segment or a control byte, an overlong path, a transfer-encoding header
    // and a missing Host all answer 400. A Host that is present but names another server or port
    // answers 421.
    struct Case {
        const char *method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"GET", "/Music/..", {{"host", kHost}}, 400},
        {"GET", "/Music/./Aria.flac", {{"host", kHost}}, 400},
        {"PROPFIND", "/Music/../", {{"host", kHost}}, 400},
        {"GET", "/a\x01z", {{"host", kHost}}, 400},
        {"GET", too_long, {{"host", kHost}}, 400},
        {"GET", "/Music", {{"host", kHost}, {"transfer-encoding", "chunked"}}, 400},
        {"GET", "/Music", {{"host", "evil.test:8765"}}, 421},
        {"GET", "/Music", {{"host", "127.0.0.1:8766"}}, 421},
        {"GET", "/Music", {}, 400},
    };
    for (const Case &c : cases) {
        // The parentheses make the right-hand side a std::string first, since two character
        // pointers cannot be added. Cutting the path at 40 characters keeps the overlong one from
        // flooding a failure message.
        SCOPED_TRACE(c.method + (" " + c.path.substr(0, 40)));
        EXPECT_EQ(ask(c.method, c.path, "", c.headers).status, c.status);
    }
    // The counters are read after all the rows, so one listing or stream started by any refused
    // request fails the test.
    EXPECT_EQ(drive.lists, 0);
    EXPECT_EQ(drive.streams, 0);
}

// One failure of the drive answers one status, with the same headers, on every face.
TEST_F(Router, DriveFailuresAnswerAlikeOnEveryFace)
{
    // A missing item is 404, a rate limit 503 with a time to wait, and a configuration error 500.
    // The network, sign-in and protocol failures all answer 502. An empty retry_after means the
    // header must be absent.
    struct Case {
        int library;
        int status;
        const char *retry_after;
    } cases[] = {
        {ZOREL_E_NOTFOUND, 404, ""}, {ZOREL_E_RATE, 503, "5"},    {ZOREL_E_CONFIG, 500, ""},
        {ZOREL_E_NETWORK, 502, ""},  {ZOREL_E_AUTH, 502, ""},     {ZOREL_E_PROTOCOL, 502, ""},
    };
    opts.webdav = true;
    // Streaming and redirecting are two settings of one option, so the redirect face needs its own
    // router. It is built on the same view, and so on the same drive and its failures.
    ServeOptions redirecting = opts;
    redirecting.redirect = true;
    ServeRouter redirects(redirecting, "/", view, HostCheck("127.0.0.1", 8765, {}));
    ask("GET", "/Music"); // /Music is listed and kept; /Music/Live and the file's URL are asked anew
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library);
        // The whole map is replaced for each row, so no failure of the row before is left. One key
        // fails the listing of a folder, the other fails what is asked about a file.
        drive.failures = {{"/Music/Live", {c.library, "", "failed"}}, {"/Music/Aria.flac", {c.library, "", "failed"}}};
        std::vector<std::pair<const char *, HttpResponse>> faces;
        faces.emplace_back("page", ask("GET", "/Music/Live"));
        faces.emplace_back("playlist", ask("GET", "/Music/Live", "m3u"));
        faces.emplace_back("PROPFIND", ask("PROPFIND", "/Music/Live/", "", {{"host", kHost}, {"depth", "1"}}));
        faces.emplace_back("file", ask("GET", "/Music/Aria.flac"));
        // The request is built by hand because ask goes to the fixture's own router, which has
        // redirects off.
        HttpRequest get;
        get.method = "GET";
        get.version = "HTTP/1.1";
        get.path = "/Music/Aria.flac";
        get.headers = {{"host", kHost}};
        faces.emplace_back("redirect", redirects.handle(get));
        for (const auto &[face, r] : faces) {
            EXPECT_EQ(r.status, c.status) << face << ": " << r.body;
            EXPECT_EQ(header(r, "Retry-After"), c.retry_after) << face;
        }
    }
}

// Two items the library lists under one name ("a\x01b.wav" cleaned, beside "a_b.wav"), each with
// bytes of its own: each name the folder shows answers one item, its bytes with its length and
// entity tag, or a redirect to its own download URL.
TEST_F(Router, EachShownNameAnswersItsOwnItem)
{
    test::TempDir dir;
    // The contents differ in length, 12 and 15 bytes, so a mix-up of the two items shows in the
    // length as well as in the bytes.
    const std::map<std::string, std::string> bytes = {{"ID-1", "twelve bytes"}, {"ID-2", "fifteen bytes!!"}};
    std::vector<std::unique_ptr<test::RangeServer>> servers;
    for (const auto &[id, content] : bytes) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a server is started on it.
        std::ofstream(dir.path() + "/" + id, std::ios::binary) << content;
        servers.push_back(std::make_unique<test::RangeServer>(dir.path() + "/" + id));
        drive.urls[id] = servers.back()->url();
        // Both items are added under the same name; the id tells them apart and is also the key
        // for their bytes and URL.
        ListedItem e = listed("a_b.wav", false, static_cast<int64_t>(content.size()));
        e.id = id;
        drive.add("/Music", e);
    }
    ServeOptions redirecting = opts;
    redirecting.redirect = true;
    ServeRouter redirects(redirecting, "/", view, HostCheck("127.0.0.1", 8765, {}));
    size_t answered = 0;
    // The names asked for are taken from the view's listing and not from what was added, since the
    // view is what tells the two apart.
    for (const ListedItem &e : view.folders().folder("/Music").folder->items) {
        // The fixture's own Aria.flac and Live are in this folder too and have no entry in bytes,
        // so they are passed over.
        auto own = bytes.find(e.id);
        if (own == bytes.end())
            continue;
        SCOPED_TRACE(e.name);
        HttpResponse r = ask("GET", "/Music/" + e.name);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.pull_length, e.size);
        EXPECT_EQ(header(r, "ETag"), item_etag(e));
        std::string body;
        char buf[64];
        // The bytes collected so far are the offset of the next pull. Zero ends the loop, and so
        // does a negative result, after which the comparison below fails on the short body.
        for (long n; (n = r.pull(body.size(), buf, sizeof buf)) > 0;)
            body.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(body, own->second);

        HttpRequest get;
        get.method = "GET";
        get.version = "HTTP/1.1";
        get.path = "/Music/" + e.name;
        get.headers = {{"host", kHost}};
        EXPECT_EQ(header(redirects.handle(get), "Location"), drive.urls[e.id]);
        answered++;
    }
    // Both items must have been met. Without this count, a listing that lost one would pass
    // unnoticed.
    EXPECT_EQ(answered, bytes.size());
}

} // namespace
} // namespace trovik
