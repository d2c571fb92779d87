/*
 * Escapes text in one pass over its bytes, so the ampersands of the references it inserts are not
 * escaped again.
 */
#include "base/markup.h"

namespace trovik {

std::string markup_escape(std::string_view text)
{
    static constexpr const char *kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
        default:
            if (c < 0x20) {
                out += kReplacement;
            } else if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBE") {
                // The character takes three bytes: i += 2 skips the last two and the loop's i++
                // the first. Other sequences starting with 0xEF are copied byte by byte.
                out += kReplacement;
                i += 2;
            } else if (c == 0xEF && text.substr(i + 1, 2) == "\xBF\xBF") {
                out += kReplacement;
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

} // namespace trovik
