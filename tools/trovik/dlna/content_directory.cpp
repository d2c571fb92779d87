#include "dlna/content_directory.h"

#include "base/drive_path.h"
#include "base/media_types.h"
#include "base/net_text.h"
#include "base/status.h"
#include "dlna/dlna_media.h"
#include "media/folder_cover.h"
#include "media/subtitles.h"

#include <libgupnp-av/gupnp-av.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_set>
#include <vector>

namespace trovik {

namespace {

constexpr const char *kRootId = "0";
constexpr const char *kFolderClass = "object.container.storageFolder";

struct WriterDeleter {
    void operator()(GUPnPDIDLLiteWriter *w) const { g_object_unref(w); }
};
using Writer = std::unique_ptr<GUPnPDIDLLiteWriter, WriterDeleter>;

void describe(GUPnPDIDLLiteObject *o, const std::string &id, const std::string &parent, const std::string &title,
              const char *upnp_class)
{
    gupnp_didl_lite_object_set_id(o, id.c_str());
    gupnp_didl_lite_object_set_parent_id(o, parent.c_str());
    gupnp_didl_lite_object_set_restricted(o, TRUE);
    gupnp_didl_lite_object_set_title(o, title.c_str());
    gupnp_didl_lite_object_set_upnp_class(o, upnp_class);
}

// A folder as a container; its child count only when its listing is at hand.
void add_container(GUPnPDIDLLiteWriter *w, const std::string &id, const std::string &parent,
                   const std::string &title, const Folder *listing)
{
    GUPnPDIDLLiteContainer *c = gupnp_didl_lite_writer_add_container(w);
    describe(GUPNP_DIDL_LITE_OBJECT(c), id, parent, title, kFolderClass);
    if (listing) {
        int children = 0;
        for (const ListedItem &item : listing->items)
            children += item.dir || dlna_item_class(item.name);
        gupnp_didl_lite_container_set_child_count(c, children);
    }
    g_object_unref(c);
}

// What an item tells beyond its name, size and URL: its known facts, the cover of its folder (for
// audio) and the URL of a SubRip file named after it (for video).
struct ItemExtras {
    const MediaFacts *facts = nullptr;
    std::string cover_url;
    std::string caption_url;
};

// "H:MM:SS.mmm", the form of a res element's duration.
std::string didl_duration(double seconds)
{
    const long long ms = std::llround(seconds * 1000);
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

// The number of a track tag ("3" or "3/12"), or -1.
int track_number(const std::string &track)
{
    int n = -1;
    const auto [end, error] = std::from_chars(track.data(), track.data() + track.size(), n);
    return error == std::errc() && n > 0 && (end == track.data() + track.size() || *end == '/') ? n : -1;
}

void add_tags(GUPnPDIDLLiteObject *o, const MediaFacts &facts)
{
    if (!facts.artist.empty())
        gupnp_didl_lite_object_set_artist(o, facts.artist.c_str());
    if (!facts.album.empty())
        gupnp_didl_lite_object_set_album(o, facts.album.c_str());
    if (int track = track_number(facts.track); track > 0)
        gupnp_didl_lite_object_set_track_number(o, track);
    if (!facts.year.empty())
        gupnp_didl_lite_object_set_date(o, facts.year.c_str());
}

GUPnPDIDLLiteResource *add_resource(GUPnPDIDLLiteObject *o, const std::string &url, const std::string &info)
{
    GUPnPDIDLLiteResource *res = gupnp_didl_lite_object_add_resource(o);
    gupnp_didl_lite_resource_set_uri(res, url.c_str());
    // Set on the element itself: the protocol-info writer leaves out DLNA.ORG_CI=0, which some
    // renderers look for.
    xmlSetProp(gupnp_didl_lite_resource_get_xml_node(res), BAD_CAST "protocolInfo", BAD_CAST info.c_str());
    return res;
}

// A video's subtitles as the TVs that take a separate subtitle file look for them: a
// sec:CaptionInfoEx element naming the file, and a res of it.
void add_caption(GUPnPDIDLLiteObject *o, const std::string &url)
{
    xmlNodePtr node = gupnp_didl_lite_object_get_xml_node(o);
    xmlNsPtr sec = xmlNewNs(node, BAD_CAST "http://www.sec.co.kr/", BAD_CAST "sec");
    xmlNodePtr caption = xmlNewTextChild(node, sec, BAD_CAST "CaptionInfoEx", BAD_CAST url.c_str());
    xmlNewNsProp(caption, sec, BAD_CAST "type", BAD_CAST "srt");
    g_object_unref(add_resource(o, url, "http-get:*:text/srt:*"));
}

// A file as an item with a res at the server's URL of the file, its size and its protocolInfo,
// titled by its title tag where it has one, else by its name.
void add_item(GUPnPDIDLLiteWriter *w, const std::string &id, const std::string &parent, const ListedItem &item,
              const std::string &url, const ItemExtras &extras)
{
    GUPnPDIDLLiteItem *i = gupnp_didl_lite_writer_add_item(w);
    GUPnPDIDLLiteObject *o = GUPNP_DIDL_LITE_OBJECT(i);
    const MediaFacts *facts = extras.facts;
    describe(o, id, parent, facts && !facts->title.empty() ? facts->title : item.name, dlna_item_class(item.name));
    if (facts)
        add_tags(o, *facts);
    if (!extras.cover_url.empty())
        gupnp_didl_lite_object_set_album_art(o, extras.cover_url.c_str());
    GUPnPDIDLLiteResource *res = add_resource(o, url, dlna_protocol_info(item.name));
    if (item.size >= 0)
        gupnp_didl_lite_resource_set_size64(res, item.size);
    // Set on the element itself: the duration writer takes whole seconds.
    if (facts && facts->duration_s >= 0)
        xmlSetProp(gupnp_didl_lite_resource_get_xml_node(res), BAD_CAST "duration",
                   BAD_CAST didl_duration(facts->duration_s).c_str());
    g_object_unref(res);
    if (!extras.caption_url.empty())
        add_caption(o, extras.caption_url);
    g_object_unref(i);
}

// What the items of a folder (at below under the served folder) are told beyond their entries,
// found once for a page of them.
struct FolderExtras {
    const Folder &folder;
    std::string below, origin;
    FolderFacts facts;
    std::string cover_url;                     // of the folder's cover picture, "" for none
    std::unordered_set<std::string> subtitled; // names before the extension of subtitled videos

    FolderExtras(const Folder &f, std::string at, std::string from, FolderFacts known)
        : folder(f), below(std::move(at)), origin(std::move(from)), facts(std::move(known)),
          subtitled(subtitled_stems(f))
    {
        if (const ListedItem *cover = cover_of(f))
            cover_url = url_of(cover->name);
    }
    std::string url_of(const std::string &name) const { return origin + percent_encode_path(below + "/" + name); }

    ItemExtras of(const ListedItem &item) const
    {
        ItemExtras extras;
        if (auto known = facts.find(item.name); known != facts.end() && known->second.ok)
            extras.facts = &known->second;
        const MediaKind kind = media_type_of(item.name).kind;
        if (kind == MediaKind::Audio)
            extras.cover_url = cover_url;
        if (kind != MediaKind::Video || !subtitled.count(name_stem(item.name)))
            return extras;
        for (const SubtitleFile &s : subtitles_for(folder, item.name))
            if (std::string_view(media_type_of(s.name).mime) == "application/x-subrip") {
                extras.caption_url = url_of(s.name);
                break;
            }
        return extras;
    }
};

std::string finish(GUPnPDIDLLiteWriter *w, const std::string &filter)
{
    if (!filter.empty() && filter != "*")
        gupnp_didl_lite_writer_filter(w, filter.c_str());
    char *text = gupnp_didl_lite_writer_get_string(w);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

BrowseAnswer refusal(int code, std::string text)
{
    BrowseAnswer a;
    a.error = code;
    a.error_text = std::move(text);
    return a;
}

bool listed(const ListedItem &item)
{
    return item.dir || dlna_item_class(item.name);
}

} // namespace

ContentDirectory::ContentDirectory(DriveView &view, std::string base, std::string root_title, MediaIndex *media)
    : view_(view), base_(std::move(base)), root_title_(std::move(root_title)), media_(media)
{
}

FolderFacts ContentDirectory::facts_of(const Folder &folder, const std::string &drive)
{
    return media_ ? media_->facts_of(folder, drive) : FolderFacts{};
}

std::string ContentDirectory::object_id(std::string_view below)
{
    return below.empty() || below == "/" ? kRootId : kRootId + percent_encode_path(below);
}

bool ContentDirectory::path_of(const std::string &id, std::string &below) const
{
    below.clear();
    if (id.empty() || id == kRootId)
        return true;
    if (id.rfind("0/", 0) != 0 || !percent_decode(std::string_view(id).substr(1), below))
        return false;
    // One spelling per object (the one object_id gives), no empty segment, no trailing solidus,
    // and the drive-path rules.
    return object_id(below) == id && below.find("//") == std::string::npos && below.back() != '/' &&
           drive_path_ok(drive_of(below));
}

std::string ContentDirectory::drive_of(const std::string &below) const
{
    if (below.empty())
        return base_;
    return base_ == "/" ? below : base_ + below;
}

BrowseAnswer ContentDirectory::library_failure(const Answer &a) const
{
    return refusal(720, view_.drive().mask(a.error.empty() ? "the drive answered status " + std::to_string(a.status)
                                                           : a.error));
}

BrowseAnswer ContentDirectory::browse(const BrowseAsk &ask, const std::string &origin)
{
    const bool metadata = ask.flag == "BrowseMetadata";
    if (!metadata && ask.flag != "BrowseDirectChildren")
        return refusal(402, "BrowseFlag must be BrowseMetadata or BrowseDirectChildren");
    std::string below;
    if (!path_of(ask.object_id, below))
        return refusal(701, "no such object");
    const std::string id = object_id(below);
    const std::string drive = drive_of(below);
    const auto [parent_below, name] = split_parent(below.empty() ? "/" : below);
    const std::string parent_id = below.empty() ? "-1" : object_id(parent_below);

    bool folder = below.empty();
    ListedItem item;
    if (!folder) {
        FolderCache::Lookup found = view_.folders().entry(drive);
        if (!found.found)
            return found.failure.status != ZOREL_OK ? library_failure(found.failure) : refusal(701, "no such object");
        if (!listed(found.item))
            return refusal(701, "no such object");
        folder = found.item.dir;
        item = found.item;
    }
    if (!folder && !metadata)
        return refusal(710, "not a container");

    Writer w(gupnp_didl_lite_writer_new(nullptr));
    BrowseAnswer answer;
    if (metadata && !folder) {
        // The parent's listing is the one the item was just found in.
        const std::string parent_folder = parent_below == "/" ? "" : parent_below;
        const std::string parent_drive = drive_of(parent_folder);
        FolderCache::Listing parent = view_.folders().folder(parent_drive);
        if (!parent.folder)
            return library_failure(parent.failure);
        const FolderExtras extras(*parent.folder, parent_folder, origin, facts_of(*parent.folder, parent_drive));
        add_item(w.get(), id, parent_id, item, origin + percent_encode_path(below), extras.of(item));
        answer.returned = answer.total = 1;
        answer.result = finish(w.get(), ask.filter);
        return answer;
    }
    FolderCache::Listing listing = view_.folders().folder(drive);
    if (!listing.folder)
        return library_failure(listing.failure);
    if (metadata) {
        add_container(w.get(), id, parent_id, below.empty() ? root_title_ : name, listing.folder.get());
        answer.returned = answer.total = 1;
        answer.result = finish(w.get(), ask.filter);
        return answer;
    }
    std::vector<const ListedItem *> children;
    for (const ListedItem &child : listing.folder->items)
        if (listed(child))
            children.push_back(&child);
    answer.total = static_cast<unsigned>(children.size());
    const FolderExtras extras(*listing.folder, below, origin, facts_of(*listing.folder, drive));
    const size_t first = std::min<size_t>(ask.start, children.size());
    const size_t end = ask.count == 0 ? children.size() : std::min<size_t>(children.size(), first + size_t(ask.count));
    for (size_t i = first; i < end; i++) {
        const ListedItem &child = *children[i];
        const std::string child_below = below + "/" + child.name;
        if (child.dir)
            add_container(w.get(), object_id(child_below), id, child.name, nullptr);
        else
            add_item(w.get(), object_id(child_below), id, child, origin + percent_encode_path(child_below),
                     extras.of(child));
    }
    answer.returned = static_cast<unsigned>(end - first);
    answer.result = finish(w.get(), ask.filter);
    return answer;
}

} // namespace trovik
