// SPDX-License-Identifier: MIT
// The default connection table: each operation forwards to libmosquitto with
// the table's MQTT client object. The network loop (supervised_loop.h), the
// trampolines over the registry of loop states (loop_registry.h) and the
// evidence of failed attempts (attempt_evidence.h) are files of their own.
#include "transport/mosquitto_wrapper.h"

#include <errno.h>
#include <stdlib.h>

#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "transport/attempt_evidence.h"
#include "transport/loop_registry.h"
#include "transport/supervised_loop.h"
#include "transport/tls_set_up.h"

namespace {

using kavro::BeginAttempt;
using kavro::EndConnectCall;
using kavro::FindLoopState;
using kavro::Flag;
using kavro::ForgetLoopState;
using kavro::LoopRun;
using kavro::LoopStatePtr;
using kavro::MosqOf;
using kavro::TableHandlers;
using kavro::TryAcquireLoopState;
using kavro::WakeLoop;

int MosquittoTlsSet(MosquittoInterface* table, const char* caFile, const char* caPath, const char* certFile,
                    const char* keyFile, int (*pwCallback)(char*, int, int, void*)) {
    return mosquitto_tls_set(MosqOf(table), caFile, caPath, certFile, keyFile, pwCallback);
}
int MosquittoTlsInsecureSet(MosquittoInterface* table, int value) {
    return mosquitto_tls_insecure_set(MosqOf(table), Flag(value));
}
int MosquittoConnectAsync(MosquittoInterface* table, const char* host, int port, int keepAlive) {
    struct mosquitto* mosq = MosqOf(table);
    LoopStatePtr state = mosq != nullptr ? TryAcquireLoopState(mosq) : nullptr;
    if (state == nullptr) {
        return kavro::ConnectCall(mosq, [&] { return mosquitto_connect_async(mosq, host, port, keepAlive); });
    }
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->disconnectRequested = false;
        state->phase = kavro::AttemptPhase::None;
        state->keepAlive = keepAlive;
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
    int result = kavro::ConnectCall(mosq, [&] { return mosquitto_connect_async(mosq, host, port, keepAlive); });
    return EndConnectCall(*state, mosq, result, errno);
}
int MosquittoDisconnect(MosquittoInterface* table) {
    struct mosquitto* mosq = MosqOf(table);
    LoopStatePtr state = mosq == nullptr ? nullptr : TryAcquireLoopState(mosq);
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
    int result = mosquitto_subscribe(MosqOf(table), mid, sub, qos);
    WakeLoop(MosqOf(table));
    return result;
}
int MosquittoPublish(MosquittoInterface* table, int* mid, const char* topic, int payloadLen, const void* payload,
                     int qos, int retain) {
    int result = mosquitto_publish(MosqOf(table), mid, topic, payloadLen, payload, qos, Flag(retain));
    WakeLoop(MosqOf(table));
    return result;
}
int MosquittoReconnectDelaySet(MosquittoInterface* table, unsigned int reconnectDelay, unsigned int reconnectDelayMax,
                               int reconnectExponentialBackoff) {
    struct mosquitto* mosq = MosqOf(table);
    int result =
        mosquitto_reconnect_delay_set(mosq, reconnectDelay, reconnectDelayMax, Flag(reconnectExponentialBackoff));
    if (result == MOSQ_ERR_SUCCESS && mosq != nullptr) {
        if (LoopStatePtr state = TryAcquireLoopState(mosq)) {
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
void SetHandler(MosquittoInterface* table, Handler TableHandlers::*member, Handler handler) {
    struct mosquitto* mosq = MosqOf(table);
    if (mosq == nullptr) {
        return;
    }
    if (LoopStatePtr state = TryAcquireLoopState(mosq)) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->handlers.*member = handler;
    }
}

void MosquittoLogCallbackSet(MosquittoInterface* table, MosquittoLogHandler handler) {
    SetHandler(table, &TableHandlers::log, handler);
}
void MosquittoConnectCallbackSet(MosquittoInterface* table, MosquittoConnectHandler handler) {
    SetHandler(table, &TableHandlers::connect, handler);
}
void MosquittoDisconnectConnectCallbackSet(MosquittoInterface* table, MosquittoDisconnectHandler handler) {
    SetHandler(table, &TableHandlers::disconnect, handler);
}
void MosquittMessageCallbackSet(MosquittoInterface* table, MosquittoMessageHandler handler) {
    SetHandler(table, &TableHandlers::message, handler);
}
void MosquittoSubscribeCallbackSet(MosquittoInterface* table, MosquittoSubscribeHandler handler) {
    SetHandler(table, &TableHandlers::subscribe, handler);
}
void MosquittoPublishCallbackSet(MosquittoInterface* table, MosquittoPublishHandler handler) {
    SetHandler(table, &TableHandlers::publish, handler);
}

void FillDefaultOperations(MosquittoInterface* table) {
    table->mosquittoLoopStartFunction = kavro::SupervisedLoopStart;
    table->mosquittoLoopStopFunction = kavro::SupervisedLoopStop;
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
    if (TryAcquireLoopState(mosq) == nullptr) {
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
    struct mosquitto* mosq = MosqOf(mosqInterface);
    if (mosq == nullptr) {
        free(mosqInterface);
        return;
    }
    if (LoopStatePtr state = FindLoopState(mosq)) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->run != LoopRun::NotRunning) {
            state->run = LoopRun::StopNow;
        }
        state->wake.notify_all();
        WakeLoop(*state);
        if (state->run != LoopRun::NotRunning && state->loopThread == std::this_thread::get_id()) {
            // Destroyed from inside one of its own handlers: the MQTT object
            // is still in use below this call. The thread is let go and
            // releases the table when its loop pass returns; no handler of
            // the table is called any more.
            state->handlers = TableHandlers();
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
        ForgetLoopState(mosq);
    }
    mosquitto_destroy(mosq);
    free(mosqInterface);
}

void MosquittoLibInit(void) { (void)mosquitto_lib_init(); }

void MosquittoLibCleanup(void) { (void)mosquitto_lib_cleanup(); }

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(CreateMosquittoClient);
KAVRO_INTERNAL_VERSIONS(DestroyMosquittoClient);
KAVRO_INTERNAL_VERSIONS(MosquittoLibCleanup);
KAVRO_INTERNAL_VERSIONS(MosquittoLibInit);
