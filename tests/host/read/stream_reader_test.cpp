// The stream reader against the Graph emulator (through the real library) and against the range
// server fixture, which cuts, stalls and throttles on request.
#include "drive/url_cache.h"
#include "read/stream_reader.h"
#include "read_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace trovik {
namespace {

using test::pattern;
using namespace std::chrono_literals;

// Reads [offset, end) in chunks until the reader says the end; "" with a failure noted.
std::string read_span(StreamReader &r, int64_t offset, int64_t end, size_t chunk = 64 << 10)
{
    std::string out;
    std::string buf(chunk, '\0');
    for (int64_t at = offset; at < end;) {
        const long n = r.read(at, buf.data(), chunk);
        if (n < 0) {
            ADD_FAILURE() << "read at " << at << " failed: " << r.failure().message;
            return "";
        }
        if (n == 0)
            break;
        out.append(buf.data(), static_cast<size_t>(n));
        at += n;
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int64_t range_last(const std::string &header)
{
    return std::stoll(header.substr(header.find('-') + 1));
}

// ---- against the Graph emulator ---------------------------------------------------------------------

class EmulatorRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::write_pattern_file(dir.path() + "/drive/Video/big.bin", kBig);
        test::write_pattern_file(dir.path() + "/drive/Video/mid.bin", kMid);
        emu = std::make_unique<test::Emulator>(dir.path() + "/drive", dir.path() + "/settings.json");
        drive = std::make_unique<test::LibraryDrive>(emu->base(), dir.path() + "/settings.json");
        urls = std::make_unique<UrlCache>(*drive, std::chrono::seconds(300));
        opts.net = &net;
    }
    static constexpr int64_t kBig = (int64_t(24) << 20) + 12345;
    static constexpr int64_t kMid = int64_t(8) << 20;
    test::TempDir dir;
    std::unique_ptr<test::Emulator> emu;
    std::unique_ptr<test::LibraryDrive> drive;
    std::unique_ptr<UrlCache> urls;
    TransportOptions net;
    ReaderOptions opts;
};

TEST_F(EmulatorRead, SequentialReadIsOneRequest)
{
    StreamReader r(urls->resolver(EntryRef::path("/Video/big.bin")), opts);
    ASSERT_TRUE(r.start(0));
    EXPECT_EQ(r.size(), kBig);
    EXPECT_TRUE(read_span(r, 0, kBig) == pattern(0, kBig));
    const ReaderStats s = r.stats();
    // Its bytes flow into the 4 MiB buffer as the reader goes on, over the one connection.
    EXPECT_EQ(s.requests, 1);
    EXPECT_EQ(s.fetched, kBig); // no byte fetched twice
    EXPECT_EQ(s.resolves, 1);
    const auto downloads = emu->downloads();
    EXPECT_EQ(static_cast<long>(downloads.size()), s.requests);
    for (const auto &d : downloads)
        EXPECT_EQ(d.status, 206);
}

TEST_F(EmulatorRead, EachSeekCostsOneRangeAndReadsInsideItNone)
{
    StreamReader r(urls->resolver(EntryRef::path("/Video/mid.bin")), opts);
    ASSERT_TRUE(r.start(0));
    std::string buf(4096, '\0');
    int64_t at = 0;
    for (int k = 0; k < 50; k++) {
        // Each offset lies at least 1 MiB from the last, outside any range in flight.
        at = (at + (int64_t(1) << 20) + int64_t(k) * 69001) % (kMid - 200000);
        // Reads within the first half of the range in flight: no read-ahead is due yet.
        for (int64_t off : {at, at + 20000, at + 60000}) {
            ASSERT_EQ(r.read(off, buf.data(), buf.size()), 4096) << r.failure().message;
            ASSERT_TRUE(buf == pattern(off, 4096)) << "at " << off;
        }
    }
    const ReaderStats s = r.stats();
    EXPECT_EQ(s.requests, 51); // the start and one range per seek
    EXPECT_LE(s.fetched, 51 * (int64_t(128) << 10));
    EXPECT_EQ(static_cast<long>(emu->downloads().size()), s.requests);
}

// What players and media servers read at open, in the mount's 128 KiB blocks: a small file
// front to back, and a container's head, its index at the end and its first frames.
TEST_F(EmulatorRead, OpeningReadsCostOneRequestEach)
{
    struct Case {
        const char *file;
        int64_t size;
        std::vector<int64_t> blocks; // offsets of the reads, in order
        long requests;
    };
    constexpr int64_t kBlock = 128 << 10;
    const Case cases[] = {
        {"/Video/small.bin", 256 << 10, {0, kBlock}, 1},
        {"/Video/big.bin", kBig, {0, kBig - kBlock, kBlock, 2 * kBlock, 3 * kBlock}, 3},
    };
    test::write_pattern_file(dir.path() + "/drive/Video/small.bin", 256 << 10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        StreamReader r(urls->resolver(EntryRef::path(c.file)), opts);
        std::string buf(kBlock, '\0');
        for (int64_t off : c.blocks) {
            const size_t want = static_cast<size_t>(std::min(kBlock, c.size - off));
            ASSERT_EQ(r.read(off, buf.data(), want), long(want)) << r.failure().message;
            ASSERT_TRUE(buf.compare(0, want, pattern(off, want)) == 0) << "at " << off;
        }
        EXPECT_EQ(r.stats().requests, c.requests);
    }
}

TEST_F(EmulatorRead, ExpiredUrlMidReadIsResolvedAgainAndTheBytesGoOn)
{
    opts.buffer_limit = 256 << 10;
    opts.max_request = 256 << 10;
    const int64_t size = int64_t(3) << 20;
    StreamReader r(urls->resolver(EntryRef::path("/Video/mid.bin")), opts);
    ASSERT_TRUE(r.start(0, size));
    std::string got = read_span(r, 0, 512 << 10);
    emu->arm(R"({"kind":"expire_downloads","lifetime":1})");
    std::this_thread::sleep_for(1300ms); // the URL in use has expired now
    got += read_span(r, 512 << 10, size);
    EXPECT_TRUE(got == pattern(0, size));
    EXPECT_GE(r.stats().resolves, 2);
    EXPECT_GE(drive->stream_calls.load(), 2);
    const auto downloads = emu->downloads();
    EXPECT_TRUE(std::any_of(downloads.begin(), downloads.end(), [](const auto &d) { return d.status == 401; }));
}

TEST_F(EmulatorRead, CutConnectionsResumeFromTheByteReachedWithAFreshUrl)
{
    const int64_t size = int64_t(2) << 20;
    emu->arm(R"({"kind":"cut_downloads","after":100000,"count":3})");
    StreamReader r(urls->resolver(EntryRef::path("/Video/mid.bin")), opts);
    ASSERT_TRUE(r.start(0, size));
    EXPECT_TRUE(read_span(r, 0, size) == pattern(0, size));
    const ReaderStats s = r.stats();
    EXPECT_EQ(s.fetched, size); // each resumption began at the byte reached
    EXPECT_EQ(s.resolves, 4);
    EXPECT_EQ(drive->stream_calls.load(), 4); // every re-resolution went past the cache
    const auto downloads = emu->downloads();
    EXPECT_EQ(std::count_if(downloads.begin(), downloads.end(), [](const auto &d) { return d.fault == "cut_downloads"; }),
              3);
}

TEST_F(EmulatorRead, FileGoneAtStartFailsAsNotFoundWithoutTheUrl)
{
    ByteSource cached;
    Answer why;
    ASSERT_TRUE(urls->resolve(EntryRef::path("/Video/mid.bin"), false, cached, why)) << why.error;
    std::filesystem::remove(dir.path() + "/drive/Video/mid.bin");
    StreamReader r(urls->resolver(EntryRef::path("/Video/mid.bin")), opts);
    EXPECT_FALSE(r.start(0)); // the cached URL answers 404, and resolving afresh finds no item
    const ReadFailure f = r.failure();
    EXPECT_EQ(f.status, ZOREL_E_NOTFOUND) << f.message;
    EXPECT_EQ(f.message.find("tempauth"), std::string::npos) << f.message;
    char c;
    EXPECT_EQ(r.read(0, &c, 1), -1);
    EXPECT_EQ(r.stats().resolves, 2);
}

// ---- against the range server fixture --------------------------------------------------------------

class FixtureRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        file = dir.path() + "/file.bin";
        net.connect_timeout_ms = 2000;
        opts.net = &net;
    }
    void serve(int64_t size, std::vector<std::string> options = {})
    {
        urls.reset();
        drive.reset();
        server.reset();
        test::write_pattern_file(file, size);
        server = std::make_unique<test::RangeServer>(file, std::move(options));
        drive = std::make_unique<test::FixedDrive>(server->url(), size);
        urls = std::make_unique<UrlCache>(*drive, std::chrono::seconds(300));
    }
    ResolveSource resolver() { return urls->resolver(EntryRef::path("/file.bin")); }
    void expect_no_url(const std::string &message)
    {
        EXPECT_EQ(message.find("secret-of-the-test"), std::string::npos) << message;
        EXPECT_EQ(message.find("/file"), std::string::npos) << message;
    }

    test::TempDir dir;
    std::string file;
    std::unique_ptr<test::RangeServer> server;
    std::unique_ptr<test::FixedDrive> drive;
    std::unique_ptr<UrlCache> urls;
    TransportOptions net;
    ReaderOptions opts;
};

TEST_F(FixtureRead, NotFoundFailsAfterOneFreshTry)
{
    serve(1000, {"--status", "404", "--status-count", "100"});
    StreamReader r(resolver(), opts);
    EXPECT_FALSE(r.start(0));
    const ReadFailure f = r.failure();
    EXPECT_EQ(f.status, ZOREL_E_NOTFOUND);
    EXPECT_NE(f.message.find("404"), std::string::npos) << f.message;
    EXPECT_NE(f.message.find("127.0.0.1"), std::string::npos) << f.message;
    expect_no_url(f.message);
    EXPECT_EQ(r.stats().requests, 2);
    EXPECT_EQ(r.stats().resolves, 2);
}

TEST_F(FixtureRead, StalledDownloadFailsWithinTheNoProgressLimit)
{
    struct Case {
        const char *stall_after;
        int attempts;
        long bytes; // what arrived before the read failed
    };
    for (const Case c : {Case{"0", 2, 0}, Case{"1000", 1, 1000}}) {
        SCOPED_TRACE(c.stall_after);
        serve(1 << 20, {"--stall-after", c.stall_after});
        net.low_speed_time_s = 1;
        opts.max_attempts = c.attempts;
        const auto t0 = std::chrono::steady_clock::now();
        StreamReader r(resolver(), opts);
        EXPECT_EQ(r.start(0), c.bytes > 0);
        if (c.bytes > 0) {
            std::string buf(1 << 20, '\0');
            EXPECT_EQ(r.read(0, buf.data(), buf.size()), c.bytes);
            EXPECT_EQ(r.read(c.bytes, buf.data(), buf.size()), -1);
        }
        // curl measures speed over its last five seconds, so a stall right after bytes shows
        // as one up to five seconds after the limit.
        EXPECT_LT(seconds_since(t0), c.attempts * (1.0 + 5.5) + 1.0);
        const ReadFailure f = r.failure();
        EXPECT_EQ(f.status, ZOREL_E_NETWORK);
        EXPECT_NE(f.message.find("stalled: no bytes for 1 s"), std::string::npos) << f.message;
        expect_no_url(f.message);
    }
}

TEST_F(FixtureRead, SlowSteadyTransferOutlastsEveryTimeOut)
{
    const int64_t size = 300000;
    serve(size, {"--rate", "100000"}); // three seconds of bytes
    net.low_speed_time_s = 1;
    net.timeout_ms = 500; // a request's time-out, which must not cut a byte transfer
    opts.first_ahead = size;
    StreamReader r(resolver(), opts);
    ASSERT_TRUE(r.start(0));
    EXPECT_TRUE(read_span(r, 0, size) == pattern(0, size));
    EXPECT_EQ(r.stats().retries, 0);
}

// A download server that refuses connections (it is down) is tried again, however many tries that
// takes, until the refusals have lasted the no-progress limit; back by then, the bytes come whole.
TEST_F(FixtureRead, RefusedConnectionsAreTriedAgainForTheNoProgressLimit)
{
    struct Case {
        double down_s; // < 0: the server stays down; 4.5 s outlasts five tries (3.75 s of back-off)
        bool ok;
    };
    const int64_t size = 200000;
    for (const Case c : {Case{4.5, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.down_s);
        serve(size);
        const std::string port = server->url().substr(17, server->url().find('/', 17) - 17);
        server.reset(); // the URL the drive hands out now meets a closed port
        net.low_speed_time_s = 6;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread back;
        if (c.down_s > 0)
            back = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(c.down_s));
                server = std::make_unique<test::RangeServer>(file, std::vector<std::string>{"--port", port});
            });
        StreamReader r(resolver(), opts);
        EXPECT_EQ(r.start(0), c.ok) << r.failure().message;
        if (back.joinable())
            back.join();
        if (c.ok) {
            EXPECT_GE(seconds_since(t0), c.down_s);
            EXPECT_TRUE(read_span(r, 0, size) == pattern(0, size));
            EXPECT_GT(r.stats().retries, 0);
        } else {
            // Five tries take 3.75 s of back-off; the refusals go on being tried until 6 s have passed.
            EXPECT_GE(seconds_since(t0), 6.0);
            EXPECT_LT(seconds_since(t0), 6.0 + 3.0);
            EXPECT_EQ(r.failure().status, ZOREL_E_NETWORK);
            EXPECT_GT(r.stats().retries, 5);
            expect_no_url(r.failure().message);
        }
    }
}

TEST_F(FixtureRead, ThrottlingWaitsForRetryAfterUpToTheBound)
{
    struct Case {
        const char *status, *retry_after;
        bool ok;
        int error;
    };
    for (const Case c : {Case{"503", "1", true, ZOREL_OK}, Case{"429", "1", true, ZOREL_OK},
                         Case{"503", "100", false, ZOREL_E_RATE}}) {
        SCOPED_TRACE(std::string(c.status) + " Retry-After " + c.retry_after);
        serve(5000, {"--status", c.status, "--status-count", "1", "--retry-after", c.retry_after});
        opts.max_wait_s = 5;
        const auto t0 = std::chrono::steady_clock::now();
        StreamReader r(resolver(), opts);
        EXPECT_EQ(r.start(0), c.ok) << r.failure().message;
        if (c.ok) {
            EXPECT_GE(seconds_since(t0), 0.9);
            EXPECT_TRUE(read_span(r, 0, 5000) == pattern(0, 5000));
            EXPECT_EQ(r.stats().requests, 2);
        } else {
            EXPECT_LT(seconds_since(t0), 5.0);
            EXPECT_EQ(r.failure().status, c.error);
        }
    }
}

TEST_F(FixtureRead, PausedReaderHoldsTheTransferBack)
{
    const int64_t size = int64_t(64) << 20;
    serve(size);
    opts.first_ahead = size; // the buffer filled at once
    opts.buffer_limit = 1 << 20;
    auto r = std::make_unique<StreamReader>(resolver(), opts);
    ASSERT_TRUE(r->start(0));
    char c;
    ASSERT_EQ(r->read(0, &c, 1), 1);
    std::this_thread::sleep_for(500ms);
    const auto seen = server->log();
    ASSERT_EQ(seen.size(), 1u);
    // The buffer and the sockets' own buffers at most, not the file.
    EXPECT_LT(seen[0].sent, int64_t(16) << 20);
    EXPECT_LE(r->stats().fetched, int64_t(1) << 20);
    const auto t0 = std::chrono::steady_clock::now();
    r.reset(); // while its transfer waits for room
    EXPECT_LT(seconds_since(t0), 2.0);
}

TEST_F(FixtureRead, NoRangeReachesPastThePromisedEnd)
{
    const int64_t size = 1 << 20, first = 300000, end = 700000;
    serve(size);
    opts.first_ahead = 16 << 10;
    StreamReader r(resolver(), opts);
    ASSERT_TRUE(r.start(first, end));
    EXPECT_TRUE(read_span(r, first, size) == pattern(first, end - first));
    char c;
    EXPECT_EQ(r.read(end, &c, 1), 0);
    for (const auto &s : server->log())
        EXPECT_LT(range_last(s.range), end) << s.range;
}

TEST_F(FixtureRead, ReadsFromSeveralThreadsGetTheirOwnBytes)
{
    const int64_t size = 4 << 20;
    serve(size);
    StreamReader r(resolver(), opts);
    ASSERT_TRUE(r.start(0));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            std::string buf(10000, '\0');
            for (int k = 0; k < 20; k++) {
                const int64_t off = (int64_t(t) * 1000003 + int64_t(k) * 190027) % (size - 10000);
                if (r.read(off, buf.data(), buf.size()) != 10000 || buf != pattern(off, 10000))
                    wrong++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace trovik
