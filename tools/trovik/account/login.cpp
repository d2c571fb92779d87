#include "account/login.h"

#include "account/account.h"
#include "base/json_util.h"
#include "base/net_text.h"
#include "http/http_server.h"
#include "zorel.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace trovik {

namespace {

constexpr const char *kDefaultScope = "offline_access Files.Read.All";

// The redirect's query fields, decoded; the first of a name counts, and a field that does not
// decode (a malformed escape) counts as absent.
std::map<std::string, std::string> parse_query(const std::string &q)
{
    std::map<std::string, std::string> out;
    for (const QueryField &f : query_fields(q)) {
        std::string name, value;
        if (form_decode(f.name, name) && form_decode(f.value, value))
            out.emplace(std::move(name), std::move(value));
    }
    return out;
}

// n bytes from the kernel's random source; false when it gives none.
bool random_bytes(size_t n, std::string &out)
{
    out.assign(n, '\0');
    for (size_t done = 0; done < n;) {
        ssize_t got = getrandom(out.data() + done, n - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// RFC 4648 base64url without padding.
std::string base64url(const std::string &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char &c : out)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

HttpResponse page(int status, const std::string &text)
{
    HttpResponse r = text_response(status,
                                   "<!doctype html><html><head><meta charset=\"utf-8\"><title>trovik</title></head>"
                                   "<body><p>" + text + "</p></body></html>\n",
                                   "text/html; charset=utf-8");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// What the redirect brought, handed from the server's threads to the waiting one.
struct Redirect {
    std::mutex lock;
    std::condition_variable arrived;
    const HttpRequest *answered = nullptr; // the request that brought it, until its page is sent
    bool done = false;                     // its page has been sent
    std::string code, error;
};

// The redirect's answer: a request with our state and a code or an error is recorded (the first
// one only); anything else is told to wait or that it belongs to another sign-in.
HttpResponse take_redirect(const HttpRequest &req, const std::string &state, Redirect &r)
{
    auto params = parse_query(req.query);
    if (!params.count("code") && !params.count("error"))
        return page(404, "Waiting for the sign-in redirect.");
    if (params["state"] != state)
        return page(400, "The sign-in answer does not belong to this login.");
    std::lock_guard<std::mutex> g(r.lock);
    if (r.answered)
        return page(409, "This sign-in has already been answered; see the terminal.");
    r.answered = &req;
    if (params.count("error")) {
        r.error = params["error"] + (params["error_description"].empty() ? "" : ": " + params["error_description"]);
        return page(400, "Sign-in failed; see the terminal.");
    }
    r.code = params["code"];
    return page(200, "Signed in. You can close this window and return to the terminal.");
}

// Listens for the redirect on 127.0.0.1, and with both also on ::1 with the same port. With a
// free port asked for, a port that ::1 has taken already is given up for another.
bool listen_for_redirect(HttpServer &v4, HttpServer &v6, bool both, int port, const HttpHandler &handler,
                         const HttpLogger &logger, std::string &err)
{
    // A browser opens a few connections, some only in case; past 8 its newest closes the one that
    // has waited longest for a request, so idle ones never crowd out the redirect itself.
    HttpServerOptions o;
    o.connection_limit = 16;
    o.per_peer_limit = 8;
    o.head_timeout_s = 5;
    o.idle_timeout_s = 30;
    o.body_limit = 64 * 1024;
    for (int attempt = 0; attempt < 5; attempt++) {
        o.address = "127.0.0.1";
        o.port = port;
        if (!v4.start(o, handler, logger, err))
            return false;
        if (!both)
            return true;
        o.address = "::1";
        o.port = v4.port();
        if (v6.start(o, handler, logger, err))
            return true;
        v4.stop();
        if (port != 0)
            return false;
    }
    return false;
}

} // namespace

bool pkce_verifier(std::string &verifier)
{
    std::string raw;
    if (!random_bytes(48, raw))
        return false;
    verifier = base64url(raw);
    return true;
}

std::string pkce_challenge(const std::string &verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        return "";
    return base64url(std::string(reinterpret_cast<const char *>(digest), n));
}

namespace {

// Redeems the code at the token endpoint and writes the new settings file.
int redeem(Transport &transport, const LoginOptions &opt, const std::string &scope, const std::string &redirect,
           const std::string &code, const std::string &verifier, std::string &err)
{
    const std::string body = "grant_type=authorization_code&code=" + percent_encode(code) + "&redirect_uri=" +
                             percent_encode(redirect) + "&client_id=" + percent_encode(opt.client_id) +
                             "&client_secret=" + percent_encode(opt.client_secret) + "&scope=" + percent_encode(scope) +
                             "&code_verifier=" + verifier;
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

} // namespace

int run_login(Transport &transport, const LoginOptions &opt, std::string &err)
{
    const std::string scope = opt.scope.empty() ? kDefaultScope : opt.scope;
    std::string state, verifier;
    if (!random_bytes(16, state) || !pkce_verifier(verifier)) {
        err = "the kernel's random source gave no bytes";
        return ZOREL_E_CONFIG;
    }
    state = base64url(state);
    Redirect got;
    HttpHandler handler = [&](const HttpRequest &req) { return take_redirect(req, state, got); };
    // Called once the request has been answered in full, so the browser has its page before the
    // listeners stop; the request is known by its address, which the handler saw too.
    HttpLogger sent = [&](const HttpRequest &req, int, uint64_t) {
        std::lock_guard<std::mutex> g(got.lock);
        if (got.answered == &req) {
            got.done = true;
            got.arrived.notify_all();
        }
    };
    HttpServer v4, v6;
    if (!listen_for_redirect(v4, v6, opt.redirect_host == "localhost", opt.port, handler, sent, err))
        return ZOREL_E_NETWORK;
    const std::string redirect = "http://" + opt.redirect_host + ":" + std::to_string(v4.port()) + "/";
    const std::string url = opt.authorize_url + (opt.authorize_url.find('?') == std::string::npos ? "?" : "&") +
                            "client_id=" + percent_encode(opt.client_id) + "&response_type=code&redirect_uri=" +
                            percent_encode(redirect) + "&response_mode=query&scope=" + percent_encode(scope) +
                            "&state=" + state + "&code_challenge=" + pkce_challenge(verifier) +
                            "&code_challenge_method=S256";
    std::printf("Open this address in a browser, sign in and allow access:\n\n  %s\n\n"
                "Waiting for the redirect to %s ...\n",
                url.c_str(), redirect.c_str());
    std::fflush(stdout);

    std::string code;
    {
        std::unique_lock<std::mutex> lk(got.lock);
        if (!got.arrived.wait_for(lk, std::chrono::seconds(opt.wait_s), [&] { return got.done; })) {
            err = "no sign-in redirect arrived within " + std::to_string(opt.wait_s) + " s";
            return ZOREL_E_NETWORK;
        }
        if (!got.error.empty()) {
            err = "sign-in refused: " + got.error;
            return ZOREL_E_AUTH;
        }
        code = got.code;
    }
    v4.stop();
    v6.stop();

    return redeem(transport, opt, scope, redirect, code, verifier, err);
}

} // namespace trovik
