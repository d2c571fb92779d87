#include "cli/session.h"

#include "base/console.h"
#include "base/drive_path.h"
#include "base/json_util.h"
#include "base/secrets.h"
#include "drive/token_retry.h"

#include <algorithm>
#include <cstdlib>

namespace trovik {

namespace {

// --timeout, else the command's default. A mount answers the kernel within its own bound of 30 s:
// its Graph requests, the throttling they wait out and its reads of files keep to it (a read
// fails with EIO after this long without progress).
long timeout_of(const Options &o)
{
    return o.timeout_s > 0 ? o.timeout_s : (o.command == "mount" ? 30 : 120);
}

} // namespace

TransportOptions transport_options(const Options &o)
{
    TransportOptions t;
    if (!o.graph_root.empty())
        t.rewrites.push_back({kGraphRoot, std::string(without_trailing_solidi(o.graph_root))});
    if (!o.token_url.empty()) {
        t.rewrites.push_back({kTokenUrl, o.token_url});
        const std::string tail = "/token";
        std::string u(without_trailing_solidi(o.token_url));
        if (u.size() > tail.size() && u.compare(u.size() - tail.size(), tail.size(), tail) == 0)
            t.rewrites.push_back({kAuthorizeUrl, u.substr(0, u.size() - tail.size()) + "/authorize"});
    }
    const long timeout_s = timeout_of(o);
    t.timeout_ms = timeout_s * 1000;
    t.max_retry_wait_s = std::min(t.max_retry_wait_s, timeout_s);
    t.connect_timeout_ms = o.connect_timeout_s * 1000;
    t.low_speed_time_s = o.stall_timeout_s;
    t.max_retries = o.retries;
    return t;
}

DriveViewOptions drive_view_options(const Options &o)
{
    DriveViewOptions v;
    v.cache_seconds = o.cache_seconds;
    if (o.command == "mount")
        v.read_bound_s = timeout_of(o);
    if (o.command == "serve")
        v.reader_buffer = size_t(2) << 20; // per connection: 512 players hold at most 1 GiB
    if (o.command == "serve" || o.command == "mount" || o.command == "stream")
        v.bytes = byte_cache_options(o);
    return v;
}

ByteCacheOptions byte_cache_options(const Options &o)
{
    ByteCacheOptions b;
    b.folder = o.cache_dir.empty() ? default_cache_folder() : o.cache_dir;
    b.max_bytes = o.cache_max_bytes;
    b.max_age_s = o.cache_max_age_s;
    return b;
}

Session::Session(const Options &o) : o_(o), transport_(std::make_unique<Transport>(transport_options(o)))
{
    view_ = std::make_unique<DriveView>(*this, drive_view_options(o));
}

int Session::load_library()
{
    std::string name = o_.library;
    if (name.empty())
        if (const char *env = std::getenv("TROVIK_LIBRARY"); env && *env)
            name = env;
    if (name.empty())
        name = kLibraryFile;
    std::string err;
    if (!lib_.load(name, err) || !lib_.install(transport_->io(), o_.handler_table, err)) {
        report("library", err);
        return kExitLocal;
    }
    return kExitOk;
}

int Session::load_account()
{
    account_ = std::make_unique<Account>(settings_path(o_.settings), [](const std::string &w) { warn(w); });
    std::string err;
    if (!account_->load(err)) {
        report("settings", err + " (see trovik login --help)");
        return kExitLocal;
    }
    for (const std::string &s : account_->secrets())
        secrets().add(s);
    transport_->gate = account_.get();
    return kExitOk;
}

template <typename Call> Answer Session::with_retry(Call call)
{
    Answer a = with_token_retry(*account_, [this] { lib_.forget_tokens(); }, call);
    for (const std::string &s : account_->secrets())
        secrets().add(s);
    // The library's message quotes the URL it asked for; the user is shown the one sent.
    a.error = transport_->naming_sent_urls(a.error);
    return a;
}

Answer Session::list(const EntryRef &folder)
{
    std::string f = folder.library_text();
    return with_retry([&](const std::string &settings) { return lib_.list(settings, f); });
}

Answer Session::list_in_place(const EntryRef &folder, std::string_view &json)
{
    std::string f = folder.library_text();
    return with_retry([&](const std::string &settings) { return lib_.list_in_place(settings, f, json); });
}

Answer Session::stream_url(const EntryRef &entry)
{
    std::string e = entry.kind == EntryRef::Kind::object ? entry.value : json_quote(entry.library_text());
    return with_retry([&](const std::string &settings) { return lib_.stream_url(settings, e); });
}

Answer Session::validate()
{
    return with_retry([&](const std::string &settings) { return lib_.validate(settings); });
}

std::string Session::mask(std::string_view text) const
{
    return secrets().mask(text);
}

int Session::finish(int code) const
{
    std::fflush(stdout);
    if (code == kExitOk && account_ && account_->writeback_failed())
        return kExitLocal;
    return code;
}

} // namespace trovik
