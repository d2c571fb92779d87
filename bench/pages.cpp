// Generated Graph children pages and scripted-transport set-ups shared by the benchmark programs.

#include "pages.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <string.h>
#include <unordered_map>

#include "trovik_internal.h"

namespace bench {

namespace {

// splitmix64: a small deterministic generator, seeded per item so that pages are reproducible.
struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return (unsigned)(next() % n); }
};

const char k_b64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char k_hex[] = "0123456789abcdef";
const char k_HEX[] = "0123456789ABCDEF";
const char k_b32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

void add_chars(std::string &o, rng &r, const char *alphabet, unsigned alen, int n)
{
    for (int i = 0; i < n; i++)
        o += alphabet[r.below(alen)];
}

std::string guid(rng &r)
{
    std::string g;
    for (int i = 0; i < 36; i++)
        g += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : k_hex[r.below(16)];
    return g;
}

// A timestamp in the shapes Graph uses: whole seconds, or a fraction of one to seven digits.
std::string stamp(rng &r)
{
    char t[64];
    int n = snprintf(t, sizeof t, "%04u-%02u-%02uT%02u:%02u:%02u", 2009 + r.below(16), 1 + r.below(12),
                     1 + r.below(28), r.below(24), r.below(60), r.below(60));
    static const int frac[] = {0, 0, 1, 2, 3, 3, 3, 7};
    int f = frac[r.below(8)];
    if (f) {
        t[n++] = '.';
        for (int i = 0; i < f; i++)
            t[n++] = (char)('0' + r.below(10));
    }
    t[n++] = 'Z';
    t[n] = '\0';
    return t;
}

const char *const k_artists[] = {"Björk",         "Sigur Rós",       "東京事変",
                                 "Мумий Тролль",  "Cæcilie Norby",   "Mötley Crüe",
                                 "Ελευθερία Αρβανιτάκη", "Kraftwerk", "Ólafur Arnalds",
                                 "Amadou & Mariam", "Françoise Hardy", "صباح فخري",
                                 "The Beatles",   "Zülfü Livaneli"};
const char *const k_titles[] = {"Jóga",          "Hoppípolla",        "丸の内サディスティック",
                                "Владивосток 2000", "Süße Träume",    "Kickstart My Heart",
                                "Το Παράπονο",   "Das Model",         "Saman",
                                "Beaux dimanches", "Le temps de l'amour", "Live at the Café",
                                "Here Comes the Sun", "Yiğidim Aslanım", "Señorita (Remix) 🎵",
                                "Ça plane pour moi"};
const char *const k_albums[] = {"Homogenic", "Takk…", "教育", "Морская", "Live in Copenhagen", "Dr. Feelgood",
                                "Greatest Hits (Remastered)", "Die Mensch·Maschine", "Re:member"};
const char *const k_people[] = {"Jörg Müller", "Søren Kierkegård", "María José Núñez",
                                "山田 太郎",   "Megan Bowen",      "Łukasz Żółć"};
const char *const k_genres[] = {"Rock", "Pop", "Electronic", "Jazz", "World", "Classical"};
const char *const k_places[] = {"Reykjavík", "Zürich", "São Paulo", "東京", "Kraków", "Αθήνα"};

enum kind { audio, photo, video, folder };

kind kind_of(rng &r)
{
    unsigned k = r.below(20);
    return k < 3 ? folder : k < 15 ? audio : k < 18 ? photo : video;
}

std::string name_of(kind k, rng &r, long index)
{
    char t[48];
    std::string n;
    switch (k) {
    case folder:
        n = std::string(k_albums[r.below(9)]) + " (" + std::to_string(1990 + r.below(35)) + ")";
        break;
    case audio:
        snprintf(t, sizeof t, "%02u - ", 1 + r.below(20));
        n = t + std::string(k_artists[r.below(14)]) + " - " + k_titles[r.below(16)];
        n += r.below(2) ? ".flac" : ".mp3";
        break;
    case photo:
        snprintf(t, sizeof t, "IMG_%04ld ", 1000 + index % 9000);
        n = t + std::string(k_places[r.below(6)]) + ".jpg";
        break;
    case video:
        n = std::string(k_places[r.below(6)]) + " " + std::to_string(2010 + r.below(15)) + ".mp4";
        break;
    }
    return n;
}

std::string q(const std::string &s)
{
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        o += c;
    }
    return o + "\"";
}

// URL path form of a name: unreserved ASCII kept, everything else percent-encoded.
std::string pct(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_') {
            o += (char)c;
        } else {
            o += '%';
            o += k_HEX[c >> 4];
            o += k_HEX[c & 15];
        }
    }
    return o;
}

const char k_personal_drive[] = "d4648f06c91d9d3d";
const char k_business_drive[] = "b!-RIj2DuyvEyV1T4NlOaMHk8XkS_I8MdFlUCq1BlcjgmhRfAj3-Z8RY2VpuvV_tpd";
const char k_business_parent[] = "01BYE5RZ56Y2GOVW7725BZO354PWSELRRZ";
const char k_personal_parent[] = "D4648F06C91D9D3D!103";

std::string identity(drive d, const char *person, rng &r)
{
    std::string o = "{\"application\":{\"displayName\":\"OneDrive\",\"id\":\"4805d153\"},\"user\":{";
    if (d == drive::business) {
        o += "\"email\":\"megan.bowen@contoso.onmicrosoft.com\",";
        o += "\"id\":\"" + guid(r) + "\",";
    } else {
        o += std::string("\"id\":\"") + k_personal_drive + "\",";
    }
    return o + "\"displayName\":" + q(person) + "}}";
}

std::string item_json(drive d, long index)
{
    rng r{0x5EED0000ull + (uint64_t)index * 7919u + (d == drive::business ? 1u : 0u)};
    kind k = kind_of(r);
    std::string name = name_of(k, r, index);
    std::string created = stamp(r), modified = stamp(r);
    std::string id = item_id(d, index);
    std::string o = "{";
    if (k != folder) {
        o += "\"@microsoft.graph.downloadUrl\":\"";
        if (d == drive::personal) {
            o += "https://public.ch.files.1drv.com/y4m";
            add_chars(o, r, k_b64url, 64, 360);
        } else {
            o += "https://contoso-my.sharepoint.com/personal/megan_contoso_onmicrosoft_com/_layouts/15/"
                 "download.aspx?UniqueId=" +
                 guid(r) + "&Translate=false&tempauth=v1.eyJzaXRlaWQiOiI";
            add_chars(o, r, k_b64url, 64, 220);
            o += "&ApiVersion=2.0";
        }
        o += "\",";
    }
    o += "\"createdDateTime\":\"" + created + "\",";
    if (d == drive::personal) {
        o += "\"cTag\":\"adDpENDY0OEYwNkM5MUQ5RDNEITU0OTI3LjYzODE0NjA0NTYxMDcwMDAw";
        add_chars(o, r, k_b64, 62, 4);
        o += "\",\"eTag\":\"aRDQ2NDhGMDZDOTFEOUQzRCE1NDkyNy4";
        add_chars(o, r, k_b64, 62, 2);
        o += "\",";
    } else {
        std::string g = guid(r);
        for (char &c : g)
            c = (char)toupper((unsigned char)c);
        o += "\"eTag\":\"\\\"{" + g + "},3\\\"\",\"cTag\":\"\\\"c:{" + g + "},2\\\"\",";
    }
    o += "\"id\":" + q(id) + ",";
    o += "\"lastModifiedDateTime\":\"" + modified + "\",";
    o += "\"name\":" + q(name) + ",";
    if (d == drive::personal) {
        o += "\"webUrl\":\"https://1drv.ms/u/s!AD1kj8bJHZ09g";
        add_chars(o, r, k_b64url, 64, 12);
        o += "\",";
    } else {
        o += "\"webUrl\":\"https://contoso-my.sharepoint.com/personal/megan_contoso_onmicrosoft_com/Documents/"
             "Music/" +
             pct(name) + "\",";
    }
    unsigned long long size = k == folder   ? 1000000ull + r.below(900000000)
                              : k == audio  ? 2000000ull + r.below(60000000)
                              : k == photo  ? 800000ull + r.below(9000000)
                                            : 50000000ull + (r.next() % 4000000000ull);
    o += "\"size\":" + std::to_string(size) + ",";
    if (d == drive::personal)
        o += "\"reactions\":{\"commentCount\":0},";
    const char *person = k_people[r.below(6)];
    o += "\"createdBy\":" + identity(d, person, r) + ",";
    o += "\"lastModifiedBy\":" + identity(d, person, r) + ",";
    o += "\"parentReference\":{\"driveId\":\"";
    o += d == drive::personal ? k_personal_drive : k_business_drive;
    o += "\",\"driveType\":\"";
    o += d == drive::personal ? "personal" : "business";
    o += "\",\"id\":\"";
    o += d == drive::personal ? k_personal_parent : k_business_parent;
    o += "\",\"name\":\"Music\",\"path\":\"/drive/root:/Music\"";
    if (d == drive::business)
        o += ",\"siteId\":\"d8231ef9-b23b-4cbc-95d5-3e0d94e68c1e\"";
    o += "},";
    switch (k) {
    case folder:
        o += "\"folder\":{\"childCount\":" + std::to_string(r.below(40)) +
             ",\"view\":{\"viewType\":\"thumbnails\",\"sortBy\":\"name\",\"sortOrder\":\"ascending\"}},";
        break;
    case audio: {
        bool flac = name.size() > 5 && name.compare(name.size() - 5, 5, ".flac") == 0;
        o += std::string("\"audio\":{\"album\":") + q(k_albums[r.below(9)]) +
             ",\"albumArtist\":" + q(k_artists[r.below(14)]) + ",\"artist\":" + q(k_artists[r.below(14)]) +
             ",\"bitrate\":" + std::to_string(flac ? 900 + r.below(600) : 320) +
             ",\"duration\":" + std::to_string(120000 + r.below(300000)) + ",\"genre\":\"" +
             k_genres[r.below(6)] + "\",\"hasDrm\":false,\"isVariableBitrate\":" + (flac ? "true" : "false") +
             ",\"title\":" + q(k_titles[r.below(16)]) + ",\"track\":" + std::to_string(1 + r.below(20)) +
             ",\"year\":" + std::to_string(1965 + r.below(60)) + "},";
        break;
    }
    case photo:
        o += "\"image\":{\"height\":3024,\"width\":4032},\"photo\":{\"cameraMake\":\"Apple\",\"cameraModel\":"
             "\"iPhone 12 Pro\",\"exposureDenominator\":" +
             std::to_string(60 + r.below(2000)) +
             ",\"exposureNumerator\":1.0,\"focalLength\":4.2,\"fNumber\":1.6,\"iso\":" +
             std::to_string(32 + r.below(800)) + ",\"orientation\":1,\"takenDateTime\":\"" + stamp(r) + "\"},";
        break;
    case video:
        o += "\"video\":{\"audioBitsPerSample\":16,\"audioChannels\":2,\"audioFormat\":\"AAC\","
             "\"audioSamplesPerSecond\":48000,\"bitrate\":" +
             std::to_string(4000000 + r.below(20000000)) +
             ",\"duration\":" + std::to_string(10000 + r.below(3600000)) +
             ",\"fourCC\":\"avc1\",\"frameRate\":29.97,\"height\":1080,\"width\":1920},";
        break;
    }
    if (k != folder) {
        static const char *const mimes[] = {"audio/flac", "image/jpeg", "video/mp4", "audio/mpeg"};
        o += std::string("\"file\":{\"mimeType\":\"") + mimes[k == audio ? (name.back() == '3' ? 3 : 0) : k] +
             "\",\"hashes\":{\"quickXorHash\":\"";
        add_chars(o, r, k_b64, 64, 27);
        o += "=\"";
        if (d == drive::personal) {
            o += ",\"sha1Hash\":\"";
            add_chars(o, r, k_HEX, 16, 40);
            o += "\",\"sha256Hash\":\"";
            add_chars(o, r, k_HEX, 16, 64);
            o += "\"";
        }
        o += "}},";
    }
    if (d == drive::business)
        o += "\"shared\":{\"scope\":\"users\"},";
    o += "\"fileSystemInfo\":{\"createdDateTime\":\"" + created + "\",\"lastModifiedDateTime\":\"" + modified + "\"}";
    return o + "}";
}

trovik_cfg g_cfg;

// The host transport's answers by (method, URL): GET and POST routes with a 200 answer.
std::unordered_map<std::string, std::string> g_host;
std::mutex g_host_lock;

void host_put(const char *method, const std::string &url, const std::string &body)
{
    std::lock_guard<std::mutex> hold(g_host_lock);
    g_host[std::string(method) + " " + url] = body;
}

int host_answer(const char *method, const char *url, char **b, long *code, char **e)
{
    *b = *e = nullptr;
    const char *marker = strstr(url, AMBRELIX_BEARER_MARKER);
    std::string key = std::string(method) + " " + (marker ? std::string(url, (size_t)(marker - url)) : url);
    std::lock_guard<std::mutex> hold(g_host_lock);
    auto it = g_host.find(key);
    *code = it == g_host.end() ? 404 : 200;
    const std::string &body = it == g_host.end() ? std::string() : it->second;
    *b = (char *)malloc(body.size() + 1);
    if (!*b)
        return -1;
    memcpy(*b, body.c_str(), body.size() + 1);
    return 0;
}

int host_get(void *, const char *url, char **b, long *code, char **e)
{
    return host_answer("GET", url, b, code, e);
}

int host_post(void *, const char *url, const char *, const char *, char **b, long *code, char **e)
{
    return host_answer("POST", url, b, code, e);
}

void host_free(void *, void *p)
{
    free(p);
}

const ambrelix_io k_host_io = {nullptr, host_get, host_post, host_free};

// Programs a 200 answer into both transports.
void program(const char *method, const std::string &url, const std::string &body)
{
    if (trovik_fake_set(method, url.c_str(), 200, body.c_str()) != ZOREL_OK)
        abort();
    host_put(method, url, body);
}

} // namespace

void use_host_transport(bool on)
{
    if (on)
        trovik_set_io(&k_host_io);
    else
        trovik_use_fake();
}

std::string item_id(drive d, long index)
{
    if (d == drive::personal)
        return "D4648F06C91D9D3D!" + std::to_string(1000 + index);
    // "01" and 32 base32 characters: a fixed drive-dependent head, then the index in base32.
    std::string id = "01BYE5RZ";
    rng r{(uint64_t)index};
    add_chars(id, r, k_b32, 32, 18);
    for (int shift = 35; shift >= 0; shift -= 5)
        id += k_b32[(index >> shift) & 31];
    return id;
}

std::string children_page(drive d, long first, int count, const std::string &next_link)
{
    std::string o = "{\"@odata.context\":\"https://graph.microsoft.com/v1.0/$metadata#users('";
    o += d == drive::personal ? "jorg%40outlook.com" : "megan.bowen%40contoso.onmicrosoft.com";
    o += "')/drive/root/children\",";
    if (!next_link.empty())
        o += "\"@odata.nextLink\":" + q(next_link) + ",";
    o += "\"value\":[";
    for (int i = 0; i < count; i++) {
        if (i)
            o += ",";
        o += item_json(d, first + i);
    }
    return o + "]}";
}

long file_index(drive d, long from)
{
    for (long i = from;; i++) {
        rng r{0x5EED0000ull + (uint64_t)i * 7919u + (d == drive::business ? 1u : 0u)};
        if (kind_of(r) != folder)
            return i;
    }
}

std::string single_item(drive d, long index)
{
    return item_json(d, index);
}

std::string settings_json(bool with_id)
{
    std::string s = "{\"RuntimeType\":\"ONEDRIVE\",\"ClientId\":\"0f6b3c1e-7a2d-4e8f-9b10-3c5d7e9f1a2b\","
                    "\"ClientSecret\":\"Qx~8Q~benchSecretValue.0123456789abcd\","
                    "\"refresh_token\":\"M.C105_BAY.0.U.-CtV3hQbench-refresh-token-0123456789\"";
    if (with_id)
        s += ",\"ID\":\"6b0f6a3e-1d2c-4b5a-9e8f-7a6b5c4d3e2f\"";
    return s + "}";
}

void reset_transport_with_token()
{
    trovik_forget_tokens();
    trovik_fake_reset();
    {
        std::lock_guard<std::mutex> hold(g_host_lock);
        g_host.clear();
    }
    trovik_use_fake();
    // A realistic access token: a JWT of about 1.5 KB.
    std::string access = "eyJ0eXAiOiJKV1QiLCJub25jZSI6Im";
    rng r{42};
    add_chars(access, r, k_b64url, 64, 1450);
    std::string answer = "{\"token_type\":\"Bearer\",\"scope\":\"Files.Read.All\",\"expires_in\":3600,"
                         "\"ext_expires_in\":3600,\"access_token\":\"" +
                         access + "\",\"refresh_token\":\"M.C105_BAY.0.U.-CtV3hQbench-refresh-token-0123456789\"}";
    program("POST", k_token_url, answer);
    char msg[256];
    if (trovik_cfg_parse(settings_json().c_str(), 1, &g_cfg, msg, sizeof msg) != ZOREL_OK)
        abort();
    trovik_sess s;
    if (trovik_sess_open(&s, trovik_io_fake(), &g_cfg, msg, sizeof msg) != ZOREL_OK)
        abort();
    trovik_sess_close(&s);
    trovik_cfg_free(&g_cfg);
}

namespace {

// The next link that page p of the folder's listing names: Graph's next links carry their own query,
// the page size and an opaque skip token, which differs from folder to folder so that several listings
// can be programmed at once.
std::string next_link(drive d, const std::string &folder, long p, int page_size)
{
    std::string next = k_graph + "/me/drive/items/" + (d == drive::personal ? k_personal_parent : k_business_parent) +
                       "/children?$top=" + std::to_string(page_size) + "&$skiptoken=";
    rng r{(uint64_t)p + 77 + std::hash<std::string>{}(folder)};
    next += "UGFnZWQ9VFJVRSZwX1NvcnRCZWhhdmlvcj0xJnBfRmlsZUxlYWZSZWY9";
    add_chars(next, r, k_b64url, 64, 24);
    return next + std::to_string(p + 1);
}

// Page p of the listing, and the number of pages.
page_route listing_page(drive d, const std::string &folder, long items, int page_size, long p, long *count)
{
    *count = (items + page_size - 1) / page_size;
    long first = p * page_size;
    int n = (int)(items - first < page_size ? items - first : page_size);
    std::string url = p ? next_link(d, folder, p - 1, page_size) : k_graph + "/me/drive/root:/" + folder + ":/children?$top=200";
    return {url, children_page(d, first, n, p + 1 < *count ? next_link(d, folder, p, page_size) : "")};
}

} // namespace

std::vector<page_route> listing_pages(drive d, const std::string &folder, long items, int page_size)
{
    std::vector<page_route> pages;
    long count = 1;
    for (long p = 0; p < count; p++)
        pages.push_back(listing_page(d, folder, items, page_size, p, &count));
    return pages;
}

int program_listing(drive d, const std::string &folder, long items, int page_size)
{
    // One page at a time, so that the benchmarks' heap starts from the same state as the library's own.
    long count = 1;
    for (long p = 0; p < count; p++) {
        page_route page = listing_page(d, folder, items, page_size, p, &count);
        program("GET", page.url, page.body);
    }
    return (int)count;
}

std::string program_stream_item(drive d, long index)
{
    std::string id = item_id(d, index);
    std::string url = k_graph + "/me/drive/items/" + id;
    program("GET", url, single_item(d, index));
    return id;
}

void program_root(drive d, int items)
{
    std::string url = k_graph + "/me/drive/root/children?$top=200";
    program("GET", url, children_page(d, 0, items));
}

} // namespace bench
