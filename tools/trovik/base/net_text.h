// URL and path texts of the host: URLs parsed with curl's own parser, percent-encoding through
// curl, the loopback test that decides where plain HTTP may go, drive paths as people type them.
#ifndef TROVIK_TOOL_NET_TEXT_H
#define TROVIK_TOOL_NET_TEXT_H

#include <string>
#include <string_view>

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
// %XX decoded (and '+' as a space when plus_is_space); false on a malformed escape.
bool percent_decode(std::string_view s, bool plus_is_space, std::string &out);

// Whether s is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool utf8_ok(std::string_view s);

// The library's drive-path rules: a leading solidus, at most 2048 bytes, well-formed UTF-8, no
// control byte or DEL, no segment "." or "..", no trailing solidus but the root's (empty segments
// pass, as the library lets them).
bool drive_path_ok(std::string_view path);

// A folder or file as given on a command line or a request: "id:ITEMID" names a Graph item id;
// anything else is a drive path, with or without its leading solidus, with or without a trailing
// one ("Music", "/Music/" and "/Music" are one folder; "" and "/" the root).
struct EntryRef {
    bool is_id = false;
    std::string value; // the item id, or the drive path ("/" for the root)

    // The text the library's operations take: the id, "" for the root, or the drive path.
    std::string library_text() const;
};
// false with a message when the text is neither a valid drive path nor "id:" and an id.
bool parse_entry_ref(std::string_view text, EntryRef &out, std::string &err);

} // namespace trovik

#endif
