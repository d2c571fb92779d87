#include "drive/url_cache.h"

#include "base/json_util.h"

namespace trovik {

namespace {

// The entry's stream answer from the drive, read into a byte source.
bool ask_drive(Drive &drive, const EntryRef &entry, ByteSource &source, Answer &failure)
{
    Answer a = drive.stream_url(entry);
    if (a.status != ZOREL_OK) {
        failure = std::move(a);
        return false;
    }
    JsonDoc doc(a.json);
    source.url = json_str(doc.root(), "url").value_or("");
    source.size = json_int(doc.root(), "size", -1);
    if (source.url.empty()) {
        failure = {ZOREL_E_PROTOCOL, "", "the stream answer of " + entry.text() + " holds no download URL"};
        return false;
    }
    return true;
}

} // namespace

UrlCache::UrlCache(Drive &drive, std::chrono::seconds ttl) : drive_(drive), ttl_(ttl) {}

std::shared_ptr<UrlCache::Slot> UrlCache::slot(const std::string &entry)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = slots_.find(entry);
    if (it != slots_.end())
        return it->second;
    // Expired slots go once the table has had as many insertions as it holds, so it stays
    // proportional to the entries in use at O(1) per insertion. A slot only the table holds, and
    // whose lock is free, is in no one's hands.
    if (++inserts_since_sweep_ > slots_.size()) {
        const auto now = Clock::now();
        std::erase_if(slots_, [&](auto &kv) {
            Slot &s = *kv.second;
            if (kv.second.use_count() != 1 || !s.resolving.try_lock())
                return false;
            const bool expired = !s.have || s.until <= now;
            s.resolving.unlock();
            return expired;
        });
        inserts_since_sweep_ = 0;
    }
    return slots_.emplace(entry, std::make_shared<Slot>()).first->second;
}

bool UrlCache::resolve(const EntryRef &entry, bool fresh, ByteSource &source, Answer &failure)
{
    if (ttl_.count() <= 0)
        return ask_drive(drive_, entry, source, failure);
    const std::shared_ptr<Slot> s = slot(entry.text());
    const auto called = Clock::now();
    std::lock_guard<std::mutex> one(s->resolving);
    const auto now = Clock::now();
    if (s->have && now < s->until && (!fresh || s->asked >= called)) {
        source = s->source;
        return true;
    }
    ByteSource found;
    if (!ask_drive(drive_, entry, found, failure)) {
        s->have = false;
        return false;
    }
    // Counted from before the request: the URL may have been issued at any moment of it.
    s->have = true;
    s->source = found;
    s->asked = now;
    s->until = now + ttl_;
    source = std::move(found);
    return true;
}

void UrlCache::keep(const EntryRef &entry, const ByteSource &source)
{
    if (ttl_.count() <= 0)
        return;
    const std::shared_ptr<Slot> s = slot(entry.text());
    std::lock_guard<std::mutex> one(s->resolving);
    const auto now = Clock::now();
    s->have = true;
    s->source = source;
    s->asked = now;
    s->until = now + ttl_;
}

void UrlCache::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    slots_.clear();
    inserts_since_sweep_ = 0;
}

ResolveSource UrlCache::resolver(const EntryRef &entry)
{
    return [this, entry](bool fresh, ByteSource &source, Answer &failure) {
        return resolve(entry, fresh, source, failure);
    };
}

} // namespace trovik
