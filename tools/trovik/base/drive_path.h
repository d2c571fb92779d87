// Drive paths and the entries people name: the library's drive-path rules, the solidi at a path's
// end, a path's parent and name, and "id:ITEMID" or a drive path as given on a command line.
#ifndef TROVIK_TOOL_DRIVE_PATH_H
#define TROVIK_TOOL_DRIVE_PATH_H

#include <string>
#include <string_view>
#include <utility>

namespace trovik {

// The library's drive-path rules: a leading solidus, at most 2048 bytes, well-formed UTF-8, no
// control byte or DEL, no segment "." or "..", no trailing solidus but the root's (empty segments
// pass, as the library lets them).
bool drive_path_ok(std::string_view path);

// text without the solidi at its end, but for a lone "/" (the root): "/Music//" -> "/Music",
// "///" -> "/", "https://host/" -> "https://host".
std::string_view without_trailing_solidi(std::string_view text);

// The path of a folder's entry: "/" + name below the root, folder + "/" + name below others.
std::string child_path(const std::string &folder, const std::string &name);

// "/a/b/c" -> ("/a/b", "c"); "/c" -> ("/", "c"); "/" -> ("/", ""); trailing solidi are dropped first.
std::pair<std::string, std::string> split_parent(const std::string &path);

// An entry as the host hands it to the library: a drive path, a Graph item id, or (for a stream
// only) an entry object of the library's JSON, taken as given.
struct EntryRef {
    enum class Kind { path, id, object };
    Kind kind = Kind::path;
    std::string value = "/"; // the drive path ("/" for the root), the item id, or the JSON object

    static EntryRef path(std::string drive_path) { return {Kind::path, std::move(drive_path)}; }
    static EntryRef id(std::string item_id) { return {Kind::id, std::move(item_id)}; }
    static EntryRef object(std::string entry_json) { return {Kind::object, std::move(entry_json)}; }

    bool is_id() const { return kind == Kind::id; }
    bool is_root() const { return kind == Kind::path && value == "/"; }
    // As messages name it, and the key it is kept under: the path, "id:" and the id, or the JSON.
    std::string text() const;
    // As the library's operations take it: the id, "" for the root, the drive path, or the JSON.
    std::string library_text() const;
};

// A folder or file as given on a command line: "id:ITEMID" names a Graph item id; anything else
// is a drive path, with or without its leading solidus, with or without trailing ones ("Music",
// "/Music/" and "/Music" are one folder; "" and "/" the root). false with a message when the text
// is neither a valid drive path nor "id:" and an id.
bool parse_entry_ref(std::string_view text, EntryRef &out, std::string &err);

} // namespace trovik

#endif
