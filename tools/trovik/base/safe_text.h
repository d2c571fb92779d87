// Text from outside (a request target, a header, a name on the drive, a server's message) made safe
// to write where a control would do harm. The forms differ on purpose:
// - for everything the host writes to standard output, standard error or a log: the controls a
//   terminal acts on become '?', and nothing else changes (console.h and the log writers apply it
//   to every text they write);
// - for a request target or a header in a log line: every byte outside printable ASCII becomes
//   '?', and the text is cut after 300 bytes with "..." (a request target may be kilobytes long);
// - for one line of a playlist: a control byte, DEL or a Unicode line break becomes a space, as
//   only they end or bend the line; other UTF-8 stays, as players show names with it.
#ifndef TROVIK_TOOL_SAFE_TEXT_H
#define TROVIK_TOOL_SAFE_TEXT_H

#include <string>
#include <string_view>

namespace trovik {

// Whether s is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool utf8_ok(std::string_view s);

// Whether text holds a control byte (below 0x20) or DEL.
bool has_control(std::string_view text);

// text with '?' for each C0 control but the newline (lines and tables keep their lines) and the
// tab (it only moves the cursor on), for DEL, and for each C1 control: U+0080 to U+009F in UTF-8,
// and the bytes 0x80 to 0x9F outside well-formed UTF-8, which a terminal reading 8-bit text takes
// for commands (0x9B begins one as ESC [ does).
std::string console_text(std::string_view text);
// The same for a JSON text, losing nothing: DEL and C1 controls (which JSON lets a string hold as
// they are) become their \u escapes, so the text still reads as the same JSON; a byte outside
// well-formed UTF-8 among 0x80 to 0x9F, or a raw C0 control (never valid JSON), becomes '?'.
std::string console_json_text(std::string_view json);
// How much of a piece of a longer text to write now: all of it but a UTF-8 sequence cut at its end,
// which the next piece completes.
size_t utf8_whole_prefix(std::string_view piece);

std::string terminal_text(std::string_view text);
std::string playlist_line_text(std::string_view text);

} // namespace trovik

#endif
