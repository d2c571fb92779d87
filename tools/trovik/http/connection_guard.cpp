/*
 * Keeps a slot per open connection, while a watcher thread shuts down those whose wait for a
 * request head has run out. The caller reports opening, head, answer and close, the middle two
 * repeating for further requests, and one lock covers the slots, counts and deadlines. A cut slot
 * stays listed but uncounted until closed() removes it.
 */
#include "http/connection_guard.h"

#include <sys/socket.h>

namespace trovik {

// The watcher is the last member declared, so its thread starts once the lock, list and counts it
// uses exist.
ConnectionGuard::ConnectionGuard(ConnectionLimits limits) : limits_(limits), watcher_([this] { watch(); }) {}

ConnectionGuard::~ConnectionGuard()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

ConnectionGuard::Slot *ConnectionGuard::opened(int fd, const std::string &peer)
{
    std::lock_guard<std::mutex> g(lock_);
    Slot &slot = slots_.emplace_back();
    slot.self = std::prev(slots_.end());
    slot.fd = fd;
    slot.peer = peer;
    slot.deadline = Clock::now() + limits_.head_time;
    total_++;
    if (++per_peer_[peer] > limits_.per_peer) {
        // The peer pays for its own crowd: its connection that has waited longest for a head goes.
        Slot *longest = nullptr;
        for (Slot &other : slots_)
            if (&other != &slot && !other.cut && other.waiting && other.peer == peer &&
                (!longest || other.deadline < longest->deadline))
                longest = &other;
        if (longest)
            cut(*longest);
        else
            slot.over_cap = true; // all of them are busy
    }
    // Tested after the cut: with a cap of 512 and 512 open, a newcomer that displaces one of its
    // peer's own takes the total to 513 and back to 512, within the cap.
    if (total_ > limits_.total)
        slot.over_cap = true;
    // The watcher sleeps until next_check_, so only an earlier deadline need wake it.
    if (slot.deadline < next_check_)
        changed_.notify_all();
    return &slot;
}

bool ConnectionGuard::head_arrived(Slot *slot)
{
    std::lock_guard<std::mutex> g(lock_);
    slot->waiting = false;
    return slot->over_cap;
}

void ConnectionGuard::answered(Slot *slot)
{
    std::lock_guard<std::mutex> g(lock_);
    slot->waiting = true;
    slot->deadline = Clock::now() + limits_.head_time;
    if (slot->deadline < next_check_)
        changed_.notify_all();
}

void ConnectionGuard::closed(Slot *slot)
{
    std::lock_guard<std::mutex> g(lock_);
    // cut() has already taken such a connection off both counts; a second decrement could wrap an
    // unsigned count or take away another connection's share.
    if (!slot->cut) {
        total_--;
        if (--per_peer_[slot->peer] == 0)
            per_peer_.erase(slot->peer);
    }
    slots_.erase(slot->self);
}

// The server still owns the socket and closes it after its close notice: shutting it down here
// only wakes the connection's thread to a closed stream.
void ConnectionGuard::cut(Slot &slot)
{
    shutdown(slot.fd, SHUT_RDWR);
    slot.cut = true;
    total_--;
    if (--per_peer_[slot.peer] == 0)
        per_peer_.erase(slot.peer);
}

void ConnectionGuard::watch()
{
    std::unique_lock<std::mutex> lk(lock_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        next_check_ = Clock::time_point::max();
        for (Slot &slot : slots_) {
            if (slot.cut || !slot.waiting)
                continue;
            if (slot.deadline <= now)
                cut(slot);
            else if (slot.deadline < next_check_)
                next_check_ = slot.deadline;
        }
        if (next_check_ == Clock::time_point::max())
            changed_.wait(lk);
        else
            changed_.wait_until(lk, next_check_);
    }
}

} // namespace trovik
