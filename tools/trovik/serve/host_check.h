// The Host header test of the server. A request is answered only when its Host names an address
// the server listens on: the literal listening address, the loopback names the socket takes
// (localhost, 127.0.0.1, [::1]), or a name given with --allow-host; with a port, only the
// listening port. So a web page cannot read the drive through a DNS name rebound to this machine,
// whatever address the server listens on, and a Host that is not one of these never reaches a
// playlist URL.
#ifndef TROVIK_TOOL_HOST_CHECK_H
#define TROVIK_TOOL_HOST_CHECK_H

#include "http/http_server.h"

#include <set>
#include <string>
#include <vector>

namespace trovik {

class HostCheck {
public:
    // address: the IPv4 or IPv6 literal listened on ("127.0.0.1", "::1", "0.0.0.0", "::"); port:
    // the port bound; allowed: further names (host names or address literals, without a port).
    HostCheck(const std::string &address, int port, const std::vector<std::string> &allowed);

    struct Verdict {
        int status = 0;     // 0: answer the request; else 400 or 421
        std::string origin; // "http://NAME:PORT" of the accepted Host, for URLs back at the server
        std::string why;    // for the error answer
    };
    Verdict check(const HttpRequest &req) const;

    // Whether text is a host name or address literal that --allow-host takes.
    static bool name_ok(const std::string &text);

private:
    std::set<std::string> names_; // lower case; IPv6 literals bracketed, in their shortest form
    int port_;
};

} // namespace trovik

#endif
