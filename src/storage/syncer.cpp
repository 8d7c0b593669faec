// SPDX-License-Identifier: MIT
#include "storage/syncer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kavro {
namespace {

// One thread sleeps until the earliest deadline, takes that client's entry out and calls it with
// the mutex released. ScheduleSync and LeaveSyncer edit the same two maps under that mutex. A
// single condition variable carries every signal: a new deadline, a stop, the end of a callback
// and the end of a join, so each waiter checks its own condition again.
struct Syncer {
    std::mutex mutex;
    std::condition_variable changed;
    // Each client's deadline, and the clients by deadline.
    std::map<SyncerClient*, SyncerClock::time_point> due;
    std::multimap<SyncerClock::time_point, SyncerClient*> queue;
    size_t clients = 0;
    SyncerClient* running = nullptr;
    bool stop = false;
    bool joining = false;  // the last client is joining the thread
    std::thread thread;
};

Syncer& TheSyncer() {
    static Syncer* syncer = new Syncer;  // outlives every static destructor
    return *syncer;
}

void Forget(Syncer& s, SyncerClient* client) {
    auto it = s.due.find(client);
    if (it == s.due.end()) {
        return;
    }
    // Clients can share a deadline, so the entry is picked out by client among the equal keys.
    auto range = s.queue.equal_range(it->second);
    for (auto q = range.first; q != range.second; ++q) {
        if (q->second == client) {
            s.queue.erase(q);
            break;
        }
    }
    s.due.erase(it);
}

void Run() {
    Syncer& s = TheSyncer();
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stop) {
        if (s.queue.empty()) {
            s.changed.wait(lock);
            continue;
        }
        auto first = s.queue.begin();
        // A copy: the entry may be gone by the time the wait reads it.
        const SyncerClock::time_point deadline = first->first;
        if (deadline > SyncerClock::now()) {
            // A wake may mean an earlier deadline, a removal or a stop, so the loop starts over
            // instead of trusting `first`.
            s.changed.wait_until(lock, deadline);
            continue;
        }
        SyncerClient* client = first->second;
        // Removed before the call: a ScheduleSync made from OnDeadline would otherwise find the
        // old, earlier deadline and be ignored.
        Forget(s, client);
        s.running = client;
        lock.unlock();
        client->OnDeadline();
        lock.lock();
        s.running = nullptr;
        s.changed.notify_all();
    }
}

}  // namespace

bool JoinSyncer(SyncerClient* client) {
    (void)client;
    Syncer& s = TheSyncer();
    std::unique_lock<std::mutex> lock(s.mutex);
    // A thread being stopped must be gone before another starts.
    s.changed.wait(lock, [&] { return !s.joining; });
    if (s.clients == 0) {
        try {
            // Still true from the previous thread's end; left so, Run would return at once.
            s.stop = false;
            s.thread = std::thread(Run);
        } catch (const std::system_error&) {
            return false;
        }
    }
    ++s.clients;
    return true;
}

void ScheduleSync(SyncerClient* client, SyncerClock::time_point deadline) {
    Syncer& s = TheSyncer();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.due.find(client);
    // With a deadline at 500 ms queued, a request for 800 ends here, while one for 200 replaces
    // it.
    if (it != s.due.end() && it->second <= deadline) {
        return;
    }
    try {
        Forget(s, client);
        s.due.emplace(client, deadline);
        s.queue.emplace(deadline, client);
    } catch (const std::bad_alloc&) {
        // The thread is woken anyway; this client's next write asks again.
        Forget(s, client);
    }
    s.changed.notify_all();
}

void LeaveSyncer(SyncerClient* client) {
    Syncer& s = TheSyncer();
    std::thread ended;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait(lock, [&] { return s.running != client; });
        Forget(s, client);
        if (--s.clients == 0) {
            s.stop = true;
            s.changed.notify_all();
            s.joining = true;
            // Moved out so that the join happens without the mutex, which Run must take again to
            // see `stop`. Until `joining` clears, JoinSyncer waits.
            ended = std::move(s.thread);
        }
    }
    if (ended.joinable()) {
        ended.join();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.joining = false;
        s.changed.notify_all();
    }
}

}  // namespace kavro
