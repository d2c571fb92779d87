// The UPnP/DLNA media server of trovik serve --dlna, on GUPnP: one GUPnP context per network
// interface asked for, each announcing the same MediaServer device by SSDP and answering its
// description, SOAP control and event subscriptions on a port of its own at that interface's
// address, all on one GLib main loop in a thread of its own. The bytes of a file are not served
// here: every res URL names serve's own file URL at the interface's address. Requests to the
// UPnP port pass the same Host test as serve's, and a request body over 64 KiB answers 413.
#ifndef TROVIK_TOOL_DLNA_SERVER_H
#define TROVIK_TOOL_DLNA_SERVER_H

#include "dlna/dlna_options.h"
#include "drive/drive_view.h"
#include "http/http_server.h"
#include "media/media_index.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trovik {

// Whether a request that reached address:port may be answered: 0, or the HTTP status that
// refuses it (serve's Host test).
using HostTest = std::function<int(const std::string &address, int port, const HttpRequest &req)>;

struct DlnaSetup {
    DlnaOptions opts;
    std::string base;             // drive path of the served folder
    std::string listen_address;   // serve's --listen address literal
    int serve_port = 0;           // the port serve's file URLs are on
    HostTest host_test;
    MediaIndex *media = nullptr;  // the facts Browse tells of media files, null for none
    std::function<void(const std::string &)> log; // one line per SOAP action; null for none
};

class DlnaServer {
public:
    explicit DlnaServer(DriveView &view);
    ~DlnaServer();
    DlnaServer(const DlnaServer &) = delete;
    DlnaServer &operator=(const DlnaServer &) = delete;

    // Announces the device; false with a message when an interface is unknown, not one --listen
    // listens on, or the UPnP library cannot start there. usage is then whether it was the options.
    bool start(const DlnaSetup &setup, std::string &err, bool &usage);
    // Says byebye and stops; also done by the destructor.
    void stop();

    // The IPv4 addresses the device is announced on, which the file URLs name.
    std::vector<std::string> addresses() const;
    // "NAME" (uuid:UUID) on IFACE ADDRESS:PORT, ... for the start line.
    std::string summary() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether the interfaces asked for (none: the one holding listen_address) can be announced on, each
// at an address serve listens on; the usage error otherwise.
bool dlna_interfaces_ok(const DlnaOptions &opts, const std::string &listen_address, std::string &err);

// The device's UUID: a name-based (SHA-1) UUID of the settings file's path and the served folder,
// so it stays the same from run to run and differs between folders and accounts.
std::string dlna_device_uuid(const std::string &settings_path, const std::string &base);

} // namespace trovik

#endif
