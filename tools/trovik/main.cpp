// trovik: the command-line host of the OneDrive source library. It loads the library with dlopen,
// installs its libcurl transport, and drives the library through zorel_get() and the flat exports.

#include "json_util.h"
#include "library.h"
#include "login.h"
#include "mount.h"
#include "serve.h"
#include "settings_file.h"
#include "text_util.h"
#include "transport.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace trovik;

namespace {

// Turns one command line into one run of the OneDrive library and turns its result into a process
// exit code. main() fills Options through parse_args(), which checks words against the commands()
// table, and hands them to Run, which owns the transport, the loaded library and the settings
// text. Run::run() builds these in a fixed order and calls one cmd_ method. Settings rotated
// during a call are parked under fresh_lock and picked up before the next call. Text on its way to
// the user goes through the shared g_secrets mask, and g_progress keeps its counters beside it.
constexpr const char *kToolVersion = "1.0.0";

// ---- exit codes ---------------------------------------------------------------------------------

enum Exit {
    // Codes 0 to 2 belong to the tool itself; library statuses start at 3, so a script can tell a
    // local or usage error from a library failure.
    kExitOk = 0,
    kExitLocal = 1,
    kExitUsage = 2,
};

// Maps a library status to the process exit code. The numbers are a contract with scripts and are
// repeated by hand in kExitTable, so a change here needs the same change in that text.
int exit_code_of(int status)
{
    switch (status) {
    case ZOREL_OK: return 0;
    case ZOREL_E_CONFIG: return 3;
    case ZOREL_E_AUTH: return 4;
    case ZOREL_E_NOTFOUND: return 5;
    case ZOREL_E_RATE: return 6;
    case ZOREL_E_NETWORK: return 7;
    case ZOREL_E_PROTOCOL: return 8;
    case ZOREL_E_NOTSUPPORTED: return 9;
    case ZOREL_E_BUFFER: return 10;
    case ZOREL_E_REFUSED_WRITE: return 11;
    // A status this tool does not know counts as a protocol failure, so an unexpected value can
    // never end as success.
    default: return 8;
    }
}

// Printed by the main help and by every command help. Its numbers must agree with Exit and
// exit_code_of(), because nothing checks one against the other.
const char *kExitTable =
    "Exit codes:\n"
    "   0  success\n"
    "   1  local failure: the library cannot be loaded, a file cannot be read or written\n"
    "      (also when a rotated refresh token could not be written back)\n"
    "   2  usage error\n"
    "   3  settings rejected (ZOREL_E_CONFIG)\n"
    "   4  authentication failed: bad client, revoked refresh token, refused token (ZOREL_E_AUTH)\n"
    "   5  not found: no such folder or file, or not a playable file (ZOREL_E_NOTFOUND)\n"
    "   6  throttled by the service after the transport's retries (ZOREL_E_RATE)\n"
    "   7  network: no answer, time-out, server error (ZOREL_E_NETWORK)\n"
    "   8  protocol: an answer that cannot be read (ZOREL_E_PROTOCOL)\n"
    "   9  not supported (ZOREL_E_NOTSUPPORTED)\n"
    "  10  answer too large for the buffer (ZOREL_E_BUFFER)\n"
    "  11  write refused: the drive is read-only (ZOREL_E_REFUSED_WRITE)\n";

// ---- options --------------------------------------------------------------------------------------

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string settings, library, graph_root, token_url, authorize_url;
    // Plain switches; parse_args() sets them to true and never back to false, so repeating one
    // changes nothing.
    bool json = false, quiet = false, progress = false, handler_table = false, help = false, version = false;
    // Both times are whole seconds as typed; make_transport() and cmd_mount() multiply them by
    // 1000 for the transport, so the default 120 becomes 120000 ms.
    long timeout_s = 120, connect_timeout_s = 15;
    int retries = 3;
    std::string range, output, parent;
    // Keeps an absent --parent apart from an empty one: cmd_parse() passes a null pointer for the
    // first and an empty string for the second.
    bool parent_set = false;
    // Negative means no limit. Since --depth accepts only 0 to 1000, a user cannot type this
    // value, and walk() tests for it with depth >= 0.
    int depth = -1;
    std::string client_id, client_secret_file, scope, path, redirect_host = "localhost", runtime_type = "ONEDRIVE";
    int port = 0;
    long wait_s = 300;
    bool force = false;
    // Name and value pairs that passed the command's own list but have no field above, such as
    // --dir-cache. They keep the order of the command line and repeated options stay in the list;
    // cmd_serve() and cmd_mount() interpret them.
    std::vector<std::pair<std::string, std::string>> own_values; // options only a command reads itself
};

struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *description;
    const char *options; // the command's own options, as help text
    // Inclusive bounds on the words after the command name; parse_args() enforces them, so a
    // command method may index o.args up to min_args without a check of its own.
    int min_args, max_args;
    // Matched by exact spelling, so an option with a short form needs both names here, as with
    // --output and -o.
    std::vector<std::string> own; // option names the command accepts besides the global ones
};

const char *kGlobalOptions =
    "Global options:\n"
    "  --settings FILE       settings file (default: $TROVIK_SETTINGS, else\n"
    "                        $XDG_CONFIG_HOME/trovik/settings.json or ~/.config/trovik/settings.json)\n"
    "  --library PATH        the library to load (default: $TROVIK_LIBRARY, else\n"
    "                        " "libambrelix-ostrivane-onedrive-graph-client.so found by the loader)\n"
    "  --graph-root URL      send Graph requests to URL instead of https://graph.microsoft.com/v1.0\n"
    "                        (next links included)\n"
    "  --token-url URL       send token requests to URL instead of the identity platform's endpoint\n"
    "  --json                print the library's JSON answers as they are (secrets masked)\n"
    "  --quiet               no progress display\n"
    "  --progress            show progress even when standard error is not a terminal\n"
    "  --timeout SEC         transfer time-out of one request (default 120)\n"
    "  --connect-timeout SEC connect time-out (default 15)\n"
    "  --retries N           retries after 429 or 503 with Retry-After (default 3)\n"
    "  --handler-table       call the handler table from zorel_get() with the transport on every call\n"
    "                        instead of the flat exports\n"
    "  -h, --help            help (also after a command)\n";

// The table drives parsing, dispatch checks and help alike. A new command needs a row here and a
// branch in Run::run(), which sends any name it does not test for to cmd_stream(). An own option
// that takes a value must also be known to takes_value(), or the word after it would be read as an
// argument.
const std::vector<Command> &commands()
{
    // Built on the first call and kept until the process ends, so the pointers find_command()
    // returns stay valid for the whole run.
    static const std::vector<Command> cmds = {
        {"validate", "validate", "check the account; store a rotated refresh token and a new ID",
         "Checks the account end to end (token grant and a listing of the root) and writes what\n"
                                 "the library hands back into the settings file: a rotated refresh token, a new ID.",
         "", 0, 0, {}},
        {"ls", "ls [FOLDER]", "list a folder",
         "Lists a folder: the root when FOLDER is absent, a drive path such as /Music, or a\n"
                              "Graph item id.",
         "", 0, 1, {}},
        {"tree", "tree [FOLDER]", "list a folder and every folder below it",
         "Lists a folder and every folder below it.",
         "  --depth N             descend at most N levels below FOLDER\n", 0, 1, {"--depth"}},
        {"stream", "stream ENTRY", "resolve a file to its stream URL; --range fetches bytes from it",
         "Resolves an entry (a drive path, a Graph item id or an entry JSON) to its stream URL.",
         "  --range A-B           also fetch bytes A to B from the stream URL (A-, -N accepted)\n"
         "  -o, --output FILE     write the fetched bytes to FILE (- for standard output)\n",
         1, 1, {"--range", "--output", "-o"}},
        {"parse", "parse PAGE.json", "convert a Graph children page into the item list",
         "Converts a Graph children page fetched elsewhere (- for standard input) into\n"
                                     "the item list.",
         "  --parent P            the parent id written into every item\n", 1, 1, {"--parent"}},
        {"info", "info", "library version, runtime type, caps, service root",
         "Shows the library's version, runtime type, capability bits and service root.", "", 0, 0, {}},
        {"redact", "redact URL", "mask the secrets of a URL",
         "Prints URL with user-info and secret query values masked.", "", 1, 1, {}},
        {"login", "login --client-id ID", "sign in with a browser and write a new settings file",
         "Signs in with the OAuth2 authorization-code grant and a loopback redirect and\n"
                                          "writes a new settings file (mode 0600). The client secret comes from\n"
                                          "--client-secret-file, from $TROVIK_CLIENT_SECRET, or from a prompt on a terminal.",
         "  --client-id ID        the application (client) id of the app registration\n"
         "  --client-secret-file F  file whose first line is the client secret\n"
         "  --scope S             scope (default: offline_access Files.Read.All)\n"
         "  --path P              root folder of the account (Path)\n"
         "  --runtime-type T      ONEDRIVE (default) or ONEDRIVEB\n"
         "  --port N              loopback port of the redirect (default: a free port)\n"
         "  --redirect-host H     host of the redirect URI: localhost (default) or 127.0.0.1\n"
         "  --authorize-url URL   authorization endpoint (default: the identity platform's, or the\n"
         "                        one beside --token-url)\n"
         "  --wait SEC            how long to wait for the redirect (default 300)\n"
         "  --force               replace an existing settings file\n",
         0, 0,
         {"--client-id", "--client-secret-file", "--scope", "--path", "--runtime-type", "--port", "--redirect-host",
          "--authorize-url", "--wait", "--force"}},
        {"serve", kServeSynopsis, kServeSummary, kServeDescription, kServeOptionsHelp, 0, 1, serve_option_names()},
        {"mount", "mount [FOLDER] MOUNTPOINT", "mount a drive folder read-only with FUSE",
         "Mounts FOLDER (a drive path, default /) read-only at MOUNTPOINT; fusermount3 -u unmounts.",
         "  --dir-cache SEC       keep folder listings SEC seconds (default 300)\n"
         "  --daemon              detach once the mount is up\n"
         "  --allow-other         let other users read the mount\n"
         "  --allow-non-empty     mount over a folder that is not empty\n"
         "  -v, --verbose         one line per file-system request\n",
         1, 2, {"--dir-cache", "--daemon", "--allow-other", "--allow-non-empty", "-v", "--verbose"}},
    };
    return cmds;
}

// Exact, case-sensitive search; null means there is no such command, and parse_args() turns that
// into a usage error.
const Command *find_command(const std::string &name)
{
    for (const Command &c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

void print_main_help()
{
    std::printf("usage: trovik [options] COMMAND [arguments]\n\n"
                "Browses a OneDrive drive through the OneDrive source library, as a media player does.\n\n"
                "Commands:\n");
    // Follows the order of the table, so moving a row moves it in the help. Synopses longer than
    // 22 characters push their summary to the right and are not cut.
    for (const Command &c : commands())
        std::printf("  %-22s %s\n", c.synopsis, c.summary);
    std::printf("\n%s\n%s\nRun trovik COMMAND --help for a command's own options.\n", kGlobalOptions, kExitTable);
}

void print_command_help(const Command &c)
{
    std::printf("usage: trovik [options] %s\n\n%s\n\n", c.synopsis, c.description);
    // Commands without options of their own hold an empty string there, never null, so testing the
    // first character is enough to leave out the heading.
    if (*c.options)
        std::printf("Options:\n%s\n", c.options);
    std::printf("%s\n%s", kGlobalOptions, kExitTable);
}

// Tells the first pass of parse_args() whether the next word belongs to the option. It is asked
// before the command is known, so it covers the options of every command at once, and a name must
// not take a value in one command and stand alone in another.
bool takes_value(const std::string &name)
{
    static const std::set<std::string> v = {"--settings", "--library", "--graph-root", "--token-url",
                                            "--timeout", "--connect-timeout", "--retries", "--depth", "--range",
                                            "--output", "-o", "--parent", "--client-id", "--client-secret-file",
                                            "--scope", "--path", "--runtime-type", "--port", "--redirect-host",
                                            "--authorize-url", "--wait"};
    return v.count(name) != 0 || serve_takes_value(name) || name == "--dir-cache";
}

// Options accepted with any command, or with none. Names missing here must be in the command's own
// list, or parse_args() refuses them.
bool is_global(const std::string &name)
{
    static const std::set<std::string> g = {"--settings", "--library", "--graph-root", "--token-url", "--json",
                                            "--quiet", "--progress", "--timeout", "--connect-timeout", "--retries",
                                            "--handler-table", "--help", "-h", "--version"};
    return g.count(name) != 0;
}

// Strict decimal parse with inclusive bounds. The whole string must be used up, so "12x" and the
// empty string fail. The output is written only on success, and callers can rely on its old value
// after a failure.
bool to_long(const std::string &s, long lo, long hi, long &out)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

    // "A-B", "A-" or "-N" into a Range header value; false when it is none of these.
bool range_header(const std::string &r, std::string &header)
    {
        // Exactly one dash is allowed. With "1-2-3" the second find succeeds and the text is
        // refused, which also rules out negative numbers on either side.
        size_t dash = r.find('-');
        if (dash == std::string::npos || r.find('-', dash + 1) != std::string::npos)
            return false;
        std::string a = r.substr(0, dash), b = r.substr(dash + 1);
        long va = 0, vb = 0;
        // A lone "-" has neither a start nor a length, so it names no range.
        if (a.empty() && b.empty())
            return false;
        // An empty side is legal on its own: "100-" leaves b empty and "-500" leaves a empty, and
        // only the side that is present has to be a number.
        if (!a.empty() && !to_long(a, 0, LONG_MAX, va))
            return false;
        if (!b.empty() && !to_long(b, 0, LONG_MAX, vb))
            return false;
        // The order matters only when both ends are given: "5-3" is refused, while "5-5" asks for
        // one byte.
        if (!a.empty() && !b.empty() && vb < va)
            return false;
        // The text goes out as typed, so "0-99" becomes "bytes=0-99" and "-500" becomes
        // "bytes=-500", the form for the last 500 bytes.
        header = "bytes=" + r;
        return true;
    }

// Parses argv; false with a message when the command line is wrong.
bool parse_args(int argc, char **argv, Options &o, std::string &err)
{
    // Options are only collected in the first pass and judged in the second, because an option may
    // stand before the command that owns it, as in trovik --depth 2 tree.
    std::vector<std::pair<std::string, std::string>> opts;
    bool only_args = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A single "-" is an argument, not an option, since commands use it for standard input; an
        // empty word is an argument too, and testing it first keeps a[0] meaningful.
        if (only_args || a == "-" || a.empty() || a[0] != '-') {
            // The first bare word names the command and later ones are its arguments. Words after
            // "--" always go to the arguments, even when they begin with a dash.
            if (o.command.empty() && !only_args)
                o.command = a;
            else
                o.args.push_back(a);
            continue;
        }
        if (a == "--") {
            only_args = true;
            continue;
        }
        std::string value;
        // Only the long form splits, and only at the first equals sign, so "--graph-root=X?a=b"
        // keeps "X?a=b" whole as its value.
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
        } else if (takes_value(a)) {
            if (i + 1 >= argc) {
                err = a + " needs a value";
                return false;
            }
            // The next word is taken without looking at it, which is what lets "--range -500" work
            // although the value starts with a dash.
            value = argv[++i];
        }
        opts.emplace_back(a, value);
    }
    const Command *cmd = o.command.empty() ? nullptr : find_command(o.command);
    // An unknown command is reported before its options are looked at, since without the table row
    // there is no way to tell which of them are valid.
    if (!o.command.empty() && !cmd) {
        err = "unknown command " + o.command;
        return false;
    }
    for (auto &[name, value] : opts) {
        // With no command, cmd is null and only global options pass; that keeps trovik --help and
        // trovik --version working.
        bool own = cmd && std::find(cmd->own.begin(), cmd->own.end(), name) != cmd->own.end();
        if (!is_global(name) && !own) {
            err = "unknown option " + name + (cmd ? std::string(" for ") + cmd->name : std::string());
            return false;
        }
        long n = 0;
        // Parses the current option's value into n and leaves the message in err when it fails, so
        // each numeric branch below can return false at once.
        auto number = [&](long lo, long hi) {
            if (!to_long(value, lo, hi, n)) {
                err = name + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi);
                return false;
            }
            return true;
        };
        // For options with a field, a later occurrence overwrites an earlier one. The narrowing
        // casts to int further down are covered by the bounds given to number(), the largest of
        // which is 65535.
        if (name == "--help" || name == "-h") o.help = true;
        else if (name == "--version") o.version = true;
        else if (name == "--settings") o.settings = value;
        else if (name == "--library") o.library = value;
        else if (name == "--graph-root") o.graph_root = value;
        else if (name == "--token-url") o.token_url = value;
        else if (name == "--authorize-url") o.authorize_url = value;
        else if (name == "--json") o.json = true;
        else if (name == "--quiet") o.quiet = true;
        else if (name == "--progress") o.progress = true;
        else if (name == "--handler-table") o.handler_table = true;
        else if (name == "--timeout") { if (!number(1, 86400)) return false; o.timeout_s = n; }
        else if (name == "--connect-timeout") { if (!number(1, 3600)) return false; o.connect_timeout_s = n; }
        else if (name == "--retries") { if (!number(0, 10)) return false; o.retries = static_cast<int>(n); }
        else if (name == "--depth") { if (!number(0, 1000)) return false; o.depth = static_cast<int>(n); }
        else if (name == "--range") o.range = value;
        else if (name == "--output" || name == "-o") o.output = value;
        else if (name == "--parent") { o.parent = value; o.parent_set = true; }
        else if (name == "--client-id") o.client_id = value;
        else if (name == "--client-secret-file") o.client_secret_file = value;
        else if (name == "--scope") o.scope = value;
        else if (name == "--path") o.path = value;
        else if (name == "--runtime-type") o.runtime_type = value;
        else if (name == "--port") { if (!number(0, 65535)) return false; o.port = static_cast<int>(n); }
        else if (name == "--redirect-host") o.redirect_host = value;
        else if (name == "--wait") { if (!number(1, 86400)) return false; o.wait_s = n; }
        else if (name == "--force") o.force = true;
        else o.own_values.emplace_back(name, value);
    }
    // Checking here makes a bad range a usage error before the library is loaded or a request is
    // sent. The header built here is thrown away; cmd_stream() builds it again.
    if (cmd && !o.help && !o.range.empty()) {
        std::string header;
        if (!range_header(o.range, header)) {
            err = "--range takes A-B, A- or -N (byte offsets)";
            return false;
        }
    }
    // Asking for help lifts the argument count, so trovik stream --help works although stream
    // needs one ENTRY.
    if (cmd && !o.help) {
        int n = static_cast<int>(o.args.size());
        if (n < cmd->min_args || n > cmd->max_args) {
            err = std::string(cmd->name) + " takes " +
                  (cmd->min_args == cmd->max_args ? std::to_string(cmd->min_args)
                                                  : std::to_string(cmd->min_args) + " to " + std::to_string(cmd->max_args)) +
                  " argument(s); see trovik " + cmd->name + " --help";
            return false;
        }
    }
    return true;
}

// ---- secrets and output ------------------------------------------------------------------------------

// Every secret the run knows of; anything printed passes through mask() first.
class Secrets {
public:
    // May be called repeatedly with the same text; the set keeps one copy. Call it before the
    // first message that could contain the secret, because output already written is not masked
    // afterwards.
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m_);
        // Very short strings are left out because masking them would blank harmless text
        // everywhere. The test also keeps the empty string out of the set, for which find() in
        // mask() would match at every position.
        if (s.size() >= 4)
            v_.insert(s);
    }
    // Works on its own copy and replaces every occurrence of each known secret: with "abcd" known,
    // "x=abcd&y=abcd" becomes "x=***&y=***". The search goes on behind the three asterisks just
    // written, so it always moves forward and ends.
    std::string mask(std::string s) const
    {
        std::lock_guard<std::mutex> g(m_);
        for (const std::string &sec : v_)
            for (size_t p = s.find(sec); p != std::string::npos; p = s.find(sec, p + 3))
                s.replace(p, sec.size(), "***");
        return s;
    }

private:
    mutable std::mutex m_;
    std::set<std::string> v_;
};

Secrets g_secrets;

// The single way for command results to reach standard output. Text is masked as one piece, so a
// secret must be passed in one call to be found; split over two calls it would not match.
void out(const std::string &s)
{
    std::string m = g_secrets.mask(s);
    std::fwrite(m.data(), 1, m.size(), stdout);
}

// Builds the complete line first and masks it afterwards, so a secret inside a library error or a
// path is covered too. An empty message leaves out the second colon.
void fail_line(const std::string &what, const std::string &msg)
{
    std::string line = "trovik: " + what + (msg.empty() ? "" : ": " + msg) + "\n";
    line = g_secrets.mask(line);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Progress on standard error: pages fetched and items so far.
class Progress {
public:
    // Takes no lock, so call it before requests are running; run() and the serve and mount
    // commands do so before their work starts.
    void enable(bool on, bool tty)
    {
        on_ = on;
        tty_ = tty;
    }
    // Only counts. The new number becomes visible with the next page() call, which avoids drawing
    // a line for a folder that has no answer yet.
    void folder()
    {
        std::lock_guard<std::mutex> g(m_);
        folders_++;
    }
    // Adds one page to the totals, even when the display is off, and then redraws. It is reached
    // through the transport's on_children_page hook, so it runs while a library call is still in
    // progress.
    void page(size_t items)
    {
        std::lock_guard<std::mutex> g(m_);
        pages_++;
        items_ += static_cast<long>(items);
        if (!on_)
            return;
        // On a terminal the line is rewritten in place: carriage return, erase to the end of the
        // line, new text, no newline. In a log file such control codes would be noise, so each
        // page gets its own line there.
        if (tty_)
            std::fprintf(stderr, "\r\033[Ktrovik: %ld folder(s), %ld page(s), %ld item(s)", folders_, pages_, items_);
        else
            std::fprintf(stderr, "trovik: %ld folder(s), %ld page(s), %ld item(s)\n", folders_, pages_, items_);
        std::fflush(stderr);
        drawn_ = true;
    }
    // Wipes the in-place line so that ordinary output does not land behind it. Calling it again is
    // harmless, because drawn_ is reset until the next page is shown.
    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        if (on_ && tty_ && drawn_)
            std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    std::mutex m_;
    bool on_ = false, tty_ = false, drawn_ = false;
    long folders_ = 0, pages_ = 0, items_ = 0;
};

Progress g_progress;

// Milliseconds since the epoch to local time at minute precision. Zero and negative values show as
// "-". The result is 16 characters wide for a four-digit year, which is the width of the column in
// row().
std::string human_time(int64_t ms)
{
    if (ms <= 0)
        return "-";
    time_t t = static_cast<time_t>(ms / 1000);
    tm parts{};
    localtime_r(&t, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &parts);
    return buf;
}

// The fixed columns take 36 characters when their values fit, well within the buffer. The name is
// appended outside it, so a long path is never cut. Header lines use the same function, which
// keeps them aligned with the data.
std::string row(const char *kind, const std::string &size, const std::string &when, const std::string &name)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-4s  %10s  %-16s  ", kind, size.c_str(), when.c_str());
    return buf + name + "\n";
}

std::string item_row(const ListedItem &e, const std::string &shown)
{
    return row(e.dir ? "dir" : "file", human_size(e.size), human_time(e.mtime_ms), shown);
}

// ---- the run ---------------------------------------------------------------------------------------

struct Run {
    Options o;
    // The command methods talk to the library only through this object; it must be loaded and
    // installed before any of them except cmd_login() runs.
    Library lib;
    // Empty until make_transport() runs, and used without a null check afterwards, so that call
    // has to come first in run().
    std::unique_ptr<Transport> transport;
    std::string settings_file, settings;
    // The settings as rewritten after a rotation, handed to the library from its next call on (a
    // call in progress keeps the text it was given).
    std::mutex fresh_lock;
    std::string fresh_settings;
    bool fresh = false;

    // Returns the text for the next library call and first takes over a rotated version if one is
    // waiting. The result is a reference to the member, so use it only where one thread makes the
    // calls; the serve and mount commands take copies under the same lock instead.
    const std::string &current_settings()
    {
        std::lock_guard<std::mutex> g(fresh_lock);
        if (fresh) {
            // The swap leaves the old text in fresh_settings. Clearing the flag is what keeps the
            // next call from swapping that old text back in.
            settings.swap(fresh_settings);
            fresh = false;
        }
        return settings;
    }
    // Outcome of the token write-backs over the whole run: the first turns a successful exit code
    // into 1 in finish(), the second lets cmd_validate() report a rotation that the transport hook
    // has already stored.
    bool writeback_failed = false, rotated_written = false;

    // Pairs each standard address with the user's replacement for the transport. Without
    // --graph-root and --token-url the list is empty and requests go where they normally would.
    std::vector<Rewrite> rewrites() const
    {
        std::vector<Rewrite> r;
        // Removes every trailing slash, so joining the replacement with a path that starts with a
        // slash does not give two in a row.
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == '/')
                s.pop_back();
            return s;
        };
        if (!o.graph_root.empty())
            r.push_back({kGraphRoot, trim(o.graph_root)});
        if (!o.token_url.empty()) {
            r.push_back({kTokenUrl, o.token_url});
            const std::string tail = "/token";
            std::string t = trim(o.token_url);
            // Derives the sign-in page from the token address when that ends in "/token": a URL
            // ending in "/oauth2/token" gives one ending in "/oauth2/authorize". Any other ending
            // gives no rule, and login then needs --authorize-url to leave the standard page.
            if (t.size() > tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
                r.push_back({kAuthorizeUrl, t.substr(0, t.size() - tail.size()) + "/authorize"});
        }
        return r;
    }

    void make_transport()
    {
        TransportOptions to;
        to.rewrites = rewrites();
        to.timeout_ms = o.timeout_s * 1000;
        to.connect_timeout_ms = o.connect_timeout_s * 1000;
        to.max_retries = o.retries;
        transport = std::make_unique<Transport>(to);
    }

    // The library name comes from --library, then from the environment, then from the built-in
    // file name. An environment variable set to nothing counts as not set.
    int load_library()
    {
        std::string name = o.library;
        if (name.empty())
            if (const char *env = std::getenv("TROVIK_LIBRARY"); env && *env)
                name = env;
        if (name.empty())
            name = kLibraryFile;
        std::string err;
        if (!lib.load(name, err)) {
            fail_line("library", err);
            return kExitLocal;
        }
        return kExitOk;
    }

    // Reads the settings file, learns its secrets, and arranges the write-back of rotated tokens.
    int load_settings()
    {
        // Needs the transport to exist, because the token hook is attached to it below. The path
        // is kept in a member since every later write-back goes to the same file.
        settings_file = settings_path(o.settings);
        bool loose = false;
        std::string err;
        if (!read_settings(settings_file, settings, loose, err)) {
            fail_line("settings", err + " (see trovik login --help)");
            return kExitLocal;
        }
        // Loose permissions only cause a warning; the run goes on with the settings it has read.
        if (loose)
            std::fprintf(stderr,
                         "trovik: warning: %s is readable by group or others and holds secrets; "
                         "run chmod 600 %s\n",
                         settings_file.c_str(), settings_file.c_str());
        JsonDoc doc(settings);
        // The secrets are registered before the first library call, so even an error from that
        // call is masked. Members that are missing or not strings are skipped.
        for (const char *k : {"ClientSecret", "refresh_token", "RefreshToken"})
            if (auto v = json_str(doc.root(), k))
                g_secrets.add(*v);
        // Runs when the token endpoint hands out a new refresh token, which can happen in the
        // middle of a library call. It captures this, which is valid because the Run owns the
        // transport.
        transport->on_refresh_token = [this](const std::string &rt) {
            // Must come first: the warning below could otherwise print the new token in the clear.
            g_secrets.add(rt);
            bool changed = false;
            std::string why;
            if (!store_refresh_token(settings_file, rt, changed, why)) {
                // The command itself goes on, since its request can still succeed. The flag makes
                // finish() report the loss through the exit code, because the file still holds the
                // old token.
                writeback_failed = true;
                fail_line("warning", "the token endpoint rotated the refresh token, but it could not be written "
                                     "back: " + why + "; the account may need trovik login again");
                return;
            }
            if (changed)
                rotated_written = true;
            std::string text;
            bool loose = false;
            // The file is read back rather than patched in memory, so the text in use is the text
            // on disk. If the read fails, the library keeps getting the previous settings. The
            // permission result is ignored here because the user was warned at start.
            if (read_settings(settings_file, text, loose, why)) {
                std::lock_guard<std::mutex> g(fresh_lock);
                fresh_settings = std::move(text);
                fresh = true;
            }
        };
        return kExitOk;
    }

    // Common exit of the commands: it removes the progress line and pushes buffered output out. A
    // lost token changes only a success, so 0 becomes 1 while 5 stays 5 and the more telling code
    // survives. Passing a result through twice gives the same code.
    int finish(int code)
    {
        g_progress.clear();
        std::fflush(stdout);
        if (code == kExitOk && writeback_failed)
            return kExitLocal;
        return code;
    }

    // Reports a failed library answer and returns the finished exit code, so callers return it
    // directly. When the library gave no text, the bare status number stands in for it.
    int failed(const char *what, const Answer &a)
    {
        g_progress.clear();
        fail_line(what, a.error.empty() ? "failed with status " + std::to_string(a.status) : a.error);
        return finish(exit_code_of(a.status));
    }

    // ---- commands ----------------------------------------------------------------------------------

    int cmd_validate()
    {
        Answer a = lib.validate(current_settings());
        if (a.status != ZOREL_OK)
            return failed("validate", a);
        JsonDoc doc(a.json);
        // The answer may spell the member either way; the capitalised form wins if it is present
        // as a string.
        std::string key = json_str(doc.root(), "RefreshToken") ? "RefreshToken" : "refresh_token";
        auto rt = json_str(doc.root(), key.c_str());
        auto id = json_str(doc.root(), "ID");
        auto type = json_str(doc.root(), "RuntimeType").value_or("?");
        std::string err;
        if (rt && !rt->empty()) {
            g_secrets.add(*rt);
            // The transport hook may have stored the same token during the call. The changed flag
            // stays false when the store reports no change, so nothing is counted twice.
            bool changed = false;
            if (!store_refresh_token(settings_file, *rt, changed, err)) {
                writeback_failed = true;
                fail_line("warning", "the rotated refresh token could not be written back: " + err);
            } else if (changed) {
                rotated_written = true;
            }
        }
        bool id_written = false;
        if (id && !id->empty()) {
            // The ID is written separately from the token, so a failure of one does not stop the
            // other. Either failure sets writeback_failed, and the command then prints its result
            // but exits with 1.
            if (store_member(settings_file, "ID", *id, err))
                id_written = true;
            else {
                writeback_failed = true;
                fail_line("warning", "the new settings ID could not be written: " + err);
            }
        }
        if (o.json) {
            out(a.json + "\n"); // the rotated refresh token is masked by out()
        } else {
            out("settings are valid: RuntimeType " + type + "\n");
            // The first branch covers a token in the library's answer, the second one a token seen
            // only by the transport hook. At most one of the two lines is printed.
            if (rt && !rt->empty())
                out(std::string("the token endpoint rotated the refresh token") +
                    (writeback_failed ? "; it could NOT be written back\n"
                                      : "; the new one is stored in " + settings_file + "\n"));
            else if (rotated_written)
                out("the token endpoint rotated the refresh token; the new one is stored in " + settings_file + "\n");
            if (id_written)
                out("new settings ID " + *id + " stored in " + settings_file + "\n");
        }
        return finish(kExitOk);
    }

    // Shared by ls and tree so that both count the folder before its pages arrive. An empty folder
    // string stands for the root.
    Answer list_folder(const std::string &folder)
    {
        g_progress.folder();
        return lib.list(current_settings(), folder);
    }

    int cmd_ls()
    {
        std::string folder = o.args.empty() ? "" : o.args[0];
        Answer a = list_folder(folder);
        if (a.status != ZOREL_OK)
            return failed("ls", a);
        // The in-place progress line has to go before the listing, or the first row would start
        // behind it on a terminal.
        g_progress.clear();
        if (o.json) {
            out(a.json + "\n");
            return finish(kExitOk);
        }
        std::vector<ListedItem> items;
        if (!read_items(a.json, items)) {
            fail_line("ls", "the library's answer is not an item list");
            return finish(exit_code_of(ZOREL_E_PROTOCOL));
        }
        std::string text = row("KIND", "SIZE", "MODIFIED", "NAME");
        long dirs = 0;
        int64_t bytes = 0;
        for (const ListedItem &e : items) {
            text += item_row(e, e.name + (e.dir ? "/" : ""));
            // Adds 1 for a folder and 0 for a file; the summary takes the file count as the rest,
            // so 10 items with 3 folders give 7 files.
            dirs += e.dir;
            // Only positive file sizes are summed, so a negative size cannot lower the total, and
            // folder sizes stay out of "in files".
            if (!e.dir && e.size > 0)
                bytes += e.size;
        }
        text += std::to_string(dirs) + " folder(s), " + std::to_string(items.size() - dirs) + " file(s), " +
                human_size(bytes) + " in files\n";
        out(text);
        return finish(kExitOk);
    }

    // Depth-first walk with one list call per folder. Folders are fetched by item id while shown
    // carries the readable path for output only. The counters and seen are shared by the whole
    // recursion. A nonzero result has already been reported and finished, so callers pass it up
    // unchanged and the walk stops at the first failure.
    int walk(const std::string &folder, const std::string &shown, int depth, std::set<std::string> &seen,
             long &dirs, long &files, int64_t &bytes)
    {
        Answer a = list_folder(folder);
        if (a.status != ZOREL_OK)
            return failed(("tree " + (shown.empty() ? std::string("/") : shown)).c_str(), a);
        // In JSON mode each folder's answer is printed as its own line, so the output is a series
        // of documents, not one.
        if (o.json)
            out(a.json + "\n");
        std::vector<ListedItem> items;
        if (!read_items(a.json, items)) {
            fail_line("tree", "the library's answer is not an item list");
            return finish(exit_code_of(ZOREL_E_PROTOCOL));
        }
        for (const ListedItem &e : items) {
            std::string path = shown + "/" + e.name;
            if (!o.json) {
                // Progress and rows can share one terminal, so the line is cleared before each
                // row; the next page draws it again.
                g_progress.clear();
                out(item_row(e, path + (e.dir ? "/" : "")));
            }
            if (!e.dir) {
                files++;
                bytes += e.size > 0 ? e.size : 0;
                continue;
            }
            dirs++;
            // The folder is already printed and counted here; this only decides whether to enter
            // it. With --depth 0 only FOLDER's own entries appear, with --depth 1 also those one
            // level down. The insert into seen comes last, so only folders about to be entered are
            // marked, and one that turns up again is not walked twice.
            if ((o.depth >= 0 && depth >= o.depth) || e.id.empty() || !seen.insert(e.id).second)
                continue;
            int rc = walk(e.id, path, depth + 1, seen, dirs, files, bytes);
            if (rc != kExitOk)
                return rc;
        }
        return kExitOk;
    }

    int cmd_tree()
    {
        std::string folder = o.args.empty() ? "" : o.args[0];
        // Trailing slashes are dropped for display only, because walk() adds one before each name:
        // "/Music/" shows "/Music/song" and the root "/" shows "/song". The library still gets the
        // folder as typed.
        std::string shown = folder;
        while (!shown.empty() && shown.back() == '/')
            shown.pop_back();
        if (!o.json)
            out(row("KIND", "SIZE", "MODIFIED", "PATH"));
        std::set<std::string> seen;
        long dirs = 0, files = 0;
        int64_t bytes = 0;
        int rc = walk(folder, shown, 0, seen, dirs, files, bytes);
        // walk() has printed the error and gone through finish(), so no summary is printed for a
        // partial tree.
        if (rc != kExitOk)
            return rc;
        g_progress.clear();
        if (!o.json)
            out(std::to_string(dirs) + " folder(s), " + std::to_string(files) + " file(s), " + human_size(bytes) +
                " in files\n");
        return finish(kExitOk);
    }

    int cmd_stream()
    {
        const std::string &arg = o.args[0];
        std::string range;
        if (!o.range.empty())
            range_header(o.range, range); // checked with the command line
        // An argument starting with a brace or a double quote is taken as JSON already and passed
        // on as it is. Anything else, such as /Music/a.mp3 or an item id, is wrapped into a JSON
        // string.
        std::string entry = (!arg.empty() && (arg[0] == '{' || arg[0] == '"')) ? arg : json_quote(arg);
        Answer a = lib.stream_url(current_settings(), entry);
        if (a.status != ZOREL_OK)
            return failed("stream", a);
        JsonDoc doc(a.json);
        std::string url = json_str(doc.root(), "url").value_or("");
        // -1 marks a missing size; the text output then leaves out the exact byte count.
        int64_t size = json_int(doc.root(), "size", -1);
        if (o.json) {
            out(a.json + "\n");
        } else {
            std::string text = "name   " + json_str(doc.root(), "name").value_or("") + "\n";
            text += "id     " + json_str(doc.root(), "id").value_or("") + "\n";
            text += "size   " + human_size(size) + (size >= 0 ? " (" + std::to_string(size) + " bytes)" : "") + "\n";
            text += std::string("range  ") + (json_bool(doc.root(), "range", false) ? "yes" : "no") + "\n";
            // The stream URL can carry access data in its query, so the readable form is redacted
            // by the library before out() applies the known secrets.
            text += std::string("url    ") + lib.redact(url.c_str()) + "\n";
            out(text);
        }
        // Without --range the command ends after resolving, and --output has no effect.
        if (range.empty())
            return finish(kExitOk);

        // The bytes are fetched straight through the transport, not through the library. The whole
        // body is held in memory before it is checked or written.
        Exchange ex = transport->get(url, {"Range: " + range});
        if (!ex.answered) {
            fail_line("stream", "download: " + ex.error);
            return finish(exit_code_of(ZOREL_E_NETWORK));
        }
        std::string content_range = ex.headers.count("content-range") ? ex.headers["content-range"] : "";
        bool ok = ex.status == 206 || ex.status == 200;
        // A 206 must carry exactly the bytes its Content-Range names.
        long long first = 0, last = -1, total = -1;
        // For "bytes 0-99/5000" the body must hold 99 - 0 + 1 = 100 bytes. Two numbers are enough,
        // because the total may be sent as "*". A missing header yields fewer than two and counts
        // as a mismatch.
        if (ex.status == 206 &&
            (std::sscanf(content_range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) < 2 ||
             static_cast<long long>(ex.body.size()) != last - first + 1)) {
            fail_line("stream", "download: HTTP 206 whose body does not match its Content-Range");
            return finish(exit_code_of(ZOREL_E_PROTOCOL));
        }
        if (o.json) {
            std::string line = "{\"range\":" + json_quote(range) + ",\"http_status\":" + std::to_string(ex.status) +
                               ",\"content_range\":" + (content_range.empty() ? "null" : json_quote(content_range)) +
                               ",\"bytes\":" + std::to_string(ex.body.size()) + "}\n";
            out(line);
        } else {
            out("fetch  " + range + ": HTTP " + std::to_string(ex.status) +
                (content_range.empty() ? std::string() : ", Content-Range: " + content_range) + ", " +
                std::to_string(ex.body.size()) + " bytes" +
                (ex.status == 200 ? " (the server sent the whole file)" : "") + "\n");
        }
        if (!ok) {
            fail_line("stream", "download answered HTTP " + std::to_string(ex.status));
            // A missing file and a range beyond its end both mean that nothing is there to fetch,
            // so 404 and 416 exit with 5; other refusals count as network trouble and exit with 7.
            return finish(ex.status == 404 || ex.status == 416 ? exit_code_of(ZOREL_E_NOTFOUND)
                                                               : exit_code_of(ZOREL_E_NETWORK));
        }
        if (!o.output.empty()) {
            std::fflush(stdout);
            // The bytes bypass out() on purpose of content: masking could change binary data. With
            // "-" they follow the report lines on standard output.
            FILE *f = o.output == "-" ? stdout : std::fopen(o.output.c_str(), "wb");
            // The checks run in this order so that a failed open never reaches fwrite. The result
            // of fclose counts too, since buffered data may fail to reach the disk only then.
            // Standard output stays open because finish() still flushes it.
            if (!f || std::fwrite(ex.body.data(), 1, ex.body.size(), f) != ex.body.size() ||
                (f != stdout && std::fclose(f) != 0)) {
                fail_line("stream", "cannot write " + o.output + ": " + std::strerror(errno));
                return finish(kExitLocal);
            }
        }
        return finish(kExitOk);
    }

    // Converts a saved page without account access, so run() calls it before the settings are
    // loaded. The input is read completely and, for a file, in binary mode, so the library sees
    // the bytes unchanged.
    int cmd_parse()
    {
        std::string body;
        const std::string &file = o.args[0];
        if (file == "-") {
            std::ostringstream ss;
            ss << std::cin.rdbuf();
            body = ss.str();
        } else {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                fail_line("parse", "cannot read " + file + ": " + std::strerror(errno));
                return kExitLocal;
            }
            std::ostringstream ss;
            ss << in.rdbuf();
            body = ss.str();
        }
        Answer a = lib.parse_items(body, o.parent_set ? o.parent.c_str() : nullptr);
        if (a.status != ZOREL_OK)
            return failed("parse", a);
        if (o.json) {
            out(a.json + "\n");
            return finish(kExitOk);
        }
        std::vector<ListedItem> items;
        read_items(a.json, items);
        std::string text = row("KIND", "SIZE", "MODIFIED", "PATH");
        for (const ListedItem &e : items)
            text += item_row(e, e.path);
        out(text);
        return finish(kExitOk);
    }

    int cmd_info()
    {
        std::string settings_text = "{}";
        std::string path = settings_path(o.settings);
        bool loose = false;
        std::string err;
        // Settings are optional for this command. The access() test comes first so that a missing
        // file is skipped without a message, and the empty object then stands in for it.
        if (access(path.c_str(), R_OK) == 0 && read_settings(path, settings_text, loose, err)) {
            JsonDoc doc(settings_text);
            for (const char *k : {"ClientSecret", "refresh_token", "RefreshToken"})
                if (auto v = json_str(doc.root(), k))
                    g_secrets.add(*v);
        } else {
            // Set again because a failed read may have touched the text.
            settings_text = "{}";
        }
        std::string base_err;
        // Null means that no service root could be derived from these settings. That is shown with
        // its reason but is not an error, so the command still exits with 0.
        const char *base = lib.drive_base(settings_text.c_str(), base_err);
        std::string base_text = base ? base : "";
        // Type and caps are reported twice, once from the flat exports and once from the handler
        // table, so a disagreement between the two interfaces becomes visible.
        const zorel_handler *t = lib.table();
        if (o.json) {
            out("{\"library\":" + json_quote(lib.file()) + ",\"version\":" + json_quote(lib.version()) +
                ",\"runtime_type\":" + json_quote(lib.runtime_type()) + ",\"caps\":" + std::to_string(lib.caps()) +
                ",\"table_runtime_type\":" + json_quote(t->runtime_type ? t->runtime_type : "") +
                ",\"table_caps\":" + std::to_string(t->caps) + ",\"drive_base\":" +
                (base ? json_quote(base_text) : "null") + "}\n");
        } else {
            char caps[64];
            std::snprintf(caps, sizeof caps, "%" PRId32 " (0x%" PRIx32 ")", lib.caps(), static_cast<uint32_t>(lib.caps()));
            std::string text = "library        " + lib.file() + "\n";
            text += std::string("version        ") + lib.version() + "\n";
            text += std::string("runtime type   ") + lib.runtime_type() + "\n";
            text += std::string("caps           ") + caps + "\n";
            text += std::string("handler table  ") + (t->runtime_type ? t->runtime_type : "?") + ", caps " +
                    std::to_string(t->caps) + "\n";
            if (base) {
                // Shows where requests really go: the rewritten address appears only when
                // --graph-root changes it. The token URL below is treated the same way.
                std::string sent = transport->rewrite(base_text);
                text += "graph root     " + base_text + (sent != base_text ? " (sent to " + sent + ")" : "") + "\n";
            } else {
                text += "graph root     - (" + base_err + ")\n";
            }
            std::string tok = transport->rewrite(kTokenUrl);
            text += std::string("token URL      ") + kTokenUrl + (tok != kTokenUrl ? " (sent to " + tok + ")" : "") + "\n";
            out(text);
        }
        return finish(kExitOk);
    }

    // Needs the library, which does the redaction, but no settings file. In JSON mode the result
    // is printed as one quoted string.
    int cmd_redact()
    {
        std::string r = lib.redact(o.args[0].c_str());
        out((o.json ? json_quote(r) : r) + "\n");
        return finish(kExitOk);
    }

    // Runs without the library, using only the transport, and before any settings exist. The
    // option checks come first, so a wrong call fails before the user is asked for a secret or
    // sent to a browser.
    int cmd_login()
    {
        if (o.client_id.empty()) {
            fail_line("login", "--client-id is required (the application id of the app registration)");
            return kExitUsage;
        }
        if (o.runtime_type != "ONEDRIVE" && o.runtime_type != "ONEDRIVEB") {
            fail_line("login", "--runtime-type is ONEDRIVE or ONEDRIVEB");
            return kExitUsage;
        }
        if (o.redirect_host != "localhost" && o.redirect_host != "127.0.0.1") {
            fail_line("login", "--redirect-host is localhost or 127.0.0.1");
            return kExitUsage;
        }
        LoginOptions lo;
        lo.client_id = o.client_id;
        lo.scope = o.scope;
        lo.path = o.path;
        lo.runtime_type = o.runtime_type;
        lo.port = o.port;
        lo.redirect_host = o.redirect_host;
        lo.wait_s = o.wait_s;
        lo.settings_path = settings_path(o.settings);
        // An explicit --authorize-url wins. Otherwise the standard page goes through the rewrite
        // rules, so one derived from --token-url is picked up here.
        lo.authorize_url = o.authorize_url.empty() ? transport->rewrite(kAuthorizeUrl) : o.authorize_url;
        // Checked before the secret is read and before sign-in, so the user does not complete a
        // login only to have the file refused.
        if (!o.force && access(lo.settings_path.c_str(), F_OK) == 0) {
            fail_line("login", lo.settings_path + " exists; pass --force to replace it");
            return kExitLocal;
        }
        if (!read_secret(lo.client_secret))
            return kExitUsage;
        g_secrets.add(lo.client_secret);
        // There is no settings file to update yet, so this hook only registers the token for
        // masking; the write-back hook of load_settings() is not installed on this path.
        transport->on_refresh_token = [](const std::string &rt) { g_secrets.add(rt); };
        std::string err;
        int rc = run_login(*transport, lo, err);
        if (rc != ZOREL_OK) {
            fail_line("login", err);
            return finish(exit_code_of(rc));
        }
        out("signed in; settings written to " + lo.settings_path + " (mode 0600)\n"
            "check them with: trovik --settings " + lo.settings_path + " validate\n");
        return finish(kExitOk);
    }

    int cmd_serve()
    {
        // A server has no end to count towards, so the progress display is switched off again
        // after run() may have enabled it.
        g_progress.enable(false, false);
        // Every request thread takes its own copy of the settings, with a rotated refresh token in
        // them as soon as it has been written back.
        auto settings_now = [this] {
            std::lock_guard<std::mutex> g(fresh_lock);
            if (fresh) {
                settings.swap(fresh_settings);
                fresh = false;
            }
            return settings;
        };
        ServeHooks h;
        // The hooks capture this and are used while run_serve() runs, which is inside the lifetime
        // of the Run.
        h.stream_url = [this, settings_now](const std::string &entry) { return lib.stream_url(settings_now(), entry); };
        h.list = [this, settings_now](const std::string &folder) { return lib.list(settings_now(), folder); };
        h.mask = [](const std::string &s) { return g_secrets.mask(s); };
        h.failed = [this](const char *what, const Answer &a) { return failed(what, a); };
        return finish(run_serve(o.own_values, o.args, o.quiet, h));
    }

    // The mount, until the command line of the whole host is rebuilt: a Drive around this run.
    int cmd_mount()
    {
        struct RunDrive final : Drive {
            // A reference to the enclosing run, so the mount shares its library, settings and
            // lock. The drive is a local of cmd_mount() and lives until run_mount() has returned.
            Run &r;
            TransportOptions opts;
            explicit RunDrive(Run &run) : r(run) {}
            std::string settings_now()
            {
                std::lock_guard<std::mutex> g(r.fresh_lock);
                if (r.fresh) {
                    r.settings.swap(r.fresh_settings);
                    r.fresh = false;
                }
                return r.settings;
            }
            // Translates the mount's references into those the library takes: "id:ABC" becomes
            // "ABC", "/" becomes the empty string for the root, and a path such as /Music stays as
            // it is.
            static std::string without_id_prefix(const std::string &ref)
            {
                return ref.rfind("id:", 0) == 0 ? ref.substr(3) : ref == "/" ? std::string() : ref;
            }
            Answer list(const std::string &folder) override { return r.lib.list(settings_now(), without_id_prefix(folder)); }
            Answer stream_url(const std::string &entry) override
            {
                // Entry objects pass through unchanged; a path or id loses its prefix and is
                // quoted first, since the library expects JSON here.
                bool json = !entry.empty() && entry[0] == '{';
                return r.lib.stream_url(settings_now(), json ? entry : json_quote(without_id_prefix(entry)));
            }
            std::string mask(std::string_view text) const override { return g_secrets.mask(std::string(text)); }
            const TransportOptions &net() const override { return opts; }
        } drive(*this);
        // The mount gets its own transport options, built from the same command-line values as
        // make_transport(); a new network option has to be added in both places.
        drive.opts.rewrites = rewrites();
        drive.opts.timeout_ms = o.timeout_s * 1000;
        drive.opts.connect_timeout_ms = o.connect_timeout_s * 1000;
        drive.opts.max_retries = o.retries;
        g_progress.enable(false, false);
        MountOptions mo;
        // The table guarantees one or two arguments, so back() is valid, and the mount point is
        // always the last word: with one argument the folder defaults to the root.
        mo.mountpoint = o.args.back();
        mo.folder = o.args.size() == 2 ? o.args[0] : "/";
        mo.timeout_s = o.timeout_s;
        for (auto &[name, value] : o.own_values) {
            long n = 0;
            // Options are checked before anything is mounted. A value of 0 is allowed; the upper
            // limit of 86400 is one day.
            if (name == "--dir-cache" && !to_long(value, 0, 86400, n)) {
                fail_line("mount", "--dir-cache needs a number of seconds from 0 to 86400");
                return kExitUsage;
            }
            if (name == "--dir-cache") mo.dir_cache_s = n;
            else if (name == "--daemon") mo.daemon = true;
            else if (name == "--allow-other") mo.allow_other = true;
            else if (name == "--allow-non-empty") mo.allow_non_empty = true;
            else if (name == "-v" || name == "--verbose") mo.verbose = true;
        }
        return finish(run_mount(mo, drive));
    }

    // Finds the client secret in this order: file, environment, prompt. A file that was named but
    // cannot be used is an error and does not fall back to the others. On false the reason has
    // already been printed.
    bool read_secret(std::string &secret)
    {
        auto trim = [](std::string s) {
            size_t a = s.find_first_not_of(" \t\r\n");
            size_t z = s.find_last_not_of(" \t\r\n");
            // Text of nothing but blanks gives an empty string; the test is needed because both
            // positions are then npos.
            return a == std::string::npos ? std::string() : s.substr(a, z - a + 1);
        };
        if (!o.client_secret_file.empty()) {
            std::ifstream in(o.client_secret_file);
            std::string line;
            if (!in || !std::getline(in, line) || trim(line).empty()) {
                fail_line("login", "cannot read a client secret from " + o.client_secret_file);
                return false;
            }
            secret = trim(line);
            return true;
        }
        if (const char *env = std::getenv("TROVIK_CLIENT_SECRET"); env && *env) {
            secret = trim(env);
            return true;
        }
        // Without a terminal nobody could answer the prompt, so a script gets an error and not a
        // hang.
        if (!isatty(STDIN_FILENO)) {
            fail_line("login", "no client secret: use --client-secret-file or $TROVIK_CLIENT_SECRET");
            return false;
        }
        // The prompt goes to standard error, which keeps standard output free for results.
        std::fprintf(stderr, "client secret: ");
        std::fflush(stderr);
        termios old{}, quiet{};
        bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
        if (restore) {
            quiet = old;
            // Turns off echo and leaves the other terminal modes alone, so line editing still
            // works. The flush on switching throws away anything typed before the prompt.
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::string line;
        std::getline(std::cin, line);
        // Restored before any message or return. Terminal settings outlast the process, so leaving
        // here early would leave the user's shell without echo.
        if (restore)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // The user's Enter was not echoed, so the line break is supplied by hand.
        std::fprintf(stderr, "\n");
        secret = trim(line);
        if (secret.empty()) {
            fail_line("login", "no client secret given");
            return false;
        }
        return true;
    }

    int run()
    {
        // Comes first because login uses the transport directly, the library is installed with its
        // io(), and load_settings() attaches a hook to it.
        make_transport();
        const std::string &c = o.command;
        if (c == "login")
            return cmd_login();
        if (int rc = load_library(); rc != kExitOk)
            return rc;
        std::string err;
        // Connects the library to the transport; until this succeeds no library call can be made.
        // The flag chooses between the handler table and the flat exports for all later calls.
        if (!lib.install(transport->io(), o.handler_table, err)) {
            fail_line("library", err);
            return kExitLocal;
        }
        // The three commands from here on need the library but no account, so they are handled
        // before load_settings(), which fails when there is no settings file.
        if (c == "info")
            return cmd_info();
        if (c == "redact")
            return cmd_redact();
        if (c == "parse")
            return cmd_parse();
        if (int rc = load_settings(); rc != kExitOk)
            return rc;
        bool tty = isatty(STDERR_FILENO) != 0;
        // --quiet beats --progress. Without either, progress appears only when standard error is a
        // terminal; --progress into a file gives one plain line per page.
        g_progress.enable(!o.quiet && (o.progress || tty), tty);
        transport->on_children_page = [](size_t n) { g_progress.page(n); };
        if (c == "validate")
            return cmd_validate();
        if (c == "ls")
            return cmd_ls();
        if (c == "tree")
            return cmd_tree();
        if (c == "serve")
            return cmd_serve();
        if (c == "mount")
            return cmd_mount();
        // Only stream is left at this point, because parse_args() has refused every name that is
        // not in the table.
        return cmd_stream();
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Process-wide transport setup, done once before the Run exists and so before any Transport is
    // created.
    transport_global_init();
    Run r;
    std::string err;
    if (!parse_args(argc, argv, r.o, err)) {
        std::fprintf(stderr, "trovik: %s\n", err.c_str());
        std::fprintf(stderr, "run trovik --help for the commands and options\n");
        return kExitUsage;
    }
    // Tested before the command, so --version answers even when a command is given and loads
    // nothing.
    if (r.o.version) {
        std::printf("trovik %s\n", kToolVersion);
        return kExitOk;
    }
    // Without a command the same help is printed either way, but only an explicit --help counts as
    // success; a bare trovik exits with 2.
    if (r.o.command.empty()) {
        print_main_help();
        return r.o.help ? kExitOk : kExitUsage;
    }
    if (r.o.help) {
        // The lookup cannot return null here: parse_args() has already found this name in the same
        // table.
        print_command_help(*find_command(r.o.command));
        return kExitOk;
    }
    return r.run();
}
