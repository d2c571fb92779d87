/*
 * Answers the SOAP actions of the three services with text in and text out. run picks the answer
 * by service and action name, and Browse alone goes further, through browse to the
 * ContentDirectory object. The update id and the protocol list are made once in the constructor
 * and stay const, so an action's answer and evented_value agree for the whole run. A failure
 * travels in ActionResult as a UPnP code with its message; with code 0 the out arguments hold the
 * answer.
 */
#include "dlna/dlna_actions.h"

#include "base/media_types.h"

#include <cstdlib>

namespace trovik {

namespace {

// The containers a Samsung TV shows in its basic view: the root, for every kind of item.
constexpr const char *kFeatureList =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Features xmlns=\"urn:schemas-upnp-org:av:avs\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"urn:schemas-upnp-org:av:avs http://www.upnp.org/schemas/av/avs.xsd\">"
    "<Feature name=\"samsung.com_BASICVIEW\" version=\"1\">"
    "<container id=\"0\" type=\"object.item.audioItem\"/>"
    "<container id=\"0\" type=\"object.item.videoItem\"/>"
    "<container id=\"0\" type=\"object.item.imageItem\"/>"
    "</Feature></Features>";

// 402 is UPnP's Invalid Args; no output arguments go with it.
ActionResult invalid_args(std::string text)
{
    return {402, std::move(text), {}};
}

// A ui4 argument: decimal digits only; an absent or empty one is 0.
bool read_ui4(const ActionArgs &in, const char *name, unsigned &out)
{
    auto it = in.find(name);
    // Set before any return, so an absent or empty argument gives 0 with success, and a refused
    // text leaves 0 too.
    out = 0;
    if (it == in.end() || it->second.empty())
        return true;
    const std::string &text = it->second;
    // Ten digits are enough for 4294967295, the largest ui4. The digit test must come before
    // strtoul, which accepts signs and leading spaces: "-1" is refused here instead of wrapping to
    // a huge number.
    if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // Ten digits can still be too many: with a 64-bit unsigned long, 4294967296 gets this far and
    // is refused.
    if (v > 0xFFFFFFFFul)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// Absent and empty look the same to the caller, and neither is an error at this point.
std::string value_of(const ActionArgs &in, const char *name)
{
    auto it = in.find(name);
    return it == in.end() ? std::string() : it->second;
}

std::string source_protocols()
{
    std::string out;
    // Joins one entry per known type with commas, so audio/mpeg becomes http-get:*:audio/mpeg:*.
    // The test for an empty out keeps a comma from leading the list.
    for (MediaKind kind : {MediaKind::Audio, MediaKind::Video, MediaKind::Image})
        for (const std::string &mime : known_media_types(kind))
            out += (out.empty() ? "" : ",") + ("http-get:*:" + mime + ":*");
    return out;
}

} // namespace

// content is kept by reference and must outlive this object.
MediaServerActions::MediaServerActions(ContentDirectory &content, unsigned update_id)
    : content_(content), update_id_(std::to_string(update_id)), source_protocols_(source_protocols())
{
}

ActionResult MediaServerActions::browse(const ActionArgs &in, const std::string &origin)
{
    BrowseAsk ask;
    ask.object_id = value_of(in, "ObjectID");
    ask.flag = value_of(in, "BrowseFlag");
    ask.filter = value_of(in, "Filter");
    if (!read_ui4(in, "StartingIndex", ask.start) || !read_ui4(in, "RequestedCount", ask.count))
        return invalid_args("StartingIndex and RequestedCount are unsigned numbers");
    BrowseAnswer a = content_.browse(ask, origin);
    if (a.error)
        return {a.error, a.error_text, {}};
    return {0,
            "",
            {{"Result", a.result},
             {"NumberReturned", std::to_string(a.returned)},
             {"TotalMatches", std::to_string(a.total)},
             {"UpdateID", update_id_}}};
}

ActionResult MediaServerActions::run(const std::string &service, const std::string &action, const ActionArgs &in,
                                     const std::string &origin)
{
    if (service == "ContentDirectory") {
        if (action == "Browse")
            return browse(in, origin);
        if (action == "GetSearchCapabilities")
            return {0, "", {{"SearchCaps", ""}}};
        if (action == "GetSortCapabilities")
            return {0, "", {{"SortCaps", ""}}};
        if (action == "GetSystemUpdateID")
            return {0, "", {{"Id", update_id_}}};
        if (action == "X_GetFeatureList")
            return {0, "", {{"FeatureList", kFeatureList}}};
    } else if (service == "ConnectionManager") {
        if (action == "GetProtocolInfo")
            return {0, "", {{"Source", source_protocols_}, {"Sink", ""}}};
        if (action == "GetCurrentConnectionIDs")
            return {0, "", {{"ConnectionIDs", "0"}}};
        if (action == "GetCurrentConnectionInfo") {
            // 0 is the one id that GetCurrentConnectionIDs gives. It is compared as text, so an
            // absent id or "00" gets 706.
            if (value_of(in, "ConnectionID") != "0")
                return {706, "Invalid connection reference", {}};
            return {0,
                    "",
                    {{"RcsID", "-1"},
                     {"AVTransportID", "-1"},
                     {"ProtocolInfo", ""},
                     {"PeerConnectionManager", ""},
                     {"PeerConnectionID", "-1"},
                     {"Direction", "Output"},
                     {"Status", "OK"}}};
        }
    } else if (service == "X_MS_MediaReceiverRegistrar") {
        if (action == "IsAuthorized" || action == "IsValidated")
            return {0, "", {{"Result", "1"}}};
        if (action == "RegisterDevice")
            return {0, "", {{"RegistrationRespMsg", ""}}};
    }
    // Reached for an unknown service and for an unknown action of a known one. An action that is
    // in the SCPD table but has no branch above ends here as well.
    return {401, "Invalid Action", {}};
}

std::string MediaServerActions::evented_value(const std::string &service, const std::string &variable) const
{
    if (service == "ContentDirectory" && variable == "SystemUpdateID")
        return update_id_;
    // SinkProtocolInfo falls to the last choice and is empty, as is Sink in GetProtocolInfo.
    if (service == "ConnectionManager")
        return variable == "SourceProtocolInfo" ? source_protocols_ : variable == "CurrentConnectionIDs" ? "0" : "";
    return "0"; // the registrar's update counters
}

} // namespace trovik
