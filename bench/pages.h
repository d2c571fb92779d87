// Generated Graph children pages and scripted-transport set-ups shared by the benchmark programs.
//
// The pages imitate what Graph v1.0 answers for a music or photo folder: personal-drive items (ids of the
// form D4648F06C91D9D3D!1234, download URLs on the 1drv.com file hosts) and business-drive items (34-byte
// base32 ids, SharePoint download URLs with a tempauth query, quoted eTags with JSON escapes), with files
// and folders, names in several scripts, and every common facet (file with hashes, folder with view,
// audio, photo and image, video, fileSystemInfo, parentReference, createdBy and lastModifiedBy, shared).
// The same arguments always give the same bytes.
#ifndef TROVIK_BENCH_PAGES_H
#define TROVIK_BENCH_PAGES_H

#include <string>
#include <vector>

namespace bench {

enum class drive { personal, business };

inline const char *drive_name(drive d)
{
    return d == drive::personal ? "personal" : "business";
}

// One children page holding the items with global indexes [first, first + count); with a non-empty
// next link the page carries it as "@odata.nextLink".
std::string children_page(drive d, long first, int count, const std::string &next_link = "");

// The single driveItem answer for the item with this global index.
std::string single_item(drive d, long index);

// The first global index at or after `from` whose item is a file.
long file_index(drive d, long from);

// The Graph id of the item with this global index.
std::string item_id(drive d, long index);

inline const std::string k_graph = "https://graph.microsoft.com/v1.0";
inline const std::string k_token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";

// Settings JSON with fixed credentials (and an "ID" unless with_id is false).
std::string settings_json(bool with_id = true);

// Clears the token cache and the scripted transport, selects it, answers the token endpoint with a
// long-lived token, and runs one session so that later calls hit the token cache.
void reset_transport_with_token();

// A host transport holding the same answers as the scripted one (every program_* call below fills
// both), found through a hash map instead of the scripted transport's scan of its routes in order.
// use_host_transport(true) selects it with trovik_set_io, false selects the scripted transport again.
void use_host_transport(bool on);

// One page of a listing: the URL the library requests and the page that answers it.
struct page_route {
    std::string url;
    std::string body;
};

// The pages of a folder /<folder> of `items` items in pages of `page_size` items (the last page may be
// shorter), each page but the last naming the next one, in the order the listing requests them.
std::vector<page_route> listing_pages(drive d, const std::string &folder, long items, int page_size = 200);

// Programs the pages of listing_pages; returns the number of pages.
int program_listing(drive d, const std::string &folder, long items, int page_size = 200);

// Programs the item route of a stream resolution for item_id(d, index), which it returns.
std::string program_stream_item(drive d, long index);

// Programs the drive root (read by the settings validation) as one page of `items` items.
void program_root(drive d, int items);

} // namespace bench

#endif
