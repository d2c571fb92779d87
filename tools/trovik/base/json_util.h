// Small helpers around yyjson for the command-line host: reading members, quoting strings.
#ifndef TROVIK_TOOL_JSON_UTIL_H
#define TROVIK_TOOL_JSON_UTIL_H

#include <yyjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovik {

// A parsed JSON document that frees itself.
class JsonDoc {
public:
    JsonDoc() = default;
    explicit JsonDoc(std::string_view text)
        : doc_(yyjson_read(text.data(), text.size(), 0)) {}
    ~JsonDoc() { yyjson_doc_free(doc_); }
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;
    JsonDoc(JsonDoc &&o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }

    bool ok() const { return doc_ != nullptr; }
    yyjson_val *root() const { return doc_ ? yyjson_doc_get_root(doc_) : nullptr; }

private:
    yyjson_doc *doc_ = nullptr;
};

// The string member key of obj, when obj is an object and the member a string.
std::optional<std::string> json_str(yyjson_val *obj, const char *key);
// The integer member key of obj (reals are truncated), or dflt.
int64_t json_int(yyjson_val *obj, const char *key, int64_t dflt);
// The boolean member key of obj, or dflt.
bool json_bool(yyjson_val *obj, const char *key, bool dflt);

// s as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);

// One entry of the library's item-list JSON, with the defaults of absent members.
struct ListedItem {
    std::string name, path, id;
    bool dir = false;
    int64_t size = -1, mtime_ms = 0;
};

// One entry of an item list.
ListedItem read_item(yyjson_val *entry);
// A value written back as compact JSON text.
std::string json_text(yyjson_val *v);

// Appends the entries of an item-list JSON ({"items":[...]}) to items; false when json is not one.
bool read_items(const std::string &json, std::vector<ListedItem> &items);

} // namespace trovik

#endif
