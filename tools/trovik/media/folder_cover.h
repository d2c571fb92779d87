// A folder's cover picture, as the page shows it and the media server names it to TVs.
#ifndef TROVIK_TOOL_FOLDER_COVER_H
#define TROVIK_TOOL_FOLDER_COVER_H

#include "drive/folder_cache.h"

namespace trovik {

// The folder's cover picture by the names players look for (folder.jpg, cover.jpg, front.jpg, in
// that order of preference, any case), or null.
const ListedItem *cover_of(const Folder &folder);

} // namespace trovik

#endif
