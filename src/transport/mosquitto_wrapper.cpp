// SPDX-License-Identifier: MIT
// The default connection table: each operation forwards to libmosquitto with
// the table's MQTT client object; the network loop is the library's own.
//
// Why the loop is supervised here: libmosquitto 2.0.11 (over OpenSSL 3) ends
// its own network thread for good after an unclean TLS close (a killed peer
// or a cut link reads as "unexpected eof", which it takes as fatal), and after
// a refused first attempt its TLS handshake keeps retrying the dead socket
// until the keep-alive runs out. A device must be back within a second or two
// of its broker, whatever the loss, so the loop operations run mosquitto_loop
// on a thread of the library's own and restart the connection themselves.
//
// Where the per-connection state lives: in a registry keyed by the
// struct mosquitto*, not in the table, whose layout is fixed and which may be
// the caller's own (CreateMosquittoClient then only fills its slots). Tables
// made here get their entry at creation; a caller's table gets it from the
// first slot that needs it. DestroyMosquittoClient removes it.
//
// Why the six handlers go through trampolines: libmosquitto holds a
// non-recursive mutex while it calls a handler and takes it again to set one,
// so a handler that replaced a handler of its own connection would deadlock.
// The trampolines are installed once, when the entry is made, and the slots
// only swap the stored pointer. They also tell the loop whether the broker
// accepted the connection, which it needs to tell a lost connection (reported
// once through the disconnect handler) from a failed attempt (not a loss).
//
// Why failed attempts are gathered here: only the loop sees how an attempt
// ended (a refused socket, a TLS alert, a lookup that failed), and libmosquitto
// reports none of it through a handler. Each attempt that ends before the
// broker answered is described once (connection_attempt) and handed to the
// client record's onAttemptFailed; a connect call that fails for such a cause
// is an attempt like any other, so the loop reports it and tries again.
//
// Why the loop waits on the socket itself: mosquitto_loop shortens its wait
// to the next keep-alive message, and with a keep-alive of 0 (no keep-alive,
// the configuration's default) that moment is always past, so it never waits
// at all and an idle connection would take a whole core. The loop polls the
// socket, and a wake counter that the operations of other threads bump after
// they queued a packet, and then lets mosquitto_loop do one pass without
// waiting. Data that TLS holds already decrypted (SSL_pending) does not make
// the socket readable, so the loop does not wait while there is some.
#include "transport/mosquitto_wrapper.h"

#include "core/client_record.h"
#include "core/client_state.h"
#include "transport/attempt_failure.h"
#include "transport/backoff.h"
#include "transport/table_lifetime.h"
#include "transport/tls_buffer.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// A stop waits at most this long for the current mosquitto_loop pass.
constexpr int kLoopTimeoutMs = 200;
// A graceful stop lets the loop deliver a requested disconnect; this bounds
// the wait when the broker cannot be written to any more.
constexpr std::chrono::seconds kGracefulStopLimit(5);

struct mosquitto* Mosq(MosquittoInterface* table) {
    return static_cast<struct mosquitto*>(table->mosq);
}
bool Flag(int value) { return value != 0; }

struct Handlers {
    MosquittoLogHandler log = nullptr;
    MosquittoConnectHandler connect = nullptr;
    MosquittoDisconnectHandler disconnect = nullptr;
    MosquittoMessageHandler message = nullptr;
    MosquittoSubscribeHandler subscribe = nullptr;
    MosquittoPublishHandler publish = nullptr;
};

enum class StopRequest { None, Graceful, Force };

struct ConnectionState {
    ConnectionState() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ConnectionState() {
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // Bumped after a packet was queued or a stop asked for, so that the loop
    // stops waiting; -1 when none could be made (the loop then waits inside
    // mosquitto_loop, as libmosquitto's own would).
    const int wakeFd;

    std::mutex mutex;  // guards every field below; never held while calling out
    std::condition_variable wake;
    Handlers handlers;

    std::thread thread;  // joinable until joined by a stop, a start or the destroy
    std::thread::id loopThread;
    bool running = false;  // the loop thread has not finished yet
    StopRequest stop = StopRequest::None;
    std::chrono::steady_clock::time_point gracefulDeadline;

    bool disconnectRequested = false;
    bool connected = false;  // the broker accepted the current connection
    unsigned int failedAttempts = 0;
    unsigned int reconnectDelay = 1;
    unsigned int reconnectDelayMax = 1;
    bool exponentialBackoff = false;
    // Each connection draws its own waits: devices that lost one broker at
    // one moment spread their attempts.
    std::minstd_rand random{static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ reinterpret_cast<uintptr_t>(this))};

    // The attempt under way until the broker answers it or it fails, with
    // what was seen of it; told once through the record's onAttemptFailed.
    bool attemptPending = false;
    kavro::AttemptEvidence attempt;
    std::string host;
    int port = 0;

    // Set when the table was destroyed on its own loop thread: the thread
    // releases it once its loop has ended.
    MosquittoInterface* releaseOnExit = nullptr;
};

using StatePtr = std::shared_ptr<ConnectionState>;

struct Registry {
    std::mutex mutex;
    std::unordered_map<struct mosquitto*, StatePtr> states;
};

// Never destroyed: a loop thread that outlives main() may still look it up.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

StatePtr Lookup(struct mosquitto* mosq) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.states.find(mosq);
    return found == registry.states.end() ? nullptr : found->second;
}

void Forget(struct mosquitto* mosq) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.states.erase(mosq);
}

template <typename Handler>
Handler HandlerOf(struct mosquitto* mosq, Handler Handlers::*member) {
    StatePtr state = Lookup(mosq);
    if (state == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->handlers.*member;
}

void LogTrampoline(struct mosquitto* mosq, void* obj, int level, const char* str) {
    StatePtr state = Lookup(mosq);
    if (state == nullptr) {
        return;
    }
    MosquittoLogHandler handler;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // libmosquitto's only word on a failed TLS handshake is this line.
        if (state->attemptPending && state->attempt.tlsReason.empty()) {
            try {
                state->attempt.tlsReason = kavro::TlsReasonOfLogLine(str);
            } catch (const std::bad_alloc&) {
                // The attempt is still reported, without OpenSSL's words.
            }
        }
        handler = state->handlers.log;
    }
    if (handler != nullptr) {
        handler(mosq, obj, level, str);
    }
}

void ConnectTrampoline(struct mosquitto* mosq, void* obj, int result) {
    StatePtr state = Lookup(mosq);
    if (state == nullptr) {
        return;
    }
    MosquittoConnectHandler handler;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The broker answered: a refusal is the connect handler's to report.
        state->attemptPending = false;
        if (result == 0) {
            state->connected = true;
            state->failedAttempts = 0;
        }
        handler = state->handlers.connect;
    }
    if (handler != nullptr) {
        handler(mosq, obj, result);
    }
}

void DisconnectTrampoline(struct mosquitto* mosq, void* obj, int result) {
    StatePtr state = Lookup(mosq);
    if (state == nullptr) {
        return;
    }
    MosquittoDisconnectHandler handler;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (result == 0) {
            // Only a disconnect that was asked for reads as 0; the loop ends
            // instead of reconnecting, also when it was asked for behind the
            // table's back.
            state->disconnectRequested = true;
        } else if (!state->connected) {
            // An attempt that never got the broker's acceptance (refused,
            // failed handshake, no answer before the keep-alive): not a loss.
            return;
        }
        state->connected = false;
        handler = state->handlers.disconnect;
    }
    if (handler != nullptr) {
        handler(mosq, obj, result);
    }
}

void MessageTrampoline(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message) {
    if (MosquittoMessageHandler handler = HandlerOf(mosq, &Handlers::message)) {
        handler(mosq, obj, message);
    }
}

void SubscribeTrampoline(struct mosquitto* mosq, void* obj, int mid, int qosCount, const int* grantedQos) {
    if (MosquittoSubscribeHandler handler = HandlerOf(mosq, &Handlers::subscribe)) {
        handler(mosq, obj, mid, qosCount, grantedQos);
    }
}

void PublishTrampoline(struct mosquitto* mosq, void* obj, int mid) {
    if (MosquittoPublishHandler handler = HandlerOf(mosq, &Handlers::publish)) {
        handler(mosq, obj, mid);
    }
}

// The state of a connection, made (with its trampolines) on first use.
// Throws std::bad_alloc.
StatePtr Acquire(struct mosquitto* mosq) {
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.states.find(mosq);
        if (found != registry.states.end()) {
            return found->second;
        }
    }
    StatePtr made = std::make_shared<ConnectionState>();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto inserted = registry.states.emplace(mosq, made);
        if (!inserted.second) {
            return inserted.first->second;  // another thread made it meanwhile
        }
    }
    mosquitto_log_callback_set(mosq, LogTrampoline);
    mosquitto_connect_callback_set(mosq, ConnectTrampoline);
    mosquitto_disconnect_callback_set(mosq, DisconnectTrampoline);
    mosquitto_message_callback_set(mosq, MessageTrampoline);
    mosquitto_subscribe_callback_set(mosq, SubscribeTrampoline);
    mosquitto_publish_callback_set(mosq, PublishTrampoline);
    return made;
}

StatePtr TryAcquire(struct mosquitto* mosq) {
    try {
        return Acquire(mosq);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void WakeLoop(const ConnectionState& state) {
    if (state.wakeFd >= 0) {
        uint64_t one = 1;
        (void)!write(state.wakeFd, &one, sizeof one);
    }
}

void WakeLoop(struct mosquitto* mosq) {
    if (StatePtr state = mosq == nullptr ? nullptr : Lookup(mosq)) {
        WakeLoop(*state);
    }
}

// --- the loop thread ---

// Waits until the socket can be read, or written while libmosquitto has
// something to write, or the loop is woken, for kLoopTimeoutMs at most. A
// packet queued by another thread after the check below also bumps the wake
// counter, so no wake-up is lost.
void WaitForTraffic(ConnectionState& state, struct mosquitto* mosq) {
    int fd = mosquitto_socket(mosq);
    if (fd < 0) {
        return;  // nothing to wait on: the pass reports that there is no connection
    }
    struct pollfd fds[2] = {{state.wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (mosquitto_want_write(mosq)) {
        fds[1].events |= POLLOUT;
    }
    if (poll(fds, 2, kLoopTimeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!read(state.wakeFd, &count, sizeof count);
    }
}

bool StopNow(ConnectionState& state) {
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
bool ConnectionUsable(ConnectionState& state, struct mosquitto* mosq) {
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
void ReportUnreportedLoss(ConnectionState& state, struct mosquitto* mosq, int result) {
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

// Errors of a connect that TLS hides: libmosquitto's handshake on a refused
// socket fails quietly, and only errno still tells why.
bool IsConnectError(int error) {
    switch (error) {
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case ETIMEDOUT:
        case EADDRNOTAVAIL: return true;
        default: return false;
    }
}

// The result of the broker's certificate check, while the TLS object of the
// attempt is still there.
long VerifyResultOf(struct mosquitto* mosq) { return kavro::TlsVerifyResult(mosquitto_ssl_get(mosq)); }

// Starts the record of an attempt; call before its connect call.
void BeginAttempt(ConnectionState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.attemptPending = true;
    state.attempt = kavro::AttemptEvidence();
}

// Notes what the connect call of the attempt returned. A result that only
// says the attempt failed (no connection, TLS, lookup) is kept for the loop,
// which reports it; the call itself then counts as made.
int EndConnectCall(ConnectionState& state, struct mosquitto* mosq, int result, int error) {
    bool failed = result == MOSQ_ERR_ERRNO || result == MOSQ_ERR_EAI || result == MOSQ_ERR_TLS ||
                  result == MOSQ_ERR_CONN_LOST || result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_PROTOCOL;
    long verify = failed ? VerifyResultOf(mosq) : kavro::kTlsVerified;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (failed) {
        state.attempt.result = result;
        state.attempt.error = error;
        state.attempt.verifyResult = verify;
        return MOSQ_ERR_SUCCESS;
    }
    if (result == MOSQ_ERR_SUCCESS) {
        state.attempt.connectError = IsConnectError(error) ? error : 0;
    } else {
        state.attemptPending = false;  // not made at all: the caller is told
    }
    return result;
}

// While an attempt is pending: whether its TLS handshake has got as far as
// the device's side being done.
void NoteHandshake(ConnectionState& state, struct mosquitto* mosq) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.attemptPending || state.attempt.tlsStarted) {
            return;
        }
    }
    if (kavro::TlsHandshakeDone(mosquitto_ssl_get(mosq))) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.attempt.tlsStarted = true;
    }
}

// Reports the pending attempt as failed, with the pass that ended it.
void ReportFailedAttempt(ConnectionState& state, struct mosquitto* mosq, int result, int error) {
    try {
        long verify = VerifyResultOf(mosq);
        kavro::AttemptEvidence evidence;
        std::string host;
        int port = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.attemptPending) {
                return;
            }
            state.attemptPending = false;
            evidence = state.attempt;
            host = state.host;
            port = state.port;
        }
        if (evidence.result == MOSQ_ERR_SUCCESS) {
            evidence.result = result;
            evidence.error = error;
        }
        if (evidence.verifyResult == kavro::kTlsVerified) {
            evidence.verifyResult = verify;
        }
        std::string why;
        KAVRO_Error cause = kavro::DescribeFailedAttempt(evidence, host, port, &why);
        void* obj = mosquitto_userdata(mosq);
        if (!kavro::IsLiveClient(obj)) {
            return;  // not a client's connection: nobody to tell
        }
        auto* client = static_cast<KAVRO_Client*>(obj);
        if (client->state->handlers.attemptFailed != nullptr) {
            client->state->handlers.attemptFailed(client, mosq, cause, why.c_str());
        }
    } catch (const std::bad_alloc&) {
        // No memory for the words of the cause: this attempt goes untold.
    }
}

// The delay before the next attempt. With exponential backoff, a wait drawn
// below a ceiling that doubles with each failed attempt (ReconnectWait);
// otherwise as libmosquitto's own loop reckons it.
std::chrono::milliseconds NextDelay(ConnectionState& state) {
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
bool WaitBeforeRetry(ConnectionState& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    auto ended = [&state] { return state.stop != StopRequest::None || state.disconnectRequested; };
    if (ended()) {
        return false;
    }
    return !state.wake.wait_for(lock, NextDelay(state), ended);
}

void FinishLoop(const StatePtr& state, struct mosquitto* mosq) {
    MosquittoInterface* release;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = false;
        release = state->releaseOnExit;
    }
    if (release != nullptr) {
        // The table was destroyed from inside one of its handlers; its
        // thread was detached then, and nothing else refers to it any more.
        Forget(mosq);
        mosquitto_destroy(mosq);
        free(release);
    }
}

void RunLoop(StatePtr state, struct mosquitto* mosq) {
    // The library's handlers run here; they must not destroy tables.
    kavro::MarkNetworkThread();
    while (!StopNow(*state)) {
        int result;
        errno = 0;
        if (state->wakeFd >= 0) {
            // What TLS has already read and decrypted never wakes a wait for
            // the socket, and libmosquitto's pass reads only a readable
            // socket: with such data the loop reads it at once.
            const bool buffered = kavro::TlsBufferedBytes(mosquitto_ssl_get(mosq)) > 0;
            if (!buffered) {
                WaitForTraffic(*state, mosq);
            }
            errno = 0;
            result = mosquitto_loop(mosq, 0, 1);
            if (result == MOSQ_ERR_SUCCESS && buffered) {
                errno = 0;
                result = mosquitto_loop_read(mosq, 1);
            }
        } else {
            result = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
        }
        int error = errno;
        if (result == MOSQ_ERR_SUCCESS && ConnectionUsable(*state, mosq)) {
            NoteHandshake(*state, mosq);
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
        ReportFailedAttempt(*state, mosq, result, error);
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

// --- the fifteen operations ---

int MosquittoLoopStart(MosquittoInterface* table) {
    struct mosquitto* mosq = Mosq(table);
    if (mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    StatePtr state = TryAcquire(mosq);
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

int MosquittoLoopStop(MosquittoInterface* table, int force) {
    struct mosquitto* mosq = Mosq(table);
    StatePtr state = mosq == nullptr ? nullptr : Lookup(mosq);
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

int MosquittoTlsSet(MosquittoInterface* table, const char* caFile, const char* caPath, const char* certFile,
                    const char* keyFile, int (*pwCallback)(char*, int, int, void*)) {
    return mosquitto_tls_set(Mosq(table), caFile, caPath, certFile, keyFile, pwCallback);
}
int MosquittoTlsInsecureSet(MosquittoInterface* table, int value) {
    return mosquitto_tls_insecure_set(Mosq(table), Flag(value));
}
int MosquittoConnectAsync(MosquittoInterface* table, const char* host, int port, int keepAlive) {
    struct mosquitto* mosq = Mosq(table);
    StatePtr state = mosq != nullptr ? TryAcquire(mosq) : nullptr;
    if (state == nullptr) {
        return mosquitto_connect_async(mosq, host, port, keepAlive);
    }
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->disconnectRequested = false;
        state->connected = false;
        state->failedAttempts = 0;
        state->host = host != nullptr ? host : "";
        state->port = port;
    } catch (const std::bad_alloc&) {
        return MOSQ_ERR_NOMEM;
    }
    // Every MQTT packet is small, and a request's round trip takes several
    // of them in turn: with Nagle's algorithm each waits for the peer's
    // delayed acknowledgement (tens of milliseconds on loopback). The option
    // takes effect on the socket of this and every later attempt.
    (void)mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    BeginAttempt(*state);
    errno = 0;
    int result = mosquitto_connect_async(mosq, host, port, keepAlive);
    return EndConnectCall(*state, mosq, result, errno);
}
int MosquittoDisconnect(MosquittoInterface* table) {
    struct mosquitto* mosq = Mosq(table);
    StatePtr state = mosq == nullptr ? nullptr : TryAcquire(mosq);
    bool wasRequested = false;
    if (state != nullptr) {
        // Marked first, so that a loop between two attempts ends instead of
        // reconnecting (libmosquitto then answers "no connection").
        std::lock_guard<std::mutex> lock(state->mutex);
        wasRequested = state->disconnectRequested;
        state->disconnectRequested = true;
        state->wake.notify_all();
    }
    int result = mosquitto_disconnect(mosq);
    if (state != nullptr) {
        WakeLoop(*state);
    }
    if (state != nullptr && (result == MOSQ_ERR_INVAL || result == MOSQ_ERR_NOT_SUPPORTED)) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->disconnectRequested = wasRequested;
    }
    return result;
}
int MosquittoSubscribe(MosquittoInterface* table, int* mid, const char* sub, int qos) {
    int result = mosquitto_subscribe(Mosq(table), mid, sub, qos);
    WakeLoop(Mosq(table));
    return result;
}
int MosquittoPublish(MosquittoInterface* table, int* mid, const char* topic, int payloadLen, const void* payload,
                     int qos, int retain) {
    int result = mosquitto_publish(Mosq(table), mid, topic, payloadLen, payload, qos, Flag(retain));
    WakeLoop(Mosq(table));
    return result;
}
int MosquittoReconnectDelaySet(MosquittoInterface* table, unsigned int reconnectDelay, unsigned int reconnectDelayMax,
                               int reconnectExponentialBackoff) {
    struct mosquitto* mosq = Mosq(table);
    int result =
        mosquitto_reconnect_delay_set(mosq, reconnectDelay, reconnectDelayMax, Flag(reconnectExponentialBackoff));
    if (result == MOSQ_ERR_SUCCESS && mosq != nullptr) {
        if (StatePtr state = TryAcquire(mosq)) {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Never a delay of 0: the loop would spin on a broker that is away.
            state->reconnectDelay = reconnectDelay > 0 ? reconnectDelay : 1;
            state->reconnectDelayMax =
                reconnectDelayMax > state->reconnectDelay ? reconnectDelayMax : state->reconnectDelay;
            state->exponentialBackoff = Flag(reconnectExponentialBackoff);
        }
    }
    return result;
}

// Without memory for the state the handler cannot be installed; the
// operations have no result to say so.
template <typename Handler>
void SetHandler(MosquittoInterface* table, Handler Handlers::*member, Handler handler) {
    struct mosquitto* mosq = Mosq(table);
    if (mosq == nullptr) {
        return;
    }
    if (StatePtr state = TryAcquire(mosq)) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->handlers.*member = handler;
    }
}

void MosquittoLogCallbackSet(MosquittoInterface* table, MosquittoLogHandler handler) {
    SetHandler(table, &Handlers::log, handler);
}
void MosquittoConnectCallbackSet(MosquittoInterface* table, MosquittoConnectHandler handler) {
    SetHandler(table, &Handlers::connect, handler);
}
void MosquittoDisconnectConnectCallbackSet(MosquittoInterface* table, MosquittoDisconnectHandler handler) {
    SetHandler(table, &Handlers::disconnect, handler);
}
void MosquittMessageCallbackSet(MosquittoInterface* table, MosquittoMessageHandler handler) {
    SetHandler(table, &Handlers::message, handler);
}
void MosquittoSubscribeCallbackSet(MosquittoInterface* table, MosquittoSubscribeHandler handler) {
    SetHandler(table, &Handlers::subscribe, handler);
}
void MosquittoPublishCallbackSet(MosquittoInterface* table, MosquittoPublishHandler handler) {
    SetHandler(table, &Handlers::publish, handler);
}

void FillDefaultOperations(MosquittoInterface* table) {
    table->mosquittoLoopStartFunction = MosquittoLoopStart;
    table->mosquittoLoopStopFunction = MosquittoLoopStop;
    table->mosquittoTlsSetFunction = MosquittoTlsSet;
    table->mosquittoTlsInsecureSetFunction = MosquittoTlsInsecureSet;
    table->mosquittoConnectAsyncFunction = MosquittoConnectAsync;
    table->mosquittoDisconnectFunction = MosquittoDisconnect;
    table->mosquittoSubscribeFunction = MosquittoSubscribe;
    table->mosquittoPublishFunction = MosquittoPublish;
    table->mosquittoReconnectDelaySetFunction = MosquittoReconnectDelaySet;
    table->mosquittoLogCallbackSetFunction = MosquittoLogCallbackSet;
    table->mosquittoConnectCallbackSetFunction = MosquittoConnectCallbackSet;
    table->mosquittoDisconnectConnectCallbackSetFunction = MosquittoDisconnectConnectCallbackSet;
    table->mosquittMessageCallbackSetFunction = MosquittMessageCallbackSet;
    table->mosquittoSubscribeCallbackSetFunction = MosquittoSubscribeCallbackSet;
    table->mosquittoPublishCallbackSetFunction = MosquittoPublishCallbackSet;
}

}  // namespace

MosquittoInterface* CreateMosquittoClient(MosquittoInterface* mosqInterface, const char* id, int cleanSession,
                                          void* callBackParam) {
    if (mosqInterface != nullptr) {
        FillDefaultOperations(mosqInterface);
        return mosqInterface;
    }
    auto* table = static_cast<MosquittoInterface*>(calloc(1, sizeof(MosquittoInterface)));
    if (table == nullptr) {
        return nullptr;
    }
    struct mosquitto* mosq = mosquitto_new(id, Flag(cleanSession), callBackParam);
    if (mosq == nullptr) {
        int reason = errno;  // the callers read why mosquitto_new failed
        free(table);
        errno = reason;
        return nullptr;
    }
    if (TryAcquire(mosq) == nullptr) {
        mosquitto_destroy(mosq);
        free(table);
        errno = ENOMEM;
        return nullptr;
    }
    table->mosq = mosq;
    FillDefaultOperations(table);
    return table;
}

void DestroyMosquittoClient(MosquittoInterface* mosqInterface) {
    if (mosqInterface == nullptr) {
        return;
    }
    struct mosquitto* mosq = Mosq(mosqInterface);
    if (mosq == nullptr) {
        free(mosqInterface);
        return;
    }
    if (StatePtr state = Lookup(mosq)) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->stop = StopRequest::Force;
        state->wake.notify_all();
        WakeLoop(*state);
        if (state->running && state->loopThread == std::this_thread::get_id()) {
            // Destroyed from inside one of its own handlers: the MQTT object
            // is still in use below this call. The thread is let go and
            // releases the table when its loop pass returns; no handler of
            // the table is called any more.
            state->handlers = Handlers();
            state->releaseOnExit = mosqInterface;
            if (state->thread.joinable()) {
                state->thread.detach();
            }
            return;
        }
        std::thread loop = std::move(state->thread);
        lock.unlock();
        if (loop.joinable()) {
            loop.join();
        }
        Forget(mosq);
    }
    mosquitto_destroy(mosq);
    free(mosqInterface);
}

void MosquittoLibInit(void) { (void)mosquitto_lib_init(); }

void MosquittoLibCleanup(void) { (void)mosquitto_lib_cleanup(); }
