// A media file's facts read with libavformat from as few bytes as its container allows: the probe
// reads through a custom I/O context that fetches at most two spans of the file, the head and,
// where the reader seeks (a container that keeps its index or its tags at the end), one more
// span there. Reads outside both fail, so a probe never costs more than two fetches. The header's
// own length and codecs are taken when they are complete; only otherwise does libavformat look at
// packets, within a bounded probe size and analysis time.
#ifndef TROVIK_TOOL_MEDIA_PROBE_H
#define TROVIK_TOOL_MEDIA_PROBE_H

#include "media/media_facts.h"

#include <cstdint>
#include <functional>
#include <string>

namespace trovik {

// A file's bytes as the probe asks for them: its size and a fetch of len bytes at offset (fewer
// only at the end of the file), false when the bytes could not be had.
struct ProbeSource {
    int64_t size = -1;
    std::function<bool(int64_t offset, int64_t len, std::string &out)> fetch;
};

// The spans the probe fetches: the head, and the span a read elsewhere starts, which reaches to
// the end of the file when that is near and then begins at least kProbeTail before it.
constexpr int64_t kProbeHead = int64_t(512) << 10;
constexpr int64_t kProbeSpan = int64_t(4) << 20;
constexpr int64_t kProbeTail = int64_t(256) << 10;

// The facts of the file, ok false when libavformat cannot read it as media.
MediaFacts probe_media(const ProbeSource &source);

} // namespace trovik

#endif
