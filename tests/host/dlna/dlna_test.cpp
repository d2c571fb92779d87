// The media server's ContentDirectory and actions against a fake drive behind the drive view:
// object ids and the paths they name, pages answered from one listing, what each kind of file
// becomes, what the media index knows of a file going with it, the UPnP errors, the service table the SCPDs and SOAP answers are made from, and the
// device UUID.
#include "fake_drive.h"
#include "read_fixtures.h"

#include "dlna/content_directory.h"
#include "dlna/dlna_actions.h"
#include "dlna/dlna_description.h"
#include "dlna/dlna_media.h"
#include "dlna/dlna_server.h"
#include "media/media_index.h"

#include <gtest/gtest.h>

#include <set>

namespace trovik {
namespace {

using test::FakeDrive;

// The base that the content directory is expected to put before the path in each media, cover and
// subtitle URL.
constexpr const char *kOrigin = "http://192.0.2.7:8765";
// The expected tail of a media file's protocolInfo, after the MIME type and, for MP3, the profile
// name.
constexpr const char *kFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Builds a listing entry as the fake drive returns it. A folder gets size -1 whatever size is
// passed, and the id follows from the name alone, so equal names in two folders share an id.
ListedItem entry(const std::string &name, bool dir = false, int64_t size = 10)
{
    ListedItem e;
    e.name = name;
    e.dir = dir;
    e.size = dir ? -1 : size;
    e.id = "ID-" + name;
    return e;
}

// The values of one attribute of the DIDL-Lite's objects (item and container elements), in order.
std::vector<std::string> attributes(const std::string &didl, const std::string &name)
{
    std::vector<std::string> out;
    for (size_t at = didl.find('<'); at != std::string::npos; at = didl.find('<', at + 1)) {
        // The space after the element name keeps closing tags and longer names out.
        if (didl.compare(at, 6, "<item ") != 0 && didl.compare(at, 11, "<container ") != 0)
            continue;
        const std::string tag = didl.substr(at, didl.find('>', at) - at);
        // The space before the name keeps "id" from matching inside "parentID". An object without
        // the attribute adds nothing, so the result can be shorter than the number of objects.
        const size_t value = tag.find(" " + name + "=\"");
        if (value != std::string::npos) {
            // Skips the space, the equals sign and the opening quote: for id that is 2 + 3 = 5
            // characters on from the match.
            const size_t begin = value + name.size() + 3;
            out.push_back(tag.substr(begin, tag.find('"', begin) - begin));
        }
    }
    return out;
}

// Whether text is a lower-case RFC 4122 UUID of version 5.
bool name_based_uuid(const std::string &text)
{
    // The length is tested first, which keeps the two fixed positions inside the text: 14 holds
    // the version digit and 19 the variant.
    if (text.size() != 36 || text[14] != '5' || std::string("89ab").find(text[19]) == std::string::npos)
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        // Dashes at these four places give the groups 8-4-4-4-12; the other places must hold
        // lower-case hex digits.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::string("0123456789abcdef").find(text[i]) == std::string::npos)
            return false;
    }
    return true;
}

// A content directory that serves /Media, so that folder is object "0". Every test gets its own
// drive and view, and with them an empty cache.
class ContentDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        drive.add("/", entry("Media", true));
        // Lies beside the served folder, so an id that climbs out with ".." names a file that does
        // exist and must still be refused.
        drive.add("/", entry("readme.txt"));
        drive.add("/Media", entry("Live", true));
        drive.add("/Media", entry("a & \"b\".mp3", false, 1234));
        drive.add("/Media", entry("film.mkv"));
        drive.add("/Media", entry("photo.JPG"));
        // Has no media class and so must not appear among the children.
        drive.add("/Media", entry("notes.txt"));
        drive.add("/Media/Live", entry("x.flac"));
        // With x.flac this makes 301 media files, enough for pages that start, end or lie past the
        // last one.
        for (int i = 0; i < 300; i++)
            drive.add("/Media/Live", entry("t" + std::to_string(1000 + i) + ".ogg"));
    }

    BrowseAnswer browse(const std::string &id, const std::string &flag, unsigned start = 0, unsigned count = 0)
    {
        // The fields are id, flag, filter, start and count. A count of 0 asks for everything from
        // the start to the end.
        return content.browse({id, flag, "*", start, count}, kOrigin);
    }

    // The order matters: the view is built on the drive and the content directory on the view, and
    // they are destroyed in reverse.
    FakeDrive drive;
    DriveView view{drive, DriveViewOptions{}};
    ContentDirectory content{view, "/Media", "trovik: /Media"};
};

TEST_F(ContentDirectoryTest, ChildrenAreTheFoldersAndMediaFilesWithTheirClassesAndUrls)
{
    BrowseAnswer a = browse("0", "BrowseDirectChildren");
    ASSERT_EQ(a.error, 0) << a.error_text;
    EXPECT_EQ(a.returned, 4u);
    EXPECT_EQ(a.total, 4u);
    // An id is "0" followed by the path below the served folder, percent-encoded: the name a &
    // "b".mp3 becomes a%20%26%20%22b%22.mp3. The folder comes before the files.
    EXPECT_EQ(attributes(a.result, "id"),
              (std::vector<std::string>{"0/Live", "0/a%20%26%20%22b%22.mp3", "0/film.mkv", "0/photo.JPG"}));
    EXPECT_EQ(attributes(a.result, "parentID"), std::vector<std::string>(4, "0"));
    // The same name is written in two ways: the title is XML text, where & is escaped and the
    // quotes stay, while the URL is percent-encoded.
    for (const char *part :
         {"<container id=\"0/Live\"", "<upnp:class>object.container.storageFolder</upnp:class>",
          "<dc:title>a &amp; \"b\".mp3</dc:title>", "<upnp:class>object.item.audioItem.musicTrack</upnp:class>",
          "<upnp:class>object.item.videoItem</upnp:class>", "<upnp:class>object.item.imageItem.photo</upnp:class>",
          ">http://192.0.2.7:8765/a%20%26%20%22b%22.mp3</res>", "size=\"1234\""})
        EXPECT_NE(a.result.find(part), std::string::npos) << part << "\n" << a.result;
    EXPECT_NE(a.result.find(std::string("protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;") + kFeatures), std::string::npos);
    EXPECT_EQ(a.result.find("notes.txt"), std::string::npos);
    EXPECT_EQ(a.result.find("childCount"), std::string::npos) << "a child folder's count needs its listing";
}

TEST_F(ContentDirectoryTest, PagesAreSlicesOfOneListing)
{
    BrowseAnswer whole = browse("0/Live", "BrowseDirectChildren");
    // Asserted because the slices below are cut from this listing.
    ASSERT_EQ(whole.total, 301u);
    const std::vector<std::string> ids = attributes(whole.result, "id");
    ASSERT_EQ(ids.size(), 301u);
    // Taken after the folder has been listed once, so the pages that follow must leave it
    // unchanged.
    const int lists = drive.lists;
    struct Page {
        unsigned start, count;
    };
    for (Page p : {Page{0, 1}, Page{0, 50}, Page{250, 100}, Page{300, 5}, Page{301, 5}, Page{9999, 1}, Page{7, 0}}) {
        BrowseAnswer a = browse("0/Live", "BrowseDirectChildren", p.start, p.count);
        // Clamped as the server must do it, which also keeps the iterators inside ids. Start 250
        // with count 100 ends at 301 and gives 51 objects; start 9999 gives none, while the total
        // stays 301.
        const size_t first = std::min<size_t>(p.start, ids.size());
        const size_t end = p.count ? std::min<size_t>(ids.size(), first + p.count) : ids.size();
        EXPECT_EQ(attributes(a.result, "id"), std::vector<std::string>(ids.begin() + first, ids.begin() + end))
            << p.start << "+" << p.count;
        EXPECT_EQ(a.returned, end - first);
        EXPECT_EQ(a.total, 301u);
    }
    EXPECT_EQ(drive.lists, lists) << "a cached folder's pages list nothing";
}

TEST_F(ContentDirectoryTest, MetadataOfTheRootAFolderAndAnItem)
{
    BrowseAnswer root = browse("", "BrowseMetadata"); // some TVs send no id for the root
    EXPECT_EQ(attributes(root.result, "id"), std::vector<std::string>{"0"});
    // The root has no parent object and says so with -1.
    EXPECT_EQ(attributes(root.result, "parentID"), std::vector<std::string>{"-1"});
    // The same four children as in a browse of the folder; notes.txt is not counted.
    EXPECT_NE(root.result.find("childCount=\"4\""), std::string::npos) << root.result;
    EXPECT_NE(root.result.find("<dc:title>trovik: /Media</dc:title>"), std::string::npos);

    BrowseAnswer item = browse("0/Live/x.flac", "BrowseMetadata");
    EXPECT_EQ(attributes(item.result, "parentID"), std::vector<std::string>{"0/Live"});
    EXPECT_NE(item.result.find(">http://192.0.2.7:8765/Live/x.flac</res>"), std::string::npos) << item.result;
    EXPECT_EQ(item.returned, 1u);
}

TEST_F(ContentDirectoryTest, RefusalsCarryTheirUpnpCodes)
{
    struct Case {
        const char *id, *flag;
        int error;
    };
    // 701 answers an id that names no object, and also one not written as the server writes it:
    // %4Cive decodes to Live and yet is refused, as are an encoded slash, a doubled or trailing
    // slash and a broken escape. 710 is for the children of a file, 402 for an unknown flag.
    for (Case c : {Case{"0/Nothing", "BrowseMetadata", 701}, Case{"0/notes.txt", "BrowseMetadata", 701},
                   Case{"0/../readme.txt", "BrowseMetadata", 701}, Case{"0//Live", "BrowseMetadata", 701},
                   Case{"0/Live/", "BrowseMetadata", 701}, Case{"0/Live%2Fx.flac", "BrowseMetadata", 701},
                   Case{"0/%4Cive", "BrowseMetadata", 701}, Case{"0/Live%", "BrowseMetadata", 701},
                   Case{"Live", "BrowseMetadata", 701}, Case{"0/film.mkv", "BrowseDirectChildren", 710},
                   Case{"0", "Browse", 402}})
        EXPECT_EQ(browse(c.id, c.flag).error, c.error) << c.id << " " << c.flag;

    // Takes effect because nothing earlier in this test lists that folder; a cached listing would
    // be answered without asking the drive.
    drive.failures["/Media/Live"] = Answer{ZOREL_E_RATE, "", "throttled"};
    EXPECT_EQ(browse("0/Live", "BrowseDirectChildren").error, 720);
}

// Facts kept on disk from an earlier run, read by an index that probes nothing.
TEST(ContentDirectoryFacts, KnownFactsTheCoverAndSubtitlesGoWithTheItems)
{
    test::TempDir tmp;
    FakeDrive drive;
    for (const char *name : {"song.mp3", "plain.mp3", "Cover.JPG", "film.mkv", "film.en.srt", "other.mkv"})
        drive.add("/Media", entry(name));
    MediaFacts song;
    song.ok = true;
    // 3725.5 s are 1 h, 2 min and 5.5 s, expected below as 1:02:05.500.
    song.duration_s = 3725.5;
    song.title = "T & U";
    song.artist = "A";
    song.album = "L";
    // Only the number before the slash is expected in the track element.
    song.track = "3/12";
    song.year = "1999";
    MediaFacts film;
    film.ok = true;
    // Rounds to 60000 ms, and the carry has to reach the minutes: 0:01:00.000, not 0:00:60.000.
    film.duration_s = 59.9996;
    const MetaStore store(tmp.path());
    std::string err;
    // The key is made from the same entry and path that the drive lists, which is how the index
    // finds these facts again.
    ASSERT_TRUE(store.save(meta_key(entry("song.mp3"), "/Media/song.mp3"), song, err)) << err;
    ASSERT_TRUE(store.save(meta_key(entry("film.mkv"), "/Media/film.mkv"), film, err)) << err;

    DriveView view{drive, DriveViewOptions{}};
    // Reads the directory the store has just written, so the facts must be saved before the
    // browsing starts.
    MediaIndex media(view, MediaIndexOptions{tmp.path(), false, 1});
    // The index is passed as a pointer and has to outlive the directory; the fixture above goes
    // without one.
    ContentDirectory content{view, "/Media", "trovik: /Media", &media};
    const std::string cover = std::string("<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">") + kOrigin +
                              "/Cover.JPG</upnp:albumArtURI>";
    const std::string srt = std::string(kOrigin) + "/film.en.srt";
    const BrowseAnswer children = content.browse({"0", "BrowseDirectChildren", "*", 0, 0}, kOrigin);
    const BrowseAnswer alone = content.browse({"0/song.mp3", "BrowseMetadata", "*", 0, 0}, kOrigin);
    // An item must carry the same facts whether it is described alone or among its folder's
    // children.
    for (const std::string &didl : {children.result, alone.result})
        for (const std::string &part :
             {std::string("<dc:title>T &amp; U</dc:title>"), std::string("<upnp:artist>A</upnp:artist>"),
              std::string("<upnp:album>L</upnp:album>"),
              std::string("<upnp:originalTrackNumber>3</upnp:originalTrackNumber>"),
              std::string("<dc:date>1999</dc:date>"), cover, std::string("duration=\"1:02:05.500\"")})
            EXPECT_NE(didl.find(part), std::string::npos) << part << "\n" << didl;
    // plain.mp3 has no facts and keeps its file name as its title. film.en.srt belongs to film.mkv
    // although a language part stands between the name and the extension.
    const std::string &didl = children.result;
    for (const std::string &part :
         {std::string("<dc:title>plain.mp3</dc:title>"), std::string("duration=\"0:01:00.000\""),
          std::string("xmlns:sec=\"http://www.sec.co.kr/\""),
          "<sec:CaptionInfoEx sec:type=\"srt\">" + srt + "</sec:CaptionInfoEx>",
          "<res protocolInfo=\"http-get:*:text/srt:*\">" + srt + "</res>"})
        EXPECT_NE(didl.find(part), std::string::npos) << part << "\n" << didl;
    auto count = [&didl](const std::string &part) {
        size_t n = 0;
        for (size_t at = didl.find(part); at != std::string::npos; at = didl.find(part, at + 1))
            n++;
        return n;
    };
    // Both songs get the cover, the one without facts too; the two videos do not.
    EXPECT_EQ(count("<upnp:albumArtURI "), 2u) << "audio alone has the cover\n" << didl;
    EXPECT_EQ(count("<sec:CaptionInfoEx"), 1u) << "a video without a .srt has none\n" << didl;
    // song.mp3 and film.mkv have a known length, plain.mp3 and other.mkv do not.
    EXPECT_EQ(count("duration="), 2u) << "an unknown length is left out\n" << didl;
}

TEST(MediaServerActions, ArgumentsAreCheckedAndAnswersNamed)
{
    FakeDrive drive;
    DriveView view(drive, DriveViewOptions{});
    ContentDirectory content(view, "/", "t");
    // 42 is the update id, expected back both in the answer to Browse and as the evented value.
    MediaServerActions actions(content, 42);
    // 4294967296 is 2^32, one more than an unsigned 32-bit index can hold. It must be refused,
    // since wrapping would turn it into 0, a valid start.
    for (const char *bad : {"-1", "x", "4294967296", "12345678901"})
        EXPECT_EQ(actions.run("ContentDirectory", "Browse", {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"},
                                                             {"StartingIndex", bad}}, kOrigin).error, 402) << bad;
    // With no ObjectID the request is still answered without an error.
    ActionResult ok = actions.run("ContentDirectory", "Browse", {{"BrowseFlag", "BrowseDirectChildren"}}, kOrigin);
    EXPECT_EQ(ok.error, 0);
    EXPECT_EQ(ok.out["UpdateID"], "42");
    // Connection 0 is accepted and 3 is refused with 706; an action the service does not know gets
    // 401.
    EXPECT_EQ(actions.run("ConnectionManager", "GetCurrentConnectionInfo", {{"ConnectionID", "3"}}, kOrigin).error, 706);
    EXPECT_EQ(actions.run("ConnectionManager", "GetCurrentConnectionInfo", {{"ConnectionID", "0"}}, kOrigin).out["Status"], "OK");
    EXPECT_EQ(actions.run("X_MS_MediaReceiverRegistrar", "IsAuthorized", {}, kOrigin).out["Result"], "1");
    EXPECT_EQ(actions.run("ContentDirectory", "Search", {}, kOrigin).error, 401);
    EXPECT_EQ(actions.evented_value("ContentDirectory", "SystemUpdateID"), "42");

    // Every output an action gives is one its SCPD declares, and every declared one is given.
    const std::map<std::string, ActionArgs> inputs = {{"Browse", {{"BrowseFlag", "BrowseMetadata"}}},
                                                      {"GetCurrentConnectionInfo", {{"ConnectionID", "0"}}}};
    for (const ServiceDescription &s : media_server_services())
        for (const ScpdAction &a : s.actions) {
            // Actions that fail without arguments have theirs in inputs. A new action of that kind
            // needs an entry there, or the assertion below ends the test.
            auto in = inputs.find(a.name);
            ActionResult r = actions.run(s.name, a.name, in == inputs.end() ? ActionArgs{} : in->second, kOrigin);
            ASSERT_EQ(r.error, 0) << a.name;
            std::set<std::string> declared, given;
            for (const ScpdArgument &arg : a.arguments)
                if (arg.out)
                    declared.insert(arg.name);
            for (const auto &[name, value] : r.out)
                given.insert(name);
            // Comparing whole sets catches both an undeclared output and a declared one that is
            // not given.
            EXPECT_EQ(given, declared) << a.name;
        }
}

TEST(DlnaDescription, ArgumentsNameDeclaredVariablesAndTheNameIsEscapedOnce)
{
    for (const ServiceDescription &s : media_server_services()) {
        // Gathered first, so that an argument may name a variable from anywhere in the service's
        // table.
        std::set<std::string> variables;
        for (const ScpdVariable &v : s.variables)
            variables.insert(v.name);
        for (const ScpdAction &a : s.actions)
            for (const ScpdArgument &arg : a.arguments)
                EXPECT_TRUE(variables.count(arg.variable)) << s.name << " " << a.name << " " << arg.name;
        EXPECT_NE(scpd_text(s).find("<name>" + std::string(s.actions.front().name) + "</name>"), std::string::npos);
    }
    const std::string d = device_description("Den \"TV\" & <co>", "u-1");
    // The whole element is compared, so a name escaped twice, with &amp;amp; in it, would not
    // match.
    EXPECT_NE(d.find("<friendlyName>Den &quot;TV&quot; &amp; &lt;co&gt;</friendlyName>"), std::string::npos) << d;
    EXPECT_NE(d.find("<UDN>uuid:u-1</UDN>"), std::string::npos);
}

TEST(DlnaMedia, ClassesAndProtocolInfoByName)
{
    struct Case {
        // A null class means the name is no media item; such a file still gets a protocolInfo,
        // with the general MIME type.
        const char *name, *upnp_class, *protocol_info;
    };
    const std::string f = kFeatures;
    for (Case c : {Case{"a.mp3", "object.item.audioItem.musicTrack", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"},
                   Case{"a.FLAC", "object.item.audioItem.musicTrack", "http-get:*:audio/flac:"},
                   Case{"a.mp4", "object.item.videoItem", "http-get:*:video/mp4:"},
                   Case{"a.jpeg", "object.item.imageItem.photo", "http-get:*:image/jpeg:"},
                   Case{"a.txt", nullptr, "http-get:*:application/octet-stream:"}}) {
        const char *cls = dlna_item_class(c.name);
        // A null class becomes "" first, as a std::string must not be built from a null pointer.
        EXPECT_EQ(cls ? std::string(cls) : "", c.upnp_class ? c.upnp_class : "") << c.name;
        EXPECT_EQ(dlna_protocol_info(c.name), c.protocol_info + f) << c.name;
    }
    for (const char *mode : {"Streaming", "Interactive", "Background"})
        EXPECT_TRUE(dlna_transfer_mode_ok(mode));
    // The match is exact: another case, an empty value or text after a known mode is not accepted.
    for (const char *mode : {"", "streaming", "Streaming\r\nX: y"})
        EXPECT_FALSE(dlna_transfer_mode_ok(mode));
}

TEST(DlnaDevice, TheUuidIsNameBasedOnTheSettingsFileAndTheFolder)
{
    // The path need not exist, so the id comes from the names and not from what the file holds.
    const std::string a = dlna_device_uuid("/nonexistent/settings.json", "/");
    EXPECT_TRUE(name_based_uuid(a)) << a;
    EXPECT_EQ(a, dlna_device_uuid("/nonexistent/settings.json", "/"));
    // Another spelling of the same path must give the same id, or the device would look like a new
    // one to its clients.
    EXPECT_EQ(a, dlna_device_uuid("/nonexistent/./settings.json", "/"));
    EXPECT_NE(a, dlna_device_uuid("/nonexistent/settings.json", "/Music"));
    EXPECT_NE(a, dlna_device_uuid("/nonexistent/other.json", "/"));
}

} // namespace
} // namespace trovik
