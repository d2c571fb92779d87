// Text made safe inside HTML and XML: element content and quoted attribute values.
#ifndef TROVIK_TOOL_MARKUP_H
#define TROVIK_TOOL_MARKUP_H

#include <string>
#include <string_view>

namespace trovik {

// &, <, >, " and ' as character references.
std::string markup_escape(std::string_view text);

} // namespace trovik

#endif
