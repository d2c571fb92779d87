#include "serve/serve.h"

#include "base/console.h"
#include "base/drive_path.h"
#include "base/net_text.h"
#include "base/safe_text.h"
#include "dlna/dlna_server.h"
#include "http/http_server.h"
#include "media/media_index.h"
#include "serve/host_check.h"
#include "serve/serve_router.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace trovik {

namespace {

constexpr auto kStopLimit = std::chrono::seconds(5); // requests still running after this are left


struct ListenAddress {
    std::string address; // IPv4 or IPv6 literal
    int port = 0;
};

// "HOST:PORT", "[IPV6]:PORT" or "PORT" (on 127.0.0.1); HOST is an IPv4 literal or localhost.
bool parse_listen(const std::string &text, ListenAddress &out, std::string &err)
{
    err = "--listen takes HOST:PORT, [IPV6]:PORT or PORT, with an address literal or localhost and a port "
          "from 0 to 65535";
    std::string host = "127.0.0.1", port = text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a{};
        if (inet_pton(AF_INET6, host.c_str(), &a) != 1)
            return false;
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr a{};
        if (host == "localhost")
            host = "127.0.0.1";
        else if (inet_pton(AF_INET, host.c_str(), &a) != 1)
            return false;
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) > 65535)
        return false;
    out.address = host;
    out.port = static_cast<int>(std::stol(port));
    return true;
}

// The served folder as a drive path: "" is the root, trailing solidi are dropped.
std::string served_folder(const std::string &folder)
{
    return folder.empty() ? "/" : std::string(without_trailing_solidi(folder));
}

// What serve writes to its terminal and log: masked, and without the controls a terminal acts on.
class Console {
public:
    explicit Console(Drive &drive) : drive_(drive) {}
    void say(FILE *f, const std::string &text)
    {
        std::string m = console_text(drive_.mask(text));
        std::lock_guard<std::mutex> g(lock_);
        std::fwrite(m.data(), 1, m.size(), f);
        std::fflush(f);
    }

private:
    Drive &drive_;
    std::mutex lock_;
};

// One line per finished request: method, target, status, bytes sent, milliseconds taken.
HttpLogger request_log(const ServeOptions &opts, Console &console)
{
    if (opts.quiet)
        return nullptr;
    bool verbose = opts.verbose;
    return [&console, verbose](const HttpRequest &r, int status, uint64_t bytes) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r.started);
        std::string line = "trovik: serve: " + r.method + " " + terminal_text(r.raw_target) + " " +
                           (status ? std::to_string(status) : std::string("-")) + " " + std::to_string(bytes) +
                           " B " + std::to_string(ms.count()) + " ms";
        if (verbose) {
            const std::string *agent = r.header("user-agent");
            line += " from " + r.peer + (agent ? " (" + terminal_text(*agent) + ")" : "");
        }
        console.say(stderr, line + "\n");
    };
}

// Stops the servers, waiting at most limit for the requests in progress. false when some are
// still running (a slow library call): the caller then leaves without waiting for them.
bool stop_within(const std::function<void()> &stop, std::chrono::seconds limit)
{
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    std::thread stopper([stop, state] {
        stop();
        std::lock_guard<std::mutex> g(state->m);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(state->m);
    if (!state->cv.wait_for(lk, limit, [&] { return state->done; })) {
        stopper.detach();
        return false;
    }
    lk.unlock();
    stopper.join();
    return true;
}

// Checks the options; 0, or the exit code of a usage error after its message.
int check_options(const ServeOptions &opts, const DriveView &view, const std::string &base, ListenAddress &listen,
                  Console &console)
{
    std::string err;
    if (!drive_path_ok(base)) {
        console.say(stderr, "trovik: serve: FOLDER must be a drive path such as /Music\n");
        return 2;
    }
    if (!parse_listen(opts.listen, listen, err)) {
        console.say(stderr, "trovik: serve: " + err + "\n");
        return 2;
    }
    for (const std::string &h : opts.allow_hosts) {
        if (!HostCheck::name_ok(h)) {
            console.say(stderr, "trovik: serve: --allow-host takes a host name or an address without a port, not " +
                                    terminal_text(h) + "\n");
            return 2;
        }
    }
    if (!opts.dlna.on && (!opts.dlna.interfaces.empty() || !opts.dlna.name.empty())) {
        console.say(stderr, "trovik: serve: --dlna-interface and --dlna-name need --dlna\n");
        return 2;
    }
    if (opts.dlna.on && !dlna_interfaces_ok(opts.dlna, listen.address, err)) {
        console.say(stderr, "trovik: serve: " + err + "\n");
        return 2;
    }
    if (view.cache_lifetime().count() < 0 || opts.max_connections == 0) {
        console.say(stderr, "trovik: serve: --cache-seconds must not be negative, --max-connections not 0\n");
        return 2;
    }
    return 0;
}

} // namespace

int run_serve(const ServeOptions &opts, DriveView &view)
{
    Console console(view.drive());
    const std::string base = served_folder(opts.folder);
    ListenAddress listen;
    if (int rc = check_options(opts, view, base, listen, console))
        return rc;

    // The first listing checks the account and the folder, and leaves a live access token in the
    // library's cache before concurrent requests arrive.
    FolderCache::Listing first = view.folders().folder(base);
    if (!first.folder) {
        const Answer &a = first.failure;
        console.say(stderr, "trovik: serve: " + (a.error.empty() ? "failed with status " + std::to_string(a.status)
                                                                  : a.error) + "\n");
        return exit_code_for(a.status);
    }

    // SIGINT, SIGTERM and SIGHUP are taken by sigwait below; the server's threads inherit the mask.
    sigset_t waited, old_mask;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &waited, &old_mask);

    // Media files are probed in the background while the server runs, by workers that inherit
    // the mask; the index outlives the router that asks it.
    MediaIndexOptions media_opts;
    media_opts.folder = opts.meta_folder.empty() ? default_meta_folder() : opts.meta_folder;
    media_opts.probe = !opts.no_probe;
    MediaIndex media(view, media_opts);

    // Requests that arrive before the router exists (the port is known only once listening) wait
    // for nothing: they are told to come back.
    std::atomic<ServeRouter *> live{nullptr};
    HttpHandler handler = [&live](const HttpRequest &req) {
        ServeRouter *router = live.load(std::memory_order_acquire);
        if (router)
            return router->handle(req);
        HttpResponse r = text_response(503, "503 Service Unavailable: starting\n");
        r.headers.emplace_back("Retry-After", "1");
        return r;
    };
    HttpServerOptions so;
    so.address = listen.address;
    so.port = listen.port;
    so.connection_limit = opts.max_connections;
    so.idle_timeout_s = opts.idle_timeout_s;
    HttpServer server;
    std::string err;
    if (!server.start(so, handler, request_log(opts, console), err)) {
        console.say(stderr, "trovik: serve: " + err + "\n");
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        return 1;
    }
    // The media server's file URLs name the address of each interface it is announced on.
    DlnaServer dlna(view);
    std::vector<std::string> hosts = opts.allow_hosts;
    if (opts.dlna.on) {
        DlnaSetup setup;
        setup.opts = opts.dlna;
        setup.base = base;
        setup.listen_address = listen.address;
        setup.serve_port = server.port();
        setup.media = &media;
        setup.host_test = [allowed = opts.allow_hosts](const std::string &address, int port, const HttpRequest &req) {
            return HostCheck(address, port, allowed).check(req).status;
        };
        if (!opts.quiet)
            setup.log = [&console](const std::string &line) { console.say(stderr, line); };
        bool usage = false;
        if (!dlna.start(setup, err, usage)) {
            console.say(stderr, "trovik: serve: " + err + "\n");
            server.stop();
            pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
            return usage ? 2 : 1;
        }
        const std::vector<std::string> announced = dlna.addresses();
        hosts.insert(hosts.end(), announced.begin(), announced.end());
    }
    ServeRouter router(opts, base, view, HostCheck(listen.address, server.port(), hosts), &media);
    live.store(&router, std::memory_order_release);

    std::string shown = listen.address.find(':') != std::string::npos ? "[" + listen.address + "]" : listen.address;
    std::string url = "http://" + shown + ":" + std::to_string(server.port()) + "/";
    if (!is_loopback_host(listen.address))
        console.say(stderr, "trovik: serve: warning: listening on " + shown +
                                ", not on loopback: anyone who can reach this address can read the drive (there "
                                "is no authentication)\n");
    console.say(stdout, "trovik: serve: serving " + base + " at " + url + " (playlist " + url + "?m3u, cache " +
                            std::to_string(view.cache_lifetime().count()) + " s); Ctrl-C stops\n");
    if (opts.dlna.on)
        console.say(stdout, "trovik: serve: DLNA media server " + dlna.summary() + "\n");

    // SIGHUP forgets what the caches hold, so changes on the drive show at once; the others stop.
    int signal = 0;
    while (sigwait(&waited, &signal) == 0 && signal == SIGHUP) {
        view.forget();
        console.say(stderr, "trovik: serve: SIGHUP: listings and download URLs forgotten\n");
    }
    // The media server first, so its byebye goes out before the files stop answering.
    if (!stop_within([&dlna, &server] { dlna.stop(); server.stop(); }, kStopLimit)) {
        // A request is still inside a library call: leave without waiting for it, and without
        // running destructors that it may still use.
        console.say(stderr, "trovik: serve: stopped with requests still in progress\n");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    console.say(stderr, "trovik: serve: stopped\n");
    return 0;
}

} // namespace trovik
