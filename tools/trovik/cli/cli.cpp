/*
 * Turns the command line into an Options record with CLI11, driven by two static tables, one of
 * commands and one of options. parse_command_line walks both tables to build the parser, runs it,
 * fills endpoints left out from the environment, and tells its caller whether to run a command,
 * stop, or end with a usage error. Each option row carries a function that ties the option to its
 * place in Options, so the parser writes there directly. The same rows feed the help and the
 * markdown reference, which keeps the three in step.
 */
#include "cli/cli.h"

#include "base/net_text.h"
#include "read/byte_range.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace trovik {

namespace {

constexpr const char *kVersion = "trovik 1.1.0";

// One row per command. The parser, the help and the markdown reference are all built from it. The
// strings are kept as bare pointers, so they must live as long as the program, as literals do.
struct CommandSpec {
    const char *name;
    // Serves twice: as the description of the positional argument in help, and after the command's
    // name in the markdown reference.
    const char *args;     // synopsis of the arguments, "" for none
    // CLI11 takes a name without leading dashes as a positional argument, so this must not begin
    // with one. It goes unread when max_args is 0.
    const char *args_name; // the arguments' name in help
    // A max_args of 0 adds no positional at all, so a stray argument is a parse error; a min_args
    // above 0 makes the argument required. mount has 1 and 2: the folder may be left out, the
    // mount point may not.
    int min_args, max_args;
    const char *summary;  // one line, for the command list
    const char *details;  // the command's own --help
};

// Built on the first call and shared after that. Row order is the order in which commands are
// added to the parser and written to the reference.
const std::vector<CommandSpec> &command_table()
{
    static const std::vector<CommandSpec> t = {
        {"validate", "", "", 0, 0, "check the account; store a rotated refresh token and a new ID",
         "Checks the account end to end (token grant and a listing of the root) and writes what the library "
         "hands back into the settings file: a rotated refresh token, a new ID."},
        {"ls", "[ENTRY]", "ENTRY", 0, 1, "list a folder (the root by default), or show one file",
         "Lists a folder: the root when ENTRY is absent, a drive path such as /Music or Music/ (the leading "
         "and trailing solidi are optional), or id:ITEMID for a Graph item id. A file shows as its one entry."},
        {"tree", "[FOLDER]", "FOLDER", 0, 1, "list a folder and every folder below it",
         "Lists a folder and every folder below it, several folders at a time (--jobs), printing each folder "
         "as soon as it and the folders before it are listed."},
        {"stream", "ENTRY", "ENTRY", 1, 1, "resolve a file to its stream URL; --range or -o fetch its bytes",
         "Resolves a file (drive path, id:ITEMID or an entry JSON) to its stream URL. With --range it fetches "
         "those bytes, with -o it writes them (the whole file without --range) to a file, in constant memory, "
         "resuming across an expired download URL or a dropped connection."},
        {"parse", "PAGE.json", "PAGE", 1, 1, "convert a Graph children page into the item list",
         "Converts a Graph children page fetched elsewhere (- for standard input) into the item list."},
        {"info", "", "", 0, 0, "library version, runtime type, caps, service root",
         "Shows the library's file, version, runtime type, capability bits, handler table and service root."},
        {"redact", "URL", "URL", 1, 1, "mask the secrets of a URL", "Prints URL with user-info and secret query values masked."},
        {"login", "", "", 0, 0, "sign in with a browser and write a new settings file",
         "Signs in with the OAuth2 authorization-code grant (PKCE) and a loopback redirect, and writes a new "
         "settings file (mode 0600). The client secret comes from --client-secret-file, $TROVIK_CLIENT_SECRET "
         "or a prompt on a terminal."},
        {"serve", "[FOLDER]", "FOLDER", 0, 1, "serve the drive to players and browsers over HTTP (and WebDAV)",
         "Serves the drive (or FOLDER) over HTTP: files stream with byte ranges through the server, folders "
         "answer a page for browsers and, with ?m3u, a playlist; --webdav adds a read-only WebDAV share."},
        {"mount", "[FOLDER] MOUNTPOINT", "PATHS", 1, 2, "mount the drive as a read-only file system",
         "Mounts the drive (or FOLDER) at MOUNTPOINT with FUSE, read-only. Unmount with Ctrl-C, SIGTERM or "
         "fusermount3 -u MOUNTPOINT."},
        {"cache", "[clear]", "ACTION", 0, 1, "show what the byte cache holds; clear empties it",
         "Shows where the byte cache of serve, mount and stream is, how many files it holds chunks of and "
         "how many bytes. trovik cache clear (or --clear) removes every kept byte."},
    };
    return t;
}

using Binder = std::function<CLI::Option *(CLI::App &, const std::string &flags, const std::string &help, Options &)>;

// One row per option. An option that several commands take is still one row: it is bound anew for
// each of them, and all those bindings write the same place in Options.
struct OptionSpec {
    const char *flags;    // CLI11 names: "-o,--output"
    const char *arg;      // the value's name in help, "" for a flag
    const char *help;
    // Names are separated by spaces and must match command_table exactly. A misspelt name raises
    // no error: the option is just not added to that command.
    const char *commands; // "" for a global option, else the commands that take it
    // Adds the option to the given parser and returns it, so that add_option can finish it. The
    // option keeps a reference into the Options it was given, which must therefore outlive the
    // parse.
    Binder bind;
};

// The binders hold only a pointer to member; the Options object comes in when the row is bound.
// That lets one static table serve whatever record the caller passes. A member keeps its default
// when its option is not given.
template <typename T> Binder value(T Options::*member)
{
    return [member](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
        return app.add_option(f, o.*member, h);
    };
}

// Both bounds are allowed values. T is deduced from the member and from both bounds, so the
// literals must have the member's exact type: 1L for a long, 1u for an unsigned, or the row does
// not compile.
template <typename T> Binder number(T Options::*member, T lo, T hi)
{
    return [member, lo, hi](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
        // The empty description keeps the range out of the option's help text; a value outside it
        // is still refused while parsing.
        return app.add_option(f, o.*member, h)->check(CLI::Range(lo, hi).description(""));
    };
}

// The same for a member of one command's own options record.
template <typename Record, typename T> Binder value(Record Options::*record, T Record::*member)
{
    // Reads as (o.*record).*member: &Options::login with &LoginOptions::scope reaches
    // o.login.scope.
    return [record, member](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
        return app.add_option(f, o.*record.*member, h);
    };
}

// The ranged form for a nested record; as above, the bounds must have the member's own type and
// are themselves allowed.
template <typename Record, typename T> Binder number(Record Options::*record, T Record::*member, T lo, T hi)
{
    return [record, member, lo, hi](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
        return app.add_option(f, o.*record.*member, h)->check(CLI::Range(lo, hi).description(""));
    };
}

template <typename Record> Binder flag(Record Options::*record, bool Record::*member)
{
    return [record, member](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
        return app.add_flag(f, o.*record.*member, h);
    };
}

// "512M", "10G", "1.5GiB", "0": a count of bytes with an optional binary unit; false when it is none.
bool parse_byte_count(const std::string &text, int64_t &out)
{
    // stod sets this to the number of characters it read, and whatever follows them is the unit:
    // in 1.5GiB it is 3, which leaves GiB.
    size_t used = 0;
    double n = 0;
    try {
        // Throws when the text does not begin with a number, the empty text included, and when the
        // number is out of a double's range. Both end as false, with out left as it was.
        n = std::stod(text, &used);
    } catch (const std::exception &) {
        return false;
    }
    std::string unit = text.substr(used);
    // Units match in either case. The cast to unsigned char is needed because toupper is undefined
    // for negative values, which a plain char may hold.
    for (char &c : unit)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The number is a power of two, so K, KB and KIB all mean 1024. 1.5GiB becomes 1.5 times 2 to
    // the 30th, 1610612736 bytes.
    static const std::vector<std::pair<const char *, int>> kUnits = {
        {"", 0}, {"B", 0}, {"K", 10}, {"KB", 10}, {"KIB", 10}, {"M", 20}, {"MB", 20}, {"MIB", 20},
        {"G", 30}, {"GB", 30}, {"GIB", 30}, {"T", 40}, {"TB", 40}, {"TIB", 40}};
    // stod also takes leading blanks, signs, inf and nan; asking for a digit in front turns them
    // away. Written as not (n >= 0) the test would catch a nan as well. text[0] exists here, since
    // stod has thrown on an empty text.
    if (!(n >= 0) || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    for (const auto &[name, shift] : kUnits)
        if (unit == name) {
            const double bytes = n * static_cast<double>(int64_t(1) << shift);
            // Converting a double too large for int64_t is undefined, so the limit sits a little
            // below the type's maximum of about 9.22e18. 8388608T, which is 2 to the 63rd, is
            // refused here.
            if (bytes >= 9.0e18)
                return false;
            out = static_cast<int64_t>(bytes);
            return true;
        }
    // Reached when the rest of the text is no known unit, as in 5X or in 5 G with a blank between.
    return false;
}

// "30d", "12h", "90m", "3600s" or "3600" (seconds), "0"; false when it is none.
bool parse_duration(const std::string &text, long &out)
{
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        digits++;
    // At most nine digits keeps stol from overflowing even where long has 32 bits, and at most one
    // character may follow them. So 12h passes, while 12hr, h and the empty text fail.
    if (digits == 0 || digits > 9 || text.size() - digits > 1)
        return false;
    // The position of a letter here is the index of its factor in kSeconds, so the two must change
    // together.
    static const std::string kUnits = "smhd";
    static const long kSeconds[] = {1, 60, 3600, 86400};
    // A bare number takes index 0, seconds. For 90m digits is 2 and m is at index 1, which gives
    // 90 * 60 = 5400.
    const size_t unit = digits == text.size() ? 0 : kUnits.find(static_cast<char>(std::tolower(text[digits])));
    if (unit == std::string::npos)
        return false;
    out = std::stol(text.substr(0, digits)) * kSeconds[unit];
    return true;
}

// An option whose text a parser turns into a member's value.
template <typename T> Binder parsed(T Options::*member, bool (*parse)(const std::string &, T &), const char *form)
{
    // The parser runs twice on each value: first in the check, which can refuse it, then in the
    // function that stores it. CLI11 runs checks before the function, so the second call sees only
    // text that has already passed, and its result need not be looked at.
    return [member, parse, form](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
        return app
            .add_option_function<std::string>(f, [&o, member, parse](const std::string &v) { parse(v, o.*member); }, h)
            ->check(CLI::Validator(
                [parse, form](std::string &v) {
                    // The check must not touch Options, so the parsed value goes into a throwaway.
                    T ignored{};
                    // A CLI11 validator answers an empty string for a good value and the error
                    // message for a bad one; form is that message.
                    return parse(v, ignored) ? std::string() : std::string(form);
                },
                ""));
    };
}

Binder flag(bool Options::*member)
{
    return [member](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
        return app.add_flag(f, o.*member, h);
    };
}

// A new option is a row here plus its member in Options. The helpers above cover plain members and
// those of a record one level down; rows that need a check of their own or a deeper member bind
// with a lambda.
const std::vector<OptionSpec> &option_table()
{
    static const std::vector<OptionSpec> t = {
        {"--settings", "FILE", "settings file (default $TROVIK_SETTINGS, else ~/.config/trovik/settings.json)", "",
         value(&Options::settings)},
        {"--library", "PATH", "the library to load (default $TROVIK_LIBRARY, else found by the loader)", "",
         value(&Options::library)},
        {"--graph-root", "URL", "send Graph requests to URL instead of https://graph.microsoft.com/v1.0 "
         "(default $TROVIK_GRAPH_ROOT)", "", value(&Options::graph_root)},
        {"--token-url", "URL", "send token requests to URL instead of the identity platform's endpoint "
         "(default $TROVIK_TOKEN_URL)", "", value(&Options::token_url)},
        {"--json", "", "print the library's JSON answers as they are (secrets masked)", "", flag(&Options::json)},
        {"--quiet", "", "no progress display", "", flag(&Options::quiet)},
        {"--progress", "", "show progress even when standard error is not a terminal", "", flag(&Options::progress)},
        {"-v,--verbose", "", "the library's full messages; a log line per request (serve, mount)", "",
         flag(&Options::verbose)},
        {"--timeout", "SEC", "bound of one Graph request (default 120; mount: of one file operation, 30)", "",
         number(&Options::timeout_s, 1L, 86400L)},
        {"--connect-timeout", "SEC", "connect time-out (default 15)", "", number(&Options::connect_timeout_s, 1L, 3600L)},
        {"--stall-timeout", "SEC", "a download that makes no progress this long fails (default 30)", "",
         number(&Options::stall_timeout_s, 1L, 3600L)},
        {"--retries", "N", "retries after 429 or 503 with Retry-After (default 3)", "", number(&Options::retries, 0, 10)},
        {"--page-size", "N", "items per page of a folder's first request (default 1000; 200 keeps the library's)", "",
         number(&Options::page_size, 1, 1000)},
        {"--handler-table", "", "call the handler table from zorel_get() instead of the flat exports", "",
         flag(&Options::handler_table)},
        {"--id", "", "the argument is a Graph item id (same as id:ITEMID)", "ls tree stream", flag(&Options::id)},
        {"--depth", "N", "descend at most N levels below FOLDER", "tree", number(&Options::depth, 0, 1000)},
        {"-j,--jobs", "N", "folders listed at once (default 8)", "tree", number(&Options::jobs, 1, 64)},
        {"--range", "A-B", "fetch bytes A to B of the file (A- and -N work too)", "stream",
         [](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
             return app.add_option(f, o.range, h)->check(CLI::Validator(
                 [](std::string &v) {
                     // The range is parsed only to check its form. Options keeps the text as
                     // given, since A- and -N cannot become fixed offsets before the file's size
                     // is known.
                     ByteRange r;
                     return parse_byte_range(v, r) ? std::string() : "--range takes A-B, A- or -N (byte offsets)";
                 },
                 ""));
         }},
        {"-o,--output", "FILE",
         "write the fetched bytes to FILE.part, renamed to FILE once whole (- for standard output)", "stream",
         value(&Options::output)},
        {"--continue", "", "go on with the FILE.part an earlier -o FILE left, from its end", "stream",
         flag(&Options::resume)},
        {"--parent", "P", "the parent id written into every item", "parse",
         [](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
             // parent_set records that the option was given at all, which the text alone cannot
             // tell when P is empty.
             return app.add_option_function<std::string>(f, [&o](const std::string &v) {
                 o.parent = v;
                 o.parent_set = true;
             }, h);
         }},
        {"--client-id", "ID", "the application (client) id of the app registration", "login",
         value(&Options::login, &LoginOptions::client_id)},
        {"--client-secret-file", "FILE", "file whose first line is the client secret", "login",
         value(&Options::client_secret_file)},
        {"--scope", "S", "scope (default: offline_access Files.Read.All)", "login", value(&Options::login, &LoginOptions::scope)},
        {"--path", "P", "root folder of the account (Path)", "login", value(&Options::login, &LoginOptions::path)},
        {"--runtime-type", "T", "ONEDRIVE (default) or ONEDRIVEB", "login",
         [](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
             // The match is exact, letter case included, so onedrive is refused.
             return app.add_option(f, o.login.runtime_type, h)->check(CLI::IsMember({"ONEDRIVE", "ONEDRIVEB"}));
         }},
        {"--port", "N", "loopback port of the redirect (default: a free port)", "login", number(&Options::login, &LoginOptions::port, 0, 65535)},
        {"--redirect-host", "H", "host of the redirect URI: 127.0.0.1 (default) or localhost", "login",
         [](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
             return app.add_option(f, o.login.redirect_host, h)->check(CLI::IsMember({"127.0.0.1", "localhost"}));
         }},
        {"--authorize-url", "URL", "authorization endpoint (default: the one beside --token-url)", "login",
         value(&Options::login, &LoginOptions::authorize_url)},
        {"--wait", "SEC", "how long to wait for the redirect (default 300)", "login", number(&Options::login, &LoginOptions::wait_s, 1L, 86400L)},
        {"--force", "", "replace an existing settings file", "login", flag(&Options::force)},
        {"--listen", "ADDR", "HOST:PORT, [IPV6]:PORT or PORT to listen on (default 127.0.0.1:8765)", "serve",
         value(&Options::serve, &ServeOptions::listen)},
        {"--allow-host", "NAME", "also accept requests whose Host names NAME (repeatable)", "serve",
         value(&Options::serve, &ServeOptions::allow_hosts)},
        {"--cache-seconds", "SEC", "keep folder listings and download URLs this long (default 300)", "serve mount",
         number(&Options::cache_seconds, 0L, 86400L)},
        {"--cache-dir", "DIR", "keep files' bytes under DIR/bytes (default $XDG_CACHE_HOME/trovik, else ~/.cache/trovik)",
         "serve mount stream cache", value(&Options::cache_dir)},
        {"--cache-max-size", "SIZE", "keep at most SIZE bytes of files (512M, 10G; default 10G; 0 keeps none)",
         "serve mount stream cache", parsed(&Options::cache_max_bytes, parse_byte_count, "--cache-max-size takes a size: 512M, 10G, 0")},
        {"--cache-max-age", "AGE", "drop kept bytes unused this long (30d, 12h, 90m; default 30d; 0: never)",
         "serve mount stream cache", parsed(&Options::cache_max_age_s, parse_duration, "--cache-max-age takes an age: 30d, 12h, 90m, 0")},
        {"--clear", "", "remove every kept byte", "cache", flag(&Options::cache_clear)},
        {"--redirect", "", "answer files with a 302 to the download URL instead of streaming them", "serve",
         flag(&Options::serve, &ServeOptions::redirect)},
        {"--webdav", "", "also answer WebDAV (OPTIONS, PROPFIND), read-only", "serve", flag(&Options::serve, &ServeOptions::webdav)},
        {"--all-files", "", "playlists list every file, not only audio and video", "serve", flag(&Options::serve, &ServeOptions::all_files)},
        {"--meta-cache", "DIR", "keep media lengths and tags in DIR (default $XDG_CACHE_HOME/trovik/meta)", "serve",
         value(&Options::serve, &ServeOptions::meta_folder)},
        {"--no-probe", "", "probe no media file; show only lengths and tags kept before", "serve",
         flag(&Options::serve, &ServeOptions::no_probe)},
        {"--dlna", "", "also be a UPnP/DLNA media server for TVs and network players", "serve",
         [](CLI::App &app, const std::string &f, const std::string &h, Options &o) { return app.add_flag(f, o.serve.dlna.on, h); }},
        {"--dlna-interface", "IFACE", "announce the media server on IFACE (repeatable; default: that of --listen)", "serve",
         [](CLI::App &app, const std::string &f, const std::string &h, Options &o) {
             // dlna is a record inside serve, one level deeper than the record-and-member helpers
             // reach, so its rows are bound by hand.
             return app.add_option(f, o.serve.dlna.interfaces, h);
         }},
        {"--dlna-name", "NAME", "the media server's name on TVs (default: trovik: FOLDER)", "serve",
         [](CLI::App &app, const std::string &f, const std::string &h, Options &o) { return app.add_option(f, o.serve.dlna.name, h); }},
        {"--max-connections", "N", "connections served at once (default 512)", "serve",
         number(&Options::serve, &ServeOptions::max_connections, 1u, 65536u)},
        {"--idle-timeout", "SEC", "close a connection idle this long (default 60)", "serve",
         number(&Options::serve, &ServeOptions::idle_timeout_s, 1u, 86400u)},
        {"--dir-cache", "SEC", "the older name of --cache-seconds", "mount", number(&Options::cache_seconds, 0L, 86400L)},
        {"--daemon", "", "detach once the mount is up", "mount", flag(&Options::mount, &MountOptions::daemon)},
        {"--allow-other", "", "let other users use the mount (FUSE's allow_other)", "mount", flag(&Options::mount, &MountOptions::allow_other)},
        {"--allow-non-empty", "", "mount over a folder that is not empty", "mount", flag(&Options::mount, &MountOptions::allow_non_empty)},
    };
    return t;
}

// Compares whole words, not substrings. A global row has no words and so is never taken by a
// command, which keeps it from being added a second time beside the one on the main parser.
bool takes(const OptionSpec &opt, const char *command)
{
    std::istringstream words(opt.commands);
    for (std::string w; words >> w;)
        if (w == command)
            return true;
    return false;
}

// Printed at the foot of the main help only; a command's own help has a different footer.
const char *kExitCodes = "Exit codes: 0 success, 1 local failure, 2 usage, 3 settings rejected, 4 authentication,\n"
                         "5 not found, 6 throttled, 7 network, 8 protocol, 9 not supported, 10 answer too large,\n"
                         "11 write refused, 130/143 interrupted by SIGINT/SIGTERM.";

// Finishes what every row shares after its binder has run, so the binders need not set the value
// name or the policy for repeats themselves.
void add_option(CLI::App &app, const OptionSpec &row, Options &o)
{
    CLI::Option *opt = row.bind(app, row.flags, row.help, o);
    // A flag has an empty arg and no value to name, so CLI11's own type name is left alone there.
    if (*row.arg)
        opt->type_name(row.arg);
    // An option of one value given twice takes the last, as most tools do; a repeatable one
    // (--allow-host) keeps collecting.
    if (opt->get_expected_max() == 1)
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The two endpoints a client of a Graph other than Microsoft's names together.
struct Endpoint {
    const char *option, *variable;
    // A pointer to member, so that one loop can read and fill either endpoint.
    std::string Options::*url;
};
// Exactly two rows, in this order: resolve_endpoints finds the other one as 1 - i and words its
// message by i, with 0 for Graph and 1 for the token endpoint.
const Endpoint kEndpoints[] = {{"--graph-root", "TROVIK_GRAPH_ROOT", &Options::graph_root},
                               {"--token-url", "TROVIK_TOKEN_URL", &Options::token_url}};

// A URL that does not parse counts as not local.
bool on_this_machine(const std::string &url)
{
    UrlParts u;
    return parse_url(url, u) && is_loopback_host(u.host);
}

// Takes an endpoint left out of the command line from its variable, then refuses one on this
// machine beside the other's built-in default: the token request would carry a local account's
// client secret to the identity platform, or Graph requests a local token to Microsoft's Graph.
// The message naming what is missing, else "".
std::string resolve_endpoints(Options &o)
{
    // How each endpoint was given, for the message: the option's name, or the variable's with a
    // dollar sign.
    std::string named[2];
    for (int i = 0; i < 2; i++) {
        const Endpoint &e = kEndpoints[i];
        named[i] = e.option;
        // The command line wins over the variable, and a variable set to nothing counts as not
        // set.
        if (const char *env = std::getenv(e.variable); (o.*e.url).empty() && env && *env) {
            o.*e.url = env;
            named[i] = std::string("$") + e.variable;
        }
    }
    // Runs only once both endpoints have had their variable read, as the second variable may
    // supply what the first one lacks. Two local endpoints pass, and so does a remote one on its
    // own.
    for (int i = 0; i < 2; i++) {
        const Endpoint &local = kEndpoints[i], &missing = kEndpoints[1 - i];
        if (on_this_machine(o.*local.url) && (o.*missing.url).empty())
            return named[i] + " is on this machine but " + missing.option + " is not given, so " +
                   (i == 0 ? "the token request, with the client secret, would go to the identity platform"
                           : "Graph requests would go to Microsoft's Graph") +
                   ": give " + missing.option + " too (or set $" + missing.variable + ")";
    }
    return "";
}

ParseOutcome usage_error(const std::string &what)
{
    std::fprintf(stderr, "trovik: %s\nrun trovik --help for the commands and options\n", what.c_str());
    return ParseOutcome::Usage;
}

} // namespace

ParseOutcome parse_command_line(int argc, char **argv, Options &o)
{
    CLI::App app{"Browses, streams, serves and mounts a OneDrive drive through the OneDrive source library.", "trovik"};
    // Lets a global option stand after the command, as in trovik ls --json: what the command does
    // not know is passed up to the main parser. Subcommands inherit this setting when they are
    // created, so it has to come before the loop that adds them.
    app.fallthrough();
    // Zero commands must be allowed, or CLI11 would refuse the reference flag on its own and a
    // bare trovik before the code below could answer them.
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", kVersion);
    app.footer(std::string("Run trovik COMMAND --help for a command's own options.\n") + kExitCodes);
    bool reference = false;
    app.add_flag("--markdown-reference", reference)->group(""); // hidden: writes the tables of docs/commands.md
    for (const OptionSpec &row : option_table())
        if (!*row.commands)
            add_option(app, row, o);
    for (const CommandSpec &c : command_table()) {
        CLI::App *sub = app.add_subcommand(c.name, c.summary);
        sub->footer(std::string(c.details) + "\n\nGlobal options (--settings, --json, --timeout, ...): see trovik --help.");
        // Runs only for the command found on the command line, so o.command stays empty when there
        // was none. The name is captured by value because c is a loop variable.
        sub->callback([&o, name = c.name] { o.command = name; });
        for (const OptionSpec &row : option_table())
            if (takes(row, c.name))
                add_option(*sub, row, o);
        if (c.max_args > 0) {
            // Every command ties its positional to the same o.args. They cannot get in each
            // other's way, since at most one command is accepted.
            CLI::Option *args = sub->add_option(c.args_name, o.args, c.args)->type_name("");
            args->expected(c.min_args, c.max_args);
            if (c.min_args > 0)
                args->required();
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0. app.exit prints
        // their text; anything else is a real error and goes to usage_error.
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return ParseOutcome::Done;
        }
        return usage_error(e.what());
    }
    // Answered before the checks for a command and for endpoints, so the reference can be written
    // with neither.
    if (reference) {
        std::fputs(markdown_reference().c_str(), stdout);
        return ParseOutcome::Done;
    }
    // A bare trovik prints the help on standard output but still counts as a usage error for the
    // caller.
    if (o.command.empty()) {
        std::fputs(app.help().c_str(), stdout);
        return ParseOutcome::Usage;
    }
    // Comes after the parse, because it must know which endpoints the command line gave. It
    // applies to every command, including those that work on local data.
    if (std::string why = resolve_endpoints(o); !why.empty())
        return usage_error(why);
    return ParseOutcome::Run;
}

// Writes one table of commands and one of options, in row order. The hidden flag that asks for it
// is in neither table and so does not appear. Nothing is escaped: a vertical bar in a row's text
// would split its cell.
std::string markdown_reference()
{
    std::string out = "| Command | What it does |\n|---|---|\n";
    for (const CommandSpec &c : command_table())
        out += std::string("| `trovik ") + c.name + (*c.args ? std::string(" ") + c.args : "") + "` | " + c.summary +
               " |\n";
    out += "\n| Option | Commands | What it does |\n|---|---|---|\n";
    for (const OptionSpec &o : option_table())
        out += std::string("| `") + o.flags + (*o.arg ? std::string(" ") + o.arg : "") + "` | " +
               (*o.commands ? o.commands : "all") + " | " + o.help + " |\n";
    return out;
}

} // namespace trovik
