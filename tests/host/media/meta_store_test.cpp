// Probe results kept on disk: found again only for the same id, size and modification time, in
// private files, one per item, round-tripping every fact.
#include "media/meta_store.h"

#include "read_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>

namespace trovik {
namespace {

// Every field differs from an empty result, so a fact lost on the way to disk shows up in the
// comparison. The quotes and the non-ASCII letter in the title test the escaping, and the fraction
// in the duration tests that it is not rounded when stored.
MediaFacts tagged()
{
    MediaFacts f;
    f.ok = true;
    f.duration_s = 187.25;
    f.bit_rate = 320000;
    f.container = "mp3";
    f.streams = {{"audio", "mp3"}, {"video", "mjpeg"}};
    f.title = "T \"quoted\" \u00e9";
    f.artist = "A";
    f.album = "Al";
    f.track = "3/12";
    f.year = "1999";
    f.cover = true;
    return f;
}

// Names that start with a dot are skipped, which covers "." and "..". A folder that cannot be
// opened counts as 0.
int files_in(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The mask keeps the permission bits and drops the file type; -1 stands for a failed stat and
// equals no mode.
int mode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(MetaStore, AResultIsFoundOnlyForTheSameIdSizeAndTime)
{
    test::TempDir tmp;
    MetaStore store(tmp.path() + "/cache/meta");
    const MetaKey key{"ITEM!1", 4096, 1700000000000};
    std::string err;
    ASSERT_TRUE(store.save(key, tagged(), err)) << err;

    std::optional<MediaFacts> back = store.load(key);
    ASSERT_TRUE(back);
    // Comparing the JSON of both sides covers all facts that the JSON holds in one check.
    EXPECT_EQ(media_facts_json(*back), media_facts_json(tagged()));
    EXPECT_EQ(tag_title(*back), "A - T \"quoted\" \u00e9");
    EXPECT_EQ(playlist_seconds(*back), 187);

    // Each key differs from the saved one in a single field, so every part of the key is shown to
    // matter by itself.
    const MetaKey others[] = {{"ITEM!2", 4096, 1700000000000}, {"ITEM!1", 4097, 1700000000000},
                              {"ITEM!1", 4096, 1700000000001}};
    for (const MetaKey &other : others)
        EXPECT_FALSE(store.load(other)) << other.id << " " << other.size << " " << other.mtime_ms;
    EXPECT_FALSE(MetaStore("").load(key)) << "a store without a folder keeps nothing";
}

TEST(MetaStore, ResultsAreKeptPrivatelyOnePerItem)
{
    test::TempDir tmp;
    const std::string folder = tmp.path() + "/cache/meta";
    MetaStore store(folder);
    std::string err;
    MediaFacts failed; // a file that is no media is kept as such
    ASSERT_TRUE(store.save({"ITEM", 10, 1}, failed, err)) << err;
    ASSERT_TRUE(store.save({"ITEM", 20, 2}, tagged(), err)) << err; // the file changed: its result replaces the old
    ASSERT_TRUE(store.save({"OTHER", 10, 1}, failed, err)) << err;

    // Three saves leave two files, because the second save for ITEM took the place of the first.
    EXPECT_EQ(files_in(folder), 2);
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(tmp.path() + "/cache"), 0700);
    EXPECT_EQ(mode_of(store.file_of("ITEM")), 0600);
    EXPECT_FALSE(store.load({"ITEM", 10, 1}));
    ASSERT_TRUE(store.load({"OTHER", 10, 1}));
    // A stored failure is found with ok false, which differs from finding nothing: the caller can
    // tell a file known to be no media from one not yet probed.
    EXPECT_FALSE(store.load({"OTHER", 10, 1})->ok);
    EXPECT_EQ(playlist_seconds(*store.load({"OTHER", 10, 1})), -1);
}

// The id wins once there is one; until then the path takes its place in the key, with the same
// size and time.
TEST(MetaStore, AnItemWithoutAnIdIsKeptUnderItsPath)
{
    ListedItem e;
    e.name = "x.mp3";
    e.size = 5;
    e.mtime_ms = 9;
    EXPECT_EQ(meta_key(e, "/Music/x.mp3"), (MetaKey{"/Music/x.mp3", 5, 9}));
    e.id = "ID";
    EXPECT_EQ(meta_key(e, "/Music/x.mp3"), (MetaKey{"ID", 5, 9}));
}

} // namespace
} // namespace trovik
