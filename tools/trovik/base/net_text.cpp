#include "base/net_text.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace trovik {

namespace {

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct UrlHandle {
    CURLU *u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    // The part, or "" when the URL has none.
    std::string part(CURLUPart which, unsigned flags = 0) const
    {
        char *p = nullptr;
        if (curl_url_get(u, which, &p, flags) != CURLUE_OK)
            return "";
        std::string s(p);
        curl_free(p);
        return s;
    }
};

} // namespace

bool parse_url(const std::string &url, UrlParts &out)
{
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    out.scheme = lower(h.part(CURLUPART_SCHEME));
    if (out.scheme != "http" && out.scheme != "https")
        return false;
    if (!h.part(CURLUPART_USER).empty() || !h.part(CURLUPART_PASSWORD).empty())
        return false;
    out.host = lower(h.part(CURLUPART_HOST));
    out.port = h.part(CURLUPART_PORT);
    out.path = h.part(CURLUPART_PATH);
    out.query = h.part(CURLUPART_QUERY);
    if (out.path.empty())
        out.path = "/";
    return !out.host.empty();
}

bool is_loopback_host(std::string_view host)
{
    std::string h = lower(std::string(host));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    if (h == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::string percent_encode(std::string_view s)
{
    if (s.empty()) // curl reads a length of 0 as "up to the NUL"
        return "";
    char *e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    if (!e)
        return "";
    std::string out(e);
    curl_free(e);
    return out;
}

std::string percent_encode_path(std::string_view path)
{
    std::string out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        out += percent_encode(path.substr(pos, end - pos));
        if (slash == std::string_view::npos)
            break;
        out += '/';
        pos = slash + 1;
    }
    return out;
}

bool percent_decode(std::string_view s, bool plus_is_space, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += plus_is_space && s[i] == '+' ? ' ' : s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return true;
}

bool utf8_ok(std::string_view s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if (c >= 0xC0 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF7) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool drive_path_ok(std::string_view p)
{
    if (p.empty() || p[0] != '/' || p.size() > 2048 || !utf8_ok(p))
        return false;
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7F)
            return false;
    if (p.size() > 1 && p.back() == '/')
        return false;
    size_t pos = 1;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string_view::npos)
            end = p.size();
        std::string_view seg = p.substr(pos, end - pos);
        if (seg == "." || seg == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

std::string EntryRef::library_text() const
{
    if (is_id)
        return value;
    return value == "/" ? "" : value;
}

bool parse_entry_ref(std::string_view text, EntryRef &out, std::string &err)
{
    out = EntryRef{};
    if (text.substr(0, 3) == "id:") {
        out.is_id = true;
        out.value = std::string(text.substr(3));
        if (out.value.empty()) {
            err = "id: needs a Graph item id after it";
            return false;
        }
        return true;
    }
    std::string path = text.empty() || text[0] != '/' ? "/" + std::string(text) : std::string(text);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!drive_path_ok(path)) {
        err = std::string(text) + ": not a valid drive path (no \".\" or \"..\" segments, no empty segment, "
                                  "no control characters, at most 2048 bytes)";
        return false;
    }
    out.value = std::move(path);
    return true;
}

} // namespace trovik
