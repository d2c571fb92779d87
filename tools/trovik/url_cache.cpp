#include "url_cache.h"

#include "json_util.h"

namespace trovik {

UrlCache::UrlCache(Drive &drive, std::chrono::seconds ttl) : drive_(drive), ttl_(ttl) {}

std::shared_ptr<UrlCache::Slot> UrlCache::slot(const std::string &entry)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = slots_.find(entry);
    if (it != slots_.end())
        return it->second;
    // Expired slots go once the table has had as many insertions as it holds, so it stays
    // proportional to the entries in use at a cost of O(1) per insertion. A slot only the table
    // holds is used by no one, so its time may be read here.
    if (++inserts_since_sweep_ > slots_.size()) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(slots_, [&](const auto &kv) { return kv.second.use_count() == 1 && kv.second->until <= now; });
        inserts_since_sweep_ = 0;
    }
    return slots_[entry] = std::make_shared<Slot>();
}

bool UrlCache::resolve(const std::string &entry, bool fresh, ByteSource &source, Answer &failure)
{
    std::shared_ptr<Slot> s = slot(entry);
    std::lock_guard<std::mutex> one(s->resolving);
    const auto start = std::chrono::steady_clock::now();
    if (!fresh && s->have && start < s->until) {
        source = s->source;
        return true;
    }
    s->have = false;
    Answer a = drive_.stream_url(entry);
    if (a.status != ZOREL_OK) {
        failure = std::move(a);
        return false;
    }
    JsonDoc doc(a.json);
    ByteSource found;
    found.url = json_str(doc.root(), "url").value_or("");
    found.size = json_int(doc.root(), "size", -1);
    if (found.url.empty()) {
        failure = {ZOREL_E_PROTOCOL, "", "the stream answer of " + entry + " holds no download URL"};
        return false;
    }
    source = found;
    if (ttl_.count() > 0) {
        s->source = std::move(found);
        s->have = true;
        // Counted from before the request: the URL may have been issued at any moment of it.
        s->until = start + ttl_;
    }
    return true;
}

ResolveSource UrlCache::resolver(const std::string &entry)
{
    return [this, entry](bool fresh, ByteSource &source, Answer &failure) {
        return resolve(entry, fresh, source, failure);
    };
}

} // namespace trovik
