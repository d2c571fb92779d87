// A drive held in memory for the host tests of the faces above the drive (the router, WebDAV, the
// mount): folders of listed items, a failure answer for any folder's listing or any file's stream
// answer, and stream answers that name one download URL, or a file's own.
#ifndef TROVIK_TESTS_HOST_FAKE_DRIVE_H
#define TROVIK_TESTS_HOST_FAKE_DRIVE_H

#include "base/json_util.h"
#include "drive/drive.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace trovik::test {

class FakeDrive : public Drive {
public:
    std::map<std::string, std::vector<ListedItem>> folders; // drive path -> its items, in order
    std::map<std::string, Answer> failures; // drive path -> the answer its listing or stream gives
    std::string url = "https://download.test/file";          // every file's download URL but those in urls
    std::map<std::string, std::string> urls;                 // item id -> its file's own download URL
    std::atomic<int> lists{0}, streams{0};

    FakeDrive() { folders["/"]; }
    // Adds e to the folder at parent; e's path follows from parent, and a folder starts empty.
    void add(const std::string &parent, ListedItem e);

    Answer list(const EntryRef &folder) override;
    // {"url": its URL, "size": its listed size} for a listed file, named by its drive path or its
    // id; a failure is found under the file's drive path.
    Answer stream_url(const EntryRef &entry) override;
    std::string mask(std::string_view text) const override { return std::string(text); }
    const TransportOptions &net() const override { return net_; }

private:
    TransportOptions net_;
};

// A listed file or folder named name, with the id "ID-" + name and a fixed time.
ListedItem listed(const std::string &name, bool dir, int64_t size = 0);

} // namespace trovik::test

#endif
