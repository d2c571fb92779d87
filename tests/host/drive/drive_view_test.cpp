// The drive view's caches: a folder listing kept for its lifetime and listed again after it,
// failures told and never kept, entries found in their parent's listing, a name of its own for
// each item of a folder, a missing name believed for the shorter miss lifetime, callers of a
// folder being listed waiting for that one listing; and the view's lifetimes, its forgetting and
// its read bound, which every face it is handed to reads with.
#include "fake_drive.h"

#include "drive/drive_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <vector>

namespace trovik {
namespace {

// Every folder holds a file and a folder; each listing and stream answer is counted.
class CountingDrive : public Drive {
public:
    // Counts the call before it sleeps or fails, so refused and still running listings are in the
    // number too. A set fail_status wins over no_items.
    Answer list(const EntryRef &ref) override
    {
        const std::string &folder = ref.value;
        lists++;
        // Holds the listing open, so that other threads can ask for the same folder before it is
        // answered.
        std::this_thread::sleep_for(delay);
        if (fail_status != ZOREL_OK)
            return {fail_status, "", "the folder is gone"};
        // The status is a success and only the body lacks "items", so the cache has to find this
        // failure by parsing.
        if (no_items)
            return {ZOREL_OK, R"({"value":[]})", ""};
        // The root adds no prefix, or its entries would read "//a.flac"; "/Music" gives
        // "/Music/a.flac".
        const std::string below = folder == "/" ? "" : folder;
        return {ZOREL_OK,
                R"({"items":[{"name":"a.flac","path":")" + below + R"(/a.flac","size":5},)"
                R"({"name":"Sub","path":")" + below + R"(/Sub","folder":true}]})",
                ""};
    }
    // Listens to none of the failure switches or the delay, which act on listings alone.
    Answer stream_url(const EntryRef &ref) override
    {
        const std::string &entry = ref.value;
        streams++;
        return {ZOREL_OK, R"({"url":"https://dl.example)" + entry + R"(","size":5})", ""};
    }
    std::string mask(std::string_view text) const override { return std::string(text); }
    const TransportOptions &net() const override { return net_; }

    // Atomic because several threads may list at once. The plain fields below have no such guard:
    // set them before threads start.
    std::atomic<int> lists{0}, streams{0};
    int fail_status = ZOREL_OK;
    bool no_items = false;
    std::chrono::milliseconds delay{0};

private:
    TransportOptions net_;
};

TEST(FolderCache, ListingsAreKeptForTheirLifetime)
{
    CountingDrive drive;
    // The three caches here share one drive, so its count runs on from 2 to 4 to 6, two listings
    // for each cache.
    FolderCache kept(drive, std::chrono::seconds(300));
    std::shared_ptr<const Folder> first = kept.folder("/Music").folder;
    ASSERT_TRUE(first);
    // The same pointer means the same kept listing, not an equal one made again.
    EXPECT_EQ(kept.folder("/Music").folder, first);
    EXPECT_NE(kept.folder("/").folder, first); // another folder, its own listing
    EXPECT_EQ(drive.lists.load(), 2);

    FolderCache brief(drive, std::chrono::seconds(1));
    first = brief.folder("/Music").folder;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // first still owns the old folder, so a new listing cannot come to lie at its address and pass
    // for it.
    EXPECT_NE(brief.folder("/Music").folder, first);
    EXPECT_EQ(drive.lists.load(), 4);

    // With a lifetime of zero the second call lists again at once.
    FolderCache none(drive, std::chrono::seconds(0));
    none.folder("/Music");
    none.folder("/Music");
    EXPECT_EQ(drive.lists.load(), 6);
}

TEST(FolderCache, FailuresAreToldAndNeverKept)
{
    CountingDrive drive;
    FolderCache cache(drive, std::chrono::seconds(300));
    drive.fail_status = ZOREL_E_NETWORK;
    // The drive's own status and text have to come through unchanged, with a null folder.
    FolderCache::Listing l = cache.folder("/Music");
    EXPECT_FALSE(l.folder);
    EXPECT_EQ(l.failure.status, ZOREL_E_NETWORK);
    EXPECT_EQ(l.failure.error, "the folder is gone");

    drive.fail_status = ZOREL_OK;
    drive.no_items = true;
    l = cache.folder("/Music");
    // The drive answered ZOREL_OK with no error text, so both the status and the message here come
    // from the cache.
    EXPECT_EQ(l.failure.status, ZOREL_E_PROTOCOL);
    EXPECT_EQ(l.failure.error, "the folder listing is not an item list");

    drive.no_items = false;
    EXPECT_TRUE(cache.folder("/Music").folder); // the drive is back: listed at once
    // Three calls made three listings in spite of the 300 seconds: neither failure was held
    // against the next call.
    EXPECT_EQ(drive.lists.load(), 3);
}

TEST(FolderCache, EntriesAreFoundInTheirParentsListing)
{
    CountingDrive drive;
    FolderCache cache(drive, std::chrono::seconds(300));
    struct Case {
        const char *path;
        // For a missing name dir is expected false, as the item is compared even when nothing was
        // found.
        bool found, dir;
    } cases[] = {{"/Music/a.flac", true, false}, {"/Music/Sub", true, true}, {"/Music/b.flac", false, false},
                 {"/", true, true}};
    for (const Case &c : cases) {
        FolderCache::Lookup l = cache.entry(c.path);
        EXPECT_EQ(l.found, c.found) << c.path;
        EXPECT_EQ(l.item.dir, c.dir) << c.path;
        // A name that is not there is no failure: found is false while the status stays ZOREL_OK.
        // Callers tell it by this from a listing that failed, as below.
        EXPECT_EQ(l.failure.status, ZOREL_OK) << c.path;
    }
    EXPECT_EQ(drive.lists.load(), 1) << "/Music once; the root is no one's entry";

    drive.fail_status = ZOREL_E_AUTH;
    // A folder not listed so far, so the lookup has to reach the failing drive.
    FolderCache::Lookup l = cache.entry("/Other/a.flac");
    EXPECT_FALSE(l.found);
    EXPECT_EQ(l.failure.status, ZOREL_E_AUTH);
}

// Items listed under one name (a name the library cleaned meeting another item's) get names of
// their own: the one of the smallest id keeps it, whatever the drive's order; the others show it
// tagged with their ids, before the extension; a name an item has already is never given again.
TEST(FolderCache, ItemsShowingOneNameGetNamesOfTheirOwn)
{
    auto item = [](const std::string &name, const std::string &id) {
        ListedItem e;
        e.name = name;
        e.id = id;
        e.size = 1;
        return e;
    };
    // id -> the name it shows, listed in the order given.
    auto names_of = [](const std::vector<ListedItem> &items) {
        // A new drive and cache for each call, so two results can differ only by the items and
        // their order.
        test::FakeDrive drive;
        for (const ListedItem &e : items)
            drive.add("/", e);
        FolderCache cache(drive, std::chrono::seconds(300));
        std::shared_ptr<const Folder> folder = cache.folder("/").folder;
        std::map<std::string, std::string> out;
        for (const ListedItem &e : folder->items) {
            // Compares addresses: the name has to lead back to this very item, which fails as soon
            // as two items share a name.
            EXPECT_EQ(folder->find(e.name), &e) << e.name << " names another item";
            out[e.id] = e.name;
        }
        return out;
    };
    const ListedItem a = item("a_b.wav", "A"), b = item("a_b.wav", "B"), c = item("a_b.wav", "C");
    // The dot that starts ".cfg" begins no extension, so the tag goes to the end: ".cfg
    // (xxxxxxxx)", where "a_b.wav" becomes "a_b (xxxxxxxx).wav".
    const ListedItem d = item(".cfg", "D"), e = item(".cfg", "E");
    // Neither A nor D comes first among its equals, so keeping the first one listed would fail
    // here.
    std::map<std::string, std::string> shown = names_of({b, c, a, e, d});
    EXPECT_EQ(shown["A"], "a_b.wav");
    EXPECT_EQ(shown["D"], ".cfg");
    for (const char *id : {"B", "C"})
        EXPECT_TRUE(std::regex_match(shown[id], std::regex(R"(a_b \([0-9a-f]{8}\)\.wav)"))) << shown[id];
    EXPECT_TRUE(std::regex_match(shown["E"], std::regex(R"(\.cfg \([0-9a-f]{8}\))"))) << shown["E"];
    EXPECT_NE(shown["B"], shown["C"]);
    EXPECT_EQ(names_of({d, a, c, e, b}), shown) << "the drive's order changes no name";

    // Z really bears the name that B was given above. B has to step aside to a tag ending in "-2",
    // though it is listed before Z.
    std::map<std::string, std::string> crowded = names_of({b, a, item(shown["B"], "Z")});
    EXPECT_EQ(crowded["Z"], shown["B"]) << "an item keeps its own name";
    EXPECT_TRUE(std::regex_match(crowded["B"], std::regex(R"(a_b \([0-9a-f]{8}-2\)\.wav)"))) << crowded["B"];
}

TEST(FolderCache, AMissingNameIsBelievedForTheMissLifetime)
{
    CountingDrive drive;
    // Listings live 300 seconds and misses 1, so the sleep below outlasts only the miss lifetime.
    FolderCache cache(drive, std::chrono::seconds(300), std::chrono::seconds(1));
    EXPECT_FALSE(cache.entry("/Music/b.flac").found);
    EXPECT_FALSE(cache.entry("/Music/b.flac").found);
    EXPECT_TRUE(cache.entry("/Music/a.flac").found);
    EXPECT_EQ(drive.lists.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(cache.entry("/Music/a.flac").found);
    cache.folder("/Music");
    EXPECT_EQ(drive.lists.load(), 1) << "a name that is there and the folder itself keep the listing";
    // The listing is now older than the miss lifetime, so this miss lists again. The next line
    // finds that new listing young enough and adds no third.
    EXPECT_FALSE(cache.entry("/Music/b.flac").found);
    EXPECT_FALSE(cache.folder_holding("/Music", "b.flac").folder->find("b.flac"));
    EXPECT_EQ(drive.lists.load(), 2) << "a missing name lists the folder again, once per miss lifetime";
}

TEST(FolderCache, CallersOfAFolderBeingListedWaitForThatOneListing)
{
    CountingDrive drive;
    // Without the delay the first listing could be over before the other threads ask, and they
    // would merely be served the kept one.
    drive.delay = std::chrono::milliseconds(200);
    FolderCache cache(drive, std::chrono::seconds(300));
    // Sized before the threads start: each writes its own element, and nothing moves the vector
    // meanwhile.
    std::vector<std::shared_ptr<const Folder>> seen(8);
    std::vector<std::thread> threads;
    // t is captured by value, as the loop goes on changing it while the threads run.
    for (size_t t = 0; t < seen.size(); t++)
        threads.emplace_back([&, t] { seen[t] = cache.folder("/Music").folder; });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(drive.lists.load(), 1);
    for (const auto &f : seen)
        EXPECT_EQ(f, seen[0]);
}

TEST(DriveView, ListingsAndUrlsKeepTheOneLifetime)
{
    // Two rounds per lifetime: at 0 each round asks the drive again, at 300 the second is answered
    // from the caches.
    for (long lifetime : {0L, 300L}) {
        CountingDrive drive;
        DriveViewOptions o;
        o.cache_seconds = lifetime;
        DriveView view(drive, o);
        ByteSource s;
        Answer why;
        for (int i = 0; i < 2; i++) {
            view.folders().folder("/Music");
            ASSERT_TRUE(view.urls().resolve(EntryRef::path("/Music/a.flac"), false, s, why)) << why.error;
        }
        const int asked = lifetime ? 1 : 2;
        EXPECT_EQ(drive.lists.load(), asked) << lifetime;
        EXPECT_EQ(drive.streams.load(), asked) << lifetime;
    }
}

TEST(DriveView, MissesAreBelievedBrieflyAndForgetDropsEverything)
{
    CountingDrive drive;
    DriveView view(drive, {});
    EXPECT_EQ(view.miss_lifetime(), std::chrono::seconds(3));
    DriveViewOptions brief;
    // The miss lifetime is capped by that of the listings: the smaller of 3 and 1 is 1.
    brief.cache_seconds = 1;
    EXPECT_EQ(DriveView(drive, brief).miss_lifetime(), std::chrono::seconds(1)) << "never past the listings";

    ByteSource s;
    Answer why;
    for (int i = 0; i < 2; i++) {
        view.folders().folder("/Music");
        ASSERT_TRUE(view.urls().resolve(EntryRef::path("/Music/a.flac"), false, s, why)) << why.error;
        // Drops both the listing and the URL, so the second round asks for each again and both
        // counts reach 2.
        view.forget();
    }
    EXPECT_EQ(drive.lists.load(), 2);
    EXPECT_EQ(drive.streams.load(), 2);
}

TEST(DriveView, ReadsKeepToTheReadBound)
{
    CountingDrive drive;
    // With no bound set, the drive's own timeout and the reader's default wait stay in force.
    DriveView unbound(drive, {});
    EXPECT_EQ(unbound.reader_options().net->timeout_ms, drive.net().timeout_ms);
    EXPECT_EQ(unbound.reader_options().max_wait_s, ReaderOptions().max_wait_s);

    DriveViewOptions o;
    o.read_bound_s = 5;
    DriveView bound(drive, o);
    const TransportOptions &net = *bound.reader_options().net;
    EXPECT_EQ(bound.reader_options().max_wait_s, 5);
    // The bound is given in seconds and these two limits are in milliseconds, so 5 becomes 5000;
    // the two after them stay in seconds.
    EXPECT_EQ(net.connect_timeout_ms, 5000);
    EXPECT_EQ(net.timeout_ms, 5000);
    EXPECT_EQ(net.low_speed_time_s, 5);
    EXPECT_EQ(net.max_retry_wait_s, 5);
}

} // namespace
} // namespace trovik
