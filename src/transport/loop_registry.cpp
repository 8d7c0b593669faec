// SPDX-License-Identifier: MIT
// Lock: the registry's mutex guards the map only; each loop state's mutex
// guards that state (see src/README.md, "Locks"). Neither is held while a
// handler runs.
#include "transport/loop_registry.h"

#include <new>
#include <unordered_map>

namespace kavro {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<struct mosquitto*, LoopStatePtr> states;
};

// Never destroyed: a loop thread that outlives main() may still look it up.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

LoopStatePtr FindLoopState(struct mosquitto* mosq) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.states.find(mosq);
    return found == registry.states.end() ? nullptr : found->second;
}

void ForgetLoopState(struct mosquitto* mosq) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.states.erase(mosq);
}

namespace {

template <typename Handler>
Handler HandlerOf(struct mosquitto* mosq, Handler TableHandlers::*member) {
    LoopStatePtr state = FindLoopState(mosq);
    if (state == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->handlers.*member;
}

void LogTrampoline(struct mosquitto* mosq, void* obj, int level, const char* str) {
    LoopStatePtr state = FindLoopState(mosq);
    if (state == nullptr) {
        return;
    }
    MosquittoLogHandler handler;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // libmosquitto's only word on a failed TLS handshake is this line.
        if (state->phase == AttemptPhase::Pending && state->attempt.tlsReason.empty()) {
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
    LoopStatePtr state = FindLoopState(mosq);
    if (state == nullptr) {
        return;
    }
    MosquittoConnectHandler handler;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The broker answered: a refusal is the connect handler's to report.
        state->phase = result == 0 ? AttemptPhase::Accepted : AttemptPhase::None;
        if (result == 0) {
            state->failedAttempts = 0;
        }
        handler = state->handlers.connect;
    }
    if (handler != nullptr) {
        handler(mosq, obj, result);
    }
}

void DisconnectTrampoline(struct mosquitto* mosq, void* obj, int result) {
    LoopStatePtr state = FindLoopState(mosq);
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
        } else if (state->phase != AttemptPhase::Accepted) {
            // An attempt that never got the broker's acceptance (refused,
            // failed handshake, no answer before the keep-alive): not a loss.
            return;
        }
        state->phase = AttemptPhase::None;
        handler = state->handlers.disconnect;
    }
    if (handler != nullptr) {
        handler(mosq, obj, result);
    }
}

void MessageTrampoline(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message) {
    if (MosquittoMessageHandler handler = HandlerOf(mosq, &TableHandlers::message)) {
        handler(mosq, obj, message);
    }
}

void SubscribeTrampoline(struct mosquitto* mosq, void* obj, int mid, int qosCount, const int* grantedQos) {
    if (MosquittoSubscribeHandler handler = HandlerOf(mosq, &TableHandlers::subscribe)) {
        handler(mosq, obj, mid, qosCount, grantedQos);
    }
}

void PublishTrampoline(struct mosquitto* mosq, void* obj, int mid) {
    if (MosquittoPublishHandler handler = HandlerOf(mosq, &TableHandlers::publish)) {
        handler(mosq, obj, mid);
    }
}

}  // namespace

// The state of a connection, made (with its trampolines) on first use.
// Throws std::bad_alloc.
LoopStatePtr AcquireLoopState(struct mosquitto* mosq) {
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.states.find(mosq);
        if (found != registry.states.end()) {
            return found->second;
        }
    }
    LoopStatePtr made = std::make_shared<LoopState>();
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

LoopStatePtr TryAcquireLoopState(struct mosquitto* mosq) {
    try {
        return AcquireLoopState(mosq);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void WakeLoop(const LoopState& state) {
    if (state.wakeFd >= 0) {
        uint64_t one = 1;
        (void)!write(state.wakeFd, &one, sizeof one);
    }
}

void WakeLoop(struct mosquitto* mosq) {
    if (LoopStatePtr state = mosq == nullptr ? nullptr : FindLoopState(mosq)) {
        WakeLoop(*state);
    }
}

}  // namespace kavro
