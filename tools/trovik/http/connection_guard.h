// Who may hold a connection of the HTTP server, and for how long it may wait for a request. A
// connection has a deadline for its complete request head (from its opening, or from the end of
// its previous answer), however slowly the bytes trickle in; a peer address holds at most so many
// connections, and its newest one closes the one of its own that has waited longest for a head;
// past the server's cap, or when all of a peer's connections are busy, the newcomer is told to
// come back (503). So idle or dripping sockets from one address never lock out another address.
#ifndef TROVIK_TOOL_CONNECTION_GUARD_H
#define TROVIK_TOOL_CONNECTION_GUARD_H

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace trovik {

struct ConnectionLimits {
    unsigned total = 512;   // connections the server serves at once; newer ones are told to retry
    unsigned per_peer = 64; // connections of one peer address
    std::chrono::milliseconds head_time{10000}; // to deliver a complete request head
};

class ConnectionGuard {
public:
    using Clock = std::chrono::steady_clock;
    // One connection, from its opening to its close.
    struct Slot {
        int fd = -1;
        std::string peer;
        bool waiting = true;        // for a request head, until deadline
        Clock::time_point deadline;
        bool over_cap = false;      // its request is answered 503
        bool cut = false;           // shut down here, and no longer counted
        std::list<Slot>::iterator self;
    };

    explicit ConnectionGuard(ConnectionLimits limits);
    ~ConnectionGuard(); // the server's connections must all be closed by then
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

    // A connection on socket fd from peer has opened; the slot stays valid until closed().
    Slot *opened(int fd, const std::string &peer);
    // Its request head is complete: the deadline is off. true when the request is to be answered
    // 503, the connection being one past a cap.
    bool head_arrived(Slot *slot);
    // Its answer has ended: the deadline for the next head starts.
    void answered(Slot *slot);
    void closed(Slot *slot);

private:
    void cut(Slot &slot);
    void watch();

    const ConnectionLimits limits_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::list<Slot> slots_; // in the order they opened
    std::unordered_map<std::string, unsigned> per_peer_;
    unsigned total_ = 0;
    Clock::time_point next_check_ = Clock::time_point::max(); // when the watcher wakes next
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace trovik

#endif
