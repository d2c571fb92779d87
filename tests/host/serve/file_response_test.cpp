// The HTTP answer of a file: the Range and If-Range rules, the validators and the preconditions
// on them, and whole answers
// whose bytes come from the range server fixture through a stream reader.
#include "base/net_text.h"
#include "drive/item_facts.h"
#include "serve/file_response.h"

#include "base/media_types.h"
#include "read_fixtures.h"

#include <gtest/gtest.h>

namespace trovik {
namespace {

using test::pattern;

TEST(FileResponse, RangeHeaderTable)
{
    struct Case {
        const char *header; // null: no Range header
        int64_t size;
        RangeAsk::Kind kind;
        int64_t first, last;
    };
    // Bounds are inclusive. In 1000 bytes "bytes=-100" starts at 1000 - 100 = 900 and ends at 999;
    // a suffix longer than the file starts at 0, and a last byte past the end is pulled back to
    // 999. Unsatisfiable is for a well-formed range that holds no byte of the file, while a
    // malformed one is ignored and gives Whole.
    const Case cases[] = {
        {nullptr, 1000, RangeAsk::Whole, 0, -1},
        {"bytes=0-99", 1000, RangeAsk::Part, 0, 99},
        {"bytes=100-", 1000, RangeAsk::Part, 100, 999},
        {"bytes=-100", 1000, RangeAsk::Part, 900, 999},
        {"bytes=-5000", 1000, RangeAsk::Part, 0, 999},
        {"bytes=990-5000", 1000, RangeAsk::Part, 990, 999},
        {"bytes=999-999", 1000, RangeAsk::Part, 999, 999},
        {" Bytes = 5-9 ", 1000, RangeAsk::Part, 5, 9},
        {"bytes=1000-", 1000, RangeAsk::Unsatisfiable, 0, -1},
        {"bytes=1000-2000", 1000, RangeAsk::Unsatisfiable, 0, -1},
        {"bytes=0-", 0, RangeAsk::Unsatisfiable, 0, -1},
        {"bytes=-1", 0, RangeAsk::Unsatisfiable, 0, -1},
        {"bytes=-0", 1000, RangeAsk::Unsatisfiable, 0, -1},
        {"bytes=-000", 1000, RangeAsk::Unsatisfiable, 0, -1},
        {"bytes=0-1,5-9", 1000, RangeAsk::Whole, 0, -1}, // several ranges: the whole file
        {"bytes=5-2", 1000, RangeAsk::Whole, 0, -1},     // invalid ones are ignored
        {"bytes=abc", 1000, RangeAsk::Whole, 0, -1},
        {"bytes=-", 1000, RangeAsk::Whole, 0, -1},
        {"bytes=+1-2", 1000, RangeAsk::Whole, 0, -1},
        {"bytes=1-2-3", 1000, RangeAsk::Whole, 0, -1},
        {"items=0-5", 1000, RangeAsk::Whole, 0, -1},
        {"bytes 0-5", 1000, RangeAsk::Whole, 0, -1},
        {"bytes=0-5", -1, RangeAsk::Whole, 0, -1}, // a file of unknown size is sent whole
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        const std::string header = c.header ? c.header : "";
        // A null pointer says that the header is absent, which is not the same as a header with an
        // empty value.
        const RangeAsk ask = parse_range(c.header ? &header : nullptr, c.size);
        EXPECT_EQ(ask.kind, c.kind);
        // The 0 and -1 in the other rows are fillers and are not compared.
        if (c.kind == RangeAsk::Part) {
            EXPECT_EQ(ask.first, c.first);
            EXPECT_EQ(ask.last, c.last);
        }
    }
}

// The defaults let a test change one fact at a time. The extension of the name decides the
// expected Content-Type, and the path is the one FileAnswer asks for.
ListedItem item_of(int64_t size, int64_t mtime_ms = 1700000000123, std::string id = "4E1A!102")
{
    ListedItem it;
    it.name = "Aria.flac";
    it.path = "/Music/Aria.flac";
    it.id = std::move(id);
    it.size = size;
    it.mtime_ms = mtime_ms;
    return it;
}

TEST(FileResponse, ValidatorsAndIfRange)
{
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // HTTP dates have whole seconds, so the 123 ms at the end are dropped.
    EXPECT_EQ(http_date(1700000000123), "Tue, 14 Nov 2023 22:13:20 GMT");

    const ListedItem it = item_of(1000);
    const std::string tag = item_etag(it);
    ASSERT_GE(tag.size(), 3u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // The first quote after the opening one must be the last character: a quote inside would end
    // the tag early for whoever parses it.
    EXPECT_EQ(tag.find('"', 1), tag.size() - 1);
    // Equal facts must give equal tags, and a change of one byte in size, one millisecond in time
    // or the id must give another. The time 1700000000124 prints as the same HTTP date as the
    // original, so here the tag tells apart what Last-Modified cannot.
    EXPECT_EQ(item_etag(item_of(1000)), tag);
    EXPECT_NE(item_etag(item_of(1001)), tag);
    EXPECT_NE(item_etag(item_of(1000, 1700000000124)), tag);
    EXPECT_NE(item_etag(item_of(1000, 1700000000123, "4E1A!103")), tag);

    struct Case {
        std::string value;
        bool holds;
    };
    // If-Range needs a strong match: the weak form of the right tag fails, though blanks around
    // the tag are allowed. A date holds when it names the item's own second; 1000 ms later is the
    // next second and fails. Unreadable and empty values fail too, which leads to the whole file
    // and not to an error.
    for (const Case &c : {Case{tag, true}, Case{" " + tag + " ", true}, Case{"W/" + tag, false},
                          Case{item_etag(item_of(999)), false}, Case{http_date(it.mtime_ms), true},
                          Case{http_date(it.mtime_ms + 1000), false}, Case{"yesterday-ish", false}, Case{"", false}}) {
        EXPECT_EQ(if_range_holds(c.value, it), c.holds) << c.value;
    }
}

// Compares names with their exact case, so callers write them as the response does. The pointer
// leads into r and is valid as long as r is.
const std::string *header_of(const HttpResponse &r, const std::string &name)
{
    for (const auto &[n, v] : r.headers)
        if (n == name)
            return &v;
    return nullptr;
}

// Both a finished and a broken body end the loop in drain; cut tells them apart, and body keeps
// what came before the break.
struct Drained {
    std::string body;
    bool cut = false;
};

// Takes a pulled body as the server does, in 64 KiB asks.
Drained drain(const HttpResponse &r)
{
    Drained d;
    std::string buf(64 << 10, '\0');
    // The bound turns a pull that keeps giving bytes into a failed comparison instead of a hang. A
    // 300000 byte body needs at least five asks of 65536 bytes and one more that returns 0.
    for (int guard = 0; guard < 100000; guard++) {
        // The offset is the number of bytes already taken, so a pull that returns less than asked
        // is continued right after its last byte.
        const long n = r.pull(d.body.size(), buf.data(), buf.size());
        if (n < 0)
            d.cut = true;
        if (n <= 0)
            break;
        d.body.append(buf.data(), static_cast<size_t>(n));
    }
    return d;
}

// Runs file_response against a real download: the item's facts are made up here, the bytes come
// from the range server, and FixedDrive hands out that server's URL. A test calls serve first,
// since ask dereferences urls, which is null until then. Changes to opts count from the next ask.
class FileAnswer : public ::testing::Test {
protected:
    void serve(std::vector<std::string> options = {})
    {
        // The file's size, the size the drive reports and item.size all come from kSize; if they
        // differed, the expected ranges would no longer fit the bytes served.
        test::write_pattern_file(dir.path() + "/file.bin", kSize);
        server = std::make_unique<test::RangeServer>(dir.path() + "/file.bin", std::move(options));
        drive = std::make_unique<test::FixedDrive>(server->url(), kSize);
        urls = std::make_unique<UrlCache>(*drive, std::chrono::seconds(300));
        opts.net = &net;
    }
    HttpResponse ask(const std::string &method, std::vector<std::pair<std::string, std::string>> headers)
    {
        HttpRequest req;
        req.method = method;
        req.version = "HTTP/1.1";
        // Request header names are given in lower case throughout these tests, while response
        // names are looked up as "Content-Range" and the like.
        req.headers = std::move(headers);
        return file_response(req, EntryRef::path("/Music/Aria.flac"), item, *urls, opts);
    }
    // The stream URL carries its credential in the query as tempauth=secret-of-the-test. Neither
    // the parameter's name nor its value may reach the client, also not through an error text that
    // quotes the URL.
    void expect_nothing_secret(const HttpResponse &r, const std::string &body)
    {
        for (const auto &[n, v] : r.headers)
            EXPECT_EQ(v.find("tempauth"), std::string::npos) << n << ": " << v;
        EXPECT_EQ(body.find("tempauth"), std::string::npos) << body;
        EXPECT_EQ(body.find("secret-of-the-test"), std::string::npos) << body;
    }

    // More than four of drain's 64 KiB asks, so a whole body has to be put together from several
    // pulls.
    static constexpr int64_t kSize = 300000;
    const ListedItem item = item_of(kSize);
    // Members are destroyed in reverse order: the URL cache goes before the drive it was given,
    // and the server is stopped before its folder is removed.
    test::TempDir dir;
    std::unique_ptr<test::RangeServer> server;
    std::unique_ptr<test::FixedDrive> drive;
    std::unique_ptr<UrlCache> urls;
    TransportOptions net;
    ReaderOptions opts;
};

TEST_F(FileAnswer, StatusHeadersAndBytesOfEachAsk)
{
    serve();
    const std::string tag = item_etag(item), date = http_date(item.mtime_ms);
    const std::string size = std::to_string(kSize);
    struct Case {
        const char *method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string content_range; // "" when none is sent
        int64_t first, length;     // the body's bytes
        bool upstream;             // whether the download was asked at all
    };
    // If-None-Match compares weakly, so W/ before the right tag still gives 304, while If-Match
    // compares strongly and answers 412 to the same value. If-None-Match also outranks
    // If-Modified-Since: an old tag with the current date gives 200, though the date alone gives
    // 304. Preconditions come before the range, and a failed If-Range drops the range, so
    // "bytes=10-19" with an old tag yields all 300000 bytes.
    const Case cases[] = {
        {"GET", {}, 200, "", 0, kSize, true},
        {"GET", {{"range", "bytes=10-19"}}, 206, "bytes 10-19/" + size, 10, 10, true},
        {"GET", {{"range", "bytes=-100"}}, 206, "bytes 299900-299999/" + size, kSize - 100, 100, true},
        {"GET", {{"range", "bytes=299990-"}}, 206, "bytes 299990-299999/" + size, kSize - 10, 10, true},
        {"GET", {{"range", "bytes=300000-"}}, 416, "bytes */" + size, 0, 0, false},
        {"GET", {{"range", "bytes=0-1,5-6"}}, 200, "", 0, kSize, true},
        {"GET", {{"range", "bytes=10-19"}, {"if-range", tag}}, 206, "bytes 10-19/" + size, 10, 10, true},
        {"GET", {{"range", "bytes=10-19"}, {"if-range", "\"old\""}}, 200, "", 0, kSize, true},
        {"GET", {{"range", "bytes=10-19"}, {"if-range", date}}, 206, "bytes 10-19/" + size, 10, 10, true},
        {"GET", {{"range", "bytes=10-19"}, {"if-range", http_date(0)}}, 200, "", 0, kSize, true},
        {"HEAD", {{"range", "bytes=10-19"}}, 206, "bytes 10-19/" + size, 10, 10, false},
        {"HEAD", {}, 200, "", 0, kSize, false},
        {"GET", {{"range", "bytes=-0"}}, 416, "bytes */" + size, 0, 0, false},
        {"GET", {{"range", "bytes=0-9"}, {"range", "bytes=20-29"}}, 400, "", 0, 0, false},
        {"GET", {{"if-none-match", tag}}, 304, "", 0, 0, false},
        {"HEAD", {{"if-none-match", "\"old\", W/" + tag}}, 304, "", 0, 0, false},
        {"GET", {{"if-none-match", "*"}, {"range", "bytes=10-19"}}, 304, "", 0, 0, false},
        {"GET", {{"if-none-match", "\"old\""}, {"if-modified-since", date}}, 200, "", 0, kSize, true},
        {"GET", {{"if-modified-since", date}}, 304, "", 0, 0, false},
        {"GET", {{"if-modified-since", http_date(0)}}, 200, "", 0, kSize, true},
        {"GET", {{"if-match", "\"old\""}}, 412, "", 0, 0, false},
        {"GET", {{"if-match", "W/" + tag}}, 412, "", 0, 0, false},
        {"GET", {{"if-match", "\"old\", " + tag}, {"range", "bytes=10-19"}}, 206, "bytes 10-19/" + size, 10, 10,
         true},
        {"GET", {{"if-unmodified-since", http_date(0)}}, 412, "", 0, 0, false},
        {"GET", {{"if-unmodified-since", date}}, 200, "", 0, kSize, true},
    };
    // One server and one log serve the whole table, so a case is judged by how much the log grew
    // since the case before it.
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.headers.empty() ? "" : " " + c.headers[0].second));
        const HttpResponse r = ask(c.method, c.headers);
        EXPECT_EQ(r.status, c.status);
        const std::string *cr = header_of(r, "Content-Range");
        EXPECT_EQ(cr ? *cr : "", c.content_range);
        const bool bodied = c.status == 200 || c.status == 206;
        // The answer to two Range headers is not checked for validators, but it must not have
        // touched the download either.
        if (c.status == 400) {
            EXPECT_EQ(server->log().size(), seen);
            continue;
        }
        ASSERT_NE(header_of(r, "Accept-Ranges"), nullptr);
        EXPECT_EQ(*header_of(r, "Accept-Ranges"), "bytes");
        ASSERT_NE(header_of(r, "ETag"), nullptr);
        EXPECT_EQ(*header_of(r, "ETag"), tag);
        ASSERT_NE(header_of(r, "Last-Modified"), nullptr);
        EXPECT_EQ(*header_of(r, "Last-Modified"), date);
        // The 304, 412 and 416 answers had to carry the validators above; a type and a length are
        // expected where the file's bytes are described.
        if (bodied) {
            ASSERT_NE(header_of(r, "Content-Type"), nullptr);
            EXPECT_EQ(*header_of(r, "Content-Type"), media_type_of(item.name).mime);
            // HEAD announces the length GET would send, 10 for "bytes=10-19", and omit_body keeps
            // the bytes back.
            EXPECT_EQ(r.pull_length, c.length);
            EXPECT_EQ(r.omit_body, std::string(c.method) == "HEAD");
        }
        if (bodied && std::string(c.method) == "GET") {
            const Drained d = drain(r);
            EXPECT_FALSE(d.cut);
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300000 bytes of
            // binary, as EXPECT_EQ would.
            EXPECT_TRUE(d.body == pattern(c.first, static_cast<size_t>(c.length)));
        }
        // Read after the drain, so that requests made while the body is pulled are counted for
        // this case.
        const size_t now = server->log().size();
        EXPECT_EQ(now > seen, c.upstream);
        seen = now;
        expect_nothing_secret(r, r.body);
    }
}

TEST_F(FileAnswer, UpstreamNotFoundIsANotFoundAnswer)
{
    serve({"--status", "404", "--status-count", "100"});
    const HttpResponse r = ask("GET", {{"range", "bytes=0-9"}});
    EXPECT_EQ(r.status, 404);
    // The status has to be right when file_response returns, so the upstream failure must show
    // before a body is promised. An empty pull means that the answer is the short text in body.
    EXPECT_FALSE(r.pull);
    EXPECT_NE(r.body.find("Aria.flac"), std::string::npos) << r.body;
    expect_nothing_secret(r, r.body);
}

TEST_F(FileAnswer, UpstreamCutThatCannotResumeCutsTheConnection)
{
    serve({"--cut-after", "40000", "--cut-count", "100"});
    opts.max_attempts = 2; // each resumption brings too little to count as progress
    const HttpResponse r = ask("GET", {});
    // Stops the test here on another status, since drain calls pull, which error answers leave
    // empty.
    ASSERT_EQ(r.status, 200);
    const Drained d = drain(r);
    // With 200 already given, a broken connection is the one way left to tell the client that the
    // body is incomplete; ending normally would pass a short file off as whole.
    EXPECT_TRUE(d.cut);
    EXPECT_LT(static_cast<int64_t>(d.body.size()), kSize);
    EXPECT_TRUE(d.body == pattern(0, d.body.size())); // what came is right, and nothing was padded
}

TEST_F(FileAnswer, OtherMethodsAreRefused)
{
    serve();
    const HttpResponse r = ask("PUT", {});
    EXPECT_EQ(r.status, 405);
    ASSERT_NE(header_of(r, "Allow"), nullptr);
    EXPECT_EQ(*header_of(r, "Allow"), "GET, HEAD");
    // The refusal has to come from the method alone, before the download is asked.
    EXPECT_TRUE(server->log().empty());
}

} // namespace
} // namespace trovik
