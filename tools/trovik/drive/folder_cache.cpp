#include "drive/folder_cache.h"

#include "drive/item_facts.h"

#include <cstdio>

namespace trovik {

namespace {

// The tag of an item's id in a name it cannot keep: the top eight hex digits of the id's hash, and
// from the second attempt on "-" and its number, should that name be taken as well.
std::string id_tag(const std::string &id, unsigned attempt)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(id_hash(id) >> 32));
    return attempt ? buf + ("-" + std::to_string(attempt + 1)) : buf;
}

// name with " (tag)" before its extension ("a_b.wav" -> "a_b (tag).wav"), so its media type stays;
// a leading dot begins no extension.
std::string tagged_name(const std::string &name, const std::string &tag)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        dot = name.size();
    return name.substr(0, dot) + " (" + tag + ")" + name.substr(dot);
}

// Indexes the folder's items by name, giving each a name of its own: of items that show one name,
// the one of the smallest id keeps it, the others are tagged with their ids.
void index_names(Folder &f)
{
    f.by_name.reserve(f.items.size());
    std::vector<size_t> tagged;
    for (size_t i = 0; i < f.items.size(); i++) {
        auto [it, fresh] = f.by_name.emplace(f.items[i].name, i);
        if (fresh)
            continue;
        size_t other = i;
        if (f.items[other].id < f.items[it->second].id)
            std::swap(it->second, other);
        tagged.push_back(other);
    }
    // By id, so that even the rare name two tags would share goes alike whatever the drive's order.
    std::sort(tagged.begin(), tagged.end(), [&](size_t a, size_t b) { return f.items[a].id < f.items[b].id; });
    for (size_t i : tagged) {
        ListedItem &e = f.items[i];
        unsigned attempt = 0;
        std::string name = tagged_name(e.name, id_tag(e.id, attempt));
        while (f.by_name.count(name))
            name = tagged_name(e.name, id_tag(e.id, ++attempt));
        e.name = std::move(name);
        e.path = child_path(f.path, e.name);
        f.by_name.emplace(e.name, i);
    }
}

} // namespace

EntryRef bytes_entry(const ListedItem &item, const std::string &path)
{
    return item.id.empty() ? EntryRef::path(path) : EntryRef::id(item.id);
}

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
    index_names(*f);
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
