// First sign-in: the OAuth2 authorization-code grant with a loopback redirect. The host listens on
// 127.0.0.1, prints the authorization URL, receives the code on the redirect, redeems it with the
// client id and secret, and writes a new settings file with mode 0600.
#ifndef TROVIK_TOOL_LOGIN_H
#define TROVIK_TOOL_LOGIN_H

#include "transport.h"

#include <string>

namespace trovik {

struct LoginOptions {
    std::string client_id;
    std::string client_secret;
    std::string scope;          // empty: offline_access Files.Read.All
    std::string path;           // optional root folder of the account
    std::string runtime_type = "ONEDRIVE";
    std::string authorize_url;  // the authorization endpoint to send the browser to
    std::string redirect_host = "localhost";
    std::string settings_path;  // where the new settings go
    int port = 0;               // 0: a free port
    long wait_s = 300;          // how long to wait for the redirect
};

// Runs the sign-in; returns ZOREL_OK or a ZOREL_ status with a message in err. The URL to open is
// printed on standard output; nothing secret is printed.
int run_login(Transport &transport, const LoginOptions &opt, std::string &err);

// Percent-decodes a query component ('+' is a space).
std::string form_decode(const std::string &s);

} // namespace trovik

#endif
