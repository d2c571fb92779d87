#include "webdav/webdav.h"

#include "base/ascii.h"
#include "base/drive_path.h"
#include "base/net_text.h"
#include "base/status.h"
#include "webdav/webdav_multistatus.h"
#include "webdav/webdav_propfind.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

namespace trovik {

namespace {

constexpr const char *kXmlType = "application/xml; charset=utf-8";
// A listing of up to this many entries goes out whole, with its length; a longer one is streamed.
constexpr size_t kWholeBodyEntries = 256;

constexpr std::array<std::string_view, 8> kWriteMethods = {"PUT",  "DELETE",   "MKCOL", "COPY",
                                                           "MOVE", "PROPPATCH", "LOCK",  "UNLOCK"};

HttpResponse plain(int status, std::string text)
{
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(text) + "\n";
    return r;
}

HttpResponse not_allowed()
{
    HttpResponse r = plain(405, "the share is read-only");
    r.headers.emplace_back("Allow", kWebDavAllow);
    return r;
}

HttpResponse finite_depth_only()
{
    HttpResponse r;
    r.status = 403;
    r.headers.emplace_back("Content-Type", kXmlType);
    r.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
             "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n";
    return r;
}

// The drive's failure as an HTTP answer. The library's message is not passed on: this face holds no
// mask for the secrets it might carry.
HttpResponse drive_failed(const Answer &a)
{
    HttpFailure f = http_failure_for(a.status);
    HttpResponse r = plain(f.status, a.status == ZOREL_E_NOTFOUND ? "no such entry"
                                     : a.status == ZOREL_E_RATE   ? "the drive is throttling requests"
                                                                  : "the drive could not be listed");
    r.headers.insert(r.headers.end(), f.headers.begin(), f.headers.end());
    return r;
}

// The path of the request as sent, up to its query.
std::string_view sent_path(const HttpRequest &req)
{
    return std::string_view(req.raw_target).substr(0, req.raw_target.find('?'));
}

// Whether the path as sent names each segment plainly: no empty segment (a collection's one trailing
// solidus is none) and no encoded solidus.
bool plain_segments(std::string_view sent)
{
    return sent.find("//") == std::string_view::npos && ascii_lower(sent).find("%2f") == std::string::npos;
}

enum class Depth { Zero, One, Infinity, Bad, Repeated };

Depth depth_of(const HttpRequest &req)
{
    auto is_depth = [](const auto &kv) { return kv.first == "depth"; };
    auto h = std::find_if(req.headers.begin(), req.headers.end(), is_depth);
    if (h == req.headers.end())
        return Depth::Infinity;
    if (std::find_if(std::next(h), req.headers.end(), is_depth) != req.headers.end())
        return Depth::Repeated;
    const std::string *d = &h->second;
    if (*d == "0")
        return Depth::Zero;
    if (*d == "1")
        return Depth::One;
    return ascii_lower(*d) == "infinity" ? Depth::Infinity : Depth::Bad;
}

// The multistatus document as a response: whole when short, otherwise pulled as the client reads.
HttpResponse multistatus_response(MultiStatus ms)
{
    HttpResponse r;
    r.status = 207;
    r.headers.emplace_back("Content-Type", kXmlType);
    if (ms.entries() <= kWholeBodyEntries) {
        while (ms.next(r.body)) {
        }
        return r;
    }
    struct Stream {
        MultiStatus ms;
        std::string pending; // written, not yet taken
    };
    auto st = std::make_shared<Stream>(Stream{std::move(ms), {}});
    r.pull = [st](uint64_t, char *buf, size_t max) -> long {
        while (st->pending.size() < max && st->ms.next(st->pending)) {
        }
        size_t n = std::min(max, st->pending.size());
        std::memcpy(buf, st->pending.data(), n);
        st->pending.erase(0, n);
        return static_cast<long>(n);
    };
    return r;
}

} // namespace

WebDav::WebDav(FolderCache &folders, std::string mount_prefix)
    : folders_(folders), mount_prefix_(std::move(mount_prefix))
{
}

bool WebDav::handles(const std::string &method) const
{
    return method == "OPTIONS" || method == "PROPFIND" ||
           std::find(kWriteMethods.begin(), kWriteMethods.end(), method) != kWriteMethods.end();
}

HttpResponse WebDav::handle(const HttpRequest &req, const std::string &drive_path)
{
    if (!plain_segments(sent_path(req)))
        return plain(400, "a path with an empty segment or an encoded solidus names no entry");
    if (req.method == "PROPFIND")
        return propfind(req, drive_path);
    if (req.method != "OPTIONS")
        return not_allowed();
    HttpResponse r;
    r.headers.emplace_back("DAV", "1");
    r.headers.emplace_back("Allow", kWebDavAllow);
    r.headers.emplace_back("MS-Author-Via", "DAV"); // Windows' client asks for this before it speaks WebDAV
    return r;
}

HttpResponse WebDav::propfind(const HttpRequest &req, const std::string &drive_path)
{
    const Depth depth = depth_of(req);
    if (depth == Depth::Bad)
        return plain(400, "Depth must be 0, 1 or infinity");
    if (depth == Depth::Repeated)
        return plain(400, "one Depth header only");

    PropfindBody body;
    switch (parse_propfind(req.body, body)) {
    case PropfindParse::Ok: break;
    case PropfindParse::TooLarge: return plain(413, "the PROPFIND body is too large");
    case PropfindParse::TooMany: return plain(400, "the PROPFIND body names too many properties");
    case PropfindParse::Malformed: return plain(400, "the PROPFIND body is not a well-formed DAV:propfind");
    }

    const std::string path(without_trailing_solidi(drive_path));
    FolderCache::Lookup entry = folders_.entry(path);
    if (!entry.found)
        return entry.failure.status == ZOREL_OK ? plain(404, "no such entry") : drive_failed(entry.failure);
    if (entry.item.dir && depth == Depth::Infinity)
        return finite_depth_only(); // a file has no members, so any Depth of it is the file alone

    std::string href = percent_encode_path(mount_prefix_ + req.path);
    if (entry.item.dir && (href.empty() || href.back() != '/'))
        href += '/';
    std::shared_ptr<const Folder> children;
    if (entry.item.dir && depth == Depth::One) {
        FolderCache::Listing listing = folders_.folder(path);
        if (!listing.folder)
            return drive_failed(listing.failure);
        children = std::move(listing.folder);
    }
    return multistatus_response(MultiStatus(std::move(body), std::move(href), std::move(entry.item),
                                            std::move(children)));
}

} // namespace trovik
