// The WebDAV face against a fake drive behind a folder cache: methods, Depth, the three PROPFIND
// forms, escaping of names and hrefs, hostile bodies, and drive failures. Answers are read back with
// a namespace-aware XML parser, so every check also proves the document well-formed.
#include "fake_drive.h"

#include "base/net_text.h"
#include "drive/item_facts.h"
#include "webdav/webdav.h"
#include "webdav/webdav_multistatus.h"
#include "webdav/webdav_propfind.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>

namespace trovik {
namespace {

// ---- a drive of a few folders ---------------------------------------------------------------------

using test::FakeDrive;

constexpr int64_t kMtime = 784111777000; // Sun, 06 Nov 1994 08:49:37 GMT

// All items share one modification time, so the date checks hold for any of them.
ListedItem file(const std::string &name, int64_t size, const std::string &id)
{
    ListedItem e;
    e.name = name;
    e.id = id;
    e.size = size;
    e.mtime_ms = kMtime;
    return e;
}

// A folder gets a size of 4096 on purpose: the tests can then show that a folder's length is left
// out even when the drive lists one.
ListedItem folder(const std::string &name, const std::string &id)
{
    ListedItem e = file(name, 4096, id);
    e.dir = true;
    return e;
}

// ---- reading a multistatus back ---------------------------------------------------------------------

struct Prop {
    std::string status; // "200", "404"
    std::string text;   // character data; "<collection>" for a resourcetype holding DAV:collection
};
using Props = std::map<std::string, Prop>; // "DAV: getetag", "urn:x color" -> its propstat
using Responses = std::map<std::string, Props>; // by href, as sent

// Collects a multistatus from the parser's callbacks. The stack holds the open elements, so a
// property is an element with four ancestors: multistatus, response, propstat and prop. Properties
// gather in current until their propstat closes, then in pending until their response closes, then
// in out under the href.
struct Reader {
    Responses out;
    std::vector<std::string> stack;
    std::string text, href, status;
    Props pending, current;
    std::string prop;
    int responses = 0;

    static void start(void *d, const XML_Char *name, const XML_Char **)
    {
        auto *r = static_cast<Reader *>(d);
        std::string n = name;
        // The depth is tested before the new name is pushed, so size 4 means that this element is
        // itself a property, and size 5 that it lies directly inside one.
        if (r->stack.size() == 4 && r->stack[3] == "DAV: prop")
            r->prop = n;
        if (r->stack.size() == 5 && n == "DAV: collection")
            r->current[r->prop].text = "<collection>";
        // Makes an entry even for an empty element, so a property without a value still counts as
        // present.
        if (r->stack.size() == 4 && r->stack[3] == "DAV: prop")
            r->current[n];
        r->stack.push_back(n);
        // Text starts afresh at each element, so what an end tag finds belongs to the element just
        // closed if it had no children.
        r->text.clear();
    }
    static void end(void *d, const XML_Char *)
    {
        auto *r = static_cast<Reader *>(d);
        // The name is copied before the pop. After the pop the stack has the same depth that the
        // start handler saw for this element.
        std::string n = r->stack.back();
        r->stack.pop_back();
        // A status reads "HTTP/1.1 200 OK", so the three characters from offset 9 are the code. A
        // property's text is stored only where none is set yet, which keeps the "<collection>"
        // mark from being overwritten.
        if (n == "DAV: href")
            r->href = r->text;
        else if (n == "DAV: status")
            r->status = r->text.substr(9, 3);
        else if (r->stack.size() == 4 && r->stack[3] == "DAV: prop" && r->current[n].text.empty())
            r->current[n].text = r->text;
        else if (n == "DAV: propstat") {
            // The status follows the properties in a propstat, so it can be joined to them only
            // here, when the propstat closes.
            for (auto &[k, v] : r->current)
                r->pending[k] = {r->status, v.text};
            // The next propstat of the same response has its own status and must not pick up these
            // properties again.
            r->current.clear();
        } else if (n == "DAV: response") {
            // A map would hide a second response for one href, so it is reported before it
            // overwrites the first.
            EXPECT_EQ(r->out.count(r->href), 0u) << "two responses for " << r->href;
            r->out[r->href] = std::move(r->pending);
            r->pending.clear();
            r->responses++;
        }
    }
    // The parser may hand over one run of text in several calls, so pieces are appended and not
    // assigned.
    static void chars(void *d, const XML_Char *s, int len) { static_cast<Reader *>(d)->text.append(s, len); }
};

Responses read_multistatus(const std::string &xml)
{
    Reader r;
    // The parser joins namespace and local name with a space, as in "DAV: getetag". A name in no
    // namespace comes without one, as "plain".
    XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
    XML_SetUserData(p, &r);
    XML_SetElementHandler(p, Reader::start, Reader::end);
    XML_SetCharacterDataHandler(p, Reader::chars);
    // The document goes in as one final piece, so anything left open at its end is an error too.
    bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(p)) << "\n" << xml;
    XML_ParserFree(p);
    EXPECT_EQ(r.responses, static_cast<int>(r.out.size()));
    return r.out;
}

// The whole body of a response, drained through its pull callback in pieces of at most max bytes.
std::string body_of(const HttpResponse &r, size_t max = 4096)
{
    // A short answer has its text in body and no callback; both kinds are read through this one
    // function.
    if (!r.pull)
        return r.body;
    std::string out;
    std::vector<char> buf(max);
    // The bound ends the loop even if a callback goes on giving bytes for ever.
    for (int guard = 0; guard < 10000000; guard++) {
        // The callback is asked by offset, which is the number of bytes received so far, and may
        // give fewer than max.
        long n = r.pull(out.size(), buf.data(), max);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// Case counts here as well, so a header written in another case reads as missing.
std::string header(const HttpResponse &r, const std::string &name)
{
    for (const auto &[k, v] : r.headers)
        if (k == name)
            return v;
    return "";
}

// ---- the fixture ------------------------------------------------------------------------------------

class WebDavTest : public ::testing::Test {
protected:
    // The three are built in this order because each takes the one before: the cache reads the
    // drive, and the WebDAV face reads the cache. Counting drive.lists therefore counts the
    // cache's misses.
    FakeDrive drive;
    FolderCache cache{drive, std::chrono::seconds(60)};
    WebDav dav{cache, ""};

    void SetUp() override
    {
        drive.folders["/"];
        drive.add("/", folder("Music", "ID-MUSIC"));
        drive.add("/", file("notes.txt", 12, "ID-NOTES"));
        // The names in this folder are chosen for what they need: markup characters, quotes,
        // letters outside ASCII, and a space in a folder's name.
        drive.add("/Music", file("Aria.flac", 1234567, "ID-ARIA"));
        drive.add("/Music", file("a & b <c>.mp3", 5, "ID-AMP"));
        drive.add("/Music", file("Ça m'étonne \"live\".mkv", 7, "ID-CA"));
        drive.add("/Music", folder("Live Sets", "ID-LIVE"));
        drive.add("/Music/Live Sets", file("Encore.wav", 9, "ID-ENC"));
    }

    // A null depth sends no Depth header, while "" sends one with an empty value; the two are
    // answered differently. Passing a face sends the request to it instead of the fixture's own.
    HttpResponse send(const std::string &method, const std::string &path, const char *depth,
                      std::string body = "", WebDav *face = nullptr)
    {
        HttpRequest req;
        req.method = method;
        req.version = "HTTP/1.1";
        req.path = path;
        // Target and path are the same text here. The test where they differ, by escapes or a
        // query, builds its requests itself.
        req.raw_target = path;
        if (depth)
            req.headers.emplace_back("depth", depth);
        req.body = std::move(body);
        return (face ? face : &dav)->handle(req, path);
    }

    // For requests that must succeed: checks the 207 and the content type, then gives the parsed
    // responses by href.
    Responses propfind(const std::string &path, const char *depth, const std::string &body = "")
    {
        HttpResponse r = send("PROPFIND", path, depth, body);
        EXPECT_EQ(r.status, 207) << body_of(r);
        EXPECT_EQ(header(r, "Content-Type"), "application/xml; charset=utf-8");
        return read_multistatus(body_of(r));
    }
};

// Opens a request body with D bound to DAV:. Each user adds the form it wants and the closing tag.
const std::string kDav = "<D:propfind xmlns:D=\"DAV:\">";

TEST_F(WebDavTest, OptionsAdvertisesClassOneAndTheReadMethods)
{
    HttpResponse r = send("OPTIONS", "/Music", nullptr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "DAV"), "1");
    EXPECT_EQ(header(r, "Allow"), "OPTIONS, GET, HEAD, PROPFIND");
    EXPECT_TRUE(dav.handles("OPTIONS"));
    EXPECT_TRUE(dav.handles("PROPFIND"));
    // GET and HEAD are in the Allow list but are not claimed by this face, which leaves them to
    // its caller. The lower-case "propfind" shows that method names are matched with their case.
    for (const char *m : {"GET", "HEAD", "POST", "propfind"})
        EXPECT_FALSE(dav.handles(m)) << m;
}

TEST_F(WebDavTest, WriteMethodsAnswer405WithAllow)
{
    for (const char *m : {"PUT", "DELETE", "MKCOL", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK"}) {
        // Write methods are claimed so that this face can refuse them itself, with its own Allow
        // list.
        EXPECT_TRUE(dav.handles(m)) << m;
        HttpResponse r = send(m, "/Music/Aria.flac", "0", "<x/>");
        EXPECT_EQ(r.status, 405) << m;
        EXPECT_EQ(header(r, "Allow"), "OPTIONS, GET, HEAD, PROPFIND") << m;
    }
    EXPECT_EQ(drive.lists, 0) << "a refused write listed the drive";
}

TEST_F(WebDavTest, DepthZeroOneAndRefusedDepths)
{
    // Depth 0 gives the folder alone. Depth 1 adds its four items, which makes five responses, and
    // folders end in a solidus in their hrefs.
    EXPECT_EQ(propfind("/Music", "0").size(), 1u);
    Responses one = propfind("/Music", "1");
    EXPECT_EQ(one.size(), 5u);
    EXPECT_EQ(one.count("/Music/"), 1u);
    EXPECT_EQ(one.count("/Music/Live%20Sets/"), 1u);
    for (const char *depth : {"1", "infinity", static_cast<const char *>(nullptr)})
        EXPECT_EQ(propfind("/Music/Aria.flac", depth).size(), 1u) << "any Depth of a file is the file";
    // The root itself, Music and notes.txt.
    EXPECT_EQ(propfind("/", "1").size(), 3u);

    struct Case {
        // On a folder, a missing Depth counts as infinity and is refused with 403, in either case
        // of the word.
        const char *depth;
        int status;
    } cases[] = {{nullptr, 403}, {"infinity", 403}, {"Infinity", 403}, {"2", 400}, {"", 400}, {"01", 400}};
    for (const Case &c : cases) {
        // The malformed values are sent to a file. A file accepts any valid Depth, so the 400 must
        // come from the value itself.
        HttpResponse r = send("PROPFIND", c.status == 400 ? "/Music/Aria.flac" : "/", c.depth);
        EXPECT_EQ(r.status, c.status) << (c.depth ? c.depth : "(none)");
        if (c.status == 403) {
            // The 403 body names the condition that failed, so a client can tell it from a refusal
            // of access.
            EXPECT_NE(r.body.find("<D:propfind-finite-depth/>"), std::string::npos) << r.body;
        }
    }
}

// The request as the server hands it in: the target as sent and its path decoded, for the drive
// path the router made of it.
TEST_F(WebDavTest, APathNamesItsEntryOneWay)
{
    // The drive path is the same for many spellings, so the face has to judge the target as sent.
    // "/Music%2F" decodes to "/Music/" but is refused, because an escaped solidus would give one
    // entry a second name.
    struct Case {
        const char *method, *sent, *decoded, *drive_path;
        // More than one value means the header is sent more than once. That is refused even when
        // the values agree, as in "0" and "0".
        std::vector<const char *> depths;
        int status;
    } cases[] = {
        {"PROPFIND", "/Music/", "/Music/", "/Music", {"0"}, 207},
        {"PROPFIND", "//Music", "//Music", "/Music", {"0"}, 400}, // the href "//Music/" would name a host
        {"PROPFIND", "/Music//Live%20Sets", "/Music//Live Sets", "/Music/Live Sets", {"0"}, 400},
        {"PROPFIND", "/Music/Live%20Sets//", "/Music/Live Sets//", "/Music/Live Sets", {"0"}, 400},
        {"PROPFIND", "/Music%2FLive%20Sets", "/Music/Live Sets", "/Music/Live Sets", {"0"}, 400},
        {"PROPFIND", "/Music%2f?x=%2F", "/Music/", "/Music", {"0"}, 400},
        {"PROPFIND", "/Music?x=%2F//", "/Music", "/Music", {"0"}, 207}, // the query is no part of the path
        {"OPTIONS", "//", "//", "/", {}, 400},
        {"PROPFIND", "/Music", "/Music", "/Music", {"1", "0"}, 400},
        {"PROPFIND", "/Music", "/Music", "/Music", {"0", "0"}, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.sent);
        HttpRequest req;
        req.method = c.method;
        req.version = "HTTP/1.1";
        req.raw_target = c.sent;
        req.path = c.decoded;
        for (const char *d : c.depths)
            req.headers.emplace_back("depth", d);
        HttpResponse r = dav.handle(req, c.drive_path);
        EXPECT_EQ(r.status, c.status) << body_of(r);
        if (c.status == 207) {
            // Asked with or without the final solidus, the folder answers under the one href that
            // has it.
            EXPECT_EQ(read_multistatus(body_of(r)).count("/Music/"), 1u);
        }
    }
}

TEST_F(WebDavTest, AllpropGivesEveryLivePropertyOfFilesAndFolders)
{
    // An empty body asks for the same as allprop, so both go through the same checks.
    for (const std::string &body : {std::string(), kDav + "<D:allprop/></D:propfind>"}) {
        Responses rs = propfind("/Music", "1", body);
        const Props &f = rs.at("/Music/Aria.flac");
        // A file has the property with an empty value; at() would throw if it were left out.
        EXPECT_EQ(f.at("DAV: resourcetype").text, "");
        EXPECT_EQ(f.at("DAV: getcontentlength").text, "1234567");
        // The same moment is written in two formats: getlastmodified as an HTTP date, creationdate
        // in ISO 8601.
        EXPECT_EQ(f.at("DAV: getlastmodified").text, "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(f.at("DAV: creationdate").text, "1994-11-06T08:49:37Z");
        EXPECT_EQ(f.at("DAV: getcontenttype").text, "audio/flac");
        EXPECT_EQ(f.at("DAV: displayname").text, "Aria.flac");
        const std::string etag = f.at("DAV: getetag").text;
        // A size above 2 means that something stands between the quotes.
        EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
        for (const auto &[name, p] : f)
            EXPECT_EQ(p.status, "200") << name;

        const Props &d = rs.at("/Music/Live%20Sets/");
        // The folder was listed with a size, and its length must still be absent.
        EXPECT_EQ(d.at("DAV: resourcetype").text, "<collection>");
        EXPECT_EQ(d.count("DAV: getcontentlength"), 0u);
        EXPECT_EQ(d.count("DAV: getcontenttype"), 0u);
        EXPECT_EQ(d.at("DAV: displayname").text, "Live Sets");
    }
    // The drive's root has no listed item of its own: no name, time or tag to give.
    const Props root = propfind("/", "0").at("/");
    EXPECT_EQ(root.at("DAV: resourcetype").text, "<collection>");
    // Only resourcetype is given, and with Depth 0 the items of the root are not in the answer
    // either.
    EXPECT_EQ(root.size(), 1u);
}

TEST_F(WebDavTest, EtagsFollowIdSizeAndTime)
{
    ListedItem a = file("x", 5, "ID-1");
    ListedItem b = a;
    EXPECT_EQ(item_etag(a), item_etag(b));
    // The unary plus turns each lambda into a plain function pointer, so the list has one element
    // type. Every round starts from a fresh copy of a, so a single field differs each time.
    for (auto change : {+[](ListedItem &e) { e.id = "ID-2"; }, +[](ListedItem &e) { e.size = 6; },
                        +[](ListedItem &e) { e.mtime_ms += 1; }}) {
        b = a;
        change(b);
        EXPECT_NE(item_etag(a), item_etag(b));
    }
}

TEST_F(WebDavTest, PropnameNamesThePropertiesWithoutValues)
{
    Responses rs = propfind("/Music", "1", kDav + "<D:propname/></D:propfind>");
    const Props &f = rs.at("/Music/Aria.flac");
    // The seven are resourcetype, getcontentlength, getlastmodified, creationdate, getcontenttype,
    // displayname and getetag. A folder has five, without the length and the type.
    EXPECT_EQ(f.size(), 7u);
    for (const auto &[name, p] : f) {
        EXPECT_EQ(p.status, "200") << name;
        // The reader marks a collection with text of its own, but a file's resourcetype is empty,
        // so any text here would be a value.
        EXPECT_EQ(p.text, "") << name;
    }
    EXPECT_EQ(rs.at("/Music/Live%20Sets/").size(), 5u) << "a folder has no length or type";
}

TEST_F(WebDavTest, NamedPropertiesAndUnknownOnesIn404)
{
    // The body names getetag twice, a namespace with an escaped ampersand, and an element in no
    // namespace. All of these names have to come back in a well-formed answer.
    const std::string body = kDav + "<D:prop><D:getcontentlength/><D:getetag/><D:lockdiscovery/>"
                                    "<z:color xmlns:z=\"urn:x&amp;y\"/><plain xmlns=\"\"/><D:getetag/></D:prop>"
                                    "</D:propfind>";
    Responses rs = propfind("/Music", "1", body);
    const Props &f = rs.at("/Music/a%20%26%20b%20%3Cc%3E.mp3");
    // Six elements with one repeated leave five names: two with values and three unknown.
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(f.at("DAV: getcontentlength").status, "200");
    EXPECT_EQ(f.at("DAV: getcontentlength").text, "5");
    EXPECT_EQ(f.at("DAV: getetag").status, "200");
    EXPECT_EQ(f.at("DAV: lockdiscovery").status, "404");
    EXPECT_EQ(f.at("urn:x&y color").status, "404");
    EXPECT_EQ(f.at("plain").status, "404");
    // The same request for the folder moves the length to the 404 group, so what is known is
    // decided for each item and not once for the request.
    const Props &d = rs.at("/Music/");
    EXPECT_EQ(d.at("DAV: getcontentlength").status, "404") << "a folder has no length";
    EXPECT_EQ(d.at("DAV: getetag").status, "200");

    // Only unknown properties: one propstat, the 404 one.
    const Props only = propfind("/notes.txt", "0", kDav + "<D:prop><q:a xmlns:q=\"urn:q\"/></D:prop></D:propfind>")
                           .at("/notes.txt");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only.at("urn:q a").status, "404");

    // allprop with include: the live ones once, the unknown one in 404.
    const Props inc = propfind("/notes.txt", "0",
                                kDav + "<D:allprop/><D:include><D:getetag/><q:b xmlns:q=\"urn:q\"/></D:include>"
                                       "</D:propfind>")
                           .at("/notes.txt");
    // Seven live properties and the one unknown. Naming getetag again under include adds nothing
    // to the count.
    EXPECT_EQ(inc.size(), 8u);
    EXPECT_EQ(inc.at("DAV: getetag").status, "200");
    EXPECT_EQ(inc.at("urn:q b").status, "404");
}

TEST_F(WebDavTest, NamesAreEscapedAndHrefsPercentEncoded)
{
    // Added before the first PROPFIND, because the cache would otherwise go on answering from a
    // listing without it.
    drive.add("/Music", file(std::string("bell\x07") + ".txt", 1, "ID-BELL"));
    Responses rs = propfind("/Music", "1");
    // An href carries the UTF-8 bytes of a name as escapes, so "Ç" becomes %C3%87, and it can
    // carry the control byte as %07. The display name goes through XML, where that byte is
    // replaced by U+FFFD, the three bytes EF BF BD.
    struct Case {
        const char *href, *displayname;
    } cases[] = {
        {"/Music/a%20%26%20b%20%3Cc%3E.mp3", "a & b <c>.mp3"},
        {"/Music/%C3%87a%20m%27%C3%A9tonne%20%22live%22.mkv", "Ça m'étonne \"live\".mkv"},
        {"/Music/Live%20Sets/", "Live Sets"},
        {"/Music/bell%07.txt", "bell\xEF\xBF\xBD.txt"}, // XML cannot carry the control byte
    };
    for (const Case &c : cases) {
        ASSERT_EQ(rs.count(c.href), 1u) << c.href;
        EXPECT_EQ(rs.at(c.href).at("DAV: displayname").text, c.displayname) << c.href;
    }
    // The requested path is encoded too, and the mount prefix goes before it.
    WebDav prefixed(cache, "/my dav");
    // The cache is shared with the fixture's face; only the prefix differs. Its space is encoded
    // like those in the path.
    HttpResponse r = send("PROPFIND", "/Music/Live Sets", "1", "", &prefixed);
    Responses p = read_multistatus(body_of(r));
    EXPECT_EQ(p.count("/my%20dav/Music/Live%20Sets/"), 1u);
    EXPECT_EQ(p.count("/my%20dav/Music/Live%20Sets/Encore.wav"), 1u);
}

TEST_F(WebDavTest, ListingsComeFromTheFolderCache)
{
    propfind("/Music", "1");
    propfind("/Music", "1");
    propfind("/Music/Aria.flac", "0");
    // The second round is answered from what was kept, and so is the file, whose entry is found in
    // the listing of its folder.
    EXPECT_EQ(drive.lists, 2) << "/ once for the entry, /Music once for its items";
}

TEST_F(WebDavTest, LargeFoldersStreamTheSameDocument)
{
    // Each clip's size is its number, so a value that has slipped to a neighbour would show.
    for (int i = 0; i < 1500; i++)
        drive.add("/Music/Live Sets", file("clip " + std::to_string(i) + ".wav", i, "ID-C" + std::to_string(i)));
    HttpResponse r = send("PROPFIND", "/Music/Live Sets", "1");
    ASSERT_EQ(r.status, 207);
    // The test further reads this answer by offset in two different piece sizes, which needs the
    // callback.
    ASSERT_TRUE(r.pull) << "a long listing is pulled, not held whole";
    const std::string whole = body_of(r, 1 << 16);
    HttpResponse again = send("PROPFIND", "/Music/Live Sets", "1");
    // Pieces of 7 bytes cut through tags, escapes and multi-byte characters, so each pull has to
    // go on exactly where the last one stopped.
    EXPECT_EQ(body_of(again, 7), whole) << "pieces of any size give the same document";
    Responses rs = read_multistatus(whole);
    // 1500 clips, Encore.wav from the fixture and the folder itself.
    EXPECT_EQ(rs.size(), 1502u);
    EXPECT_EQ(rs.at("/Music/Live%20Sets/clip%201499.wav").at("DAV: getcontentlength").text, "1499");
}

TEST_F(WebDavTest, DriveFailuresMapToStatusesWithoutTheLibrarysMessage)
{
    // The message holds a word that is searched for in each answer below, to show that the
    // library's text is not passed on.
    drive.failures["/Music"] = {ZOREL_E_AUTH, "", "token tok-SECRET rejected"};
    drive.failures["/Slow"] = {ZOREL_E_RATE, "", "throttled"};
    drive.add("/", folder("Slow", "ID-SLOW"));
    drive.add("/", folder("Gone", "ID-GONE"));
    drive.failures["/Gone"] = {ZOREL_E_NOTFOUND, "", "gone"};
    drive.add("/", folder("Unset", "ID-UNSET"));
    drive.failures["/Unset"] = {ZOREL_E_CONFIG, "", "ClientSecret is required"};
    // Which listing a request needs decides its status. "/Music" with Depth 0 is found in the
    // root's listing and succeeds, although listing the folder itself fails. "/Music/x" needs that
    // listing even with Depth 0 and answers 502. "/Nope" is missing from a listing that works, so
    // it is 404.
    struct Case {
        const char *path, *depth;
        int status;
    } cases[] = {{"/Music", "1", 502}, {"/Music", "0", 207},   {"/Slow", "1", 503}, {"/Gone", "1", 404},
                 {"/Nope", "0", 404},  {"/Music/x", "0", 502}, {"/Unset", "1", 500}};
    for (const Case &c : cases) {
        // Each row starts with nothing kept, so no answer rests on a listing made for the row
        // before.
        cache.clear();
        HttpResponse r = send("PROPFIND", c.path, c.depth);
        EXPECT_EQ(r.status, c.status) << c.path << " Depth " << c.depth;
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
        if (c.status == 503) {
            EXPECT_EQ(header(r, "Retry-After"), "5");
        }
    }
}

// ---- hostile and malformed bodies -------------------------------------------------------------------

std::string billion_laughs()
{
    // The first entity is the two letters "ha", and each later one names the one before it ten
    // times. The ninth thus stands for 2 x 10^9 bytes, in a document of less than 1 KiB.
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE D:propfind [\n<!ENTITY l0 \"ha\">\n";
    for (int i = 1; i < 10; i++) {
        doc += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; j++)
            doc += "&l" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    // The last entity is used inside a property, so a parser that expanded entities would have to
    // do it here.
    return doc + "]>\n" + kDav + "<D:prop><D:displayname>&l9;</D:displayname></D:prop></D:propfind>";
}

// The highest resident size the process has had, which Linux gives in KiB. It does not fall when
// memory is freed, so it also shows a short peak between two readings.
long peak_rss_kib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The resident size at this moment. The number follows the six characters of "VmRSS:", and
// std::stol skips the blanks before it. Without such a line the result is 0.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

TEST_F(WebDavTest, HostileAndMalformedBodiesAreRefused)
{
    std::string many = kDav + "<D:prop>";
    // The loop runs up to and including the limit, which makes one property too many. Each has a
    // name of its own, since repeated names are counted once.
    for (size_t i = 0; i <= kPropfindPropLimit; i++)
        many += "<p" + std::to_string(i) + " xmlns=\"urn:m\"/>";
    many += "</D:prop></D:propfind>";
    // The bodies fall into three kinds: those with a document type, those that are bad XML or no
    // valid propfind, and those too large. A body of blanks one byte over the limit gets 413 and
    // not the 400 of a short blank one, so size is judged before content.
    struct Case {
        const char *what;
        std::string body;
        int status;
    } cases[] = {
        {"billion laughs", billion_laughs(), 400},
        {"a harmless document type", "<!DOCTYPE D:propfind>" + kDav + "<D:allprop/></D:propfind>", 400},
        {"an external entity", "<!DOCTYPE D:propfind SYSTEM \"file:///etc/passwd\">" + kDav + "<D:allprop/></D:propfind>",
         400},
        {"an undefined entity", kDav + "<D:prop><D:displayname>&x;</D:displayname></D:prop></D:propfind>", 400},
        {"not well-formed", "<foo>", 400},
        {"an empty namespace prefix", kDav + "<D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>", 400},
        {"propfind outside DAV:", "<propfind><allprop/></propfind>", 400},
        {"another root", "<D:prop xmlns:D=\"DAV:\"/>", 400},
        {"no form", kDav + "</D:propfind>", 400},
        {"two forms", kDav + "<D:allprop/><D:propname/></D:propfind>", 400},
        {"include without allprop", kDav + "<D:propname/><D:include/></D:propfind>", 400},
        {"whitespace only", " \r\n", 400},
        {"too many properties", many, 400},
        {"over the body cap", std::string(kPropfindBodyLimit + 1, ' '), 413},
        {"10 MiB", kDav + std::string(10 << 20, ' ') + "<D:allprop/></D:propfind>", 413},
    };
    // The loop variable is not const because the body is moved out of it, which spares a copy of
    // the 10 MiB one.
    for (Case &c : cases) {
        HttpResponse r = send("PROPFIND", "/Music", "1", std::move(c.body));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    EXPECT_EQ(drive.lists, 0) << "a refused body reached the drive";
}

TEST_F(WebDavTest, XmlBombsCostNoMemory)
{
    // Built before the first readings, so its own memory is not counted against the parser.
    const std::string bomb = billion_laughs();
    const long peak = peak_rss_kib(), resident = resident_kib();
    // Twenty rounds let a small loss in each add up to something that can be seen.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(send("PROPFIND", "/Music", "1", bomb).status, 400);
    // Expanded, the bomb would be 2 GB of text; refused at its document type, it is never expanded.
    EXPECT_LT(peak_rss_kib() - peak, 4 * 1024);
    // The peak catches memory that was taken and given back, the resident size catches what was
    // kept. Each may grow by less than 4 MiB.
    EXPECT_LT(resident_kib() - resident, 4 * 1024);
}

TEST(PropfindParse, FormsAndNames)
{
    // One object takes all three parses, so each has to replace what the last one left. The final
    // list would show any leftovers.
    PropfindBody b;
    ASSERT_EQ(parse_propfind("", b), PropfindParse::Ok);
    // An empty body is no error and means allprop, while the blank body in the test above is
    // refused.
    EXPECT_EQ(b.kind, PropfindBody::Kind::AllProp);
    ASSERT_EQ(parse_propfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><propname/>"
                             "<x:ext xmlns:x=\"urn:e\"/></propfind>",
                             b),
              PropfindParse::Ok);
    // The element from another namespace beside propname is passed over and does not count as a
    // second form.
    EXPECT_EQ(b.kind, PropfindBody::Kind::PropName);
    ASSERT_EQ(parse_propfind("<a:propfind xmlns:a=\"DAV:\"><a:prop><a:getetag><a:inner/></a:getetag>"
                             "<getetag xmlns=\"urn:other\"/><a:getetag/></a:prop></a:propfind>",
                             b),
              PropfindParse::Ok);
    EXPECT_EQ(b.kind, PropfindBody::Kind::Prop);
    // The names keep the order of first use. The second DAV: getetag is dropped, the one in
    // another namespace is kept, and the element nested inside a property is not taken for a
    // property.
    EXPECT_EQ(b.props, (std::vector<PropName>{{"DAV:", "getetag"}, {"urn:other", "getetag"}}));
}

TEST(WebDavText, HttpDatesAndPathEncoding)
{
    // Times are in milliseconds, so 1000 is one second after the epoch.
    EXPECT_EQ(http_date(0 + 1000), "Thu, 01 Jan 1970 00:00:01 GMT");
    // The last 999 milliseconds are cut off, not rounded up to the next second. The date is the
    // leap day of a year divisible by 400.
    EXPECT_EQ(http_date(951782400999), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(iso8601_utc(4102444799000), "2099-12-31T23:59:59Z");
    // The solidus and the marks "~", "-", "_" and "." stay as they are, while the percent sign
    // itself becomes %25, so decoding gives back the same path.
    EXPECT_EQ(percent_encode_path("/a b/c%d/~x-y_z.e/"), "/a%20b/c%25d/~x-y_z.e/");
    // "ü" is two bytes in UTF-8 and so gives two escapes. "?" and "#" are escaped because they
    // would otherwise end the path and begin a query or a fragment.
    EXPECT_EQ(percent_encode_path("/ü?#"), "/%C3%BC%3F%23");
}

} // namespace
} // namespace trovik
