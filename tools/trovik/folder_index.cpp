/*
 * Renders a folder's listing as an HTML page or an M3U playlist without asking the drive for
 * anything more. Both join each entry's name to the request path and percent-encode the result
 * once, as the last step. Text shown on the page goes through html_escape instead, and names in
 * the playlist are kept to one line. Entries with an empty name are left out of both, since they
 * would link back to the folder itself.
 */
#include "folder_index.h"

#include "media_types.h"
#include "output.h"

#include <algorithm>

namespace trovik {

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A name on one line of a playlist: control bytes would end the line early.
std::string one_line(std::string text)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

} // namespace

// Works on raw bytes, so a space becomes %20 and a two-byte UTF-8 letter such as C3 A9 becomes
// %C3%A9. A percent sign is encoded as well, so a path passed through twice would come out wrong.
// Quotes and angle brackets are encoded too, which lets the result stand in a quoted href as it
// is.
std::string url_path(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + 16);
    for (unsigned char c : path) {
        if (unreserved(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string html_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 16);
    // One pass over the input, so the ampersands of the entities just written are not escaped
    // again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string child_path(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

HttpResponse plain_index(const std::string &path, const std::string &title, const Folder &folder)
{
    std::vector<const ListedItem *> entries;
    for (const ListedItem &e : folder.items)
        if (!e.name.empty())
            entries.push_back(&e);
    // Sorts pointers and leaves the shared listing untouched; being stable, it keeps the library's
    // order among folders and among files.
    std::stable_sort(entries.begin(), entries.end(), [](const ListedItem *a, const ListedItem *b) { return a->dir > b->dir; });
    std::string shown = html_escape(title);
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + shown +
                       "</title></head>\n<body>\n<h1>" + shown + "</h1>\n<p><a href=\"" + url_path(path) +
                       "?m3u\">Play this folder (M3U playlist)</a></p>\n<ul>\n";
    if (path != "/")
        html += "<li><a href=\"" + url_path(split_parent(path).first) + "\">Parent folder</a></li>\n";
    for (const ListedItem *e : entries) {
        html += "<li><a href=\"" + url_path(child_path(path, e->name)) + "\">" + html_escape(e->name) +
                (e->dir ? "/" : "") + "</a>";
        if (!e->dir && e->size >= 0)
            html += " (" + human_size(e->size) + ")";
        html += "</li>\n";
    }
    html += "</ul>\n</body></html>\n";
    return text_response(200, std::move(html), "text/html; charset=utf-8");
}

HttpResponse m3u_playlist(const std::string &path, const Folder &folder, const std::string &origin, bool all_files)
{
    std::string text = "#EXTM3U\n";
    for (const ListedItem &e : folder.items) {
        if (e.dir || e.name.empty() || !(all_files || playable(e.name)))
            continue;
        // A length of -1 tells the player that the duration is not known.
        text += "#EXTINF:-1," + one_line(e.name) + "\n" + origin + url_path(child_path(path, e.name)) + "\n";
    }
    std::string name = path == "/" ? std::string("drive") : split_parent(path).second;
    // The name goes into a quoted header value, where a quote or line break would end it early.
    // Each other byte is replaced singly, so a two-byte letter becomes two underscores.
    for (char &c : name)
        if (!unreserved(static_cast<unsigned char>(c)) && c != ' ')
            c = '_';
    HttpResponse r = text_response(200, std::move(text), "audio/x-mpegurl");
    r.headers.emplace_back("Content-Disposition", "inline; filename=\"" + name + ".m3u\"");
    return r;
}

} // namespace trovik
