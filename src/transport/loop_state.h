// SPDX-License-Identifier: MIT
// The state that the default table keeps per MQTT client object: the
// handlers behind its trampolines, its loop thread and stop request, the
// phase of the current attempt (the loop needs it to tell a loss from a
// failed attempt), the reconnection delays and the evidence of the attempt
// under way. Kept in a registry keyed by the struct mosquitto*
// (loop_registry.h), not in the table, whose layout is fixed and which may
// be the caller's own.
#ifndef KAVRO_TRANSPORT_LOOP_STATE_H
#define KAVRO_TRANSPORT_LOOP_STATE_H

#include <mosquitto.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "transport/attempt_failure.h"
#include "transport/mosquitto_interface.h"

namespace kavro {

inline struct mosquitto* MosqOf(MosquittoInterface* table) { return static_cast<struct mosquitto*>(table->mosq); }
inline bool Flag(int value) { return value != 0; }

// The handlers that the slots of a default table set, called by its
// trampolines.
struct TableHandlers {
    MosquittoLogHandler log = nullptr;
    MosquittoConnectHandler connect = nullptr;
    MosquittoDisconnectHandler disconnect = nullptr;
    MosquittoMessageHandler message = nullptr;
    MosquittoSubscribeHandler subscribe = nullptr;
    MosquittoPublishHandler publish = nullptr;
};

// Where the loop thread is: not running (never started, or finished), or
// running, possibly asked to end (graceful: a requested disconnect is
// delivered first, within gracefulDeadline; now: at once).
enum class LoopRun { NotRunning, Running, StopGracefully, StopNow };

// Where the current connection is, as the loop sees it: no attempt under
// way, an attempt that the broker has not answered yet (its evidence is
// gathered and told once if it fails), or a connection that the broker
// accepted (its end is a loss, reported once). Whether the client is
// connected is the client's own link state; this only tells the loop a loss
// from a failed attempt.
enum class AttemptPhase { None, Pending, Accepted };

struct LoopState {
    LoopState() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~LoopState() {
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
    LoopState(const LoopState&) = delete;
    LoopState& operator=(const LoopState&) = delete;

    // Bumped after a packet was queued or a stop asked for, so that the loop
    // stops waiting; -1 when none could be made (the loop then wakes once a
    // second to look, and a queued packet waits for that).
    const int wakeFd;

    std::mutex mutex;  // guards every field below; never held while calling out
    std::condition_variable wake;
    TableHandlers handlers;

    std::thread thread;  // joinable until joined by a stop, a start or the destroy
    std::thread::id loopThread;
    LoopRun run = LoopRun::NotRunning;
    std::chrono::steady_clock::time_point gracefulDeadline;

    // A disconnect was asked for: the loop ends once the connection has
    // closed, instead of reconnecting.
    bool disconnectRequested = false;
    AttemptPhase phase = AttemptPhase::None;
    int keepAlive = 0;  // seconds, as given to the connect call; 0: none
    unsigned int failedAttempts = 0;
    unsigned int reconnectDelay = 1;
    unsigned int reconnectDelayMax = 1;
    bool exponentialBackoff = false;
    // Each connection draws its own waits: devices that lost one broker at
    // one moment spread their attempts.
    std::minstd_rand random{static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ reinterpret_cast<uintptr_t>(this))};

    // What was seen of the pending attempt.
    kavro::AttemptEvidence attempt;
    std::string host;
    int port = 0;

    // Set when the table was destroyed on its own loop thread: the thread
    // releases it once its loop has ended.
    MosquittoInterface* releaseOnExit = nullptr;
};

using LoopStatePtr = std::shared_ptr<LoopState>;

}  // namespace kavro

#endif
