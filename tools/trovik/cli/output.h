// The tables the browsing commands print: one row per entry, with kind, size, time and name.
#ifndef TROVIK_TOOL_OUTPUT_H
#define TROVIK_TOOL_OUTPUT_H

#include "base/json_util.h"

#include <cstdint>
#include <string>

namespace trovik {

// A local time ("2026-12-24 09:30"), one table row, the table's head, an entry's row.
std::string human_time(int64_t mtime_ms);
std::string table_row(const std::string &kind, const std::string &size, const std::string &when,
                      const std::string &name);
std::string table_head();
std::string item_row(const ListedItem &e, const std::string &shown);

} // namespace trovik

#endif
