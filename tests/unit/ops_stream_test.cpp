// Stream URL resolution end to end, through the flat export and the handler table, with the scripted
// transport: entry ids by path and by Graph id, the item answers, folder refusal, the entry-id rules,
// buffer rules and masked secrets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops_fixture.h"

namespace {

using namespace ops;

// Ends in a slash because an item id is appended to it as it stands, as in .../me/drive/items/01X.
const std::string kItemsUrl = kGraph + "/me/drive/items/";
// Ends in a colon because the drive path that follows brings its own leading slash, as in
// .../me/drive/root:/Music/a.flac.
const std::string kPathUrl = kGraph + "/me/drive/root:";
const std::string kDownload = "https://public.dm.files.1drv.com/y4mXq/Song.flac?download&psid=1";

// Builds the expected answer as text, so comparing it whole also pins the order of the members.
// Callers pass a size of -1 when the item answer has no size.
std::string stream_answer(const std::string &url, const std::string &id, const std::string &name, long long size)
{
    return "{\"url\":" + q(url) + ",\"id\":" + q(id) + ",\"name\":" + q(name) + ",\"size\":" + std::to_string(size) +
           ",\"range\":true}";
}

// `extra` is spliced in as raw JSON members with a comma after it, so it must hold at least one
// member and no trailing comma.
std::string file_item(const std::string &id, const std::string &name, const std::string &extra = "\"size\":1234")
{
    return drive_item(id, name, extra + ",\"file\":{\"mimeType\":\"audio/flac\"},\"@microsoft.graph.downloadUrl\":" + q(kDownload));
}

// Takes the transport as an argument, while the flat export uses the one installed with
// trovik_set_io or trovik_use_fake. `entry` stays a plain pointer so that a null entry reaches the
// handler as null.
Outcome table_stream(const ambrelix_io *io, const std::string &set, const char *entry)
{
    std::vector<char> buf(kBig, 'x');
    int rc = zorel_get()->stream_url(io, set.c_str(), entry, buf.data(), kBig);
    return capture(rc, buf.data());
}

class OpsStream : public OpsTest {
protected:
    void SetUp() override
    {
        OpsTest::SetUp();
        // Scripts the token answer for the whole suite, so a test only has to route the item
        // request it cares about.
        grant();
    }
};

TEST_F(OpsStream, GraphItemIdEntry)
{
    Gate gate;
    ASSERT_EQ(trovik_set_io(&gate.io), ZOREL_OK);
    // The id goes into the URL unescaped, "!" included.
    route(kItemsUrl + "01ABC!12", 200, file_item("01ABC!12", "Song.flac"));
    const std::string want = stream_answer(kDownload, "01ABC!12", "Song.flac", 1234);

    Outcome o = flat_stream(settings(), R"({"id":"01ABC!12","name":"Song.flac","folder":false})");
    ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.result, want);
    EXPECT_EQ(o.error, "");
    // The log is compared whole: one token POST, then one item GET, with nothing before, between
    // or after. The access token travels to the transport behind the marker at the end of the URL.
    EXPECT_EQ(gate.log, (std::vector<std::string>{"POST " + kTokenUrl,
                                                  "GET " + kItemsUrl + "01ABC!12" + AMBRELIX_BEARER_MARKER + kAccess}));
    // The player's URL is Graph's own, without marker or token.
    EXPECT_EQ(o.out.find(AMBRELIX_BEARER_MARKER), std::string::npos);
    expect_outcome_clean(o);

    // This entry has no name, yet the answer is the same as before, so the name comes from the
    // item answer and not from the entry.
    Outcome t = table_stream(&gate.io, settings(), R"({"id":"01ABC!12"})");
    EXPECT_EQ(t.rc, ZOREL_OK);
    EXPECT_EQ(t.out, want);
}

TEST_F(OpsStream, DrivePathEntryBelowTheBasePath)
{
    // Each segment is percent-encoded while the slashes stay. A raw "#" would start a URL fragment
    // and cut the path off after "a b". The base "Media" has no leading slash in the settings but
    // gains one here.
    const std::string url = kPathUrl + "/Media/Music/a%20b%23.flac";
    route(url, 200, file_item("P!1", "a b#.flac"));
    Outcome o = flat_stream(settings(R"("Path":"Media")"), R"({"path":"/Music/a b#.flac"})");
    ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
    EXPECT_EQ(o.out, stream_answer(kDownload, "P!1", "a b#.flac", 1234));
    EXPECT_EQ(gets(url), 1);
    // The scripted transport reports the bare URL, without the marker and token that the Gate log
    // shows.
    EXPECT_EQ(std::string(trovik_fake_last_url()), url);

    // Without a base Path the entry addresses the drive root.
    route(kPathUrl + "/Music/a%20b%23.flac", 200, file_item("P!2", "a b#.flac"));
    Outcome root = flat_stream(settings(), R"({"path":"/Music/a b#.flac"})");
    EXPECT_EQ(root.rc, ZOREL_OK) << root.error;
    EXPECT_EQ(root.out, stream_answer(kDownload, "P!2", "a b#.flac", 1234));
}

TEST_F(OpsStream, ItemAnswers)
{
    // Nothing in this path needs percent-encoding, so the URL is a plain concatenation and the
    // same text can appear in the expected messages.
    const std::string entry = "/Music/a.flac";
    const std::string url = kPathUrl + entry;
    // Used under two statuses: with 404 it gives ZOREL_E_NOTFOUND and is quoted raw, while with
    // 200 it gives ZOREL_E_PROTOCOL and its code and message are picked out.
    const std::string nf = R"({"error":{"code":"itemNotFound","message":"The resource could not be found."}})";
    // The rows fix these rules. The Graph download key wins over the content key even when it
    // comes second. A missing size becomes -1, and a missing name becomes the id's part after the
    // slash, so "dir/C3" gives "C3". In names a solidus turns into U+2215 and a control byte into
    // "_"; that literal is split after \x95 because the D and C of "DC" would otherwise be read as
    // hex digits. A folder is refused even with a download URL, and an error body is quoted up to
    // its first line feed.
    struct Case {
        const char *label;
        int code; // 0: the transport fails with `body`
        std::string body;
        int rc;
        std::string out; // the answer, or the error message
    } cases[] = {
        {"content download URL only", 200,
         R"({"id":"C1","name":"a.flac","size":7,"@content.downloadUrl":"https://c.example/dl?x=1"})", ZOREL_OK,
         stream_answer("https://c.example/dl?x=1", "C1", "a.flac", 7)},
        {"both keys", 200,
         R"({"id":"C2","name":"a.flac","@content.downloadUrl":"https://c/2","@microsoft.graph.downloadUrl":"https://g/1"})",
         ZOREL_OK, stream_answer("https://g/1", "C2", "a.flac", -1)},
        {"no size, no name", 200, R"({"id":"dir/C3","@microsoft.graph.downloadUrl":"https://g/3"})", ZOREL_OK,
         stream_answer("https://g/3", "dir/C3", "C3", -1)},
        {"name cleaned", 200, R"({"id":"C4","name":"AC/DC\u0007","@microsoft.graph.downloadUrl":"https://g/4"})", ZOREL_OK,
         stream_answer("https://g/4", "C4", "AC\xE2\x88\x95" "DC_", -1)},
        {"no download URL", 200, R"({"id":"C5","name":"a.flac","size":3})", ZOREL_E_NOTSUPPORTED,
         "the item carries no download URL"},
        {"folder", 200, R"({"id":"D1","name":"a.flac","folder":{"childCount":1},"@microsoft.graph.downloadUrl":"https://g/5"})",
         ZOREL_E_NOTFOUND, "item /Music/a.flac is a folder, not a playable file"},
        {"not found", 404, nf, ZOREL_E_NOTFOUND, "item: /Music/a.flac answered HTTP 404: " + nf},
        {"gone, empty body", 410, "", ZOREL_E_NOTFOUND, "item: /Music/a.flac answered HTTP 410"},
        {"throttled", 429, "slow down", ZOREL_E_RATE, "item: /Music/a.flac answered HTTP 429: slow down"},
        {"forbidden", 403, "no", ZOREL_E_AUTH, "item: /Music/a.flac answered HTTP 403: no"},
        {"server error", 500, "oops\nmore", ZOREL_E_NETWORK, "item: /Music/a.flac answered HTTP 500: oops"},
        {"Graph error in a success answer", 200, nf, ZOREL_E_PROTOCOL,
         "item: /Music/a.flac answered HTTP 200 with the Graph error itemNotFound: The resource could not be found."},
        {"error envelope without a code", 200, R"({"error":{"message":"odd"}})", ZOREL_E_PROTOCOL,
         "the item answer is an error envelope"},
        {"item without id", 200, R"({"name":"a.flac","@microsoft.graph.downloadUrl":"https://g/6"})", ZOREL_E_PROTOCOL,
         "a driveItem carries no id"},
        {"not JSON", 200, "<html>", ZOREL_E_PROTOCOL, "the item answer is not a JSON object"},
        {"transport failure", 0, "connection reset", ZOREL_E_NETWORK, "GET " + url + ": connection reset"},
    };
    // The cases script the same URL one after the other, so each new answer has to replace the
    // last one, and an item answer kept from an earlier call would show up as a mismatch.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.code)
            route(url, c.code, c.body);
        else
            ASSERT_EQ(trovik_fake_fail("GET", url.c_str(), c.body.c_str()), ZOREL_OK);
        // The quoted path is a bare JSON string, so these cases also run the entry form that has
        // no object around it.
        Outcome o = flat_stream(settings(), q(entry).c_str());
        EXPECT_EQ(o.rc, c.rc);
        if (c.rc == ZOREL_OK) {
            EXPECT_EQ(o.out, c.out);
            EXPECT_EQ(o.result, c.out);
            EXPECT_EQ(o.error, "");
        } else {
            // On failure the message appears twice, plain as the last error and wrapped in the
            // envelope in the caller's buffer, while the stored result is empty.
            EXPECT_EQ(o.error, c.out);
            EXPECT_EQ(o.out, envelope(c.out));
            EXPECT_EQ(o.result, "");
        }
    }
}

TEST_F(OpsStream, FailureMessagesNameTheEntryRedactedAndMasked)
{
    // An entry with a leading slash is encoded as a path, so its "?" becomes %3F, whereas
    // "01X?access_token=zz" is taken as an id and sent as it is. The messages show the entry in
    // its readable form, with token values, the client secret and the access token replaced by
    // ***.
    struct Case {
        std::string entry;
        std::string url;
        int code;
        std::string body;
        std::string msg;
    } cases[] = {
        {"/a?token=x1&b=2", kPathUrl + "/a%3Ftoken%3Dx1%26b%3D2", 404, "", "item: /a?token=***&b=2 answered HTTP 404"},
        {"01X?access_token=zz", kItemsUrl + "01X?access_token=zz", 404, "", "item: 01X?access_token=*** answered HTTP 404"},
        {std::string("/") + kSecret, kPathUrl + "/" + kSecret, 200, R"({"id":"D","folder":{}})",
         "item /*** is a folder, not a playable file"},
        {"/b.flac", kPathUrl + "/b.flac", 401, std::string("token ") + kAccess + " refused",
         "item: /b.flac answered HTTP 401: token *** refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // Starts each case without a cached token, so no case depends on a grant made by the one
        // before it.
        trovik_forget_tokens();
        route(c.url, c.code, c.body);
        // The value goes under "id" even when it is a path: the leading slash decides how it is
        // read, not the key.
        Outcome o = flat_stream(settings(), ("{\"id\":" + q(c.entry) + "}").c_str());
        EXPECT_NE(o.rc, ZOREL_OK);
        EXPECT_EQ(o.error, c.msg);
        EXPECT_EQ(o.out, envelope(c.msg));
        // One GET for each case, including the 401, so a refused item request is not repeated with
        // a new token.
        EXPECT_EQ(gets(c.url), 1);
        expect_outcome_clean(o);
    }
}

TEST_F(OpsStream, EntryIdRules)
{
    const std::string path_url = kPathUrl + "/Music/a.flac";
    // The two routes answer with different ids, "P" for the path and "01X" for the item, so the id
    // in the answer shows which key of the entry was used.
    route(path_url, 200, file_item("P", "a.flac"));
    route(kItemsUrl + "01X", 200, file_item("01X", "x.flac"));
    const std::string no_id = "entry has no OneDrive id (\"id\", \"path\" or \"backend_id\")";
    // The slash and 2041 letters make 2042 bytes, and "/Media" adds 6. The limit therefore applies
    // to the joined path, not to the entry alone.
    const std::string at_limit = "/" + std::string(2041, 'e'); // "/Media" + this = 2048 bytes
    route(kPathUrl + "/Media" + at_limit, 200, file_item("L", "long"));
    // Keys are tried by rank, not by their position in the object: "id" beats a "path" written
    // before it. An id that is empty, of another type or unacceptable is passed over for the next
    // key, but a repeated key counts only once, so a good second "id" does not rescue a bad first
    // one. A value with a leading slash that is no valid path fails with its own message instead
    // of the general one.
    struct Case {
        const char *label;
        // Null has two uses: with empty `extra` the handler really gets a null entry, and with
        // `extra` set the loop builds one of the long paths.
        const char *entry;
        std::string extra; // settings members
        int rc;
        std::string result; // the answer's id on success, else the message
    } cases[] = {
        {"empty id passed over for the path", R"({"id":"","path":"/Music/a.flac"})", "", ZOREL_OK, "P"},
        {"id of another type passed over", R"({"id":5,"path":"/Music/a.flac"})", "", ZOREL_OK, "P"},
        {"unacceptable id passed over", R"({"id":"a..b","backend_id":"01X"})", "", ZOREL_OK, "01X"},
        {"id with a control byte passed over", R"({"id":"a\u0001b","locator":"/Music/a.flac"})", "", ZOREL_OK, "P"},
        {"id wins over path", R"({"path":"/Music/a.flac","id":"01X"})", "", ZOREL_OK, "01X"},
        {"first occurrence of a key decides", R"({"id":"a..b","id":"01X","path":"/Music/a.flac"})", "", ZOREL_OK, "P"},
        {"locator alone", R"({"locator":"/Music/a.flac"})", "", ZOREL_OK, "P"},
        {"backend_id alone", R"({"backend_id":"01X"})", "", ZOREL_OK, "01X"},
        {"bare JSON string", R"("/Music/a.flac")", "", ZOREL_OK, "P"},
        {"bare string id", R"("01X")", "", ZOREL_OK, "01X"},
        {"path at the length limit", nullptr, R"("Path":"Media")", ZOREL_OK, "L"},
        {"null entry", nullptr, "", ZOREL_E_NOTFOUND, "entry is NULL"},
        {"array", R"(["/Music/a.flac"])", "", ZOREL_E_NOTFOUND, no_id},
        {"number", "42", "", ZOREL_E_NOTFOUND, no_id},
        {"not JSON", "/Music/a.flac", "", ZOREL_E_NOTFOUND, no_id},
        {"no usable key", R"({"name":"a.flac","path":""})", "", ZOREL_E_NOTFOUND, no_id},
        {"empty object", "{}", "", ZOREL_E_NOTFOUND, no_id},
        {"bare empty string", R"("")", "", ZOREL_E_NOTFOUND, "entry is empty"},
        {"bare string failing the id test", R"("a..b")", "", ZOREL_E_NOTFOUND, "entry id is not a Graph item id"},
        {"bare string with a line feed", R"("a\nb")", "", ZOREL_E_NOTFOUND, "entry id is not a Graph item id"},
        {"path with a dot segment", R"({"id":"/Music/./a.flac"})", "", ZOREL_E_NOTFOUND, "entry is not a valid drive path"},
        {"path with a trailing solidus", R"({"path":"/Music/"})", "", ZOREL_E_NOTFOUND, "entry is not a valid drive path"},
        {"path over the length limit", nullptr, R"("Path":"Media")", ZOREL_E_NOTFOUND,
         "the virtual path is longer than 2048 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Declared outside the branch because `arg` may point into it until both calls are done.
        std::string entry = c.entry ? c.entry : "";
        const char *arg = c.entry;
        if (!c.entry && !c.extra.empty()) {
            // The expected code picks the length: 2048 bytes joined for the case that succeeds,
            // and one letter more, 2049, for the one that must fail.
            entry = "{\"path\":" + q(c.rc == ZOREL_OK ? at_limit : at_limit + "e") + "}";
            arg = entry.c_str();
        }
        for (int via_table = 0; via_table < 2; via_table++) {
            Outcome o = via_table ? table_stream(trovik_io_fake(), settings(c.extra), arg) : flat_stream(settings(c.extra), arg);
            EXPECT_EQ(o.rc, c.rc) << o.error;
            if (c.rc == ZOREL_OK) {
                // The search text includes the quotes and both commas, so it matches the complete
                // member and not just part of a longer id.
                EXPECT_NE(o.out.find(",\"id\":" + q(c.result) + ","), std::string::npos) << o.out;
            } else {
                EXPECT_EQ(o.error, c.result);
                EXPECT_EQ(o.out, envelope(c.result));
            }
        }
    }
}

TEST_F(OpsStream, OrderOfChecks)
{
    const std::string no_id = "entry has no OneDrive id (\"id\", \"path\" or \"backend_id\")";
    route(kItemsUrl + "01X", 200, file_item("01X", "x.flac"));
    // Each row breaks more than one thing, apart from the bad settings with a good entry and the
    // last row, and the message shows which check comes first: settings, then entry, then
    // transport.
    struct Case {
        const char *label;
        const char *settings; // null: valid settings
        const char *entry;
        bool transport;
        int rc;
        std::string msg;
    } cases[] = {
        {"no entry, bad settings", "not json", nullptr, true, ZOREL_E_CONFIG, "settings are not a JSON object"},
        {"entry without id, bad settings", "{}", "{}", true, ZOREL_E_CONFIG, "ClientId is required"},
        {"entry with id, bad settings", "{}", R"({"id":"01X"})", true, ZOREL_E_CONFIG, "ClientId is required"},
        {"entry without id, no transport", nullptr, "[]", false, ZOREL_E_NOTFOUND, no_id},
        {"null entry, no transport", nullptr, nullptr, false, ZOREL_E_NOTFOUND, "entry is NULL"},
        {"entry with id, no transport", nullptr, R"({"id":"01X"})", false, ZOREL_E_NETWORK, "no transport"},
    };
    const std::string valid = settings();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string set = c.settings ? c.settings : valid;
        // Set afresh for each case, since the transport is shared state and the previous case may
        // have removed it.
        if (c.transport)
            trovik_use_fake();
        else
            trovik_set_io(nullptr);
        Outcome o = flat_stream(set, c.entry);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.error, c.msg);
        EXPECT_EQ(o.out, envelope(c.msg));
        // The table handler gets the missing transport as a null argument and must report the same
        // code and message as the flat export.
        Outcome t = table_stream(c.transport ? trovik_io_fake() : nullptr, set, c.entry);
        EXPECT_EQ(t.rc, c.rc);
        EXPECT_EQ(t.error, c.msg);
    }
    // A route for 01X and a token answer are scripted, yet no request goes out, not even the token
    // POST.
    EXPECT_EQ(requests(), 0);
}

TEST_F(OpsStream, BufferRules)
{
    route(kItemsUrl + "01X", 200, file_item("01X", "x.flac"));
    const std::string set = settings();
    const char *entry = R"({"id":"01X"})";
    const std::string want = stream_answer(kDownload, "01X", "x.flac", 1234);
    const int32_t len = (int32_t)want.size();
    // The capacity counts the terminating zero, so `len` is one byte short. A short buffer is left
    // as an empty string, not a cut-off answer. With no buffer or a capacity of 0 the flat export
    // still succeeds, while the table handler called without a buffer reports ZOREL_E_BUFFER.
    struct Case {
        bool table;
        bool buffer;
        int32_t cap;
        int rc;
        const char *out; // null: untouched
        const char *error;
    } cases[] = {
        {false, true, len + 1, ZOREL_OK, want.c_str(), ""},
        {false, true, len, ZOREL_E_BUFFER, "", "output buffer too small"},
        {false, false, 0, ZOREL_OK, nullptr, ""},
        {false, true, 0, ZOREL_OK, nullptr, ""},
        {true, true, len + 1, ZOREL_OK, want.c_str(), ""},
        {true, true, len, ZOREL_E_BUFFER, "", "output buffer too small"},
        {true, false, 0, ZOREL_E_BUFFER, nullptr, "output buffer too small"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.table ? "table" : "flat") << " cap " << c.cap
                                          << (c.buffer ? "" : " no buffer"));
        // The fill makes an untouched buffer differ from an emptied one, and the zero in the last
        // byte lets it be read as a string even when nothing was written.
        std::vector<char> buf(len + 64, 'x');
        buf.back() = '\0';
        const std::string before(buf.data());
        char *out = c.buffer ? buf.data() : nullptr;
        int rc = c.table ? zorel_get()->stream_url(trovik_io_fake(), set.c_str(), entry, out, c.cap)
                         : trovik_stream_url(set.c_str(), entry, out, c.cap);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(std::string(buf.data()), c.out ? std::string(c.out) : before);
        // The full answer is kept even when the buffer was too small, so the caller can still
        // fetch it without a second request.
        EXPECT_EQ(std::string(trovik_result_json()), want);
        EXPECT_STREQ(trovik_last_error(), c.error);
    }
}

} // namespace
