/*
 * Writes a PROPFIND reply piece by piece, together with the text helpers it rests on: XML
 * escaping, percent-encoding, UTC dates and entity tags. Calls to next move step_ from the head
 * through the children to the closing tag, and write_response fills in each entry. Property values
 * come from the kLiveProps table, whose functions turn a listed item into text that is already
 * valid to paste. Hrefs take two passes, percent-encoding for the URL first and XML escaping when
 * written.
 */
#include "webdav_multistatus.h"

#include "media_types.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace trovik {

// Makes text fit for both element content and quoted attribute values, hence the two quote
// characters. XML 1.0 has no way to write most control characters, even as references, so those
// are replaced rather than escaped.
std::string xml_escape(std::string_view text)
{
    // U+FFFD, the Unicode replacement character, in UTF-8.
    static constexpr const char *kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
        default:
            if (c < 0x20) {
                out += kReplacement;
            } else if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBE") {
                // These three bytes are U+FFFE, which XML 1.0 forbids, as it does U+FFFF below.
                // The substr in the test cannot throw on the last byte, since a start equal to the
                // size gives an empty view.
                out += kReplacement;
                // Passes the two trailing bytes; the loop's own i++ passes the first.
                i += 2;
            } else if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBF") {
                out += kReplacement;
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Keeps only the unreserved URL characters, so a slash inside a name becomes %2F and cannot add a
// path level. A space becomes %20, and a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9.
std::string encode_segment(std::string_view segment)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        // Plain char may be signed; without the cast a byte from 0x80 up could give a negative
        // index into kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Encodes between the slashes and keeps the slashes, empty segments included: "/a b/" becomes
// "/a%20b/". The input must be decoded text, since an existing "%20" would become "%2520".
std::string encode_path(std::string_view path)
{
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        out += encode_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return out;
        out += '/';
        start = slash + 1;
    }
}

namespace {

std::tm utc_of(int64_t ms)
{
    // Rounds down, where plain division would round towards zero: -1500 ms gives -1 - 1 = -2
    // seconds, not -1.
    std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm t{};
    // Fills the caller's own struct, whereas gmtime would share a static one between threads.
    gmtime_r(&secs, &t);
    return t;
}

} // namespace

std::string http_date(int64_t ms)
{
    // Names written out rather than through strftime, which follows the locale.
    static constexpr std::array<const char *, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char *, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_wday counts from Sunday as 0 and tm_mon from January as 0, so both index the tables
    // directly, and tm_year counts from 1900. For 86400000 ms the result is "Fri, 02 Jan 1970
    // 00:00:00 GMT".
    std::tm t = utc_of(ms);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Fractions of a second are dropped. Here the month is printed as a number, so it needs the + 1:
// 86400000 ms gives "1970-01-02T00:00:00Z".
std::string iso8601_utc(int64_t ms)
{
    std::tm t = utc_of(ms);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// The tag joins id hash, size and modification time, so a change in size or time alone yields a
// new tag. The double quotes are part of the value.
std::string entry_etag(const ListedItem &item)
{
    // The id goes in as a 64-bit FNV-1a hash, so the tag holds only characters an ETag may carry.
    uint64_t h = 14695981039346656037ull;
    // Read as unsigned char so that high bytes are not sign-extended into the upper bits of the
    // hash. The multiplication wraps modulo 2^64, which is defined for unsigned types.
    for (unsigned char c : item.id) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // The longest tag is 60 characters: 16 hex digits, two numbers of up to 20, two hyphens and
    // two quotes.
    char buf[80];
    std::snprintf(buf, sizeof buf, "\"%016llx-%lld-%lld\"", static_cast<unsigned long long>(h),
                  static_cast<long long>(item.size), static_cast<long long>(item.mtime_ms));
    return buf;
}

namespace {

// A live property: whether an entry has it, and its value as XML content.
struct LiveProp {
    const char *name;
    bool (*has)(const ListedItem &);
    std::string (*value)(const ListedItem &);
};

// Each value function relies on its has having returned true, so negative sizes and times of 0 or
// below are never printed. Results are written without further escaping, which is why displayname
// and getetag escape their own.
constexpr std::array kLiveProps = {
    LiveProp{"resourcetype", [](const ListedItem &) { return true; },
             [](const ListedItem &e) { return std::string(e.dir ? "<D:collection/>" : ""); }},
    LiveProp{"displayname", [](const ListedItem &e) { return !e.name.empty(); },
             [](const ListedItem &e) { return xml_escape(e.name); }},
    LiveProp{"getcontentlength", [](const ListedItem &e) { return !e.dir && e.size >= 0; },
             [](const ListedItem &e) { return std::to_string(e.size); }},
    LiveProp{"getcontenttype", [](const ListedItem &e) { return !e.dir; },
             [](const ListedItem &e) { return std::string(media_type_of(e.name).mime); }},
    LiveProp{"getlastmodified", [](const ListedItem &e) { return e.mtime_ms > 0; },
             [](const ListedItem &e) { return http_date(e.mtime_ms); }},
    LiveProp{"creationdate", [](const ListedItem &e) { return e.mtime_ms > 0; },
             [](const ListedItem &e) { return iso8601_utc(e.mtime_ms); }},
    LiveProp{"getetag", [](const ListedItem &e) { return !e.id.empty(); },
             [](const ListedItem &e) { return xml_escape(entry_etag(e)); }},
};

// Matching is exact and case-sensitive. A known property that this entry lacks also gives null, so
// the caller reports it as missing.
const LiveProp *live_prop(const PropName &n, const ListedItem &e)
{
    if (n.ns != "DAV:")
        return nullptr;
    for (const LiveProp &p : kLiveProps)
        if (n.name == p.name && p.has(e))
            return &p;
    return nullptr;
}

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
        // The namespace comes from the client and lands in an attribute, so it is escaped. The
        // local name was read by the XML parser as an element name and needs none.
        out += "<X:" + n.name + " xmlns:X=\"" + xml_escape(n.ns) + "\"/>";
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
    // Gathered separately because a propstat carries one status for all its properties.
    std::string found, missing;
    using Kind = PropfindBody::Kind;
    if (request_.kind != Kind::Prop) {
        for (const LiveProp &p : kLiveProps)
            if (p.has(item))
                write_element(p, request_.kind == Kind::PropName ? std::string() : p.value(item), found);
    }
    if (request_.kind != Kind::PropName) {
        for (const PropName &n : request_.props) {
            const LiveProp *p = live_prop(n, item);
            if (!p)
                write_missing(n, missing);
            else if (request_.kind == Kind::Prop) // allprop already holds every live property
                write_element(*p, p->value(item), found);
        }
    }
    out += "<D:response><D:href>";
    out += xml_escape(href);
    out += "</D:href>";
    if (!found.empty())
        write_propstat(found, "200 OK", out);
    if (!missing.empty())
        write_propstat(missing, "404 Not Found", out);
    out += "</D:response>\n";
}

bool MultiStatus::next(std::string &out)
{
    // With 2 children, calls at steps 0 to 3 append the head, each child and the tail; at step 4
    // the test 4 > 3 ends the document. Without a listing the tail is step 1.
    const size_t children = children_ ? children_->items.size() : 0;
    if (step_ > children + 1)
        return false;
    if (step_ == 0) {
        out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
        write_response(self_, self_href_, out);
    } else if (step_ <= children) {
        const ListedItem &child = children_->items[step_ - 1];
        if (!child.name.empty())
            write_response(child, self_href_ + encode_segment(child.name) + (child.dir ? "/" : ""), out);
    } else {
        out += "</D:multistatus>\n";
    }
    step_++;
    return true;
}

} // namespace trovik
