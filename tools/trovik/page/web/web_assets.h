// The files of tools/trovik/page/web (stylesheet, script, icon), compiled into the host by
// web_assets.cmake, so the server's pages need nothing from outside the binary.
#ifndef TROVIK_TOOL_WEB_ASSETS_H
#define TROVIK_TOOL_WEB_ASSETS_H

#include <cstddef>
#include <span>
#include <string_view>

namespace trovik {

struct WebAsset {
    std::string_view name; // file name: "app.css"
    std::string_view type; // its Content-Type
    std::string_view bytes;
};

std::span<const WebAsset> web_assets();

} // namespace trovik

#endif
