// SIGINT and SIGTERM for commands that write as they go: the signal is noted, the command stops
// at its next step, flushes what it wrote and exits 130 or 143.
#ifndef TROVIK_TOOL_INTERRUPT_H
#define TROVIK_TOOL_INTERRUPT_H

namespace trovik {

// Installs the handlers (once).
void catch_interrupts();
// Whether a signal arrived.
bool interrupt_pending();
// When a signal arrived: flushes standard output and ends the process with 130 or 143.
void stop_if_interrupted();

} // namespace trovik

#endif
