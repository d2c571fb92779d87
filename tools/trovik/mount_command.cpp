// The mount command: the command line's options for it, then the mount itself.
#include "commands.h"
#include "mount.h"
#include "output.h"

namespace trovik {

int cmd_mount(Session &s)
{
    const Options &o = s.options();
    // A mount lives for hours: no progress lines for the listings it makes.
    progress().enable(false, false);
    s.transport().on_children_page = nullptr;
    MountOptions mo;
    mo.mountpoint = o.args.back();
    mo.folder = o.args.size() == 2 ? o.args[0] : "/";
    mo.dir_cache_s = o.dir_cache_s;
    mo.timeout_s = o.timeout_s > 0 ? o.timeout_s : mo.timeout_s;
    mo.daemon = o.daemon;
    mo.allow_other = o.allow_other;
    mo.allow_non_empty = o.allow_non_empty;
    mo.verbose = o.verbose;
    return s.finish(run_mount(mo, s));
}

} // namespace trovik
