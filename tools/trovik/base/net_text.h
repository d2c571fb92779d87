// URL texts of the host: URLs parsed with curl's own parser, percent and form coding through curl,
// the fields of a query, and the loopback test that decides where plain HTTP may go.
#ifndef TROVIK_TOOL_NET_TEXT_H
#define TROVIK_TOOL_NET_TEXT_H

#include <string>
#include <string_view>
#include <vector>

namespace trovik {

struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // lower case; an IPv6 literal keeps its brackets
    std::string port;   // "" for the scheme's default
    std::string path;   // as sent (still percent-encoded), at least "/"
    std::string query;  // without '?', "" when none
};

// Parses an absolute http(s) URL with curl_url; false when it does not parse or carries
// user-info (a user-info part only ever hides where a URL really goes).
bool parse_url(const std::string &url, UrlParts &out);

// Whether a host (as in a URL, IPv6 in brackets or not) is this machine's loopback: an IPv4
// address in 127.0.0.0/8 (after curl's normalisation of numeric forms), ::1, ::ffff:127.x.y.z,
// or the name localhost (any case). Every other name needs https, however it begins.
bool is_loopback_host(std::string_view host);

// Every byte but RFC 3986's unreserved ones as %XX.
std::string percent_encode(std::string_view s);
// A drive path as a URL path: each segment percent-encoded, the solidi kept.
std::string percent_encode_path(std::string_view path);
// %XX decoded; false when a '%' is not followed by two hex digits. A decoded NUL or control byte
// is kept: the rules of what the text names (a drive path's) reject it where it matters.
bool percent_decode(std::string_view s, std::string &out);
// The same for application/x-www-form-urlencoded text (a query, a form body): '+' is a space.
bool form_decode(std::string_view s, std::string &out);

// One field of a query or form body, name and value still encoded; value_at is where the value
// begins in the text (just past the '=').
struct QueryField {
    std::string_view name, value;
    bool has_value = false; // "name=..." rather than a bare "name"
    size_t value_at = 0;
};
// The fields of a query or form body ("a=1&b&c=") in their order; empty ones ("a=1&&b") are none.
std::vector<QueryField> query_fields(std::string_view query);

} // namespace trovik

#endif
