// Commands whose rooms are being rebuilt.
#include "commands.h"
#include "output.h"

namespace trovik {

int cmd_login(Session &) { report("login", "not in this build"); return kExitLocal; }
int cmd_serve(Session &) { report("serve", "not in this build"); return kExitLocal; }

} // namespace trovik
