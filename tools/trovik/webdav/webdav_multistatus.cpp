/*
 * Builds the XML reply to a PROPFIND as a series of appended pieces. A caller repeats next, which
 * opens the document with the requested entry, takes one child per call and then closes it; step_
 * alone remembers the place. For each entry, write_response sorts properties into found and
 * missing text with the help of the kLiveProps table, and gives each non-empty group its own
 * status block.
 */
#include "webdav/webdav_multistatus.h"

#include "base/markup.h"
#include "base/media_types.h"
#include "base/net_text.h"
#include "drive/item_facts.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace trovik {




namespace {

} // namespace

namespace {

// A live property: whether an entry has it, and its value as XML content.
struct LiveProp {
    const char *name;
    bool (*has)(const ListedItem &);
    std::string (*value)(const ListedItem &);
};

// Row order is the output order for allprop and propname. Ask has before value: a folder has no
// length, and an mtime_ms of 0 or below gives no dates. Values enter the document as they are, so
// a new row with text from the drive must escape it, as displayname does.
constexpr std::array kLiveProps = {
    LiveProp{"resourcetype", [](const ListedItem &) { return true; },
             [](const ListedItem &e) { return std::string(e.dir ? "<D:collection/>" : ""); }},
    LiveProp{"displayname", [](const ListedItem &e) { return !e.name.empty(); },
             [](const ListedItem &e) { return markup_escape(e.name); }},
    LiveProp{"getcontentlength", [](const ListedItem &e) { return !e.dir && e.size >= 0; },
             [](const ListedItem &e) { return std::to_string(e.size); }},
    LiveProp{"getcontenttype", [](const ListedItem &e) { return !e.dir; },
             [](const ListedItem &e) { return std::string(media_type_of(e.name).mime); }},
    LiveProp{"getlastmodified", [](const ListedItem &e) { return e.mtime_ms > 0; },
             [](const ListedItem &e) { return http_date(e.mtime_ms); }},
    LiveProp{"creationdate", [](const ListedItem &e) { return e.mtime_ms > 0; },
             [](const ListedItem &e) { return iso8601_utc(e.mtime_ms); }},
    LiveProp{"getetag", [](const ListedItem &e) { return !e.id.empty(); },
             [](const ListedItem &e) { return markup_escape(item_etag(e)); }},
};

// Null covers both an unknown name and a known one this entry lacks, such as getcontentlength on a
// folder, so both end in the 404 group.
const LiveProp *live_prop(const PropName &n, const ListedItem &e)
{
    if (n.ns != "DAV:")
        return nullptr;
    for (const LiveProp &p : kLiveProps)
        if (n.name == p.name && p.has(e))
            return &p;
    return nullptr;
}

// The value must already be XML content. An empty one gives a self-closed element, which serves a
// plain file's resourcetype and the bare names of a propname reply.
void write_element(const LiveProp &p, const std::string &value, std::string &out)
{
    out += "<D:";
    out += p.name;
    if (value.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    out += value;
    out += "</D:";
    out += p.name;
    out += '>';
}

// An empty element of a property the entry lacks, in the namespace it was asked in.
void write_missing(const PropName &n, std::string &out)
{
    if (n.ns == "DAV:") {
        out += "<D:" + n.name + "/>";
    } else if (n.ns.empty()) {
        out += "<" + n.name + "/>";
    } else {
        // The X prefix is declared on the element itself, so properties from different namespaces
        // can all use it.
        out += "<X:" + n.name + " xmlns:X=\"" + markup_escape(n.ns) + "\"/>";
    }
}

void write_propstat(const std::string &props, const char *status, std::string &out)
{
    out += "<D:propstat><D:prop>";
    out += props;
    out += "</D:prop><D:status>HTTP/1.1 ";
    out += status;
    out += "</D:status></D:propstat>";
}

} // namespace

MultiStatus::MultiStatus(PropfindBody request, std::string self_href, ListedItem self,
                         std::shared_ptr<const Folder> children)
    : request_(std::move(request)), self_href_(std::move(self_href)), self_(std::move(self)),
      children_(std::move(children))
{
}

size_t MultiStatus::entries() const
{
    return 1 + (children_ ? children_->items.size() : 0);
}

void MultiStatus::write_response(const ListedItem &item, const std::string &href, std::string &out) const
{
    std::string found, missing;
    using Kind = PropfindBody::Kind;
    if (request_.kind != Kind::Prop) {
        for (const LiveProp &p : kLiveProps)
            if (p.has(item))
                write_element(p, request_.kind == Kind::PropName ? std::string() : p.value(item), found);
    }
    if (request_.kind != Kind::PropName) {
        // With allprop these are the include names: one the entry has was written above, one it
        // lacks still goes to the 404 group.
        for (const PropName &n : request_.props) {
            const LiveProp *p = live_prop(n, item);
            if (!p)
                write_missing(n, missing);
            else if (request_.kind == Kind::Prop) // allprop already holds every live property
                write_element(*p, p->value(item), found);
        }
    }
    out += "<D:response><D:href>";
    out += markup_escape(href);
    out += "</D:href>";
    if (!found.empty())
        write_propstat(found, "200 OK", out);
    if (!missing.empty())
        write_propstat(missing, "404 Not Found", out);
    out += "</D:response>\n";
}

bool MultiStatus::next(std::string &out)
{
    const size_t children = children_ ? children_->items.size() : 0;
    if (step_ > children + 1)
        return false;
    if (step_ == 0) {
        out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
        write_response(self_, self_href_, out);
    } else if (step_ <= children) {
        // A nameless file would get the folder's own href, so nameless children are passed over;
        // the call still returns true, with nothing appended.
        const ListedItem &child = children_->items[step_ - 1];
        if (!child.name.empty())
            write_response(child, self_href_ + percent_encode(child.name) + (child.dir ? "/" : ""), out);
    } else {
        out += "</D:multistatus>\n";
    }
    step_++;
    return true;
}

} // namespace trovik
