// What the command line sets for trovik login: the client, its scope, the redirect and where the
// new settings go.
#ifndef TROVIK_TOOL_LOGIN_OPTIONS_H
#define TROVIK_TOOL_LOGIN_OPTIONS_H

#include <string>

namespace trovik {

struct LoginOptions {
    std::string client_id;
    std::string client_secret;
    std::string scope;          // empty: offline_access Files.Read.All
    std::string path;           // optional root folder of the account
    std::string runtime_type = "ONEDRIVE";
    std::string authorize_url;  // the authorization endpoint to send the browser to
    // The redirect URI is http://HOST:PORT/. 127.0.0.1 listens there; localhost listens on
    // 127.0.0.1 and ::1 with the same port, since a browser may take either for it.
    std::string redirect_host = "127.0.0.1";
    std::string settings_path;  // where the new settings go
    int port = 0;               // 0: a free port
    long wait_s = 300;          // how long to wait for the redirect
};

} // namespace trovik

#endif
