// SPDX-License-Identifier: MIT
// Locks: the checking thread's lock (process-wide) guards the queue, the
// count of clients and the thread; it is a leaf, taken inside a client's lock
// and never around a client's work, a client's lock or a join.
#include "core/checker.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

#include "core/client_record.h"
#include "core/client_state.h"

namespace kavro {
namespace {

struct Checker {
    std::mutex mutex;
    std::condition_variable changed;
    // Each client's time, and the clients by time.
    std::map<KAVRO_Client*, CheckerClock::time_point> due;
    std::multimap<CheckerClock::time_point, KAVRO_Client*> queue;
    size_t clients = 0;
    // The client whose work runs now, on the thread.
    KAVRO_Client* running = nullptr;
    bool stop = false;
    // A thread runs the loop (until it has seen `stop`), and its id.
    bool alive = false;
    std::thread::id id;
    // The last client's leave is joining the thread.
    bool joining = false;
    std::thread thread;
};

Checker& TheChecker() {
    // Never destroyed (it outlives every static destructor), and made
    // without an allocation, which could fail inside a client's start.
    alignas(Checker) static unsigned char storage[sizeof(Checker)];
    static Checker* checker = new (storage) Checker;
    return *checker;
}

void Forget(Checker& c, KAVRO_Client* client) {
    auto it = c.due.find(client);
    if (it == c.due.end()) {
        return;
    }
    auto range = c.queue.equal_range(it->second);
    for (auto q = range.first; q != range.second; ++q) {
        if (q->second == client) {
            c.queue.erase(q);
            break;
        }
    }
    c.due.erase(it);
}

void Run() {
    Checker& c = TheChecker();
    std::unique_lock<std::mutex> lock(c.mutex);
    while (!c.stop) {
        if (c.queue.empty()) {
            c.changed.wait(lock);
            continue;
        }
        auto first = c.queue.begin();
        // A copy: the entry may be gone by the time the wait reads it.
        const CheckerClock::time_point time = first->first;
        if (time > CheckerClock::now()) {
            c.changed.wait_until(lock, time);
            continue;
        }
        KAVRO_Client* client = first->second;
        Forget(c, client);
        c.running = client;
        lock.unlock();
        // The client cannot go meanwhile: its stop waits for this work.
        if (client->state->handlers.checksDue != nullptr) {
            client->state->handlers.checksDue(client);
        }
        lock.lock();
        c.running = nullptr;
        c.changed.notify_all();
    }
    c.alive = false;
    // Stopped by a leave that could not join it (it was running a work):
    // nobody joins it, it ends by itself.
    if (!c.joining) {
        c.thread.detach();
    }
    c.changed.notify_all();
}

bool OnTheThread(const Checker& c) { return c.alive && c.id == std::this_thread::get_id(); }

// A child of fork() has no thread but the one that forked: the checking
// thread is not there to serve it, to be waited for or to be joined (a join
// of the parent's thread would never return). The lock is held across the
// fork, so the child's copy is in a known state, and made anew there.
void BeforeFork() { TheChecker().mutex.lock(); }
void AfterForkInParent() { TheChecker().mutex.unlock(); }
void AfterForkInChild() {
    Checker& c = TheChecker();
    new (&c.mutex) std::mutex;
    new (&c.changed) std::condition_variable;
    // The parent's thread handle means nothing here, and is dropped without
    // its destructor (which would end the process for a joinable handle).
    new (&c.thread) std::thread;
    c.running = nullptr;
    c.joining = false;
    c.alive = false;
    c.stop = false;
    c.id = std::thread::id();
}

// Under the lock: a client whose checks run and no thread to serve them (in
// a child of fork()) starts one.
bool StartThreadLocked(Checker& c) {
    try {
        c.stop = false;
        c.thread = std::thread(Run);
        c.id = c.thread.get_id();
        c.alive = true;
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

bool JoinChecker() {
    Checker& c = TheChecker();
    std::unique_lock<std::mutex> lock(c.mutex);
    // A thread being joined is idle and ends at once; another starts after.
    c.changed.wait(lock, [&] { return !c.joining; });
    static bool forkHandled = false;
    if (!forkHandled) {
        forkHandled = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    }
    if (c.alive) {
        // Stopped while it finishes a work: it goes on serving instead.
        c.stop = false;
    } else if (!StartThreadLocked(c)) {
        return false;
    }
    ++c.clients;
    return true;
}

void LeaveChecker() {
    Checker& c = TheChecker();
    std::thread ended;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.clients == 0 || --c.clients > 0) {
            return;
        }
        c.stop = true;
        c.changed.notify_all();
        // Idle, it ends at once and is joined; running a work (of a client
        // that stopped from inside it, or any other), it is not waited for.
        if (c.running == nullptr && !OnTheThread(c) && c.thread.joinable()) {
            c.joining = true;
            ended = std::move(c.thread);
        }
    }
    if (ended.joinable()) {
        ended.join();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.joining = false;
        c.id = std::thread::id();
        c.changed.notify_all();
    }
}

void ScheduleChecksLocked(KAVRO_Client* client) {
    const ClientState::CheckingThread& checking = client->state->checking;
    if (!checking.Runs()) {
        return;
    }
    CheckerClock::time_point time = checking.nextCheck;
    if (checking.renewalTimer && *checking.renewalTimer < time) {
        time = *checking.renewalTimer;
    }
    Checker& c = TheChecker();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.due.find(client);
    if (it != c.due.end() && it->second == time) {
        return;
    }
    Forget(c, client);
    try {
        auto queued = c.queue.emplace(time, client);
        try {
            c.due.emplace(client, time);
        } catch (const std::bad_alloc&) {
            // Half a pair would outlive the client's stop.
            c.queue.erase(queued);
            throw;
        }
    } catch (const std::bad_alloc&) {
        // Without memory for its time the client's checks wait for its next
        // change of time (a start, the renewal's timer).
    }
    c.changed.notify_all();
}

void ArmRenewalTimerLocked(KAVRO_Client* client, CheckerClock::time_point due) {
    client->state->checking.renewalTimer = due;
    ScheduleChecksLocked(client);
}

void ForgetChecks(KAVRO_Client* client) {
    Checker& c = TheChecker();
    std::unique_lock<std::mutex> lock(c.mutex);
    Forget(c, client);
    if (c.running == client && OnTheThread(c)) {
        return;
    }
    c.changed.wait(lock, [&] { return c.running != client; });
}

bool InChecksOf(KAVRO_Client* client) {
    Checker& c = TheChecker();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.running == client && OnTheThread(c);
}

std::thread::id CheckerThreadId() {
    Checker& c = TheChecker();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.alive ? c.id : std::thread::id();
}

}  // namespace kavro
