/*
 * Turns one request into one response. The Host test comes first, then the built-in assets; after
 * that the path is cleaned and mapped below the served folder, and the method, the listing and the
 * query choose the answer. Two forms of the path travel together: the client's, which playlist
 * URLs and pages are built from, and the drive's, used for lookups. Listings, download URLs and
 * readers come from one shared DriveView, whose failures become HTTP errors in failure().
 */
#include "serve/serve_router.h"

#include "base/console.h"
#include "base/drive_path.h"
#include "base/json_util.h"
#include "base/media_types.h"
#include "base/net_text.h"
#include "base/status.h"
#include "media/subtitles.h"
#include "page/web_page.h"
#include "serve/file_response.h"
#include "serve/playlist.h"
#include "webdav/webdav.h"

#include <microhttpd.h>

namespace trovik {

namespace {

HttpResponse error_response(int status, const std::string &message)
{
    // A status without a known phrase reads "Error"; 404 with "not a folder" gives "404 Not Found:
    // not a folder".
    const char *reason = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
    return text_response(status, std::to_string(status) + " " + (reason && *reason ? reason : "Error") + ": " +
                                     message + "\n");
}

// Whether the query holds the key (as "key" or "key=value", as sent).
bool has_query_key(const std::string &query, std::string_view key)
{
    for (const QueryField &f : query_fields(query))
        if (f.name == key)
            return true;
    return false;
}

// "/a//b" -> "/a/b": an empty segment names nothing, on the drive as here.
std::string without_empty_segments(const std::string &path)
{
    std::string out;
    // A solidus is skipped only when the output already ends in one. The empty() test comes first
    // because back() needs a non-empty string.
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    return out;
}

// A download URL that may be handed to a player: plain absolute http(s), nothing that could break
// the header, and never one that carries the bearer marker (the access token would follow it).
bool passable(const std::string &url)
{
    bool ok = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    for (unsigned char c : url)
        ok = ok && c > 0x20 && c < 0x7F;
    return ok && url.find("TROVIK-BEARER") == std::string::npos;
}

} // namespace

ServeRouter::ServeRouter(const ServeOptions &opts, std::string base, DriveView &view, HostCheck hosts,
                         MediaIndex *media)
    : opts_(opts), base_(std::move(base)), view_(view),
      hosts_(std::move(hosts)), media_(media), webdav_(view.folders(), "")
{
}

HttpResponse ServeRouter::handle(const HttpRequest &req)
{
    // Every route, errors included, passes through here. A route that wants caching must set
    // "Cache-Control" in exactly this spelling, or no-store is added beside its own header.
    HttpResponse res = route(req);
    bool cache_control = false;
    for (const auto &[name, value] : res.headers)
        cache_control = cache_control || name == "Cache-Control";
    if (!cache_control)
        res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return res;
}

HttpResponse ServeRouter::route(const HttpRequest &req)
{
    HostCheck::Verdict host = hosts_.check(req);
    if (host.status)
        return error_response(host.status, host.why);
    bool get = req.method == "GET" || req.method == "HEAD";
    // Assets are matched before the drive is asked, so an asset's path hides a drive entry of the
    // same path.
    if (HttpResponse asset; asset_response(req, asset))
        return get ? asset : error_response(405, "only GET and HEAD");
    // Browsers, players, WebDAV clients and people name folders with a trailing solidus; the
    // drive-path test takes them without.
    bool dav = opts_.webdav && webdav_.handles(req.method);
    std::string asked(without_trailing_solidi(req.path));
    const bool named_as_folder = asked.size() != req.path.size();
    if (!drive_path_ok(asked))
        return error_response(400, "not a valid drive path");
    std::string path = without_empty_segments(asked);
    std::string drive = drive_of(path);
    // Tested again because base_ is now part of the path.
    if (!drive_path_ok(drive))
        return error_response(400, "not a valid drive path");
    // WebDAV methods leave here, ahead of the method and body checks below, which are for plain
    // GET and HEAD.
    if (dav)
        return webdav_.handle(req, drive);
    if (!get) {
        HttpResponse r = error_response(405, opts_.webdav ? "not a method of this share" : "only GET and HEAD");
        r.headers.emplace_back("Allow", opts_.webdav ? kWebDavAllow : "GET, HEAD");
        return r;
    }
    // A chunked request can announce a body and still deliver no bytes, so the header alone is
    // enough to refuse it.
    if (!req.body.empty() || req.header("transfer-encoding"))
        return error_response(400, "a request body is not accepted");
    // The share's root is a folder by definition and needs no entry lookup.
    if (path == "/")
        return folder_answer(req, path, drive, host.origin);
    FolderCache::Lookup found = view_.folders().entry(drive);
    // ZOREL_OK with nothing found means the lookup worked and the name is not there, hence 404;
    // another status is the library's own failure.
    if (!found.found)
        return found.failure.status != ZOREL_OK ? failure(found.failure) : error_response(404, "no such file or folder");
    if (found.item.dir)
        return folder_answer(req, path, drive, host.origin);
    // "/a.mp3/" finds the file once its solidus is dropped, but it asked for a folder.
    if (named_as_folder)
        return error_response(404, "not a folder");
    return file_answer(req, drive, found.item);
}

HttpResponse ServeRouter::folder_answer(const HttpRequest &req, const std::string &path, const std::string &drive,
                                        const std::string &origin)
{
    FolderCache::Listing listing = view_.folders().folder(drive);
    if (!listing.folder)
        return failure(listing.failure);
    FolderFacts facts = facts_of(*listing.folder);
    // The playlist takes the client's path, not the drive's, so that its URLs map back through
    // drive_of().
    if (has_query_key(req.query, "m3u"))
        return m3u_playlist(path, *listing.folder, origin, opts_.all_files, facts);
    return folder_page(req, *listing.folder, path, facts);
}

HttpResponse ServeRouter::file_answer(const HttpRequest &req, const std::string &drive, const ListedItem &item)
{
    // Tested before "vtt", so a query with both gets the player page. That page is given the
    // file's whole parent folder, which is why the parent is listed here.
    if (has_query_key(req.query, "play")) {
        FolderCache::Listing parent = view_.folders().folder(split_parent(drive).first);
        if (!parent.folder)
            return failure(parent.failure);
        return player_page(req, *parent.folder, item, req.path, facts_of(*parent.folder));
    }
    // The bytes are the listed item's, by its id: the name shown may be no drive path of it.
    const EntryRef entry = bytes_entry(item, drive);
    // On a file that is no subtitle the key is ignored and the bytes or the redirect follow.
    // Subtitles are converted here even with --redirect.
    if (has_query_key(req.query, "vtt") && media_type_of(item.name).kind == MediaKind::Subtitle)
        return subtitle_answer(req, entry, item);
    if (!opts_.redirect)
        return stream_file(req, entry, item);
    return redirect_to_download(entry);
}

HttpResponse ServeRouter::stream_file(const HttpRequest &req, const EntryRef &entry, const ListedItem &item)
{
    return file_response(req, entry, item, view_.urls(), view_.reader_options(item, entry.text()));
}

HttpResponse ServeRouter::redirect_to_download(const EntryRef &entry)
{
    ByteSource source;
    Answer a;
    if (!view_.urls().resolve(entry, false, source, a))
        return failure(a);
    if (!passable(source.url))
        return error_response(502, "the library handed out a download URL that cannot be passed on");
    HttpResponse r;
    r.status = 302;
    r.headers.emplace_back("Location", source.url);
    return r;
}

HttpResponse ServeRouter::subtitle_answer(const HttpRequest &req, const EntryRef &entry, const ListedItem &item)
{
    // Checked before the buffer is allocated, since the whole file is held in memory.
    if (item.size > kMaxSubtitleBytes)
        return error_response(413, "subtitles larger than " + std::to_string(kMaxSubtitleBytes >> 20) +
                                       " MiB are not converted");
    std::string text(static_cast<size_t>(std::max<int64_t>(item.size, 0)), '\0');
    int64_t got = 0;
    if (!text.empty()) {
        std::unique_ptr<StreamReader> reader = view_.reader(entry, item.size, &item);
        if (!reader->start(0, item.size))
            return failure(Answer{reader->failure().status, "", reader->failure().message});
        // A read may return less than asked, so each one continues at offset got: 100000 bytes may
        // come as 65536 and then 34464. Zero or a negative result ends the loop.
        for (long n; got < item.size && (n = reader->read(got, text.data() + got, text.size() - got)) > 0;)
            got += n;
        // A stream that ends early without an error status is reported as a network failure, so
        // cut subtitles never pass as whole ones.
        if (got < item.size)
            return failure(Answer{reader->failure().status != ZOREL_OK ? reader->failure().status : ZOREL_E_NETWORK,
                                  "", "the subtitles could not be read whole"});
    }
    HttpResponse r = text_response(200, srt_to_vtt(text), "text/vtt; charset=utf-8");
    // HEAD reads and converts as GET does and leaves out only the body.
    r.omit_body = req.method == "HEAD";
    return r;
}

FolderFacts ServeRouter::facts_of(const Folder &folder)
{
    // Without a media index the facts are empty, and playlists show -1 and file names.
    return media_ ? media_->facts_of(folder, folder.path) : FolderFacts{};
}

HttpResponse ServeRouter::failure(const Answer &a) const
{
    // The short sentence a command prints; the library's full message only with --verbose.
    HttpFailure f = http_failure_for(a.status);
    HttpResponse r = error_response(f.status, view_.drive().mask(failure_text("", a, opts_.verbose)));
    r.headers.insert(r.headers.end(), f.headers.begin(), f.headers.end());
    return r;
}

std::string ServeRouter::drive_of(const std::string &path) const
{
    // With base_ "/Music", "/" maps to "/Music" and "/a" to "/Music/a". A base_ of "/" is handled
    // apart, as joining would give "//a".
    if (base_ == "/")
        return path;
    return path == "/" ? base_ : base_ + path;
}

} // namespace trovik
