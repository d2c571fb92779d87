// trovik login, serve and mount: the command line handed over to the rooms that run them.
#include "cli/commands.h"

#include "account/account.h"
#include "account/login.h"
#include "base/console.h"
#include "base/secrets.h"
#include "mount/mount.h"
#include "serve/serve.h"

#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

namespace trovik {

namespace {

std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t z = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, z - a + 1);
}

// A line typed on the terminal without echo.
std::string read_hidden_line(const char *prompt)
{
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    termios old{}, quiet{};
    bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (restore)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
    return line;
}

// The client secret from --client-secret-file, $TROVIK_CLIENT_SECRET or a prompt.
bool client_secret(const Options &o, std::string &secret)
{
    if (!o.client_secret_file.empty()) {
        std::ifstream in(o.client_secret_file);
        std::string line;
        if (!in || !std::getline(in, line) || trimmed(line).empty()) {
            report("login", "cannot read a client secret from " + o.client_secret_file);
            return false;
        }
        secret = trimmed(line);
    } else if (const char *env = std::getenv("TROVIK_CLIENT_SECRET"); env && *env) {
        secret = trimmed(env);
    } else if (isatty(STDIN_FILENO)) {
        secret = trimmed(read_hidden_line("client secret: "));
    }
    if (secret.empty()) {
        report("login", "no client secret: use --client-secret-file or $TROVIK_CLIENT_SECRET");
        return false;
    }
    return true;
}

} // namespace

int cmd_login(Session &s)
{
    const Options &o = s.options();
    if (o.login.client_id.empty()) {
        report("login", "--client-id is required (the application id of the app registration)");
        return kExitUsage;
    }
    LoginOptions lo = o.login;
    lo.settings_path = settings_path(o.settings);
    std::string err;
    if (lo.authorize_url.empty() && !s.transport().rewrite(kAuthorizeUrl, lo.authorize_url, err)) {
        report("login", err);
        return kExitUsage;
    }
    if (!o.force && access(lo.settings_path.c_str(), F_OK) == 0) {
        report("login", lo.settings_path + " exists; pass --force to replace it");
        return kExitLocal;
    }
    if (!client_secret(o, lo.client_secret))
        return kExitUsage;
    secrets().add(lo.client_secret);
    int rc = run_login(s.transport(), lo, err);
    if (rc != ZOREL_OK) {
        report("login", err);
        return exit_code_for(rc);
    }
    // The command to try next reaches the same service as this one did.
    std::string endpoints;
    if (!o.graph_root.empty())
        endpoints += " --graph-root " + o.graph_root;
    if (!o.token_url.empty())
        endpoints += " --token-url " + o.token_url;
    print("signed in; settings written to " + lo.settings_path + " (mode 0600)\n"
          "check them with: trovik --settings " + lo.settings_path + endpoints + " validate\n");
    return kExitOk;
}

int cmd_serve(Session &s)
{
    const Options &o = s.options();
    ServeOptions so = o.serve;
    so.folder = o.args.empty() ? "" : o.args[0];
    so.dlna.settings_path = settings_path(o.settings);
    so.quiet = o.quiet;
    so.verbose = o.verbose;
    return s.finish(run_serve(so, s.view()));
}

int cmd_mount(Session &s)
{
    const Options &o = s.options();
    MountOptions mo = o.mount;
    mo.mountpoint = o.args.back();
    mo.folder = o.args.size() == 2 ? o.args[0] : "/";
    mo.verbose = o.verbose;
    return s.finish(run_mount(mo, s.view()));
}

} // namespace trovik
