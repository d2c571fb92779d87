/*
 * Keeps one JSON file per item id, named by a hash of the id. save writes the id, size and time
 * beside the facts, and load returns the facts only when all three equal the key asked for. A
 * changed file or another id with the same hash thus reads as a miss, and the next save replaces
 * it.
 */
#include "media/meta_store.h"

#include "account/private_file.h"
#include "drive/byte_cache.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace trovik {

MetaKey meta_key(const ListedItem &item, const std::string &path)
{
    return {item.id.empty() ? path : item.id, item.size, item.mtime_ms};
}

std::string default_meta_folder()
{
    const std::string cache = default_cache_folder();
    // An unknown cache folder stays "", which MetaStore takes as keeping nothing; "/meta" alone
    // would name a folder at the root.
    return cache.empty() ? "" : cache + "/meta";
}

std::string MetaStore::file_of(const std::string &id) const
{
    // Ids are the service's text; the file is named by their FNV-1a hash, and holds the id itself,
    // so two ids of one hash never read each other's result.
    uint64_t h = 14695981039346656037ull;
    // Unsigned, so that byte 0xC3 enters the XOR as 195; sign extension would set the high bits
    // and change the file name.
    for (unsigned char c : id)
        h = (h ^ c) * 1099511628211ull;
    char name[24];
    std::snprintf(name, sizeof name, "%016llx.json", static_cast<unsigned long long>(h));
    return folder_ + "/" + name;
}

std::optional<MediaFacts> MetaStore::load(const MetaKey &key) const
{
    if (folder_.empty())
        return std::nullopt;
    std::ifstream in(file_of(key.id), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    JsonDoc doc(text.str());
    yyjson_val *root = doc.root();
    MetaKey kept{json_str(root, "id").value_or(""), json_int(root, "size", -1), json_int(root, "mtime", 0)};
    MediaFacts facts;
    if (!(kept == key) || !read_media_facts(yyjson_obj_get(root, "facts"), facts))
        return std::nullopt;
    return facts;
}

bool MetaStore::save(const MetaKey &key, const MediaFacts &facts, std::string &err) const
{
    if (folder_.empty())
        return true;
    if (!make_private_folders(folder_, err))
        return false;
    std::string target = file_of(key.id);
    std::string text = "{\"id\":" + json_quote(key.id) + ",\"size\":" + std::to_string(key.size) +
                       ",\"mtime\":" + std::to_string(key.mtime_ms) + ",\"facts\":" + media_facts_json(facts) + "}\n";
    TempFile temp;
    return temp.create(target, static_cast<off_t>(text.size()), err) && temp.commit(target, text, err);
}

} // namespace trovik
