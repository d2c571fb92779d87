#include "dlna/dlna_media.h"

#include "base/media_types.h"

namespace trovik {

namespace {

// DLNA flags: streaming and background transfer modes, connection stall, DLNA 1.5.
constexpr const char *kFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// The DLNA profile where the media type fixes it: an MP3 is always MP3. The profiles of video
// and pictures depend on codecs and resolution, which a name does not tell.
std::string_view profile_of(std::string_view name)
{
    return std::string_view(media_type_of(name).mime) == "audio/mpeg" ? "MP3" : "";
}

} // namespace

const char *dlna_item_class(std::string_view name)
{
    switch (media_type_of(name).kind) {
    case MediaKind::Audio:
        return "object.item.audioItem.musicTrack";
    case MediaKind::Video:
        return "object.item.videoItem";
    case MediaKind::Image:
        return "object.item.imageItem.photo";
    default:
        return nullptr;
    }
}

std::string dlna_features(std::string_view name)
{
    std::string_view profile = profile_of(name);
    return (profile.empty() ? std::string() : "DLNA.ORG_PN=" + std::string(profile) + ";") + kFeatures;
}

bool dlna_transfer_mode_ok(std::string_view mode)
{
    return mode == "Streaming" || mode == "Interactive" || mode == "Background";
}

std::string dlna_protocol_info(std::string_view name)
{
    return "http-get:*:" + std::string(media_type_of(name).mime) + ":" + dlna_features(name);
}

} // namespace trovik
