// SPDX-License-Identifier: MIT
// The evidence of a default table's connection attempt, gathered by its
// supervised loop, and the attempt told to the client once it has failed.
//
// Why failed attempts are gathered here: only the loop sees how an attempt
// ended (a refused socket, a TLS alert, a lookup that failed), and
// libmosquitto reports none of it through a handler. Each attempt that ends
// before the broker answered is described once (attempt_failure.h) and
// handed to the client state's attemptFailed handler; a connect call that
// fails for such a cause is an attempt like any other, so the loop reports it
// and tries again.
#ifndef KAVRO_TRANSPORT_ATTEMPT_EVIDENCE_H
#define KAVRO_TRANSPORT_ATTEMPT_EVIDENCE_H

#include "transport/loop_state.h"

namespace kavro {

// Starts the record of an attempt; call before its connect call.
void BeginAttempt(LoopState& state);
// Notes what the connect call of the attempt returned (`error`: the errno it
// left). A result that only says the attempt failed (no connection, TLS,
// lookup) is kept for the loop, which reports it; the call itself then
// counts as made (MOSQ_ERR_SUCCESS is returned).
int EndConnectCall(LoopState& state, struct mosquitto* mosq, int result, int error);
// While an attempt is pending: notes whether its TLS handshake has got as
// far as the device's side being done.
void NoteHandshake(LoopState& state, struct mosquitto* mosq);
// Tells the pending attempt as failed, with the pass that ended it, to the
// client whose connection it is (none for a program's own table).
void TellFailedAttempt(LoopState& state, struct mosquitto* mosq, int result, int error);

}  // namespace kavro

#endif
