#include "url_cache.h"

#include "json_util.h"

namespace trovik {

UrlCache::UrlCache(Drive &drive, std::chrono::seconds ttl) : drive_(drive), ttl_(ttl) {}

bool UrlCache::resolve(const std::string &entry, bool fresh, ByteSource &source, Answer &failure)
{
    const auto now = std::chrono::steady_clock::now();
    if (!fresh && ttl_.count() > 0) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = kept_.find(entry);
        if (it != kept_.end() && now < it->second.until) {
            source = it->second.source;
            return true;
        }
    }
    Answer a = drive_.stream_url(entry);
    if (a.status != ZOREL_OK) {
        failure = std::move(a);
        std::lock_guard<std::mutex> g(lock_);
        kept_.erase(entry);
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
        std::lock_guard<std::mutex> g(lock_);
        // Expired entries go once the table has had as many insertions as it holds, so it stays
        // proportional to the entries in use at a cost of O(1) per insertion.
        if (++inserts_since_sweep_ > kept_.size()) {
            for (auto it = kept_.begin(); it != kept_.end();)
                it = now < it->second.until ? std::next(it) : kept_.erase(it);
            inserts_since_sweep_ = 0;
        }
        kept_[entry] = {std::move(found), now + ttl_};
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
