/*
 * Validates, joins and splits drive paths, and turns command-line text into an EntryRef.
 * parse_entry_ref adds the leading solidus and strips the trailing ones before it calls
 * drive_path_ok, which would refuse the text in either unnormalised form.
 */
#include "base/drive_path.h"

#include "base/safe_text.h"

namespace trovik {

bool drive_path_ok(std::string_view p)
{
    if (p.empty() || p[0] != '/' || p.size() > 2048 || !utf8_ok(p) || has_control(p))
        return false;
    if (p.size() > 1 && p.back() == '/')
        return false;
    size_t pos = 1;
    // Looks at one segment per round: "/a/../b" gives "a", then "..", which is refused. Comparing
    // whole segments lets names such as "..a" pass.
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string_view::npos)
            end = p.size();
        std::string_view seg = p.substr(pos, end - pos);
        if (seg == "." || seg == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

std::string_view without_trailing_solidi(std::string_view text)
{
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

std::string child_path(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::pair<std::string, std::string> split_parent(const std::string &path)
{
    std::string_view p = without_trailing_solidi(path);
    size_t slash = p.size() > 1 ? p.rfind('/') : std::string_view::npos;
    if (slash == std::string_view::npos)
        return {"/", ""};
    // In "/c" the solidus is at 0, so the parent is named as "/" instead of an empty string.
    return {slash == 0 ? "/" : std::string(p.substr(0, slash)), std::string(p.substr(slash + 1))};
}

std::string EntryRef::text() const
{
    return kind == Kind::id ? "id:" + value : value;
}

std::string EntryRef::library_text() const
{
    return is_root() ? "" : value;
}

bool parse_entry_ref(std::string_view text, EntryRef &out, std::string &err)
{
    // Tested first, so a drive entry whose name starts with "id:" has to be given with its leading
    // solidus, "/id:x". out is overwritten even when the result is false.
    if (text.substr(0, 3) == "id:") {
        out = EntryRef::id(std::string(text.substr(3)));
        if (!out.value.empty())
            return true;
        err = "id: needs a Graph item id after it";
        return false;
    }
    std::string path = text.empty() || text[0] != '/' ? "/" + std::string(text) : std::string(text);
    out = EntryRef::path(std::string(without_trailing_solidi(path)));
    if (drive_path_ok(out.value))
        return true;
    err = std::string(text) + ": not a valid drive path (no \".\" or \"..\" segments, no empty segment, "
                              "no control characters, at most 2048 bytes)";
    return false;
}

} // namespace trovik
