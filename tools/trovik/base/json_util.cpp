/*
 * Reads typed members from yyjson values and writes values and strings back as JSON. The member
 * readers treat a non-object, an absent key and a wrong type alike, falling back to nullopt or the
 * caller's default. read_items parses a list and passes each entry to read_item, which copies the
 * strings, so the items outlive the parsed document.
 */
#include "base/json_util.h"

#include <cstdlib>

#include <cstdio>

namespace trovik {

std::optional<std::string> json_str(yyjson_val *obj, const char *key)
{
    // yyjson's type checks return false for a null pointer, so an absent member needs no test of
    // its own.
    yyjson_val *v = yyjson_is_obj(obj) ? yyjson_obj_get(obj, key) : nullptr;
    if (!yyjson_is_str(v))
        return std::nullopt;
    // Taken with its length, so a NUL inside the string does not cut it short.
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

int64_t json_int(yyjson_val *obj, const char *key, int64_t dflt)
{
    yyjson_val *v = yyjson_is_obj(obj) ? yyjson_obj_get(obj, key) : nullptr;
    if (yyjson_is_int(v))
        return yyjson_get_sint(v);
    if (yyjson_is_real(v))
        return static_cast<int64_t>(yyjson_get_real(v));
    return dflt;
}

bool json_bool(yyjson_val *obj, const char *key, bool dflt)
{
    yyjson_val *v = yyjson_is_obj(obj) ? yyjson_obj_get(obj, key) : nullptr;
    return yyjson_is_bool(v) ? yyjson_get_bool(v) : dflt;
}

std::string json_quote(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    // Unsigned, because as negative chars the bytes of UTF-8 sequences would pass the c < 0x20
    // test and be escaped; as it is, they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

ListedItem read_item(yyjson_val *it)
{
    ListedItem e;
    e.name = json_str(it, "name").value_or("");
    e.path = json_str(it, "path").value_or("");
    e.id = json_str(it, "id").value_or("");
    e.dir = json_bool(it, "folder", false);
    // -1 keeps an unknown size apart from an empty file's 0; human_size shows it as "-".
    e.size = json_int(it, "size", -1);
    e.mtime_ms = json_int(it, "mtime_ms", 0);
    return e;
}

std::string json_text(yyjson_val *v)
{
    size_t len = 0;
    // yyjson allocates the text with malloc, so it is freed here; a failed write gives a null
    // pointer, answered with "null".
    char *text = yyjson_val_write(v, 0, &len);
    std::string out = text ? std::string(text, len) : "null";
    std::free(text);
    return out;
}

bool read_items(const std::string &json, std::vector<ListedItem> &items)
{
    JsonDoc doc(json);
    yyjson_val *arr = yyjson_is_obj(doc.root()) ? yyjson_obj_get(doc.root(), "items") : nullptr;
    if (!yyjson_is_arr(arr))
        return false;
    // Counts the entries already there, since this call appends; on the false return above, items
    // is left untouched.
    items.reserve(items.size() + yyjson_arr_size(arr));
    size_t idx, max;
    yyjson_val *it;
    yyjson_arr_foreach(arr, idx, max, it)
    {
        items.push_back(read_item(it));
    }
    return true;
}

} // namespace trovik
