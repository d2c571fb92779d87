// What every library call gives back to the host's rooms.
#ifndef TROVIK_TOOL_ANSWER_H
#define TROVIK_TOOL_ANSWER_H

#include "zorel.h"

#include <string>

namespace trovik {

// The outcome of one library call: its status, its answer JSON and its message.
struct Answer {
    int status = ZOREL_OK;
    std::string json;
    std::string error;
};

} // namespace trovik

#endif
