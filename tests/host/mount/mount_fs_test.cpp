// The mount's file system against a fake drive, its operations called as FUSE calls them:
// attributes and folder entries from the listings, a file's bytes through the range server, each
// shown name reading its own item when two items are listed under one name, the errno of each
// failure, and every change refused as on a read-only file system.
#include "fake_drive.h"
#include "read_fixtures.h"

#include "drive/drive_view.h"
#include "mount/mount_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

namespace trovik {
namespace {

using test::listed;

// The length of file.bin on disk and also the size Aria.flac is listed with. The two must agree,
// since the reads near the end of the file take their offsets from it.
constexpr int64_t kSize = 200000;

// Stands in for FUSE's fill function: buf must point to a vector of strings, and only the name is
// kept. It returns 0 because any other value tells readdir that the buffer is full.
int collect(void *buf, const char *name, const struct stat *, off_t, fuse_fill_dir_flags)
{
    static_cast<std::vector<std::string> *>(buf)->push_back(name);
    return 0;
}

class Mount : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file is written before the server that serves it starts, and the listings are in
        // place before load_root asks for the first of them.
        test::write_pattern_file(dir.path() + "/file.bin", kSize);
        server = std::make_unique<test::RangeServer>(dir.path() + "/file.bin");
        drive.url = server->url();
        drive.add("/", listed("Music", true));
        drive.add("/Music", listed("Aria.flac", false, kSize));
        drive.add("/Music", listed("Live", true));
        // The hex escape stops at z, which is no hex digit, so the name holds one control
        // character followed by z.
        drive.add("/Music", listed("a\x01z.flac", false, 5)); // no name a file system can show
        fs = std::make_unique<MountFs>(MountOptions{}, view, "/");
        std::string err;
        // A failed assertion here skips the test body, so no test runs on a mount without its
        // root.
        ASSERT_TRUE(fs->load_root(err)) << err;
    }

    // Passes a null file handle, as for a path that is not open. Callers that want only the return
    // code leave st out.
    int getattr(const char *path, struct stat *st = nullptr)
    {
        struct stat ignored {};
        return fs->getattr(path, st ? st : &ignored, nullptr);
    }

    // Members are destroyed in reverse order: fs goes before the view and drive it was set up
    // with, and the server before the folder holding its file.
    test::TempDir dir;
    std::unique_ptr<test::RangeServer> server;
    test::FakeDrive drive;
    DriveView view{drive, DriveViewOptions{}};
    std::unique_ptr<MountFs> fs;
};

TEST_F(Mount, AttributesAndEntriesComeFromTheListing)
{
    struct stat st {};
    ASSERT_EQ(getattr("/Music/Aria.flac", &st), 0);
    // The whole mode is compared, type and permission bits together, so a stray write bit fails
    // the test.
    EXPECT_EQ(st.st_mode, S_IFREG | 0444);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_EQ(st.st_mtim.tv_sec, 784111777);
    ASSERT_EQ(getattr("/Music", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0555);
    EXPECT_EQ(getattr("/Music/Missing.flac"), -ENOENT);
    EXPECT_EQ(getattr("/Music/a\x01z.flac"), -ENOENT) << "a hidden entry is not there";
    EXPECT_EQ(getattr("/Nowhere/x"), -ENOENT);

    fuse_file_info fi{};
    ASSERT_EQ(fs->opendir("/Music", &fi), 0);
    std::vector<std::string> names;
    EXPECT_EQ(fs->readdir(&names, collect, 0, &fi), 0);
    // Three entries were added to /Music, but only two follow the dot entries: the one with the
    // control character is left out here as it is in getattr.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Aria.flac", "Live"}));
    EXPECT_EQ(fs->releasedir(&fi), 0);
    EXPECT_EQ(fs->opendir("/Music/Missing", &fi), -ENOENT);
}

TEST_F(Mount, ReadsGiveTheFilesBytes)
{
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    ASSERT_EQ(fs->open("/Music/Aria.flac", &fi), 0);
    std::string buf(4096, '\0');
    ASSERT_EQ(fs->read(buf.data(), 1000, 5000, &fi), 1000);
    EXPECT_TRUE(buf.substr(0, 1000) == test::pattern(5000, 1000));
    // The read asks for 4096 bytes at 199990 and gets the 10 that are left.
    EXPECT_EQ(fs->read(buf.data(), 4096, kSize - 10, &fi), 10) << "a read is cut at the end of the file";
    EXPECT_TRUE(buf.substr(0, 10) == test::pattern(kSize - 10, 10));
    // An offset exactly at the size is the end of the file, answered with 0 and not an error.
    EXPECT_EQ(fs->read(buf.data(), 4096, kSize, &fi), 0);
    EXPECT_EQ(fs->release(&fi), 0);
    fuse_file_info folder{};
    EXPECT_EQ(fs->open("/Music", &folder), -EISDIR);
}

// Two items the library lists under one name ("a\x01b.wav" cleaned, beside "a_b.wav"), each with
// bytes of its own: the folder shows both, and each name has one item's size and bytes.
TEST_F(Mount, EachShownNameReadsItsOwnItem)
{
    // The contents are 12 and 15 bytes long, so the size alone already shows when two items are
    // mixed up.
    const std::map<std::string, std::string> bytes = {{"ID-1", "twelve bytes"}, {"ID-2", "fifteen bytes!!"}};
    // Keeps both servers running until the test ends, since the reads below fetch from them.
    std::vector<std::unique_ptr<test::RangeServer>> servers;
    for (const auto &[id, content] : bytes) {
        std::ofstream(dir.path() + "/" + id, std::ios::binary) << content;
        servers.push_back(std::make_unique<test::RangeServer>(dir.path() + "/" + id));
        drive.urls[id] = servers.back()->url();
        ListedItem e = listed("a_b.wav", false, static_cast<int64_t>(content.size()));
        e.id = id;
        drive.add("/Music", e);
    }
    fuse_file_info d{};
    ASSERT_EQ(fs->opendir("/Music", &d), 0);
    std::vector<std::string> names;
    fs->readdir(&names, collect, 0, &d);
    fs->releasedir(&d);
    size_t read = 0;
    // The shown names are taken from the view's items and matched by id, so the test does not fix
    // which item keeps the plain name or how the other is changed.
    for (const ListedItem &e : view.folders().folder("/Music").folder->items) {
        auto own = bytes.find(e.id);
        if (own == bytes.end())
            continue;
        SCOPED_TRACE(e.name);
        EXPECT_NE(std::find(names.begin(), names.end(), e.name), names.end()) << "not in the folder";
        const std::string path = "/Music/" + e.name;
        struct stat st {};
        ASSERT_EQ(getattr(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(own->second.size()));
        fuse_file_info fi{};
        fi.flags = O_RDONLY;
        ASSERT_EQ(fs->open(path.c_str(), &fi), 0);
        std::string buf(64, '\0');
        const int n = fs->read(buf.data(), buf.size(), 0, &fi);
        // A failed read gives a negative count. Clamping it to 0 compares an empty string and
        // fails plainly, where a cast alone would make a huge length.
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(std::max(n, 0))), own->second);
        fs->release(&fi);
        read++;
    }
    // Without this count the test would pass if the loop found neither item.
    EXPECT_EQ(read, bytes.size());
}

TEST_F(Mount, DriveFailuresAnswerTheirErrno)
{
    struct Case {
        int library, err;
    } cases[] = {{ZOREL_E_NOTFOUND, ENOENT}, {ZOREL_E_AUTH, EACCES}, {ZOREL_E_NETWORK, EIO},
                 {ZOREL_E_RATE, EIO},        {ZOREL_E_CONFIG, EIO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library);
        // Assigning the whole map drops the failure of the case before, so one is in force at a
        // time.
        drive.failures = {{"/Music/Live", {c.library, "", "failed"}}};
        EXPECT_EQ(getattr("/Music/Live/x"), -c.err);
        fuse_file_info fi{};
        EXPECT_EQ(fs->opendir("/Music/Live", &fi), -c.err);
    }
    // A read fails with EIO whatever the drive said: what read(2) callers expect of a lost file.
    drive.failures = {{"/Music/Aria.flac", {ZOREL_E_NOTFOUND, "", "gone"}}};
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    // Opening succeeds although the drive already fails for this file; the error first shows in
    // the read.
    ASSERT_EQ(fs->open("/Music/Aria.flac", &fi), 0);
    char buf[16];
    EXPECT_EQ(fs->read(buf, sizeof buf, 0, &fi), -EIO);
    fs->release(&fi);
}

TEST_F(Mount, ChangesAreRefusedAsReadOnly)
{
    // The last case has read-only access but would empty the file, so looking at the access mode
    // alone would let it through.
    for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC}) {
        fuse_file_info fi{};
        fi.flags = flags;
        EXPECT_EQ(fs->open("/Music/Aria.flac", &fi), -EROFS) << flags;
    }
    const fuse_operations &ops = MountFs::operations();
    fuse_file_info fi{};
    EXPECT_EQ(ops.write("/Music/Aria.flac", "x", 1, 0, &fi), -EROFS);
    EXPECT_EQ(ops.create("/Music/new.flac", 0644, &fi), -EROFS);
    EXPECT_EQ(ops.truncate("/Music/Aria.flac", 0, &fi), -EROFS);
    EXPECT_EQ(ops.mkdir("/Music/New", 0755), -EROFS);
    EXPECT_EQ(ops.unlink("/Music/Aria.flac"), -EROFS);
    EXPECT_EQ(ops.rmdir("/Music/Live"), -EROFS);
    EXPECT_EQ(ops.rename("/Music/Aria.flac", "/Music/b.flac", 0), -EROFS);
    EXPECT_EQ(ops.setxattr("/Music/Aria.flac", "user.x", "1", 1, 0), -EROFS);
    // Still one listing after all the calls above: each change is refused before /Music is listed,
    // even where the path exists.
    EXPECT_EQ(drive.lists, 1) << "only load_root's listing of /";
}

} // namespace
} // namespace trovik
