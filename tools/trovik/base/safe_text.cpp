#include "base/safe_text.h"

#include <cstdint>
#include <cstdio>

namespace trovik {

namespace {

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

constexpr size_t kTerminalTextLimit = 300;

// The well-formed UTF-8 sequence at the start of s: its length and code point; length 0 when
// there is none (a byte below 0x80 is a sequence of one).
struct CodePoint {
    size_t length = 0;
    uint32_t value = 0;
};

CodePoint code_point_at(std::string_view s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    if (s.empty())
        return {};
    unsigned c = p[0];
    if (c < 0x80)
        return {1, c};
    size_t len;
    uint32_t cp, min;
    if (c >= 0xC0 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF7) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {};
    }
    if (s.size() < len)
        return {};
    for (size_t k = 1; k < len; k++) {
        if ((p[k] & 0xC0) != 0x80)
            return {};
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return {len, cp};
}

// text with replacement for each code point that replaced(code point) picks, and for each byte
// outside well-formed UTF-8 that replaced(byte) picks; everything else as it was.
template <class Pick>
std::string replacing(std::string_view text, char replacement, Pick replaced)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        CodePoint cp = code_point_at(text.substr(i));
        if (cp.length == 0)
            cp = {1, static_cast<unsigned char>(text[i])};
        if (replaced(cp.value))
            out += replacement;
        else
            out.append(text, i, cp.length);
        i += cp.length;
    }
    return out;
}

} // namespace

bool utf8_ok(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        size_t len = code_point_at(s.substr(i)).length;
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (is_control(c))
            return true;
    return false;
}

std::string console_text(std::string_view text)
{
    return replacing(text, '?', [](uint32_t c) {
        return (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F);
    });
}

std::string console_json_text(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size();) {
        const CodePoint cp = code_point_at(json.substr(i));
        if (cp.length == 0) { // a byte outside well-formed UTF-8
            const auto byte = static_cast<unsigned char>(json[i]);
            if (byte >= 0x80 && byte <= 0x9F)
                out += '?';
            else
                out += json[i];
            i++;
            continue;
        }
        if (cp.value == 0x7F || (cp.value >= 0x80 && cp.value <= 0x9F)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp.value));
            out += escape;
        } else if (cp.value < 0x20 && cp.value != '\n' && cp.value != '\t' && cp.value != '\r') {
            out += '?';
        } else {
            out.append(json, i, cp.length);
        }
        i += cp.length;
    }
    return out;
}

size_t utf8_whole_prefix(std::string_view piece)
{
    // A sequence is at most 4 bytes: look back over at most 3 for the lead byte of the last one.
    for (size_t back = 1; back <= 3 && back <= piece.size(); back++) {
        const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead is further back
        const size_t needs = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needs > back ? piece.size() - back : piece.size();
    }
    return piece.size();
}

std::string terminal_text(std::string_view text)
{
    bool cut = text.size() > kTerminalTextLimit;
    std::string out(text.substr(0, kTerminalTextLimit));
    for (char &c : out)
        if (is_control(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 0x7F)
            c = '?';
    return cut ? out + "..." : out;
}

std::string playlist_line_text(std::string_view text)
{
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line for a reader that follows Unicode.
    return replacing(text, ' ', [](uint32_t c) {
        return c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
    });
}

} // namespace trovik
