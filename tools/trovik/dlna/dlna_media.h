// What a UPnP/DLNA client is told of a file: its DIDL-Lite class and the fourth field of its
// protocolInfo, which is also what a file answer's contentFeatures.dlna.org header carries.
#ifndef TROVIK_TOOL_DLNA_MEDIA_H
#define TROVIK_TOOL_DLNA_MEDIA_H

#include <string>
#include <string_view>

namespace trovik {

// The upnp:class of a file the media server lists (audio, video or image), or null for a file
// it leaves out.
const char *dlna_item_class(std::string_view name);

// "DLNA.ORG_PN=...;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=017..." (the profile only where the
// file name alone tells it): byte ranges served, no conversion, streaming and background transfer.
std::string dlna_features(std::string_view name);

// Whether a transferMode.dlna.org header asks for a mode the file server offers (Streaming,
// Interactive or Background): a file answer then names the same mode.
bool dlna_transfer_mode_ok(std::string_view mode);

// "http-get:*:MIME:" followed by dlna_features.
std::string dlna_protocol_info(std::string_view name);

} // namespace trovik

#endif
