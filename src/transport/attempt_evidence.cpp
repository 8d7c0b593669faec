// SPDX-License-Identifier: MIT
// Lock: the loop state's mutex, around the evidence only; never while the
// client's handler runs.
#include "transport/attempt_evidence.h"

#include <errno.h>

#include <new>
#include <string>

#include "core/client_record.h"
#include "core/client_state.h"

namespace kavro {

namespace {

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

}  // namespace

void BeginAttempt(LoopState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.phase = AttemptPhase::Pending;
    state.attempt = kavro::AttemptEvidence();
}

// Notes what the connect call of the attempt returned. A result that only
// says the attempt failed (no connection, TLS, lookup) is kept for the loop,
// which reports it; the call itself then counts as made.
int EndConnectCall(LoopState& state, struct mosquitto* mosq, int result, int error) {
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
        state.phase = AttemptPhase::None;  // not made at all: the caller is told
    }
    return result;
}

// While an attempt is pending: whether its TLS handshake has got as far as
// the device's side being done.
void NoteHandshake(LoopState& state, struct mosquitto* mosq) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.phase != AttemptPhase::Pending || state.attempt.tlsStarted) {
            return;
        }
    }
    if (kavro::TlsHandshakeDone(mosquitto_ssl_get(mosq))) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.attempt.tlsStarted = true;
    }
}

// Reports the pending attempt as failed, with the pass that ended it.
void TellFailedAttempt(LoopState& state, struct mosquitto* mosq, int result, int error) {
    try {
        long verify = VerifyResultOf(mosq);
        kavro::AttemptEvidence evidence;
        std::string host;
        int port = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.phase != AttemptPhase::Pending) {
                return;
            }
            state.phase = AttemptPhase::None;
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

}  // namespace kavro
