// The body of a WebDAV PROPFIND: which properties the client asks for. Parsed with expat,
// namespace-aware, with no document type at all: a DOCTYPE or an entity declaration stops the parser,
// so no entity is ever expanded and nothing external is loaded.
#ifndef TROVIK_TOOL_WEBDAV_PROPFIND_H
#define TROVIK_TOOL_WEBDAV_PROPFIND_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trovik {

// A property's qualified name; ns is "" for an element in no namespace.
struct PropName {
    std::string ns, name;
    bool operator==(const PropName &) const = default;
};

struct PropfindBody {
    enum class Kind { AllProp, PropName, Prop };
    Kind kind = Kind::AllProp;
    // Prop: the properties asked for; AllProp: those its include element adds. No name twice.
    std::vector<PropName> props;
};

enum class PropfindParse {
    Ok,
    Malformed, // not well-formed, a document type, or not a DAV:propfind of one of its forms
    TooLarge,  // longer than kPropfindBodyLimit
    TooMany,   // more than kPropfindPropLimit distinct property names
};

inline constexpr size_t kPropfindBodyLimit = 64 * 1024;
// Each named property is answered for every entry of a listing, so the list is kept short.
inline constexpr size_t kPropfindPropLimit = 256;

// Reads a PROPFIND body; an empty body asks for allprop.
PropfindParse parse_propfind(std::string_view body, PropfindBody &out);

} // namespace trovik

#endif
