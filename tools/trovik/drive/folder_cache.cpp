#include "drive/folder_cache.h"

namespace trovik {

const ListedItem *Folder::find(const std::string &name) const
{
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &items[it->second];
}

std::shared_ptr<FolderCache::Slot> FolderCache::slot(const std::string &path)
{
    std::lock_guard<std::mutex> g(lock_);
    std::shared_ptr<Slot> &s = slots_[path];
    if (!s)
        s = std::make_shared<Slot>();
    return s;
}

FolderCache::Listing FolderCache::folder(const std::string &path)
{
    return load(path, nullptr);
}

FolderCache::Listing FolderCache::folder_holding(const std::string &path, const std::string &name)
{
    return load(path, &name);
}

FolderCache::Listing FolderCache::load(const std::string &path, const std::string *name)
{
    std::shared_ptr<Slot> s = slot(path);
    std::lock_guard<std::mutex> listing(s->listing);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(lock_);
        const std::shared_ptr<const Folder> &f = s->folder;
        if (f && ttl_.count() > 0 && now - f->listed < ttl_ &&
            (!name || f->find(*name) || now - f->listed < miss_ttl_))
            return {f, {}};
    }
    Listing out;
    Answer a = drive_.list(EntryRef::path(path));
    auto f = std::make_shared<Folder>();
    if (a.status != ZOREL_OK || !read_items(a.json, f->items)) {
        if (a.status == ZOREL_OK) {
            a.status = ZOREL_E_PROTOCOL;
            a.error = "the folder listing is not an item list";
        }
        out.failure = std::move(a);
        return out;
    }
    f->path = path;
    f->listed = now;
    f->by_name.reserve(f->items.size());
    for (size_t i = 0; i < f->items.size(); i++)
        f->by_name.emplace(f->items[i].name, i);
    std::lock_guard<std::mutex> g(lock_);
    s->folder = f;
    out.folder = std::move(f);
    return out;
}

FolderCache::Lookup FolderCache::entry(const std::string &path)
{
    Lookup out;
    auto [parent, name] = split_parent(path);
    if (name.empty()) {
        out.found = true;
        out.item.dir = true;
        out.item.path = "/";
        return out;
    }
    Listing l = folder_holding(parent, name);
    if (!l.folder) {
        out.failure = std::move(l.failure);
        return out;
    }
    if (const ListedItem *e = l.folder->find(name)) {
        out.found = true;
        out.item = *e;
    }
    return out;
}

void FolderCache::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    slots_.clear();
}

} // namespace trovik
