// Text made safe inside HTML and XML: element content and quoted attribute values.
#ifndef TROVIK_TOOL_MARKUP_H
#define TROVIK_TOOL_MARKUP_H

#include <string>
#include <string_view>

namespace trovik {

// &, <, >, " and ' as character references, and bytes XML cannot carry (C0 controls other than
// tab, line feed and carriage return; U+FFFE, U+FFFF) as U+FFFD.
std::string markup_escape(std::string_view text);

} // namespace trovik

#endif
