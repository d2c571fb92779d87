// Text from outside (a request target, a header, a name on the drive) made safe to write where a
// control byte would do harm. The two forms differ on purpose:
// - for a terminal (messages and log lines on standard error): every byte outside printable
//   ASCII becomes '?', as a terminal takes C1 bytes and broken UTF-8 for commands too, and the
//   text is cut after 300 bytes with "..." (a request target may be kilobytes long);
// - for one line of a playlist: a control byte or DEL becomes a space, as only they end or bend
//   the line; UTF-8 stays, as players show names with it.
#ifndef TROVIK_TOOL_SAFE_TEXT_H
#define TROVIK_TOOL_SAFE_TEXT_H

#include <string>
#include <string_view>

namespace trovik {

// Whether text holds a control byte (below 0x20) or DEL.
bool has_control(std::string_view text);

std::string terminal_text(std::string_view text);
std::string playlist_line_text(std::string_view text);

} // namespace trovik

#endif
