// The URL cache: answers kept for their lifetime per entry, answers at hand kept alike, fresh
// resolutions past the cache that replace what it keeps, failures never kept, concurrent callers.
#include "drive/url_cache.h"

#include "base/json_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace trovik {
namespace {

// Each stream answer carries the number of the call, so a kept answer is told from a new one.
class CountingDrive : public Drive {
public:
    Answer list(const EntryRef &) override { return {ZOREL_E_NOTSUPPORTED, "", "no listings"}; }
    Answer stream_url(const EntryRef &entry) override
    {
        const int n = ++calls;
        std::this_thread::sleep_for(delay);
        if (fail_status != ZOREL_OK)
            return {fail_status, "", "the item is gone"};
        if (no_url)
            return {ZOREL_OK, R"({"id":"X","size":5})", ""};
        return {ZOREL_OK,
                "{\"url\":" + json_quote("https://dl.example/" + entry.text() + "?n=" + std::to_string(n)) +
                    ",\"id\":\"X\",\"name\":\"f\",\"size\":" + std::to_string(100 + n) + ",\"range\":true}",
                ""};
    }
    std::string mask(std::string_view text) const override { return std::string(text); }
    const TransportOptions &net() const override { return net_; }

    std::atomic<int> calls{0};
    int fail_status = ZOREL_OK;
    bool no_url = false;
    std::chrono::milliseconds delay{0};

private:
    TransportOptions net_;
};

// The URL of an entry named as on a command line ("/a", "id:B").
std::string url_of(UrlCache &cache, const std::string &name, bool fresh = false)
{
    EntryRef entry;
    std::string err;
    EXPECT_TRUE(parse_entry_ref(name, entry, err)) << err;
    ByteSource s;
    Answer why;
    EXPECT_TRUE(cache.resolve(entry, fresh, s, why)) << why.error;
    return s.url;
}

TEST(UrlCache, KeepsAnswersPerEntryAndFreshReplacesThem)
{
    CountingDrive drive;
    UrlCache cache(drive, std::chrono::seconds(300));
    const std::string first = url_of(cache, "/a");
    EXPECT_EQ(url_of(cache, "/a"), first);
    EXPECT_EQ(drive.calls.load(), 1);
    EXPECT_NE(url_of(cache, "id:B"), first); // another entry, its own answer
    const std::string renewed = url_of(cache, "/a", true);
    EXPECT_NE(renewed, first);
    EXPECT_EQ(url_of(cache, "/a"), renewed); // the fresh answer is the one kept now
    EXPECT_EQ(drive.calls.load(), 3);

    ByteSource s;
    Answer why;
    ASSERT_TRUE(cache.resolver(EntryRef::path("/a"))(false, s, why));
    EXPECT_EQ(s.url, renewed);
    EXPECT_EQ(s.size, 100 + 3);
}

TEST(UrlCache, AnAnswerAtHandIsKeptAsIfResolved)
{
    CountingDrive drive;
    UrlCache cache(drive, std::chrono::seconds(300));
    cache.keep(EntryRef::path("/a"), {"https://dl.example/at-hand", 7});
    ByteSource s;
    Answer why;
    ASSERT_TRUE(cache.resolve(EntryRef::path("/a"), false, s, why));
    EXPECT_EQ(s.url, "https://dl.example/at-hand");
    EXPECT_EQ(s.size, 7);
    EXPECT_EQ(drive.calls.load(), 0);
    EXPECT_NE(url_of(cache, "/a", true), "https://dl.example/at-hand"); // a failed URL is asked for anew
    EXPECT_EQ(drive.calls.load(), 1);
}

TEST(UrlCache, AnswersExpireAndTtlZeroKeepsNothing)
{
    CountingDrive drive;
    UrlCache brief(drive, std::chrono::seconds(1));
    const std::string first = url_of(brief, "/a");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_NE(url_of(brief, "/a"), first);
    EXPECT_EQ(drive.calls.load(), 2);

    UrlCache none(drive, std::chrono::seconds(0));
    EXPECT_NE(url_of(none, "/a"), url_of(none, "/a"));
    EXPECT_EQ(drive.calls.load(), 4);
}

TEST(UrlCache, FailuresAreToldAndNeverKept)
{
    CountingDrive drive;
    UrlCache cache(drive, std::chrono::seconds(300));
    url_of(cache, "/a");
    drive.fail_status = ZOREL_E_NOTFOUND;
    ByteSource s;
    Answer why;
    EXPECT_FALSE(cache.resolve(EntryRef::path("/a"), true, s, why));
    EXPECT_EQ(why.status, ZOREL_E_NOTFOUND);
    EXPECT_EQ(why.error, "the item is gone");
    EXPECT_FALSE(cache.resolve(EntryRef::path("/a"), false, s, why)); // the failure dropped the kept answer
    EXPECT_EQ(drive.calls.load(), 3);

    drive.fail_status = ZOREL_OK;
    drive.no_url = true;
    EXPECT_FALSE(cache.resolve(EntryRef::path("/b"), false, s, why));
    EXPECT_EQ(why.status, ZOREL_E_PROTOCOL);
    EXPECT_NE(why.error.find("no download URL"), std::string::npos) << why.error;
}

TEST(UrlCache, ConcurrentCallersShareAnswers)
{
    CountingDrive drive;
    UrlCache cache(drive, std::chrono::seconds(300));
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; k++) {
                ByteSource s;
                Answer why;
                const EntryRef entry = EntryRef::path("/f" + std::to_string((t + k) % 10));
                if (!cache.resolve(entry, k % 50 == 0, s, why) || s.url.find(entry.value) == std::string::npos)
                    failed++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failed.load(), 0);
    // Ten entries resolved once each, and the fresh resolutions (four per thread) at most.
    EXPECT_LE(drive.calls.load(), 10 + 8 * 4);
}

TEST(UrlCache, CallersOfAnEntryBeingResolvedWaitForThatOneResolution)
{
    CountingDrive drive;
    drive.delay = std::chrono::milliseconds(200);
    UrlCache cache(drive, std::chrono::seconds(300));
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] { seen[t] = url_of(cache, "/a"); });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(drive.calls.load(), 1);
    for (const std::string &url : seen)
        EXPECT_EQ(url, seen[0]);
}

} // namespace
} // namespace trovik
