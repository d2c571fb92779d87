// The server's pages: awkward names escaped in text, attributes, URLs and script data; the
// security policy and no inline code; folders first in name order; the player's steps; the assets.
#include "page/web_page.h"

#include "base/json_util.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace trovik {
namespace {

// Every item gets the same time, and the same size unless one is given, so pages differ only by
// name and kind.
ListedItem item(const std::string &name, bool dir = false, int64_t size = 1000)
{
    ListedItem e;
    e.name = name;
    e.dir = dir;
    e.size = size;
    e.mtime_ms = 1700000000000;
    return e;
}

// Keeps the items in the order given, so any sorting seen on a page is the page's own work.
// by_name maps each name to its position; of two equal names the later one would win.
Folder folder_of(const std::string &path, const std::vector<ListedItem> &items)
{
    Folder f;
    f.path = path;
    f.items = items;
    for (size_t i = 0; i < items.size(); i++)
        f.by_name[items[i].name] = i;
    return f;
}

// The path is passed decoded and the query without its question mark; raw_target joins the two
// without encoding them.
HttpRequest request(const std::string &path, const std::string &query = "", const std::string &method = "GET")
{
    HttpRequest r;
    r.method = method;
    r.version = "HTTP/1.1";
    r.path = path;
    r.query = query;
    r.raw_target = query.empty() ? path : path + "?" + query;
    return r;
}

// Compares names exactly, case included, and takes the first match. An absent header and an empty
// one both give an empty string.
std::string header_of(const HttpResponse &res, const std::string &name)
{
    for (const auto &[k, v] : res.headers)
        if (k == name)
            return v;
    return "";
}

// Every capture of pattern's first group in text, in order.
std::vector<std::string> captures(const std::string &text, const std::string &pattern)
{
    std::vector<std::string> out;
    // The iterators refer to this regex and to text while they run, so both have to stay alive
    // through the loop.
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Cuts at the first closing script tag, as a browser would, so a name written raw into the data
// would end it early and break the JSON parse. Gives an empty string when the element is missing.
std::string script_data(const std::string &html)
{
    const std::string open = "<script type=\"application/json\" id=\"trovik-data\">";
    size_t start = html.find(open);
    if (start == std::string::npos)
        return "";
    start += open.size();
    return html.substr(start, html.find("</script>", start) - start);
}

// Names that break naive HTML, attribute, URL or script output, with the link and the text the
// folder page must give each of them (the folder is shown at "/Mix & <Match>").
struct AwkwardName {
    // The name is as the drive lists it, link is its percent-encoded URL and text its HTML-escaped
    // form. Links to files end in ?play, links to folders do not.
    std::string name;
    bool dir;
    std::string link, text;
};

// Each name must be escaped differently in its two places. In "100% ?#.mp3" the link needs %25,
// %3F and %23, or the question mark would start a query and the hash a fragment, while the text
// stays as it is. A slash inside a name is kept as a slash in the link.
const std::vector<AwkwardName> kAwkward = {
    {"a b.mp3", false, "/Mix%20%26%20%3CMatch%3E/a%20b.mp3?play", "a b.mp3"},
    {"Tom & Jerry.flac", false, "/Mix%20%26%20%3CMatch%3E/Tom%20%26%20Jerry.flac?play", "Tom &amp; Jerry.flac"},
    {"<b>bold.wav", false, "/Mix%20%26%20%3CMatch%3E/%3Cb%3Ebold.wav?play", "&lt;b&gt;bold.wav"},
    {"say \"hi\" it's.ogg", false, "/Mix%20%26%20%3CMatch%3E/say%20%22hi%22%20it%27s.ogg?play",
     "say &quot;hi&quot; it&#39;s.ogg"},
    {"Café Müller.mp3", false, "/Mix%20%26%20%3CMatch%3E/Caf%C3%A9%20M%C3%BCller.mp3?play", "Café Müller.mp3"},
    {"</script><!--x.mp3", false, "/Mix%20%26%20%3CMatch%3E/%3C/script%3E%3C%21--x.mp3?play",
     "&lt;/script&gt;&lt;!--x.mp3"},
    {"100% ?#.mp3", false, "/Mix%20%26%20%3CMatch%3E/100%25%20%3F%23.mp3?play", "100% ?#.mp3"},
    {"\"><img src=x>", true, "/Mix%20%26%20%3CMatch%3E/%22%3E%3Cimg%20src%3Dx%3E", "&quot;&gt;&lt;img src=x&gt;"},
};

Folder awkward_folder()
{
    std::vector<ListedItem> items;
    for (const AwkwardName &a : kAwkward)
        items.push_back(item(a.name, a.dir));
    // The folder's own path starts with /Music, the served folder, while the pages are asked for
    // the path below it. That is why the links lack /Music but the first breadcrumb reads Music.
    return folder_of("/Music/Mix & <Match>", items);
}

TEST(WebPage, FolderPageEscapesEveryAwkwardNameInLinksAndText)
{
    HttpResponse res = folder_page(request("/Mix & <Match>"), awkward_folder(), "/Mix & <Match>");
    for (const AwkwardName &a : kAwkward) {
        SCOPED_TRACE(a.name);
        // Searching for the whole anchor ties each link to its own text; two separate searches
        // would also pass with them swapped between rows.
        EXPECT_NE(res.body.find("<a href=\"" + a.link + "\">" + a.text + "</a>"), std::string::npos);
    }
    EXPECT_NE(res.body.find("<a href=\"/\">Music</a>"), std::string::npos);
    EXPECT_NE(res.body.find("<span aria-current=\"page\">Mix &amp; &lt;Match&gt;</span>"), std::string::npos);
    EXPECT_NE(res.body.find("href=\"/Mix%20%26%20%3CMatch%3E?m3u\""), std::string::npos);
    // These raw pieces may not occur anywhere in the page, which also covers places not matched
    // above, such as other attributes.
    for (const char *raw : {"<b>", "</script><!--", "<img", "\"hi\""})
        EXPECT_EQ(res.body.find(raw), std::string::npos) << raw;
}

TEST(WebPage, PlayerDataCarriesTheNamesAsJsonThatCannotLeaveItsScriptElement)
{
    Folder folder = awkward_folder();
    HttpResponse res = player_page(request("/Mix & <Match>/a b.mp3", "play"), folder, *folder.find("a b.mp3"),
                                   "/Mix & <Match>/a b.mp3");
    std::string data = script_data(res.body);
    ASSERT_FALSE(data.empty());
    // With no angle bracket in the data, neither a closing script tag nor a comment opening can
    // occur in it. The parse below shows that the names still come back unchanged.
    EXPECT_EQ(data.find('<'), std::string::npos);
    EXPECT_EQ(data.find('>'), std::string::npos);
    JsonDoc doc(data);
    ASSERT_TRUE(doc.ok()) << data;
    std::vector<std::string> names, urls;
    yyjson_val *files = yyjson_obj_get(doc.root(), "files");
    for (size_t i = 0; i < yyjson_arr_size(files); i++) {
        // The question mark stands for a missing field, so a gap shows up as a wrong entry in the
        // comparison.
        names.push_back(json_str(yyjson_arr_get(files, i), "name").value_or("?"));
        urls.push_back(json_str(yyjson_arr_get(files, i), "url").value_or("?"));
    }
    // The playable files in page order: the name order puts punctuation first, and the folder is not one.
    std::vector<std::string> want = {"100% ?#.mp3", "</script><!--x.mp3", "<b>bold.wav",     "a b.mp3",
                                     "Café Müller.mp3", "say \"hi\" it's.ogg", "Tom & Jerry.flac"};
    EXPECT_EQ(names, want);
    // The URL in the data has no ?play: it leads to the file itself, not to its player page.
    EXPECT_EQ(urls[0], "/Mix%20%26%20%3CMatch%3E/100%25%20%3F%23.mp3");
    // "a b.mp3" is fourth in the order above, so its index is 3. The default of -9 cannot pass for
    // a real index.
    EXPECT_EQ(json_int(doc.root(), "index", -9), 3);
    EXPECT_EQ(json_str(doc.root(), "folder").value_or(""), "Mix & <Match>");
}

TEST(WebPage, PagesCarryThePolicyAndNoInlineCode)
{
    Folder folder = awkward_folder();
    std::vector<HttpResponse> pages = {
        folder_page(request("/Mix & <Match>"), folder, "/Mix & <Match>"),
        player_page(request("/Mix & <Match>/a b.mp3", "play"), folder, *folder.find("a b.mp3"), "/Mix & <Match>/a b.mp3"),
    };
    for (const HttpResponse &page : pages) {
        std::string policy = header_of(page, "Content-Security-Policy");
        for (const char *part : {"default-src 'self'", "media-src 'self'", "script-src 'self'", "style-src 'self'"})
            EXPECT_NE(policy.find(part), std::string::npos) << part;
        // Catches every source keyword with unsafe in it, among them unsafe-inline and
        // unsafe-eval.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos);
        EXPECT_EQ(header_of(page, "Content-Type"), "text/html; charset=utf-8");
        // Every script element loads a file or is data; no style element, style attribute or handler.
        for (const std::string &script : captures(page.body, "<script([^>]*)>"))
            EXPECT_TRUE(script.find(" src=\"/.trovik/") == 0 || script == " type=\"application/json\" id=\"trovik-data\"")
                << script;
        // Looks for an attribute after white space inside a tag. Names shown as text cannot match
        // by accident, because their angle brackets are escaped.
        EXPECT_TRUE(captures(page.body, "<[^>]*\\s(on[a-z]+|style)\\s*=").empty());
        EXPECT_EQ(page.body.find("<style"), std::string::npos);
        EXPECT_EQ(page.body.find("javascript:"), std::string::npos);
        // Matches http and https links and also those starting with two slashes, which take the
        // page's scheme but name another host.
        EXPECT_TRUE(captures(page.body, "(?:href|src)=\"((?:https?:)?//[^\"]*)\"").empty()) << "a link to another host";
    }
}

TEST(WebPage, FolderPageListsFoldersFirstThenFilesInNameOrder)
{
    // The items are given unsorted, with mixed case and numbers. alpha must come before Zeta
    // although capitals sort first by byte value, and Track 2 before track 10 because digits
    // compare as numbers. The item without a name must be neither listed nor counted.
    Folder folder = folder_of("/", {item("b.mp3"), item("Zeta", true), item("track 10.mp3"), item("alpha", true),
                                    item("Track 2.mp3"), item("A.txt"), item("", false)});
    HttpResponse res = folder_page(request("/"), folder, "/");
    std::vector<std::string> want = {"/alpha", "/Zeta", "/A.txt?play", "/b.mp3?play", "/Track%202.mp3?play",
                                     "/track%2010.mp3?play"};
    // The pattern requires the link right after the name cell opens, so breadcrumbs and buttons
    // are not captured.
    EXPECT_EQ(captures(res.body, "<td class=\"name\"><a href=\"([^\"]*)\""), want);
    EXPECT_EQ(res.body.find("rel=\"up\""), std::string::npos) << "the served folder has no parent link";
    EXPECT_NE(res.body.find("<span aria-current=\"page\">Drive</span>"), std::string::npos);
    // A.txt is the first file in order, but Play folder leads to the first one that can be played.
    EXPECT_NE(res.body.find("href=\"/b.mp3?play#folder\">Play folder</a>"), std::string::npos);
    EXPECT_NE(res.body.find("<p class=\"summary\">2 folders, 4 files</p>"), std::string::npos);
}

TEST(WebPage, PlayerStepsToThePlayableNeighboursOfTheFolder)
{
    // In name order the files are a.mp3, b.txt, c.flac, e.mp4 and f.jpg, of which the first, third
    // and fourth can be played.
    Folder folder = folder_of("/Music", {item("e.mp4"), item("b.txt"), item("d", true), item("a.mp3"),
                                         item("c.flac"), item("f.jpg")});
    // An empty prev or next means there is no such step. element is only the start of the tag the
    // page must contain.
    struct Case {
        std::string file, prev, next, element;
        bool play_folder;
    };
    // A file that cannot be played still steps from its own place in the order: b.txt lies between
    // a.mp3 and c.flac, and f.jpg comes after the last playable file, so it has no next.
    const std::vector<Case> cases = {
        {"a.mp3", "", "/c.flac?play", "<audio id=\"media\" class=\"media\" src=\"/a.mp3\"", true},
        {"c.flac", "/a.mp3?play", "/e.mp4?play", "<audio id=\"media\" class=\"media\" src=\"/c.flac\"", true},
        {"e.mp4", "/c.flac?play", "", "<video id=\"media\" class=\"media\" src=\"/e.mp4\"", true},
        {"b.txt", "/a.mp3?play", "/c.flac?play", "<p id=\"cannot\" class=\"cannot\">", false},
        {"f.jpg", "/e.mp4?play", "", "<img id=\"image\" class=\"image\" src=\"/f.jpg\"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        HttpResponse res = player_page(request("/" + c.file, "play"), folder, *folder.find(c.file), "/" + c.file);
        // Gives an empty string both when the element is missing and when it is there without a
        // link, so either way of showing no step passes.
        auto step = [&](const std::string &id) {
            std::vector<std::string> links = captures(res.body, "<a id=\"" + id + "\"[^>]* href=\"([^\"]*)\"");
            return links.empty() ? std::string() : links[0];
        };
        EXPECT_EQ(step("prev"), c.prev);
        EXPECT_EQ(step("next"), c.next);
        EXPECT_NE(res.body.find(c.element), std::string::npos);
        // Compares presence with the expected flag, so the button is also checked to be missing
        // for the text file and the image.
        EXPECT_EQ(res.body.find("id=\"play-folder\"") != std::string::npos, c.play_folder);
        EXPECT_NE(res.body.find("<a id=\"download\" href=\"/" + c.file + "\" download>"), std::string::npos);
        EXPECT_NE(res.body.find("href=\"/?m3u\""), std::string::npos);
        EXPECT_NE(res.body.find("<a href=\"/\">Music</a>"), std::string::npos) << "the folder is a link here";
    }
}

TEST(WebPage, PlayerDataOfALargeFolderCarriesTheFilesAroundTheCurrentOne)
{
    std::vector<ListedItem> items;
    // Numbers in names sort by value, so clip i stands at position i, which the expected indexes
    // below rely on.
    for (int i = 0; i < 1000; i++)
        items.push_back(item("clip " + std::to_string(i) + ".wav"));
    Folder folder = folder_of("/", items);
    struct Case {
        int file, count, index;
        bool before, after;
        std::string first;
    };
    // The data holds up to 200 files on either side of the current one. File 500 gives 300 to 700,
    // which is 401 files with the current one at 200. File 150 has only 150 before it, so the span
    // is 0 to 350, 351 files, and nothing is left out before it.
    const std::vector<Case> cases = {
        {500, 401, 200, true, true, "clip 300.wav"},
        {0, 201, 0, false, true, "clip 0.wav"},
        {999, 201, 200, true, false, "clip 799.wav"},
        {150, 351, 150, false, true, "clip 0.wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // This is the item from the test's own vector, while the folder holds a copy, so the page
        // cannot find its place by comparing addresses.
        const ListedItem &file = items[c.file];
        JsonDoc doc(script_data(player_page(request("/" + file.name, "play"), folder, file, "/" + file.name).body));
        ASSERT_TRUE(doc.ok());
        yyjson_val *files = yyjson_obj_get(doc.root(), "files");
        EXPECT_EQ(static_cast<int>(yyjson_arr_size(files)), c.count);
        EXPECT_EQ(json_int(doc.root(), "index", -9), c.index);
        // The default is the opposite of the expected value, so a missing field fails instead of
        // passing unnoticed.
        EXPECT_EQ(json_bool(doc.root(), "more_before", !c.before), c.before);
        EXPECT_EQ(json_bool(doc.root(), "more_after", !c.after), c.after);
        EXPECT_EQ(json_str(yyjson_arr_get(files, 0), "name").value_or(""), c.first);
        EXPECT_EQ(json_str(yyjson_arr_get(files, c.index), "name").value_or(""), file.name);
    }
}

TEST(WebPage, HeadAnswersHeadersWithoutTheBody)
{
    Folder folder = folder_of("/", {item("a.mp3")});
    // The page functions only mark the response; the flag is what is checked here, not an empty
    // body.
    EXPECT_TRUE(folder_page(request("/", "", "HEAD"), folder, "/").omit_body);
    EXPECT_FALSE(folder_page(request("/"), folder, "/").omit_body);
    HttpResponse asset;
    ASSERT_TRUE(asset_response(request("/favicon.ico", "", "HEAD"), asset));
    EXPECT_TRUE(asset.omit_body);
}

// The return value tells whether the path belongs to the assets at all. An unknown name below
// /.trovik/ is still answered, with 404, while false leaves the request to the caller.
TEST(WebPage, AssetsAnswerTheirPathsOnly)
{
    struct Case {
        std::string path;
        bool answered;
        int status;
        std::string type, starts;
    };
    // The icon's first bytes are given with a length because a plain literal would end at its
    // first zero byte. The path with two dots is not resolved but simply matches no asset, and
    // /.trovikx shows that the prefix must end at a slash.
    const std::vector<Case> cases = {
        {"/favicon.ico", true, 200, "image/x-icon", std::string("\0\0\1\0", 4)},
        {"/.trovik/app.css", true, 200, "text/css; charset=utf-8", "/*"},
        {"/.trovik/app.js", true, 200, "text/javascript; charset=utf-8", "//"},
        {"/.trovik/none.js", true, 404, "text/plain; charset=utf-8", ""},
        {"/.trovik/../app.js", true, 404, "text/plain; charset=utf-8", ""},
        {"/Music/favicon.ico", false, 0, "", ""},
        {"/.trovikx/app.js", false, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        HttpResponse res;
        ASSERT_EQ(asset_response(request(c.path), res), c.answered);
        if (!c.answered)
            continue;
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(header_of(res, "Content-Type"), c.type);
        // An empty starts matches any body, so the text of the 404 answers is left unchecked.
        EXPECT_EQ(res.body.compare(0, c.starts.size(), c.starts), 0);
    }
}

TEST(WebPage, KnownLengthsTagsCoverArtAndSubtitlesAreShown)
{
    MediaFacts song;
    song.ok = true;
    // 3725.4 seconds are cut to 3725 for the data attribute and shown as 1:02:05, that is 3600 +
    // 120 + 5.
    song.duration_s = 3725.4;
    song.title = "T <1>";
    song.artist = "A & B";
    Folder music = folder_of("/", {item("a.mp3"), item("b.mp3"), item("Cover.JPG"), item("front.jpg")});
    // Facts are looked up by file name. b.mp3 has none, so its row carries -1, an empty length
    // cell and no tag.
    HttpResponse page = folder_page(request("/"), music, "/", {{"a.mp3", song}});
    // Cover.JPG is chosen over front.jpg, and its capital letters do not keep it from being
    // recognised.
    EXPECT_NE(page.body.find("<img class=\"cover\" src=\"/Cover.JPG\""), std::string::npos);
    EXPECT_NE(page.body.find("data-length=\"3725\"><td class=\"name\"><a href=\"/a.mp3?play\">a.mp3</a>"
                             "<span class=\"tag\">A &amp; B - T &lt;1&gt;</span></td><td class=\"length\">1:02:05</td>"),
              std::string::npos);
    EXPECT_NE(page.body.find("data-length=\"-1\"><td class=\"name\"><a href=\"/b.mp3?play\">b.mp3</a></td>"
                             "<td class=\"length\"></td>"),
              std::string::npos);
    EXPECT_NE(page.body.find("?m3u"), std::string::npos);
    EXPECT_EQ(folder_page(request("/"), folder_of("/", {item("notes.txt")}), "/").body.find("?m3u"), std::string::npos)
        << "nothing to play, no playlist";

    // Subtitles belong to a film by the name before the extension. The "en" in f.en.srt becomes
    // label and language, f.vtt has none and gets a general label, and only the first track is the
    // default. g.mp4 shares no name with them and gets no track.
    Folder film = folder_of("/", {item("f.mp4"), item("f.en.srt"), item("f.vtt"), item("g.mp4")});
    std::string player = player_page(request("/f.mp4", "play"), film, *film.find("f.mp4"), "/f.mp4").body;
    EXPECT_NE(player.find("<track kind=\"subtitles\" src=\"/f.en.srt?vtt\" label=\"en\" srclang=\"en\" default>"
                          "<track kind=\"subtitles\" src=\"/f.vtt?vtt\" label=\"Subtitles\"></video>"),
              std::string::npos);
    EXPECT_EQ(player_page(request("/g.mp4", "play"), film, *film.find("g.mp4"), "/g.mp4").body.find("<track"),
              std::string::npos);
}

TEST(WebPage, EveryAssetAPageNamesIsServedAndKeptUntilItChanges)
{
    HttpResponse page = folder_page(request("/"), folder_of("/", {item("a.mp3")}), "/");
    // Collects the addresses with their queries, because the query decides below how long an
    // answer may be kept.
    std::vector<std::string> urls = captures(page.body, "(?:href|src)=\"(/\\.trovik/[^\"]*|/favicon\\.ico)\"");
    ASSERT_EQ(urls.size(), 3u);
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        size_t q = url.find('?');
        HttpRequest req = request(url.substr(0, q), q == std::string::npos ? "" : url.substr(q + 1));
        HttpResponse res;
        ASSERT_TRUE(asset_response(req, res));
        EXPECT_EQ(res.status, 200);
        EXPECT_FALSE(res.body.empty());
        std::string tag = header_of(res, "ETag");
        // An address with a query may be kept for 31536000 seconds, 365 days, without asking
        // again. One without must be checked each time, which the ETag then makes cheap.
        EXPECT_EQ(header_of(res, "Cache-Control"), q == std::string::npos ? "no-cache" : "max-age=31536000, immutable");
        req.headers.emplace_back("if-none-match", tag);
        // The same response object is used again, so the 304 answer also has to clear the body
        // left in it by the first one.
        ASSERT_TRUE(asset_response(req, res));
        EXPECT_EQ(res.status, 304);
        EXPECT_TRUE(res.body.empty());
    }
    HttpResponse stale;
    // A version that is not the current one still gets an answer, but not the long lifetime, or
    // the current file would be kept under the wrong version.
    ASSERT_TRUE(asset_response(request("/.trovik/app.js", "v=0000"), stale));
    EXPECT_EQ(header_of(stale, "Cache-Control"), "no-cache");
}

} // namespace
} // namespace trovik
