// The SOAP actions of the media server, apart from the UPnP library that carries them: each
// takes its input arguments as text and gives its output arguments by name, or a UPnP error.
#ifndef TROVIK_TOOL_DLNA_ACTIONS_H
#define TROVIK_TOOL_DLNA_ACTIONS_H

#include "dlna/content_directory.h"

#include <map>
#include <string>

namespace trovik {

using ActionArgs = std::map<std::string, std::string>;

struct ActionResult {
    int error = 0; // 0, or the UPnP error code
    std::string error_text;
    ActionArgs out;
};

class MediaServerActions {
public:
    // update_id: the SystemUpdateID of this run.
    MediaServerActions(ContentDirectory &content, unsigned update_id);

    // service: the ServiceDescription name ("ContentDirectory"); origin as for ContentDirectory::browse.
    ActionResult run(const std::string &service, const std::string &action, const ActionArgs &in,
                     const std::string &origin);

    // The value an evented state variable has when a client subscribes.
    std::string evented_value(const std::string &service, const std::string &variable) const;

private:
    ActionResult browse(const ActionArgs &in, const std::string &origin);

    ContentDirectory &content_;
    const std::string update_id_;
    const std::string source_protocols_;
};

} // namespace trovik

#endif
