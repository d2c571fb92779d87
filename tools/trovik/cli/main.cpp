// trovik: parses the command line, prepares the session a command needs, and runs the command.
#include "base/console.h"
#include "base/secrets.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/graph_paging.h"
#include "transport/transport.h"

using namespace trovik;

namespace {

struct CommandEntry {
    const char *name;
    bool library; // loads the library and installs the transport
    bool account; // reads the settings file
    int (*run)(Session &);
};

constexpr CommandEntry kCommands[] = {
    {"validate", true, true, cmd_validate}, {"ls", true, true, cmd_ls},         {"tree", true, true, cmd_tree},
    {"stream", true, true, cmd_stream},     {"parse", true, false, cmd_parse},  {"info", true, false, cmd_info},
    {"redact", true, false, cmd_redact},    {"login", false, false, cmd_login}, {"serve", true, true, cmd_serve},
    {"mount", true, true, cmd_mount},       {"cache", false, false, cmd_cache},
};

} // namespace

int main(int argc, char **argv)
{
    protect_process_memory();
    transport_global_init();
    Options o;
    switch (parse_command_line(argc, argv, o)) {
    case ParseOutcome::Done: return kExitOk;
    case ParseOutcome::Usage: return kExitUsage;
    case ParseOutcome::Run: break;
    }
    for (const CommandEntry &c : kCommands) {
        if (o.command != c.name)
            continue;
        Session s(o);
        use_page_size(s.transport(), o.page_size);
        if (c.library)
            if (int rc = s.load_library(); rc != kExitOk)
                return rc;
        if (c.account)
            if (int rc = s.load_account(); rc != kExitOk)
                return rc;
        return c.run(s);
    }
    return kExitUsage;
}
