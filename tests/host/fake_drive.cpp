/*
 * Holds folders of items in memory and turns them into the JSON answers a real drive would give.
 * Adding an item fills the folder map, a listing reads one folder of it, and a stream lookup
 * searches every folder. Both kinds of answer count the call first, then return a planned failure
 * if one is set for the path, and only then check whether the item exists, so failed calls are
 * counted too.
 */
#include "fake_drive.h"

#include "drive/folder_cache.h"

namespace trovik::test {

namespace {

std::string item_json(const ListedItem &e)
{
    return "{\"name\":" + json_quote(e.name) + ",\"path\":" + json_quote(e.path) + ",\"id\":" + json_quote(e.id) +
           ",\"folder\":" + (e.dir ? "true" : "false") + ",\"size\":" + std::to_string(e.size) +
           ",\"mtime_ms\":" + std::to_string(e.mtime_ms) + "}";
}

} // namespace

void FakeDrive::add(const std::string &parent, ListedItem e)
{
    e.path = child_path(parent, e.name);
    // Indexing alone creates the empty list, so a folder without items lists as OK rather than
    // NOTFOUND.
    if (e.dir)
        folders[e.path];
    folders[parent].push_back(std::move(e));
}

Answer FakeDrive::list(const EntryRef &entry)
{
    lists++;
    const std::string folder = entry.text();
    if (auto f = failures.find(folder); f != failures.end())
        return f->second;
    auto it = folders.find(folder);
    if (it == folders.end())
        return {ZOREL_E_NOTFOUND, "", "no folder " + folder};
    std::string json = "{\"items\":[";
    for (size_t i = 0; i < it->second.size(); i++)
        json += (i ? "," : "") + item_json(it->second[i]);
    return {ZOREL_OK, json + "]}", ""};
}

Answer FakeDrive::stream_url(const EntryRef &ref)
{
    streams++;
    const ListedItem *file = nullptr;
    for (const auto &folder : folders)
        for (const ListedItem &e : folder.second)
            if (!e.dir && (ref.is_id() ? e.id == ref.value : e.path == ref.value))
                file = &e;
    // Failures are keyed by path, so a file named by its id is mapped to its path first.
    const std::string entry = file ? file->path : ref.text();
    if (auto f = failures.find(entry); f != failures.end())
        return f->second;
    if (!file)
        return {ZOREL_E_NOTFOUND, "", "no file " + entry};
    auto own = urls.find(file->id);
    return {ZOREL_OK,
            "{\"url\":" + json_quote(own == urls.end() ? url : own->second) + ",\"size\":" +
                std::to_string(file->size) + "}",
            ""};
}

ListedItem listed(const std::string &name, bool dir, int64_t size)
{
    ListedItem e;
    e.name = name;
    e.id = "ID-" + name;
    e.dir = dir;
    e.size = size;
    e.mtime_ms = 784111777000;
    return e;
}

} // namespace trovik::test
