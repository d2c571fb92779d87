// What the media server says of itself: the device description (a MediaServer:1 with
// ContentDirectory:1, ConnectionManager:1 and the X_MS_MediaReceiverRegistrar that some TVs
// ask for) and each service's SCPD, made from one table of actions and state variables. The
// SOAP answers set their output arguments in the table's order, which TVs rely on.
#ifndef TROVIK_TOOL_DLNA_DESCRIPTION_H
#define TROVIK_TOOL_DLNA_DESCRIPTION_H

#include <string>
#include <vector>

namespace trovik {

struct ScpdArgument {
    const char *name;
    bool out;
    const char *variable; // relatedStateVariable
};

struct ScpdAction {
    const char *name;
    std::vector<ScpdArgument> arguments;
};

struct ScpdVariable {
    const char *name;
    const char *type; // string, ui4, i4, bin.base64
    bool evented;
    std::vector<const char *> allowed; // allowedValueList, when not empty
};

struct ServiceDescription {
    const char *type; // urn:...:service:NAME:1
    const char *id;   // urn:...:serviceId:NAME
    const char *name; // NAME: the SCPD is /NAME.xml, control /NAME/control, events /NAME/event
    std::vector<ScpdAction> actions;
    std::vector<ScpdVariable> variables;

    const ScpdAction *action(const std::string &name) const;
};

// The three services of the media server.
const std::vector<ServiceDescription> &media_server_services();

std::string scpd_text(const ServiceDescription &service);

// The device description; friendly_name is escaped here, uuid is "uuid:..." without the prefix.
std::string device_description(const std::string &friendly_name, const std::string &uuid);

} // namespace trovik

#endif
