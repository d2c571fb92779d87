#include "cli/interrupt.h"

#include "base/console.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace trovik {

namespace {

std::atomic<int> g_signal{0};

void note(int sig)
{
    g_signal.store(sig);
}

} // namespace

void catch_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = note;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupt_pending()
{
    return g_signal.load() != 0;
}

void stop_if_interrupted()
{
    int sig = g_signal.load();
    if (!sig)
        return;
    progress().clear();
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads may still be inside a request: the process ends without running destructors.
    _exit(sig == SIGINT ? kExitInterrupted : kExitTerminated);
}

} // namespace trovik
