#include "login.h"

#include "account.h"
#include "json_util.h"
#include "zorel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace trovik {

namespace {

// offline_access asks for a refresh token, without which redeem fails.
constexpr const char *kDefaultScope = "offline_access Files.Read.All";

std::string encode(const std::string &s)
{
    char *e = ambrelix_percent_encode(s.c_str());
    std::string out = e ? e : "";
    std::free(e);
    return out;
}

// Splits at '&' and the first '=' before decoding, so an encoded %26 or %3D inside a value does
// not cut it. "code=a%3Db&x" gives code "a=b" and x "". Of repeated names the first is kept.
std::map<std::string, std::string> parse_query(const std::string &q)
{
    std::map<std::string, std::string> out;
    size_t pos = 0;
    // After a trailing '&' pos equals the length; the last round then finds an empty pair and
    // skips it.
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        std::string pair = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        if (!pair.empty())
            out.emplace(form_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1)));
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return out;
}

bool random_hex(size_t bytes, std::string &out)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string raw(bytes, '\0');
    bool ok = read(fd, raw.data(), bytes) == static_cast<ssize_t>(bytes);
    close(fd);
    static const char hex[] = "0123456789abcdef";
    out.clear();
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return ok;
}

void send_page(int fd, int status, const char *reason, const std::string &text)
{
    std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>trovik</title></head><body><p>" +
                       text + "</p></body></html>\n";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    std::string all = head + body;
    size_t done = 0;
    while (done < all.size()) {
        ssize_t n = send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

// Reads one request head from fd within ms milliseconds; the request target comes back in target.
bool read_request(int fd, int ms, std::string &target)
{
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        head.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || head.compare(0, sp1, "GET") != 0)
        return false;
    target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    return true;
}

} // namespace

// A '%' without two hex digits after it is copied unchanged: "a%2Bb+c" gives "a+b c", and "100%"
// stays "100%".
std::string form_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            // Together with the loop's own i++ this passes the whole escape, so its digits are not
            // copied as text.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

int run_login(Transport &transport, const LoginOptions &opt, std::string &err)
{
    const std::string scope = opt.scope.empty() ? kDefaultScope : opt.scope;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        err = std::string("cannot open a socket: ") + std::strerror(errno);
        return ZOREL_E_NETWORK;
    }
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 8) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
        err = "cannot listen on 127.0.0.1:" + std::to_string(opt.port) + ": " + std::strerror(errno);
        close(lfd);
        return ZOREL_E_NETWORK;
    }
    const int port = ntohs(addr.sin_port);
    const std::string redirect = "http://" + opt.redirect_host + ":" + std::to_string(port) + "/";
    std::string state;
    if (!random_hex(16, state)) {
        err = "cannot read /dev/urandom";
        close(lfd);
        return ZOREL_E_CONFIG;
    }
    const std::string url = opt.authorize_url + (opt.authorize_url.find('?') == std::string::npos ? "?" : "&") +
                            "client_id=" + encode(opt.client_id) + "&response_type=code&redirect_uri=" +
                            encode(redirect) + "&response_mode=query&scope=" + encode(scope) + "&state=" + state;
    std::printf("Open this address in a browser, sign in and allow access:\n\n  %s\n\n"
                "Waiting for the redirect to %s ...\n",
                url.c_str(), redirect.c_str());
    std::fflush(stdout);

    std::string code;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.wait_s);
    for (;;) {
        long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            err = "no sign-in redirect arrived within " + std::to_string(opt.wait_s) + " s";
            close(lfd);
            return ZOREL_E_NETWORK;
        }
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0)
            continue;
        std::string target;
        if (!read_request(cfd, 10000, target)) {
            close(cfd);
            continue;
        }
        size_t q = target.find('?');
        auto params = parse_query(q == std::string::npos ? "" : target.substr(q + 1));
        if (!params.count("code") && !params.count("error")) {
            send_page(cfd, 404, "Not Found", "Waiting for the sign-in redirect.");
            close(cfd);
            continue;
        }
        if (params["state"] != state) {
            send_page(cfd, 400, "Bad Request", "The sign-in answer does not belong to this login.");
            close(cfd);
            continue;
        }
        if (params.count("error")) {
            send_page(cfd, 400, "Bad Request", "Sign-in failed; see the terminal.");
            close(cfd);
            close(lfd);
            err = "sign-in refused: " + params["error"] +
                  (params["error_description"].empty() ? "" : ": " + params["error_description"]);
            return ZOREL_E_AUTH;
        }
        code = params["code"];
        send_page(cfd, 200, "OK", "Signed in. You can close this window and return to the terminal.");
        close(cfd);
        break;
    }
    close(lfd);

    const std::string body = "grant_type=authorization_code&code=" + encode(code) + "&redirect_uri=" +
                             encode(redirect) + "&client_id=" + encode(opt.client_id) +
                             "&client_secret=" + encode(opt.client_secret) + "&scope=" + encode(scope);
    Exchange ex = transport.post(kTokenUrl, body, "application/x-www-form-urlencoded");
    if (!ex.answered) {
        err = "token endpoint: " + ex.error;
        return ZOREL_E_NETWORK;
    }
    JsonDoc doc(ex.body);
    auto rt = json_str(doc.root(), "refresh_token");
    if (ex.status != 200 || !rt || rt->empty()) {
        auto code_text = json_str(doc.root(), "error");
        auto desc = json_str(doc.root(), "error_description");
        err = "the token endpoint answered HTTP " + std::to_string(ex.status);
        if (code_text)
            err += " (" + *code_text + ")";
        if (desc && !desc->empty())
            err += ": " + desc->substr(0, desc->find('\n'));
        else if (ex.status == 200)
            err += " without a refresh token (is offline_access in the scope?)";
        return ex.status == 200 ? ZOREL_E_PROTOCOL : ZOREL_E_AUTH;
    }
    std::vector<std::pair<std::string, std::string>> members{
        {"RuntimeType", opt.runtime_type},
        {"ClientId", opt.client_id},
        {"ClientSecret", opt.client_secret},
        {opt.runtime_type == "ONEDRIVEB" ? "RefreshToken" : "refresh_token", *rt}};
    if (!opt.scope.empty())
        members.emplace_back("scope", opt.scope);
    if (!opt.path.empty())
        members.emplace_back("Path", opt.path);
    if (!create_settings_file(opt.settings_path, settings_document(members), true, err))
        return ZOREL_E_CONFIG;
    return ZOREL_OK;
}

} // namespace trovik
