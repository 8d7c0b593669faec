// SPDX-License-Identifier: MIT
// Lock: the loop state's mutex (with its `wake`), around its fields only;
// never held while a handler runs or a thread is joined. The record of the
// retry waits has a mutex of its own, taken last and around it alone.
#include "transport/supervised_loop.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "transport/attempt_evidence.h"
#include "transport/backoff.h"
#include "transport/loop_registry.h"
#include "transport/table_lifetime.h"
#include "transport/tls_buffer.h"
#include "transport/tls_set_up.h"

namespace kavro {

namespace {

// Without a wake counter (none could be made) the loop looks this often for
// packets that other threads queued.
constexpr int kUnwokenLookMs = 1000;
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

std::atomic<unsigned long> sleepsSoFar{0};
std::atomic<unsigned long> socketWakesSoFar{0};

// The last waits before a reconnection that loops of this process chose.
constexpr size_t kRetryWaitsKept = 64;
std::mutex retryWaitsMutex;
std::vector<std::chrono::milliseconds> retryWaits;

void NoteRetryWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(retryWaitsMutex);
    try {
        if (retryWaits.size() == kRetryWaitsKept) {
            retryWaits.erase(retryWaits.begin());
        }
        retryWaits.push_back(wait);
    } catch (const std::bad_alloc&) {
        // Only a record of the waits; the wait itself goes on.
    }
}

// --- the loop thread ---

// When libmosquitto's keep-alive step has something to do next: send a
// PINGREQ, or give up on a broker that answered nothing (the CONNACK of an
// attempt, or the PINGRESP) for a whole keep-alive. It reckons in whole
// seconds of the monotonic clock from the last packet read and the last
// written, and acts once either is a keep-alive old; the loop notes both at
// the same resolution.
class KeepAliveClock {
public:
    using Clock = std::chrono::steady_clock;

    // A new attempt with a keep-alive of `keepAlive` seconds (0: none):
    // libmosquitto starts both times afresh.
    void Restart(int keepAlive, Clock::time_point now) {
        keepAlive_ = keepAlive;
        lastIn_ = lastOut_ = Seconds(now);
    }
    void Read(Clock::time_point now) { lastIn_ = Seconds(now); }
    void Wrote(Clock::time_point now) {
        // A PINGREQ (the only packet written when the connection was due)
        // starts the wait for its answer as libmosquitto does: from now.
        if (keepAlive_ > 0 && Seconds(now) >= Due()) {
            lastIn_ = Seconds(now);
        }
        lastOut_ = Seconds(now);
    }

    // How long the loop may sleep: until the keep-alive is due, or for ever
    // (-1) without one. Past due and still not acted on, libmosquitto's clock
    // has not turned to that second yet: the loop looks again a second on.
    int SleepMs(Clock::time_point now) const {
        if (keepAlive_ <= 0) {
            return -1;
        }
        const Clock::time_point due{std::chrono::seconds(Due())};
        if (due <= now) {
            return 1000;
        }
        // One millisecond on, so that the second has turned when it wakes.
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1;
    }

private:
    static long long Seconds(Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    }
    long long Due() const { return std::min(lastIn_, lastOut_) + keepAlive_; }

    int keepAlive_ = 0;  // at most 65535, so a sleep fits an int of milliseconds
    long long lastIn_ = 0;
    long long lastOut_ = 0;
};

// Waits until the socket `fd` can be read, or written when `write`, or the
// loop is woken, for `timeoutMs` at most (-1: no bound). A packet queued by
// another thread after the loop looked also bumps the wake counter, so no
// wake-up is lost. Gives what the socket showed.
short WaitForTraffic(LoopState& state, int fd, bool write, int timeoutMs) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {state.wakeFd, POLLIN, 0}};
    if (write) {
        fds[0].events |= POLLOUT;
    }
    nfds_t count = state.wakeFd >= 0 ? 2 : 1;
    if (state.wakeFd < 0 && (timeoutMs < 0 || timeoutMs > kUnwokenLookMs)) {
        timeoutMs = kUnwokenLookMs;
    }
    if (timeoutMs != 0) {
        sleepsSoFar.fetch_add(1, std::memory_order_relaxed);
    }
    if (poll(fds, count, timeoutMs) > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) {
        uint64_t wakes = 0;
        (void)!read(state.wakeFd, &wakes, sizeof wakes);
    }
    if (fds[0].revents != 0) {
        socketWakesSoFar.fetch_add(1, std::memory_order_relaxed);
    }
    return fds[0].revents;
}

// One pass on what the wait saw: libmosquitto's calls for a loop of one's
// own (read, write, the keep-alive). The read also takes the TLS handshake a
// step on while it is under way, whichever way the socket became ready; the
// write waits for the handshake. These are the steps of libmosquitto's own
// pass without its wait (a select, which fails on a descriptor past 1023)
// and its wake pipe, which the push path would pay for with two more system
// calls per message.
int Pass(struct mosquitto* mosq, short revents, bool buffered, bool* read, bool* wrote) {
    int result = MOSQ_ERR_SUCCESS;
    *read = buffered || revents != 0;
    if (*read) {
        result = mosquitto_loop_read(mosq, 1);
    }
    *wrote = false;
    if (result == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq)) {
        *wrote = true;
        result = mosquitto_loop_write(mosq, 1);
    }
    if (result == MOSQ_ERR_SUCCESS) {
        result = mosquitto_loop_misc(mosq);
    }
    return result;
}

bool StopNow(LoopState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    switch (state.run) {
        case LoopRun::NotRunning:
        case LoopRun::Running: return false;
        case LoopRun::StopGracefully:
            // With a disconnect to deliver, the loop runs until the
            // connection has closed (checked after each pass).
            return !state.disconnectRequested || std::chrono::steady_clock::now() >= state.gracefulDeadline;
        case LoopRun::StopNow: break;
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
        if (state.phase == AttemptPhase::Accepted) {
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
        if (state.phase != AttemptPhase::Accepted) {
            return;
        }
        state.phase = AttemptPhase::None;
        handler = state.handlers.disconnect;
    }
    if (handler != nullptr) {
        handler(mosq, mosquitto_userdata(mosq), result > 0 ? result : MOSQ_ERR_CONN_LOST);
    }
}

// The delay before the next attempt. With exponential backoff, a wait drawn
// below a ceiling that doubles with each failed attempt (ReconnectWait);
// otherwise as libmosquitto's own loop reckons it, spread (SpreadWait).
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
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    return kavro::SpreadWait(std::chrono::seconds(delay), draw(state.random));
}

bool Ending(const LoopState& state) { return state.run != LoopRun::Running || state.disconnectRequested; }

// False when a stop or a disconnect came during the wait.
bool WaitBeforeRetry(LoopState& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    if (Ending(state)) {
        return false;
    }
    const std::chrono::milliseconds delay = NextDelay(state);
    NoteRetryWait(delay);
    return !state.wake.wait_for(lock, delay, [&state] { return Ending(state); });
}

void FinishLoop(const LoopStatePtr& state, struct mosquitto* mosq) {
    MosquittoInterface* release;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->run = LoopRun::NotRunning;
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

int KeepAliveOf(LoopState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.keepAlive;
}

// A connection that has heard nothing from the broker for 1.4 keep-alives
// is lost: so a loss is told within one and a half, as the broker reckons it
// the other way, whatever the thread's scheduling adds. libmosquitto sends
// its PINGREQ once a keep-alive has passed without a packet coming in, and
// gives up only when a second whole keep-alive has passed without the
// PINGRESP: a link gone silent (a modem that lost its cell, a partition that
// drops packets without a reset) was noticed after up to two keep-alives.
// The PINGRESP has 0.4 keep-alives to come (2 s at libmosquitto's least).
// Before the broker has accepted the connection libmosquitto's own limit
// stands.
class SilenceWatch {
public:
    using Clock = std::chrono::steady_clock;

    void Restart(Clock::time_point now) { heard_ = now; }
    void Heard(Clock::time_point now) { heard_ = now; }
    // Milliseconds until the silence would be too long, within `timeoutMs`
    // (-1: none).
    int Bound(int timeoutMs, int keepAlive, bool accepted, Clock::time_point now) const {
        if (!accepted || keepAlive <= 0) {
            return timeoutMs;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(heard_ + Limit(keepAlive) - now).count();
        left = std::max<long long>(left, 0);
        return timeoutMs < 0 ? static_cast<int>(left) : static_cast<int>(std::min<long long>(timeoutMs, left));
    }
    bool TooLong(int keepAlive, bool accepted, Clock::time_point now) const {
        return accepted && keepAlive > 0 && now >= heard_ + Limit(keepAlive);
    }

private:
    static std::chrono::milliseconds Limit(int keepAlive) { return std::chrono::milliseconds(keepAlive * 1400L); }
    Clock::time_point heard_{};
};

bool Accepted(LoopState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.phase == AttemptPhase::Accepted;
}

void RunLoop(LoopStatePtr state, struct mosquitto* mosq) {
    using Clock = std::chrono::steady_clock;
    // The library's handlers run here; they must not destroy tables.
    kavro::MarkNetworkThread();
    // Until when the loop looks without sleeping (kLookingBeforeSleeping).
    Clock::time_point looking{};
    KeepAliveClock keepAlive;
    keepAlive.Restart(KeepAliveOf(*state), Clock::now());
    SilenceWatch silence;
    silence.Restart(Clock::now());
    while (!StopNow(*state)) {
        int result = MOSQ_ERR_NO_CONN;
        errno = 0;
        const int fd = mosquitto_socket(mosq);
        if (fd >= 0) {
            // What TLS has already read and decrypted never wakes a wait for
            // the socket, and libmosquitto's read takes only what a readable
            // socket holds: with such data the loop reads it at once.
            void* ssl = mosquitto_ssl_get(mosq);
            const bool buffered = kavro::TlsBufferedBytes(ssl) > 0;
            short revents = 0;
            const int seconds = KeepAliveOf(*state);
            const bool accepted = Accepted(*state);
            if (!buffered) {
                const Clock::time_point now = Clock::now();
                const int timeoutMs = now < looking ? 0 : keepAlive.SleepMs(now);
                const int handshake = kavro::TlsHandshakeWantsWrite(ssl);
                const bool write = handshake < 0 ? mosquitto_want_write(mosq) : handshake == 1;
                revents = WaitForTraffic(*state, fd, write, silence.Bound(timeoutMs, seconds, accepted, now));
            }
            if (buffered || (revents & POLLIN) != 0) {
                silence.Heard(Clock::now());
            } else if (silence.TooLong(seconds, accepted, Clock::now())) {
                // Lost: the read that follows reports it the usual way.
                (void)shutdown(fd, SHUT_RDWR);
                revents |= POLLIN;
            }
            errno = 0;
            bool read = false;
            bool wrote = false;
            result = Pass(mosq, revents, buffered, &read, &wrote);
            const Clock::time_point now = Clock::now();
            if (read) {
                keepAlive.Read(now);
                looking = now + kLookingBeforeSleeping;
            }
            if (wrote) {
                keepAlive.Wrote(now);
            }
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
            if (Ending(*state)) {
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
        keepAlive.Restart(KeepAliveOf(*state), Clock::now());
        silence.Restart(Clock::now());
        errno = 0;
        int reconnected = kavro::ConnectCall(mosq, [mosq] { return mosquitto_reconnect_async(mosq); });
        (void)EndConnectCall(*state, mosq, reconnected, errno);
    }
    FinishLoop(state, mosq);
}
}  // namespace

unsigned long NetworkLoopSleeps() { return sleepsSoFar.load(std::memory_order_relaxed); }
unsigned long NetworkLoopSocketWakes() { return socketWakesSoFar.load(std::memory_order_relaxed); }

std::vector<std::chrono::milliseconds> NetworkLoopRetryWaits() {
    std::lock_guard<std::mutex> lock(retryWaitsMutex);
    return retryWaits;
}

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
    if (state->run != LoopRun::NotRunning) {
        return MOSQ_ERR_INVAL;  // as libmosquitto: one loop per connection
    }
    if (state->thread.joinable()) {
        // A loop that ended by itself (a delivered disconnect, or a stop
        // asked for on its own thread): it has finished, or is about to.
        std::thread ended = std::move(state->thread);
        lock.unlock();
        ended.join();
        lock.lock();
        if (state->run != LoopRun::NotRunning || state->thread.joinable()) {
            return MOSQ_ERR_INVAL;  // started meanwhile by another thread
        }
    }
    // Publishing and subscribing from other threads only queue the packet
    // and wake the loop, which alone writes to the socket.
    mosquitto_threaded_set(mosq, true);
    state->run = LoopRun::Running;
    try {
        state->thread = std::thread(RunLoop, state, mosq);
    } catch (const std::system_error&) {
        state->run = LoopRun::NotRunning;
        return MOSQ_ERR_ERRNO;
    } catch (const std::bad_alloc&) {
        state->run = LoopRun::NotRunning;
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
    if (state->run == LoopRun::NotRunning) {
        // Ended by itself (a delivered disconnect): only the join is left.
    } else if (Flag(force)) {
        state->run = LoopRun::StopNow;
    } else if (state->run == LoopRun::Running) {
        state->run = LoopRun::StopGracefully;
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
