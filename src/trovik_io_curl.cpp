// trovik_io_curl - the slot of a built-in network transport. This build has none: hosts supply their
// own transport record (or select the scripted one).

#include "trovik_internal.h"

const ambrelix_io *trovik_io_curl(void)
{
    return nullptr;
}
