// The 207 Multi-Status document of a PROPFIND, written entry by entry so a folder of many items is
// sent as it is written rather than held whole. An entry's live properties come from its listed
// item: resourcetype, getcontentlength, getlastmodified, creationdate, getcontenttype, getetag,
// displayname. The listing has no creation time, so creationdate is the modification time.
#ifndef TROVIK_TOOL_WEBDAV_MULTISTATUS_H
#define TROVIK_TOOL_WEBDAV_MULTISTATUS_H

#include "base/json_util.h"
#include "drive/folder_cache.h"
#include "webdav/webdav_propfind.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace trovik {

class MultiStatus {
public:
    // self_href: the encoded href of the requested resource (a folder's ending in a solidus);
    // children: the folder's listing for Depth 1, or null.
    MultiStatus(PropfindBody request, std::string self_href, ListedItem self,
                std::shared_ptr<const Folder> children);

    // Appends the next part of the document to out; false once the document is complete.
    bool next(std::string &out);
    // The number of response elements the document holds.
    size_t entries() const;

private:
    void write_response(const ListedItem &item, const std::string &href, std::string &out) const;

    PropfindBody request_;
    std::string self_href_;
    ListedItem self_;
    std::shared_ptr<const Folder> children_;
    size_t step_ = 0; // 0: head and self, 1..n: child n-1, n+1: tail
};

} // namespace trovik

#endif
