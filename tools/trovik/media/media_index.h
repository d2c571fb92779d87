// What the server knows of its media files, and the background probing that learns the rest. A
// page or a playlist asks for the facts of a folder's playable files: it gets what is known now
// (kept in memory, else in the on-disk store) and the others are queued for a few workers that
// probe them through the drive view's readers, never on the answer's own path. Every result, a
// failed probe included, is kept in memory and on disk under the file's id, size and modification
// time; a probe that could not fetch its bytes is kept for this run only, so it is tried again
// after a restart.
#ifndef TROVIK_TOOL_MEDIA_INDEX_H
#define TROVIK_TOOL_MEDIA_INDEX_H

#include "drive/drive_view.h"
#include "drive/folder_cache.h"
#include "media/media_facts.h"
#include "media/meta_store.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trovik {

struct MediaIndexOptions {
    std::string folder; // where results are kept on disk, "" for nowhere
    bool probe = true;  // false: only results already kept are used, nothing is probed
    int workers = 2;    // probes run at once
};

class MediaIndex {
public:
    MediaIndex(DriveView &view, MediaIndexOptions opts);
    ~MediaIndex(); // waits for the probes in progress
    MediaIndex(const MediaIndex &) = delete;
    MediaIndex &operator=(const MediaIndex &) = delete;

    // The known facts of the playable files of the folder at drive_path, queuing the others.
    FolderFacts facts_of(const Folder &folder, const std::string &drive_path);

private:
    struct Job {
        MetaKey key;
        EntryRef entry; // the file's bytes
    };
    std::optional<MediaFacts> known(const MetaKey &key);
    void remember(const MetaKey &key, const MediaFacts &facts);
    void work();
    void run(const Job &job);

    DriveView &view_;
    const MediaIndexOptions opts_;
    const MetaStore store_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::unordered_map<std::string, std::pair<MetaKey, MediaFacts>> known_; // by MetaKey::id
    std::unordered_set<std::string> queued_;                                // ids queued or being probed
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace trovik

#endif
