// The command line of trovik: one table of commands and one of options (name, argument, help
// line, which commands take it), from which CLI11's parser, every --help text and the reference
// tables are made.
#ifndef TROVIK_TOOL_CLI_H
#define TROVIK_TOOL_CLI_H

#include "account/login_options.h"
#include "mount/mount_options.h"
#include "serve/serve_options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trovik {

// Everything the command line can say; each command reads the members its options set.
struct Options {
    std::string command;
    std::vector<std::string> args;

    // global (the endpoints from $TROVIK_GRAPH_ROOT and $TROVIK_TOKEN_URL when not given)
    std::string settings, library, graph_root, token_url;
    bool json = false, quiet = false, progress = false, verbose = false, handler_table = false;
    long timeout_s = -1; // -1: the command's own default
    long connect_timeout_s = 15, stall_timeout_s = 30;
    int retries = 3, page_size = 1000;
    // ls, tree, stream
    bool id = false;
    // tree
    int depth = -1, jobs = 8;
    // stream
    std::string range, output;
    bool resume = false; // --continue
    // parse
    std::string parent;
    bool parent_set = false;
    // login (the client secret and the settings path are the command's to find)
    LoginOptions login;
    std::string client_secret_file;
    bool force = false;
    // serve and mount: how long the drive view keeps folder listings and download URLs
    long cache_seconds = 300;
    // serve, mount, stream and cache: the byte cache's folder ("" for the default), its limits
    std::string cache_dir;
    int64_t cache_max_bytes = int64_t(10) << 30;
    long cache_max_age_s = 30L * 86400;
    bool cache_clear = false;
    // serve (its folder is the command's argument)
    ServeOptions serve;
    // mount (its folder and mount point are the command's arguments)
    MountOptions mount;
};

enum class ParseOutcome { Run, Done, Usage };

// Parses argv into o. Done: help or the version was printed (exit 0); Usage: a message was
// printed on standard error (exit 2).
ParseOutcome parse_command_line(int argc, char **argv, Options &o);

// The tables of commands and options of docs/commands.md, in Markdown.
std::string markdown_reference();

} // namespace trovik

#endif
