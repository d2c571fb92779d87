// Graph's paging of a folder's children, as the command line shapes and counts it: the first
// request of a listing asks for the page size of --page-size ($top), and each children page that
// arrives counts in the progress display. The transport only carries the hooks.
#ifndef TROVIK_TOOL_GRAPH_PAGING_H
#define TROVIK_TOOL_GRAPH_PAGING_H

#include "cli/cli.h"
#include "transport/transport.h"

#include <string>

namespace trovik {

// The page size the library asks for by itself.
inline constexpr int kLibraryPageSize = 200;

// url with its $top set to page_size when it is the first request of a folder's children (a
// children URL with $top and without $skiptoken); any other URL as it is.
std::string with_page_size(const std::string &url, int page_size);

// The items on a children page: the length of the value array that a 200 answer to a children URL
// carries; -1 for any other exchange.
long children_page_items(const std::string &url, const Exchange &ex);

// Sends the first request of each listing with page_size items a page; the library's own size
// leaves its requests as they are.
void use_page_size(Transport &t, int page_size);

// Shows progress if the command line asks for it (see Progress::start), counting each children
// page that arrives.
void show_listing_progress(Transport &t, const Options &o);

} // namespace trovik

#endif
