// The commands of trovik, each run with the session the dispatcher prepared; each returns the
// process's exit code.
#ifndef TROVIK_TOOL_COMMANDS_H
#define TROVIK_TOOL_COMMANDS_H

#include "cli/session.h"

namespace trovik {

int cmd_validate(Session &s);
int cmd_ls(Session &s);
int cmd_tree(Session &s);
int cmd_stream(Session &s);
int cmd_parse(Session &s);
int cmd_info(Session &s);
int cmd_redact(Session &s);
int cmd_login(Session &s);
int cmd_serve(Session &s);
int cmd_mount(Session &s);
int cmd_cache(Session &s);

// The entry named by a command's argument, the root without one: drive path or id:ITEMID (--id
// makes the argument an id). false after reporting a usage error.
bool entry_argument(const Session &s, const char *command, size_t index, EntryRef &entry);

} // namespace trovik

#endif
