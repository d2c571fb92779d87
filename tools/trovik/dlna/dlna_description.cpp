/*
 * Holds the table that describes the three services and turns it into XML. device_description
 * lists each service with its URLs, scpd_text writes one service's actions and state variables,
 * and action finds one action's entry by name. The server reads the same table to connect its
 * signal handlers, to collect input arguments and to order the output ones, so a change here shows
 * in the published texts and in the handling of calls alike. Table strings go into the XML as they
 * are; only the friendly name is escaped.
 */
#include "dlna/dlna_description.h"

#include "base/markup.h"

namespace trovik {

// A linear search, exact and case-sensitive, with null for no match. The pointer leads into
// actions, so it holds as long as this description lives and its vector is unchanged; for an entry
// of media_server_services that is the rest of the run.
const ScpdAction *ServiceDescription::action(const std::string &wanted) const
{
    for (const ScpdAction &a : actions)
        if (wanted == a.name)
            return &a;
    return nullptr;
}

// Gives the same static table to every caller, built on the first call, which C++ makes
// thread-safe, and const from then on. Callers may keep pointers to its entries, as the server
// does for its signal handlers; a copy of the vector would not allow that.
const std::vector<ServiceDescription> &media_server_services()
{
    // Each argument gives its name, whether it is an output, and the state variable that lends it
    // a type. That variable must be in the same service's second list, since a client looks the
    // type up there: StartingIndex is an input tied to A_ARG_TYPE_Index, a ui4. A new action needs
    // an entry here and a branch in MediaServerActions::run, which answers 401 without one.
    // Variable names are local to a service: A_ARG_TYPE_Result is a string in the first and an int
    // in the third.
    static const std::vector<ServiceDescription> services = {
        {"urn:schemas-upnp-org:service:ContentDirectory:1", "urn:upnp-org:serviceId:ContentDirectory",
         "ContentDirectory",
         {
             {"GetSearchCapabilities", {{"SearchCaps", true, "SearchCapabilities"}}},
             {"GetSortCapabilities", {{"SortCaps", true, "SortCapabilities"}}},
             {"GetSystemUpdateID", {{"Id", true, "SystemUpdateID"}}},
             {"Browse",
              {{"ObjectID", false, "A_ARG_TYPE_ObjectID"},
               {"BrowseFlag", false, "A_ARG_TYPE_BrowseFlag"},
               {"Filter", false, "A_ARG_TYPE_Filter"},
               {"StartingIndex", false, "A_ARG_TYPE_Index"},
               {"RequestedCount", false, "A_ARG_TYPE_Count"},
               {"SortCriteria", false, "A_ARG_TYPE_SortCriteria"},
               {"Result", true, "A_ARG_TYPE_Result"},
               {"NumberReturned", true, "A_ARG_TYPE_Count"},
               {"TotalMatches", true, "A_ARG_TYPE_Count"},
               {"UpdateID", true, "A_ARG_TYPE_UpdateID"}}},
             // Samsung TVs ask which containers to show in their basic view.
             {"X_GetFeatureList", {{"FeatureList", true, "A_ARG_TYPE_Featurelist"}}},
         },
         {
             {"SearchCapabilities", "string", false, {}},
             {"SortCapabilities", "string", false, {}},
             {"SystemUpdateID", "ui4", true, {}},
             {"A_ARG_TYPE_ObjectID", "string", false, {}},
             {"A_ARG_TYPE_Result", "string", false, {}},
             {"A_ARG_TYPE_BrowseFlag", "string", false, {"BrowseMetadata", "BrowseDirectChildren"}},
             {"A_ARG_TYPE_Filter", "string", false, {}},
             {"A_ARG_TYPE_SortCriteria", "string", false, {}},
             {"A_ARG_TYPE_Index", "ui4", false, {}},
             {"A_ARG_TYPE_Count", "ui4", false, {}},
             {"A_ARG_TYPE_UpdateID", "ui4", false, {}},
             {"A_ARG_TYPE_Featurelist", "string", false, {}},
         }},
        {"urn:schemas-upnp-org:service:ConnectionManager:1", "urn:upnp-org:serviceId:ConnectionManager",
         "ConnectionManager",
         {
             {"GetProtocolInfo", {{"Source", true, "SourceProtocolInfo"}, {"Sink", true, "SinkProtocolInfo"}}},
             {"GetCurrentConnectionIDs", {{"ConnectionIDs", true, "CurrentConnectionIDs"}}},
             {"GetCurrentConnectionInfo",
              {{"ConnectionID", false, "A_ARG_TYPE_ConnectionID"},
               {"RcsID", true, "A_ARG_TYPE_RcsID"},
               {"AVTransportID", true, "A_ARG_TYPE_AVTransportID"},
               {"ProtocolInfo", true, "A_ARG_TYPE_ProtocolInfo"},
               {"PeerConnectionManager", true, "A_ARG_TYPE_ConnectionManager"},
               {"PeerConnectionID", true, "A_ARG_TYPE_ConnectionID"},
               {"Direction", true, "A_ARG_TYPE_Direction"},
               {"Status", true, "A_ARG_TYPE_ConnectionStatus"}}},
         },
         {
             {"SourceProtocolInfo", "string", true, {}},
             {"SinkProtocolInfo", "string", true, {}},
             {"CurrentConnectionIDs", "string", true, {}},
             {"A_ARG_TYPE_ConnectionStatus", "string", false,
              {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}},
             {"A_ARG_TYPE_ConnectionManager", "string", false, {}},
             {"A_ARG_TYPE_Direction", "string", false, {"Input", "Output"}},
             {"A_ARG_TYPE_ProtocolInfo", "string", false, {}},
             {"A_ARG_TYPE_ConnectionID", "i4", false, {}},
             {"A_ARG_TYPE_AVTransportID", "i4", false, {}},
             {"A_ARG_TYPE_RcsID", "i4", false, {}},
         }},
        // Asked for by TVs and consoles that follow Windows Media Connect; it says yes to all.
        {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
         "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar", "X_MS_MediaReceiverRegistrar",
         {
             {"IsAuthorized", {{"DeviceID", false, "A_ARG_TYPE_DeviceID"}, {"Result", true, "A_ARG_TYPE_Result"}}},
             {"RegisterDevice",
              {{"RegistrationReqMsg", false, "A_ARG_TYPE_RegistrationReqMsg"},
               {"RegistrationRespMsg", true, "A_ARG_TYPE_RegistrationRespMsg"}}},
             {"IsValidated", {{"DeviceID", false, "A_ARG_TYPE_DeviceID"}, {"Result", true, "A_ARG_TYPE_Result"}}},
         },
         {
             {"A_ARG_TYPE_DeviceID", "string", false, {}},
             {"A_ARG_TYPE_Result", "int", false, {}},
             {"A_ARG_TYPE_RegistrationReqMsg", "bin.base64", false, {}},
             {"A_ARG_TYPE_RegistrationRespMsg", "bin.base64", false, {}},
             {"AuthorizationGrantedUpdateID", "ui4", true, {}},
             {"AuthorizationDeniedUpdateID", "ui4", true, {}},
             {"ValidationSucceededUpdateID", "ui4", true, {}},
             {"ValidationRevokedUpdateID", "ui4", true, {}},
         }},
    };
    return services;
}

// Writes the actions with their arguments, then the state variables, both in table order. Nothing
// is escaped on the way, so a table string must not contain characters that are special in XML.
std::string scpd_text(const ServiceDescription &service)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                    "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
    for (const ScpdAction &a : service.actions) {
        x += "<action><name>" + std::string(a.name) + "</name><argumentList>";
        // For GetSystemUpdateID this adds one argument: Id, direction out, tied to SystemUpdateID.
        for (const ScpdArgument &arg : a.arguments)
            x += "<argument><name>" + std::string(arg.name) + "</name><direction>" + (arg.out ? "out" : "in") +
                 "</direction><relatedStateVariable>" + arg.variable + "</relatedStateVariable></argument>";
        x += "</argumentList></action>";
    }
    x += "</actionList><serviceStateTable>";
    for (const ScpdVariable &v : service.variables) {
        // The std::string around the first literal is needed, because two char pointers cannot be
        // added. An evented variable is one that clients get notified of; its value on subscribing
        // comes from MediaServerActions::evented_value.
        x += std::string("<stateVariable sendEvents=\"") + (v.evented ? "yes" : "no") + "\"><name>" + v.name +
             "</name><dataType>" + v.type + "</dataType>";
        // No list at all means that the type alone limits the value. A_ARG_TYPE_Direction gets a
        // list of Input and Output, A_ARG_TYPE_ObjectID gets none.
        if (!v.allowed.empty()) {
            x += "<allowedValueList>";
            for (const char *value : v.allowed)
                x += "<allowedValue>" + std::string(value) + "</allowedValue>";
            x += "</allowedValueList>";
        }
        x += "</stateVariable>";
    }
    return x + "</serviceStateTable></scpd>\n";
}

// The result has no address in it, so one text serves all interfaces. uuid goes in unescaped,
// which suits the hex digits and dashes that dlna_device_uuid makes.
std::string device_description(const std::string &friendly_name, const std::string &uuid)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
                    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                    "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"
                    "<friendlyName>" +
                    markup_escape(friendly_name) +
                    "</friendlyName><manufacturer>trovik</manufacturer><modelName>trovik</modelName>"
                    "<modelDescription>the drive as a media server</modelDescription><modelNumber>1</modelNumber>"
                    "<UDN>uuid:" +
                    uuid + "</UDN><serviceList>";
    // The name forms all three paths: ContentDirectory gives /ContentDirectory.xml,
    // /ContentDirectory/control and /ContentDirectory/event. The first must match the file name
    // under which DlnaServer::start writes the SCPD, or clients cannot fetch it. The paths name no
    // host, so a client resolves them against the address it fetched the description from. The
    // type written here is also the key by which Impl::build finds the service again.
    for (const ServiceDescription &s : media_server_services())
        x += std::string("<service><serviceType>") + s.type + "</serviceType><serviceId>" + s.id +
             "</serviceId><SCPDURL>/" + s.name + ".xml</SCPDURL><controlURL>/" + s.name +
             "/control</controlURL><eventSubURL>/" + s.name + "/event</eventSubURL></service>";
    return x + "</serviceList></device></root>\n";
}

} // namespace trovik
