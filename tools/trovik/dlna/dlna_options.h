// What the command line sets for the media server of trovik serve --dlna.
#ifndef TROVIK_TOOL_DLNA_OPTIONS_H
#define TROVIK_TOOL_DLNA_OPTIONS_H

#include <string>
#include <vector>

namespace trovik {

struct DlnaOptions {
    bool on = false;
    std::vector<std::string> interfaces; // network interfaces to announce on; none: that of --listen
    std::string name;                    // friendly name; "" for "trovik: FOLDER"
    std::string settings_path;           // the account's settings file, which with the folder fixes the UUID
};

} // namespace trovik

#endif
