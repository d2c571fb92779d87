// The tables the browsing commands print: one row per entry, with kind, size, time and name; the
// library's item list read entry by entry for them; and standard output in pieces for listings of
// any size.
#ifndef TROVIK_TOOL_OUTPUT_H
#define TROVIK_TOOL_OUTPUT_H

#include "base/json_util.h"
#include "base/secrets.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trovik {

// A local time ("2026-12-24 09:30"), one table row, the table's head, an entry's row.
std::string human_time(int64_t mtime_ms);
std::string table_row(const std::string &kind, const std::string &size, const std::string &when,
                      const std::string &name);
std::string table_head();
std::string item_row(const ListedItem &e, const std::string &shown);

// The entries of an item-list JSON ({"items":[...]}), each handed to entry as its JSON text, in
// order, without a document of the whole list; false when json turns out to be no item list
// (after the entries before the fault were handed out: listed_entry_count checks a list first).
bool each_listed_entry(std::string_view json, const std::function<void(std::string_view)> &entry);
// The number of entries of an item-list JSON; none when json is no item list.
std::optional<size_t> listed_entry_count(std::string_view json);
// One entry's JSON text as a table item (read_item of it).
ListedItem listed_item(std::string_view entry_json);

// Table rows printed in pieces of whole rows as they are made, instead of in one text at the end.
class RowPrinter {
public:
    void add(const std::string &rows);
    // Prints what is left; false when standard output failed.
    bool finish();

private:
    std::string rows_;
    bool ok_ = true;
};

// A JSON text written to standard output in pieces as it is masked, never copied whole: masked as
// one text, as print_json() masks it, and with the same escapes for what a terminal acts on.
class StreamedOutput {
public:
    StreamedOutput();
    StreamedOutput(const StreamedOutput &) = delete;
    StreamedOutput &operator=(const StreamedOutput &) = delete;
    void write(std::string_view piece);
    // The end of the text; false when standard output failed.
    bool finish();

private:
    bool ok_ = true;
    std::string cut_; // a UTF-8 sequence the last masked piece ended inside of
    Secrets::Stream mask_;
};

} // namespace trovik

#endif
