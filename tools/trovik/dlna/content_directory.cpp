#include "dlna/content_directory.h"

#include "base/drive_path.h"
#include "base/net_text.h"
#include "base/status.h"
#include "dlna/dlna_media.h"

#include <libgupnp-av/gupnp-av.h>
#include <libxml/tree.h>

#include <memory>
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

// A file as an item with one res: the server's URL of the file, its size, its protocolInfo.
void add_item(GUPnPDIDLLiteWriter *w, const std::string &id, const std::string &parent, const ListedItem &item,
              const std::string &url)
{
    GUPnPDIDLLiteItem *i = gupnp_didl_lite_writer_add_item(w);
    GUPnPDIDLLiteObject *o = GUPNP_DIDL_LITE_OBJECT(i);
    describe(o, id, parent, item.name, dlna_item_class(item.name));
    GUPnPDIDLLiteResource *res = gupnp_didl_lite_object_add_resource(o);
    gupnp_didl_lite_resource_set_uri(res, url.c_str());
    if (item.size >= 0)
        gupnp_didl_lite_resource_set_size64(res, item.size);
    // Set on the element itself: the protocol-info writer leaves out DLNA.ORG_CI=0, which some
    // renderers look for.
    const std::string info = dlna_protocol_info(item.name);
    xmlSetProp(gupnp_didl_lite_resource_get_xml_node(res), BAD_CAST "protocolInfo", BAD_CAST info.c_str());
    g_object_unref(res);
    g_object_unref(i);
}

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

ContentDirectory::ContentDirectory(DriveView &view, std::string base, std::string root_title)
    : view_(view), base_(std::move(base)), root_title_(std::move(root_title))
{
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
        add_item(w.get(), id, parent_id, item, origin + percent_encode_path(below));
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
    const size_t first = std::min<size_t>(ask.start, children.size());
    const size_t end = ask.count == 0 ? children.size() : std::min<size_t>(children.size(), first + size_t(ask.count));
    for (size_t i = first; i < end; i++) {
        const ListedItem &child = *children[i];
        const std::string child_below = below + "/" + child.name;
        if (child.dir)
            add_container(w.get(), object_id(child_below), id, child.name, nullptr);
        else
            add_item(w.get(), object_id(child_below), id, child, origin + percent_encode_path(child_below));
    }
    answer.returned = static_cast<unsigned>(end - first);
    answer.result = finish(w.get(), ask.filter);
    return answer;
}

} // namespace trovik
