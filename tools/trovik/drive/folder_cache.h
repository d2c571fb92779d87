// Folder listings kept for a while: the HTML index, the playlists, the WebDAV face and the mount
// read folders through one cache, so a folder is listed once within its lifetime however many
// clients ask. Each folder keeps a name index, so a lookup in a 100,000-item folder costs one hash.
// A name missing from a listing is believed for a shorter time than the listing is kept: a lookup
// of a name the listing lacks lists the folder again once the listing is older than that, so an
// entry made on the drive is found by its name soon, without waiting out the listing's lifetime.
// Failed listings are never kept.
// The library cleans the names it lists (a control byte becomes "_"; ".", ".." and "" become the
// item's id), so two items of a folder can show one name: the one of the smallest id keeps it, and
// each other one shows it with a tag of its own id before the extension ("a_b (1c9f02e4).wav"). A
// shown name thus names one item, in every listing of the folder alike, whatever the drive's order.
#ifndef TROVIK_TOOL_FOLDER_CACHE_H
#define TROVIK_TOOL_FOLDER_CACHE_H

#include "base/json_util.h"
#include "drive/drive.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace trovik {

// One listed folder: its entries in the library's order, each under a name of its own, and an
// index by name.
struct Folder {
    std::string path; // drive path, "/" for the root
    std::vector<ListedItem> items;
    std::unordered_map<std::string, size_t> by_name;
    std::chrono::steady_clock::time_point listed;

    const ListedItem *find(const std::string &name) const;
};

// The entry a listed item's bytes are read from: its id, which stays its own whatever name the
// folder shows (a cleaned or tagged name is no drive path of it), else path, its drive path here.
EntryRef bytes_entry(const ListedItem &item, const std::string &path);

class FolderCache {
public:
    // ttl 0 lists a folder afresh on every use; a missing name is believed for miss_ttl (at most
    // ttl; without it, as long as the listing is kept).
    FolderCache(Drive &drive, std::chrono::seconds ttl) : FolderCache(drive, ttl, ttl) {}
    FolderCache(Drive &drive, std::chrono::seconds ttl, std::chrono::seconds miss_ttl)
        : drive_(drive), ttl_(ttl), miss_ttl_(std::min(miss_ttl, ttl))
    {
    }

    struct Listing {
        std::shared_ptr<const Folder> folder; // null on failure
        Answer failure;                       // the library's status and message on failure
    };
    // The listing of the folder at a drive path ("/" for the root); callers for the same folder
    // while it is being listed wait for that one listing.
    Listing folder(const std::string &path);
    // The same, listed afresh when it lacks name and was listed more than miss_ttl ago.
    Listing folder_holding(const std::string &path, const std::string &name);

    struct Lookup {
        bool found = false;
        ListedItem item;  // the root is a folder named "" with path "/"
        Answer failure;   // status ZOREL_OK with found false: the parent has no such name
    };
    // The entry at a drive path, from its parent folder's listing (folder_holding).
    Lookup entry(const std::string &path);

    // Forgets every folder (a listing older than its lifetime is forgotten on its own).
    void clear();

private:
    struct Slot {
        std::mutex listing; // held while the folder is being listed
        std::shared_ptr<const Folder> folder;
    };
    std::shared_ptr<Slot> slot(const std::string &path);
    // folder and folder_holding: name null takes any listing within the lifetime.
    Listing load(const std::string &path, const std::string *name);

    Drive &drive_;
    std::chrono::seconds ttl_;
    std::chrono::seconds miss_ttl_;
    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

} // namespace trovik

#endif
