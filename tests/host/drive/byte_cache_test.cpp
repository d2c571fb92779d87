// The byte cache under the stream reader, against the range server fixture: what it holds costs
// no request, each run of what it lacks costs one, a chunk in flight at a seek is kept, a spoilt
// chunk is fetched again, the limit holds, a new version of a file ignores the old one's bytes,
// and two caches share one folder.
#include "drive/byte_cache.h"
#include "drive/url_cache.h"
#include "read_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace trovik {
namespace {

namespace fs = std::filesystem;
using test::pattern;

constexpr int64_t kChunk = 64 << 10;
constexpr int64_t kSize = 10 * kChunk - 1000; // ten chunks, the last one shorter

class ByteCacheRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::write_pattern_file(dir.path() + "/file.bin", kSize);
        server = std::make_unique<test::RangeServer>(dir.path() + "/file.bin");
        drive = std::make_unique<test::FixedDrive>(server->url(), kSize);
        urls = std::make_unique<UrlCache>(*drive, std::chrono::seconds(300));
        opts.net = &net;
        opts.first_ahead = 1;
    }
    ByteCacheOptions cache_options(int64_t max_bytes = int64_t(1) << 30) const
    {
        return {dir.path() + "/cache", max_bytes, 0, kChunk};
    }
    // Reads [from, to) through a new reader over cache; its requests in *requests.
    std::string read(ByteCache &cache, int64_t from, int64_t to, long *requests = nullptr,
                     const ByteCacheKey &key = {"item-1", kSize, 1000})
    {
        ReaderOptions o = opts;
        o.stash = cache.item(key);
        EXPECT_TRUE(o.stash);
        StreamReader r(urls->resolver(EntryRef::path("/file.bin")), o);
        std::string out(static_cast<size_t>(to - from), '\0');
        int64_t got = 0;
        for (long n; got < to - from && (n = r.read(from + got, out.data() + got, out.size() - got)) > 0;)
            got += n;
        out.resize(static_cast<size_t>(got));
        if (requests)
            *requests = r.stats().requests;
        return out;
    }
    std::vector<fs::path> chunk_files() const
    {
        std::vector<fs::path> out;
        for (const auto &e : fs::recursive_directory_iterator(dir.path() + "/cache"))
            if (e.is_regular_file() && e.path().filename() != "item")
                out.push_back(e.path());
        std::sort(out.begin(), out.end(), [](const fs::path &a, const fs::path &b) {
            return std::stoll(a.filename().string()) < std::stoll(b.filename().string());
        });
        return out;
    }

    test::TempDir dir;
    std::unique_ptr<test::RangeServer> server;
    std::unique_ptr<test::FixedDrive> drive;
    std::unique_ptr<UrlCache> urls;
    TransportOptions net;
    ReaderOptions opts;
};

TEST_F(ByteCacheRead, KeptBytesCostNoRequestAndEachMissingRunOne)
{
    ByteCache cache(cache_options());
    long requests = -1;
    // A read inside chunks 1 to 3 fetches them whole, from the first byte of chunk 1.
    EXPECT_EQ(read(cache, kChunk + 5000, 3 * kChunk + 100, &requests), pattern(kChunk + 5000, 2 * kChunk - 4900));
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(server->log().front().range.rfind("bytes=" + std::to_string(kChunk) + "-", 0), 0u);
    // The whole file: the run before the kept chunks and the run after them.
    EXPECT_EQ(read(cache, 0, kSize, &requests), pattern(0, kSize));
    EXPECT_EQ(requests, 2);
    const int resolved = drive->stream_calls;
    EXPECT_EQ(read(cache, 0, kSize, &requests), pattern(0, kSize));
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(drive->stream_calls, resolved); // a read the cache answers resolves no download URL
    const ByteCache::Summary s = cache.summary();
    EXPECT_EQ(s.items, 1);
    EXPECT_EQ(s.chunks, 10);
    EXPECT_EQ(fs::status(chunk_files().front()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path() + "/cache/bytes").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ByteCacheRead, ASeekKeepsTheChunkInFlight)
{
    // Slow enough that each chunk is still on its way when the reader has its bytes and moves on.
    server = std::make_unique<test::RangeServer>(dir.path() + "/file.bin", std::vector<std::string>{"--rate", "400000"});
    drive = std::make_unique<test::FixedDrive>(server->url(), kSize);
    urls = std::make_unique<UrlCache>(*drive, std::chrono::seconds(300));
    ByteCache cache(cache_options());
    const int64_t starts[] = {7 * kChunk + 3000, 2 * kChunk + 3000, 9 * kChunk + 3000, 3000}; // 9: the short last one
    for (long expected_requests : {4, 0}) {
        ReaderOptions o = opts;
        o.stash = cache.item({"item-1", kSize, 1000});
        ASSERT_TRUE(o.stash);
        StreamReader r(urls->resolver(EntryRef::path("/file.bin")), o);
        for (int64_t at : starts) {
            std::string got(100, '\0');
            ASSERT_EQ(r.read(at, got.data(), got.size()), 100) << at;
            EXPECT_EQ(got, pattern(at, 100)) << at;
        }
        EXPECT_EQ(r.stats().requests, expected_requests);
    }
    EXPECT_EQ(cache.summary().chunks, 4);
}

TEST_F(ByteCacheRead, ASpoiltChunkIsFetchedAgainNeverServed)
{
    ByteCache cache(cache_options());
    ASSERT_EQ(read(cache, 0, kSize), pattern(0, kSize));
    const std::vector<fs::path> files = chunk_files();
    ASSERT_EQ(files.size(), 10u);
    fs::resize_file(files[2], kChunk / 2); // cut short
    {
        std::fstream f(files[5], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x7f'); // one byte changed
    }
    long requests = -1;
    EXPECT_EQ(read(cache, 0, kSize, &requests), pattern(0, kSize));
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(fs::file_size(files[2]), fs::file_size(files[1])); // kept again, whole
    EXPECT_EQ(read(cache, 0, kSize, &requests), pattern(0, kSize));
    EXPECT_EQ(requests, 0);
}

TEST_F(ByteCacheRead, TheLimitHoldsLeastRecentlyUsedFirst)
{
    const int64_t max = 4 * kChunk + 100;
    ByteCache cache(cache_options(max));
    EXPECT_EQ(read(cache, 0, kSize), pattern(0, kSize));
    EXPECT_LE(cache.summary().bytes, max);
    EXPECT_GT(cache.summary().chunks, 0);
    // What is left is the file's end, read last.
    EXPECT_EQ(std::stoll(chunk_files().back().filename().string()), 9);
}

TEST_F(ByteCacheRead, ANewVersionIgnoresTheOldBytes)
{
    ByteCache cache(cache_options());
    ASSERT_EQ(read(cache, 0, kSize), pattern(0, kSize));
    const std::shared_ptr<ChunkStash> changed = cache.item({"item-1", kSize, 2000});
    ASSERT_TRUE(changed);
    for (int64_t c = 0; c < 10; c++)
        EXPECT_FALSE(changed->has(c)) << c;
    EXPECT_EQ(cache.summary().chunks, 0); // the old version's chunks are gone
    long requests = -1;
    EXPECT_EQ(read(cache, 0, kSize, &requests, {"item-1", kSize, 2000}), pattern(0, kSize));
    EXPECT_EQ(requests, 1);
}

TEST_F(ByteCacheRead, TwoCachesShareOneFolder)
{
    ByteCache one(cache_options()), two(cache_options());
    std::string a, b;
    std::thread t([&] { a = read(one, 0, kSize); });
    b = read(two, 0, kSize);
    t.join();
    EXPECT_EQ(a, pattern(0, kSize));
    EXPECT_EQ(b, pattern(0, kSize));
    ByteCache three(cache_options());
    long requests = -1;
    EXPECT_EQ(read(three, 0, kSize, &requests), pattern(0, kSize));
    EXPECT_EQ(requests, 0);
}

TEST(ByteCache, AFolderThatCannotBeWrittenIsToldOnce)
{
    test::TempDir dir;
    std::ofstream(dir.path() + "/file") << "not a folder";
    ByteCache cache({dir.path() + "/file/cache", int64_t(1) << 30, 0, kChunk});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.item({"a", 100, 1}));
    EXPECT_FALSE(cache.item({"b", 100, 1}));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot be written"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot be written"), said.rfind("cannot be written")) << said;
}

} // namespace
} // namespace trovik
