// First sign-in: the OAuth2 authorization-code grant with a loopback redirect and PKCE (S256).
// The host listens on the address the redirect URI names, prints the authorization URL, receives
// the code on the redirect (checking its state), redeems it with the client id and secret and the
// code verifier, and writes a new settings file with mode 0600.
#ifndef TROVIK_TOOL_LOGIN_H
#define TROVIK_TOOL_LOGIN_H

#include "account/login_options.h"
#include "transport/transport.h"

#include <string>

namespace trovik {

// Runs the sign-in; returns ZOREL_OK or a ZOREL_ status with a message in err. The URL to open is
// printed on standard output; nothing secret is printed.
int run_login(Transport &transport, const LoginOptions &opt, std::string &err);

// PKCE: a code verifier of 64 characters from the kernel's random source (false when it gives
// none), and its S256 challenge, BASE64URL(SHA-256(verifier)) without padding.
bool pkce_verifier(std::string &verifier);
std::string pkce_challenge(const std::string &verifier);

} // namespace trovik

#endif
