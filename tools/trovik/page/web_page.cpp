#include "page/web_page.h"

#include "base/markup.h"

#include "base/console.h"
#include "base/drive_path.h"
#include "base/media_types.h"
#include "base/net_text.h"
#include "media/folder_cover.h"
#include "media/subtitles.h"
#include "page/web/web_assets.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace trovik {

namespace {

// Only this server's own origin, and no inline script, style or event handler.
constexpr const char *kPagePolicy =
    "default-src 'self'; media-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// A URL as a double-quoted attribute value.
std::string href(std::string_view path, std::string_view query = "")
{
    return "\"" + markup_escape(percent_encode_path(path)) + markup_escape(query) + "\"";
}

// JSON text made safe inside a <script> element: no "<" (so no "</script>" or "<!--"), no ">"
// and no "&" are left; they only occur inside strings, where the \u escapes mean the same.
std::string script_safe(std::string json)
{
    std::string out;
    out.reserve(json.size() + 16);
    for (char c : json) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names in the order people expect: letters regardless of case, runs of digits by their value
// ("Track 2" before "Track 10"), ties by their bytes.
bool name_before(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            while (i < a.size() && a[i] == '0') i++;
            while (j < b.size() && b[j] == '0') j++;
            size_t ei = i, ej = j;
            while (ei < a.size() && is_digit(a[ei])) ei++;
            while (ej < b.size() && is_digit(b[ej])) ej++;
            if (ei - i != ej - j)
                return ei - i < ej - j;
            int c = a.substr(i, ei - i).compare(b.substr(j, ej - j));
            if (c != 0)
                return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        char x = fold(a[i]), y = fold(b[j]);
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        i++;
        j++;
    }
    if (i < a.size() || j < b.size())
        return j < b.size();
    return a < b;
}

// A folder's entries as its page shows them: folders first, each group by name.
std::vector<const ListedItem *> page_order(const Folder &folder)
{
    std::vector<const ListedItem *> items;
    items.reserve(folder.items.size());
    for (const ListedItem &e : folder.items)
        if (!e.name.empty())
            items.push_back(&e);
    std::sort(items.begin(), items.end(), [](const ListedItem *a, const ListedItem *b) {
        return a->dir != b->dir ? a->dir : name_before(a->name, b->name);
    });
    return items;
}

std::string shown_time(int64_t mtime_ms)
{
    if (mtime_ms <= 0)
        return "";
    std::time_t t = static_cast<std::time_t>(mtime_ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char iso[32], shown[32];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M UTC", &tm);
    return "<time datetime=\"" + std::string(iso) + "\">" + shown + "</time>";
}

const char *kind_name(MediaKind kind)
{
    switch (kind) {
    case MediaKind::Audio: return "Audio";
    case MediaKind::Video: return "Video";
    case MediaKind::Image: return "Image";
    case MediaKind::Playlist: return "Playlist";
    case MediaKind::Subtitle: return "Subtitles";
    default: return "File";
    }
}

// "Audio · FLAC", "File · PDF", "Folder".
std::string type_label(const ListedItem &e)
{
    if (e.dir)
        return "Folder";
    std::string label = kind_name(media_type_of(e.name).kind);
    size_t dot = e.name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < e.name.size() && e.name.size() - dot <= 6) {
        label += " \u00b7 ";
        for (char c : e.name.substr(dot + 1))
            label += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return label;
}

// The served folder's own name, for the first breadcrumb: the drive path of the page's folder less
// its path on this server.
std::string served_label(const std::string &drive_path, const std::string &shown_path)
{
    std::string base = drive_path;
    if (shown_path != "/" && base.size() >= shown_path.size() &&
        base.compare(base.size() - shown_path.size(), shown_path.size(), shown_path) == 0)
        base.resize(base.size() - shown_path.size());
    size_t slash = base.rfind('/');
    std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
    return name.empty() ? "Drive" : name;
}

// The folders from the served one down to shown_path, each linked; the last one is the current
// page unless link_last is set.
std::string crumbs(const std::string &label, const std::string &shown_path, bool link_last)
{
    std::vector<std::pair<std::string, std::string>> steps = {{label, "/"}};
    for (size_t pos = 1; pos < shown_path.size();) {
        size_t end = std::min(shown_path.find('/', pos), shown_path.size());
        steps.emplace_back(shown_path.substr(pos, end - pos), shown_path.substr(0, end));
        pos = end + 1;
    }
    std::string html = "<nav class=\"crumbs\" aria-label=\"Folders\"><ol>";
    for (size_t i = 0; i < steps.size(); i++) {
        if (i + 1 == steps.size() && !link_last)
            html += "<li><span aria-current=\"page\">" + markup_escape(steps[i].first) + "</span></li>";
        else
            html += "<li><a href=" + href(steps[i].second) + ">" + markup_escape(steps[i].first) + "</a></li>";
    }
    return html + "</ol></nav>";
}

const WebAsset *find_asset(std::string_view name)
{
    for (const WebAsset &a : web_assets())
        if (a.name == name)
            return &a;
    return nullptr;
}

// An asset's validator, from its bytes (FNV-1a): its ETag, and the version in the pages' asset
// URLs, so a browser keeps an asset until the binary serves another one.
std::string asset_tag(const WebAsset &asset)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : asset.bytes)
        h = (h ^ c) * 1099511628211ull;
    char tag[20];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(h));
    return tag;
}

std::string asset_url(std::string_view name)
{
    const WebAsset *a = find_asset(name);
    return "/.trovik/" + std::string(name) + "?v=" + (a ? asset_tag(*a) : std::string());
}

std::string page_start(const std::string &title, const char *body_class)
{
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<title>" + markup_escape(title) + "</title>\n"
           "<link rel=\"icon\" href=\"/favicon.ico\">\n"
           "<link rel=\"stylesheet\" href=\"" + asset_url("app.css") + "\">\n"
           "<script src=\"" + asset_url("app.js") + "\" defer></script>\n"
           "</head>\n<body class=\"" + body_class + "\">\n";
}

HttpResponse page_response(const HttpRequest &req, std::string html)
{
    HttpResponse res;
    res.headers = {{"Content-Type", "text/html; charset=utf-8"},
                   {"Content-Security-Policy", kPagePolicy},
                   {"Referrer-Policy", "no-referrer"},
                   {"Cache-Control", "no-cache"}};
    res.body = std::move(html);
    res.omit_body = req.method == "HEAD";
    return res;
}

const MediaFacts *facts_for(const FolderFacts &facts, const ListedItem &e)
{
    auto it = e.dir ? facts.end() : facts.find(e.name);
    return it == facts.end() ? nullptr : &it->second;
}

std::string entry_row(const ListedItem &e, const std::string &shown_path, const MediaFacts *facts)
{
    std::string path = child_path(shown_path, e.name);
    std::string kind = e.dir ? "dir" : "file";
    std::string tag = facts ? tag_title(*facts) : "";
    std::string row = "<tr class=\"" + kind + "\" data-size=\"" + std::to_string(e.size) + "\" data-date=\"" +
                      std::to_string(e.mtime_ms) + "\" data-length=\"" +
                      std::to_string(facts ? playlist_seconds(*facts) : -1) + "\"><td class=\"name\"><a href=" +
                      href(path, e.dir ? "" : "?play") + ">" + markup_escape(e.name) + "</a>" +
                      (tag.empty() ? "" : "<span class=\"tag\">" + markup_escape(tag) + "</span>") + "</td>";
    row += "<td class=\"length\">" + (facts ? shown_duration(*facts) : std::string()) + "</td>";
    row += "<td class=\"size\">" + (e.size >= 0 ? human_size(e.size) : std::string()) + "</td>";
    row += "<td class=\"date\">" + shown_time(e.mtime_ms) + "</td>";
    row += "<td class=\"type\">" + markup_escape(type_label(e)) + "</td></tr>\n";
    return row;
}

// The <track> elements of a video's subtitles in folder (its path on this server), the first the default.
std::string subtitle_tracks(const Folder &parent, const ListedItem &file, const std::string &folder)
{
    std::string html;
    for (const SubtitleFile &s : subtitles_for(parent, file.name)) {
        html += "<track kind=\"subtitles\" src=" + href(child_path(folder, s.name), "?vtt") + " label=\"" +
                markup_escape(s.label.empty() ? "Subtitles" : s.label) + "\"";
        if (!s.lang.empty())
            html += " srclang=\"" + markup_escape(s.lang) + "\"";
        html += html.find(" default") == std::string::npos ? " default>" : ">";
    }
    return html;
}

// The player's media element for a file, or nothing for a file no browser plays.
std::string media_element(const ListedItem &file, const std::string &url, const std::string &tracks)
{
    MediaKind kind = media_type_of(file.name).kind;
    if (kind == MediaKind::Image)
        return "<img id=\"image\" class=\"image\" src=" + url + " alt=\"" + markup_escape(file.name) + "\">\n";
    if (kind != MediaKind::Audio && kind != MediaKind::Video)
        return "";
    const char *tag = kind == MediaKind::Audio ? "audio" : "video";
    return std::string("<") + tag + " id=\"media\" class=\"media\" src=" + url +
           " controls autoplay preload=\"auto\">" + (kind == MediaKind::Video ? tracks : "") + "</" + tag + ">\n";
}

// A "Previous" or "Next" step of the player; without a file it is a link without a target.
std::string step_link(const char *id, const char *label, const ListedItem *file, const std::string &folder)
{
    std::string html = std::string("<a id=\"") + id + "\" class=\"button step\" rel=\"" + id + "\"";
    if (file)
        html += " href=" + href(child_path(folder, file->name), "?play");
    else
        html += " aria-disabled=\"true\"";
    html += std::string("><span class=\"label\">") + label + "</span><span class=\"name\">" +
            (file ? markup_escape(file->name) : std::string()) + "</span></a>";
    return html;
}

// "Audio · MP3 · 3.1 MiB · 3:07 · Artist - Title", with what is known.
std::string file_meta(const ListedItem &file, const MediaFacts *facts)
{
    std::string meta = type_label(file);
    if (file.size >= 0)
        meta += " \u00b7 " + human_size(file.size);
    if (std::string length = facts ? shown_duration(*facts) : ""; !length.empty())
        meta += " \u00b7 " + length;
    if (std::string tag = facts ? tag_title(*facts) : ""; !tag.empty())
        meta += " \u00b7 " + tag;
    return meta;
}

// Playable files around the current one that the player's script data carries: "play folder" goes
// on through them in the page, and opens the page of the file at either end when the folder has more,
// so a page of a folder of 100,000 files stays small.
constexpr int kPlayerWindow = 200;

// The player's script data: the playable files around index (-1: none) with their names, streaming
// and player URLs; where names the folder in the page's title.
std::string player_data(const std::vector<const ListedItem *> &playables, int index, const std::string &where,
                        const std::string &folder, const FolderFacts &facts,
                        const std::unordered_set<std::string> &subtitled)
{
    int count = static_cast<int>(playables.size());
    int lo = index < 0 ? 0 : std::max(0, index - kPlayerWindow);
    int hi = index < 0 ? 0 : std::min(count, index + kPlayerWindow + 1);
    std::string json = "{\"index\":" + std::to_string(index < 0 ? -1 : index - lo) + ",\"folder\":" + json_quote(where) +
                       ",\"more_before\":" + (lo > 0 ? "true" : "false") + ",\"more_after\":" +
                       (hi < count ? "true" : "false") + ",\"files\":[";
    for (int i = lo; i < hi; i++) {
        const ListedItem &f = *playables[i];
        std::string url = percent_encode_path(child_path(folder, f.name));
        bool audio = media_type_of(f.name).kind == MediaKind::Audio;
        json += std::string(i > lo ? "," : "") + "{\"name\":" + json_quote(f.name) + ",\"url\":" + json_quote(url) +
                ",\"play\":" + json_quote(url + "?play") + ",\"kind\":\"" + (audio ? "audio" : "video") +
                "\",\"meta\":" + json_quote(file_meta(f, facts_for(facts, f))) + ",\"subtitles\":" +
                (!audio && subtitled.count(name_stem(f.name)) ? "true" : "false") + "}";
    }
    return "<script type=\"application/json\" id=\"trovik-data\">" + script_safe(json + "]}") + "</script>\n";
}

} // namespace

HttpResponse folder_page(const HttpRequest &req, const Folder &folder, const std::string &shown_path,
                         const FolderFacts &facts)
{
    std::string label = served_label(folder.path, shown_path);
    std::vector<const ListedItem *> items = page_order(folder);
    auto first_playable = std::find_if(items.begin(), items.end(),
                                       [](const ListedItem *e) { return !e->dir && playable(e->name); });
    std::string title = shown_path == "/" ? label : split_parent(shown_path).second;
    std::string html = page_start(title, "folder");
    html += "<header class=\"bar\">" + crumbs(label, shown_path, false) + "<div class=\"tools\">";
    html += "<input id=\"filter\" type=\"search\" placeholder=\"Filter\" aria-label=\"Filter names\" "
            "autocomplete=\"off\" hidden>";
    if (first_playable != items.end())
        html += "<a class=\"button\" href=" + href(child_path(shown_path, (*first_playable)->name), "?play#folder") +
                ">Play folder</a>";
    if (first_playable != items.end())
        html += "<a class=\"button\" href=" + href(shown_path, "?m3u") + " type=\"audio/x-mpegurl\">Playlist (M3U)</a>";
    html += "</div></header>\n<main>\n";
    if (const ListedItem *cover = cover_of(folder))
        html += "<img class=\"cover\" src=" + href(child_path(shown_path, cover->name)) + " alt=\"Cover art\">\n";
    html += "<table id=\"entries\" class=\"entries\">\n<thead><tr>"
            "<th class=\"name\" aria-sort=\"ascending\"><button type=\"button\" data-sort=\"name\">Name</button></th>"
            "<th class=\"length\"><button type=\"button\" data-sort=\"length\">Length</button></th>"
            "<th class=\"size\"><button type=\"button\" data-sort=\"size\">Size</button></th>"
            "<th class=\"date\"><button type=\"button\" data-sort=\"date\">Modified</button></th>"
            "<th class=\"type\">Type</th></tr></thead>\n";
    if (shown_path != "/")
        html += "<tbody class=\"up\"><tr class=\"dir up\"><td class=\"name\" colspan=\"5\"><a href=" +
                href(split_parent(shown_path).first) + " rel=\"up\">Parent folder</a></td></tr></tbody>\n";
    html += "<tbody class=\"list\">\n";
    size_t folders = 0;
    for (const ListedItem *e : items) {
        html += entry_row(*e, shown_path, facts_for(facts, *e));
        folders += e->dir;
    }
    html += "</tbody>\n</table>\n";
    html += "<p id=\"no-match\" class=\"empty\" hidden>No name matches the filter.</p>\n";
    if (items.empty())
        html += "<p class=\"empty\">This folder is empty.</p>\n";
    html += "<p class=\"summary\">" + std::to_string(folders) + (folders == 1 ? " folder, " : " folders, ") +
            std::to_string(items.size() - folders) + (items.size() - folders == 1 ? " file" : " files") + "</p>\n";
    html += "</main>\n</body></html>\n";
    return page_response(req, std::move(html));
}

HttpResponse player_page(const HttpRequest &req, const Folder &parent, const ListedItem &file,
                         const std::string &file_path, const FolderFacts &facts)
{
    std::string folder = split_parent(file_path).first;
    std::string label = served_label(parent.path, folder);
    std::vector<const ListedItem *> order = page_order(parent), playables;
    auto here = std::find_if(order.begin(), order.end(), [&](const ListedItem *e) { return e->name == file.name; });
    int index = -1; // the file's place among the playable files, -1 when it is not one
    const ListedItem *prev = nullptr, *next = nullptr;
    for (auto it = order.begin(); it != order.end(); ++it) {
        if ((*it)->dir || !playable((*it)->name))
            continue;
        if (it == here)
            index = static_cast<int>(playables.size());
        else if (here != order.end() && it < here)
            prev = *it;
        else if (here != order.end() && !next)
            next = *it;
        playables.push_back(*it);
    }
    std::string url = href(file_path);
    std::string playlist = href(folder, "?m3u");
    std::string where = folder == "/" ? label : split_parent(folder).second;
    std::string html = page_start(file.name + " \u2014 " + where, "player");
    html += "<header class=\"bar\">" + crumbs(label, folder, true) + "</header>\n<main>\n";
    html += "<h1 id=\"title\">" + markup_escape(file.name) + "</h1>\n";
    std::string media = media_element(file, url, subtitle_tracks(parent, file, folder));
    html += media;
    html += std::string("<p id=\"cannot\" class=\"cannot\"") + (media.empty() ? "" : " hidden") +
            ">This browser cannot play this file: <a href=" + url + " download>download it</a>, or open <a href=" +
            playlist + " type=\"audio/x-mpegurl\">the folder's playlist (M3U)</a> in a desktop player such as mpv "
            "or VLC.</p>\n";
    html += "<nav class=\"steps\" aria-label=\"Folder\">" + step_link("prev", "Previous", prev, folder);
    if (index >= 0)
        html += "<button id=\"play-folder\" class=\"button\" type=\"button\" aria-pressed=\"false\">Play folder</button>";
    html += step_link("next", "Next", next, folder) + "</nav>\n";
    html += "<p class=\"meta\"><span id=\"meta\">" + markup_escape(file_meta(file, facts_for(facts, file))) +
            "</span> <a id=\"download\" href=" +
            url + " download>Download</a> <a href=" + playlist + " type=\"audio/x-mpegurl\">Folder playlist (M3U)</a></p>\n";
    html += "</main>\n" + player_data(playables, index, where, folder, facts, subtitled_stems(parent)) +
            "</body></html>\n";
    return page_response(req, std::move(html));
}

bool asset_response(const HttpRequest &req, HttpResponse &out)
{
    std::string_view name;
    if (req.path == "/favicon.ico")
        name = "favicon.ico";
    else if (req.path.rfind("/.trovik/", 0) == 0)
        name = std::string_view(req.path).substr(9);
    else
        return false;
    out = HttpResponse{};
    out.omit_body = req.method == "HEAD";
    const WebAsset *asset = find_asset(name);
    if (!asset) {
        out.status = 404;
        out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        out.body = "no such asset\n";
        return true;
    }
    std::string tag = "\"" + asset_tag(*asset) + "\"";
    bool versioned = req.query == "v=" + asset_tag(*asset);
    out.headers.emplace_back("ETag", tag);
    out.headers.emplace_back("Cache-Control", versioned ? "max-age=31536000, immutable" : "no-cache");
    for (const auto &[header, value] : req.headers) {
        if (header == "if-none-match" && (value.find(tag) != std::string::npos || value == "*")) {
            out.status = 304;
            return true;
        }
    }
    out.headers.emplace_back("Content-Type", std::string(asset->type));
    out.body = std::string(asset->bytes);
    return true;
}

} // namespace trovik
