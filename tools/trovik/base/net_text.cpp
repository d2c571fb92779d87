#include "base/net_text.h"

#include "base/ascii.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace trovik {

namespace {

// A string curl allocated, copied and freed; "" for none.
std::string from_curl(char *text, size_t length)
{
    if (!text)
        return "";
    std::string out(text, length);
    curl_free(text);
    return out;
}

std::string from_curl(char *text)
{
    return from_curl(text, text ? std::strlen(text) : 0);
}

struct UrlHandle {
    CURLU *u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    // The part, or "" when the URL has none.
    std::string part(CURLUPart which, unsigned flags = 0) const
    {
        char *p = nullptr;
        return curl_url_get(u, which, &p, flags) == CURLUE_OK ? from_curl(p) : "";
    }
};

} // namespace

bool parse_url(const std::string &url, UrlParts &out)
{
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    out.scheme = ascii_lower(h.part(CURLUPART_SCHEME));
    if (out.scheme != "http" && out.scheme != "https")
        return false;
    if (!h.part(CURLUPART_USER).empty() || !h.part(CURLUPART_PASSWORD).empty())
        return false;
    out.host = ascii_lower(h.part(CURLUPART_HOST));
    out.port = h.part(CURLUPART_PORT);
    out.path = h.part(CURLUPART_PATH);
    out.query = h.part(CURLUPART_QUERY);
    if (out.path.empty())
        out.path = '/';
    return !out.host.empty();
}

bool is_loopback_host(std::string_view host)
{
    std::string h = ascii_lower(host);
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
    return from_curl(curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())));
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

namespace {

bool decode(std::string_view s, bool plus_is_space, std::string &out)
{
    out.clear();
    std::string text(s);
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                               !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
            return false;
        // Before decoding, so that a %2B stays a '+'.
        if (plus_is_space && text[i] == '+')
            text[i] = ' ';
    }
    if (text.empty()) // curl reads a length of 0 as "up to the NUL"
        return true;
    int length = 0;
    char *decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    out = from_curl(decoded, static_cast<size_t>(length));
    return decoded != nullptr;
}

} // namespace

bool percent_decode(std::string_view s, std::string &out)
{
    return decode(s, false, out);
}

bool form_decode(std::string_view s, std::string &out)
{
    return decode(s, true, out);
}

std::vector<QueryField> query_fields(std::string_view query)
{
    std::vector<QueryField> out;
    for (size_t pos = 0; pos <= query.size();) {
        size_t end = std::min(query.find('&', pos), query.size());
        std::string_view field = query.substr(pos, end - pos);
        if (!field.empty()) {
            size_t eq = field.find('=');
            QueryField f;
            f.name = field.substr(0, eq);
            f.has_value = eq != std::string_view::npos;
            if (f.has_value) {
                f.value = field.substr(eq + 1);
                f.value_at = pos + eq + 1;
            }
            out.push_back(f);
        }
        pos = end + 1;
    }
    return out;
}

} // namespace trovik
