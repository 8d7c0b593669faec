// SPDX-License-Identifier: MIT
// Lock: the loop state's mutex (with its `wake`), around its fields only;
// never held while a handler runs or a thread is joined.
#include "transport/supervised_loop.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "transport/attempt_evidence.h"
#include "transport/backoff.h"
#include "transport/loop_registry.h"
#include "transport/table_lifetime.h"
#include "transport/tls_buffer.h"

namespace kavro {

namespace {

// A stop waits at most this long for the current mosquitto_loop pass.
constexpr int kLoopTimeoutMs = 200;
// A graceful stop lets the loop deliver a requested disconnect; this bounds
// the wait when the broker cannot be written to any more.
constexpr std::chrono::seconds kGracefulStopLimit(5);

// After a pass that saw traffic, the loop goes on looking, without
// sleeping, for this long before it waits. Under a stream of
// acknowledgements the broker's next packet is a few microseconds away, and
// waking a sleeping thread for it takes longer than looking: a loop that
// slept after every pass lost 3 to 5 % of the QoS 2 push throughput of a
// bare libmosquitto client, whose own loop does not sleep either while its
// wake pipe holds a byte for each packet it queued. An idle connection
// sleeps once this has passed (each look a poll that returns at once).
// Longer is no better on an idle machine, and worse on a busy one: a thread
// that looks through a request's whole exchange (100 µs did) has used up
// its share of the CPU by the time the reply comes, and waits behind the
// other work for it (ping round trip beside a parallel build: 1.15 to 1.30x
// the bare client's at 100 µs, 1.02 to 1.06x at 30 µs).
constexpr std::chrono::microseconds kLookingBeforeSleeping(30);

// --- the loop thread ---

// Waits until the socket can be read, or written while libmosquitto has
// something to write, or the loop is woken, for `timeoutMs` at most. A
// packet queued by another thread after the check below also bumps the wake
// counter, so no wake-up is lost. Gives what the socket showed (0 when there
// was none to wait on).
short WaitForTraffic(LoopState& state, struct mosquitto* mosq, int timeoutMs) {
    int fd = mosquitto_socket(mosq);
    if (fd < 0) {
        return 0;  // nothing to wait on: the pass reports that there is no connection
    }
    struct pollfd fds[2] = {{state.wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (mosquitto_want_write(mosq)) {
        fds[1].events |= POLLOUT;
    }
    if (poll(fds, 2, timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!read(state.wakeFd, &count, sizeof count);
    }
    return fds[1].revents;
}

// One pass of a connection that the broker has accepted, on what the wait
// saw: libmosquitto's calls for a loop of one's own (read, write, the
// keep-alive), the same steps as its own pass without that pass's second
// wait (a select) and its wake pipe, which the push path would pay for with
// two more system calls per message.
int ConnectedPass(struct mosquitto* mosq, short revents, bool buffered) {
    int result = MOSQ_ERR_SUCCESS;
    if (buffered || (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        result = mosquitto_loop_read(mosq, 1);
    }
    if (result == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq)) {
        result = mosquitto_loop_write(mosq, 1);
    }
    if (result == MOSQ_ERR_SUCCESS) {
        result = mosquitto_loop_misc(mosq);
    }
    return result;
}

bool StopNow(LoopState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    switch (state.stop) {
        case StopRequest::None: return false;
        case StopRequest::Graceful:
            // With a disconnect to deliver, the loop runs until the
            // connection has closed (checked after each pass).
            return !state.disconnectRequested || std::chrono::steady_clock::now() >= state.gracefulDeadline;
        case StopRequest::Force: break;
    }
    return true;
}

// Whether the connection may still carry traffic after a pass that returned
// success. Before the broker has accepted it, a socket that the kernel has
// already closed (refused, reset) is an attempt that failed: libmosquitto
// would keep retrying its handshake on it until the keep-alive ran out.
bool ConnectionUsable(LoopState& state, struct mosquitto* mosq) {
    int fd = mosquitto_socket(mosq);
    if (fd < 0) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.connected) {
            return true;  // libmosquitto notices and reports a loss itself
        }
    }
    struct pollfd probe = {fd, 0, 0};
    return !(poll(&probe, 1, 0) == 1 && (probe.revents & (POLLHUP | POLLERR)) != 0);
}

// A connection that ended without its disconnect handler (an error of the
// loop itself) is still reported, so that each loss is seen once.
void ReportUnreportedLoss(LoopState& state, struct mosquitto* mosq, int result) {
    MosquittoDisconnectHandler handler;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.connected) {
            return;
        }
        state.connected = false;
        handler = state.handlers.disconnect;
    }
    if (handler != nullptr) {
        handler(mosq, mosquitto_userdata(mosq), result > 0 ? result : MOSQ_ERR_CONN_LOST);
    }
}

// The delay before the next attempt. With exponential backoff, a wait drawn
// below a ceiling that doubles with each failed attempt (ReconnectWait);
// otherwise as libmosquitto's own loop reckons it.
std::chrono::milliseconds NextDelay(LoopState& state) {
    if (state.exponentialBackoff && state.reconnectDelayMax > 1) {
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        return kavro::ReconnectWait(state.failedAttempts++, state.reconnectDelayMax, draw(state.random));
    }
    unsigned long delay = state.reconnectDelay;
    if (state.reconnectDelayMax > state.reconnectDelay) {
        unsigned long n = state.failedAttempts + 1UL;
        delay = state.exponentialBackoff ? delay * n * n : delay * n;
    }
    if (delay > state.reconnectDelayMax) {
        delay = state.reconnectDelayMax;
    } else {
        ++state.failedAttempts;
    }
    return std::chrono::seconds(delay);
}

// False when a stop or a disconnect came during the wait.
bool WaitBeforeRetry(LoopState& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    auto ended = [&state] { return state.stop != StopRequest::None || state.disconnectRequested; };
    if (ended()) {
        return false;
    }
    return !state.wake.wait_for(lock, NextDelay(state), ended);
}

void FinishLoop(const LoopStatePtr& state, struct mosquitto* mosq) {
    MosquittoInterface* release;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = false;
        release = state->releaseOnExit;
    }
    if (release != nullptr) {
        // The table was destroyed from inside one of its handlers; its
        // thread was detached then, and nothing else refers to it any more.
        ForgetLoopState(mosq);
        mosquitto_destroy(mosq);
        free(release);
    }
}

void RunLoop(LoopStatePtr state, struct mosquitto* mosq) {
    // The library's handlers run here; they must not destroy tables.
    kavro::MarkNetworkThread();
    // Until when the loop looks without sleeping (kLookingBeforeSleeping).
    std::chrono::steady_clock::time_point looking{};
    while (!StopNow(*state)) {
        int result;
        errno = 0;
        if (state->wakeFd >= 0) {
            // What TLS has already read and decrypted never wakes a wait for
            // the socket, and libmosquitto's pass reads only a readable
            // socket: with such data the loop reads it at once.
            const bool buffered = kavro::TlsBufferedBytes(mosquitto_ssl_get(mosq)) > 0;
            short revents = 0;
            if (!buffered) {
                const bool look = std::chrono::steady_clock::now() < looking;
                revents = WaitForTraffic(*state, mosq, look ? 0 : kLoopTimeoutMs);
            }
            if (buffered || revents != 0) {
                looking = std::chrono::steady_clock::now() + kLookingBeforeSleeping;
            }
            bool connected = false;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                connected = state->connected;
            }
            errno = 0;
            if (connected) {
                result = ConnectedPass(mosq, revents, buffered);
            } else {
                // Connecting (the TLS handshake, the CONNACK): libmosquitto's
                // own pass.
                result = mosquitto_loop(mosq, 0, 1);
                if (result == MOSQ_ERR_SUCCESS && buffered) {
                    errno = 0;
                    result = mosquitto_loop_read(mosq, 1);
                }
            }
        } else {
            result = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
        }
        int error = errno;
        // Also after a pass that ends the attempt: a broker that refuses the
        // device's certificate may reset the connection right after the
        // pass that finished the handshake, before the socket is probed.
        NoteHandshake(*state, mosq);
        if (result == MOSQ_ERR_SUCCESS && ConnectionUsable(*state, mosq)) {
            continue;
        }
        // No connection now: closed on request, lost, refused, or an attempt
        // that failed (including a reconnect that could not even start,
        // which the next pass shows as "no connection").
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->disconnectRequested || state->stop != StopRequest::None) {
                break;
            }
        }
        ReportUnreportedLoss(*state, mosq, result);
        TellFailedAttempt(*state, mosq, result, error);
        if (!WaitBeforeRetry(*state)) {
            break;
        }
        // Non-blocking, so that a stop never waits for a TCP connect; the
        // loop performs the connection.
        BeginAttempt(*state);
        errno = 0;
        int reconnected = mosquitto_reconnect_async(mosq);
        (void)EndConnectCall(*state, mosq, reconnected, errno);
    }
    FinishLoop(state, mosq);
}
}  // namespace

int SupervisedLoopStart(MosquittoInterface* table) {
    struct mosquitto* mosq = MosqOf(table);
    if (mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    LoopStatePtr state = TryAcquireLoopState(mosq);
    if (state == nullptr) {
        return MOSQ_ERR_NOMEM;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->running) {
        return MOSQ_ERR_INVAL;  // as libmosquitto: one loop per connection
    }
    if (state->thread.joinable()) {
        // A loop that ended by itself (a delivered disconnect, or a stop
        // asked for on its own thread): it has finished, or is about to.
        std::thread ended = std::move(state->thread);
        lock.unlock();
        ended.join();
        lock.lock();
        if (state->running || state->thread.joinable()) {
            return MOSQ_ERR_INVAL;  // started meanwhile by another thread
        }
    }
    // Publishing and subscribing from other threads only queue the packet
    // and wake the loop, which alone writes to the socket.
    mosquitto_threaded_set(mosq, true);
    state->stop = StopRequest::None;
    state->running = true;
    try {
        state->thread = std::thread(RunLoop, state, mosq);
    } catch (const std::system_error&) {
        state->running = false;
        return MOSQ_ERR_ERRNO;
    } catch (const std::bad_alloc&) {
        state->running = false;
        return MOSQ_ERR_NOMEM;
    }
    state->loopThread = state->thread.get_id();
    return MOSQ_ERR_SUCCESS;
}

int SupervisedLoopStop(MosquittoInterface* table, int force) {
    struct mosquitto* mosq = MosqOf(table);
    LoopStatePtr state = mosq == nullptr ? nullptr : FindLoopState(mosq);
    if (state == nullptr) {
        return MOSQ_ERR_INVAL;  // as libmosquitto when no loop runs
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->thread.joinable()) {
        return MOSQ_ERR_INVAL;
    }
    if (Flag(force)) {
        state->stop = StopRequest::Force;
    } else if (state->stop == StopRequest::None) {
        state->stop = StopRequest::Graceful;
        state->gracefulDeadline = std::chrono::steady_clock::now() + kGracefulStopLimit;
    }
    state->wake.notify_all();
    WakeLoop(*state);
    if (state->loopThread == std::this_thread::get_id()) {
        // Called from one of its handlers: the thread cannot wait for
        // itself. It ends once the handler has returned, and is joined by
        // the next start or stop, or by the destroy.
        return MOSQ_ERR_SUCCESS;
    }
    std::thread loop = std::move(state->thread);
    lock.unlock();
    loop.join();
    return MOSQ_ERR_SUCCESS;
}

}  // namespace kavro
