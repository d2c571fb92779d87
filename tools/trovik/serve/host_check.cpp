#include "serve/host_check.h"

#include "base/net_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace trovik {

namespace {

// An address literal in one spelling: IPv4 dotted, IPv6 bracketed and shortest; "" if none.
std::string canonical_address(const std::string &text)
{
    char out[INET6_ADDRSTRLEN];
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out))
        return out;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out))
        return std::string("[").append(out).append("]");
    return "";
}

// A host name of letters, digits, hyphens and dots, in lower case; "" if text is not one.
std::string host_name(std::string_view text)
{
    if (text.empty() || text.size() > 253)
        return "";
    std::string name;
    for (unsigned char c : text) {
        if (!std::isalnum(c) && c != '-' && c != '.')
            return "";
        name += static_cast<char>(std::tolower(c));
    }
    return name;
}

// Splits a Host value into its name (see names_) and port (-1 when none); false when the value
// is not host[:port] with a bracketed IPv6 literal, a host name or an IPv4 literal, and a port
// of one to five digits up to 65535.
bool parse_host(std::string_view value, std::string &name, long &port)
{
    std::string_view rest;
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos)
            return false;
        name = canonical_address(std::string(value.substr(1, close - 1)));
        if (name.empty() || name[0] != '[')
            return false;
        rest = value.substr(close + 1);
    } else {
        size_t colon = value.find(':');
        std::string_view host = value.substr(0, colon);
        name = canonical_address(std::string(host));
        if (name.empty())
            name = host_name(host);
        if (name.empty() || name[0] == '[')
            return false;
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    port = -1;
    if (rest.empty())
        return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
        return false;
    port = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + (c - '0');
    }
    return port <= 65535;
}

} // namespace

HostCheck::HostCheck(const std::string &address, int port, const std::vector<std::string> &allowed) : port_(port)
{
    std::string literal = canonical_address(address);
    names_.insert(literal);
    bool any4 = literal == "0.0.0.0", any6 = literal == "[::]";
    if (is_loopback_host(literal) || any4 || any6)
        names_.insert("localhost");
    if (any4 || any6)
        names_.insert("127.0.0.1");
    if (any6)
        names_.insert("[::1]");
    for (const std::string &a : allowed) {
        std::string name;
        long p;
        if (parse_host(a, name, p) && p < 0)
            names_.insert(name);
    }
}

bool HostCheck::name_ok(const std::string &text)
{
    std::string name;
    long port;
    return parse_host(text, name, port) && port < 0;
}

HostCheck::Verdict HostCheck::check(const HttpRequest &req) const
{
    const std::string *host = nullptr;
    int count = 0;
    for (const auto &[k, value] : req.headers)
        if (k == "host" && ++count == 1)
            host = &value;
    if (count > 1)
        return {400, "", "more than one Host header"};
    const std::string port = std::to_string(port_);
    if (!host) {
        if (req.version == "HTTP/1.1")
            return {400, "", "an HTTP/1.1 request needs a Host header"};
        // An HTTP/1.0 client names no host: URLs point at the address its connection reached.
        std::string local = canonical_address(req.local);
        return {0, "http://" + local + ":" + port, ""};
    }
    std::string name;
    long p;
    if (!parse_host(*host, name, p) || (p >= 0 && p != port_) || !names_.count(name))
        return {421, "", "this server does not answer for that Host; see --allow-host"};
    return {0, "http://" + name + ":" + port, ""};
}

} // namespace trovik
