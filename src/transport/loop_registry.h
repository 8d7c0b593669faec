// SPDX-License-Identifier: MIT
// The process-wide registry of the default tables' loop states, and the
// trampolines: the six libmosquitto handlers installed once per MQTT client
// object, which call the handlers its table's slots set.
//
// Why trampolines: libmosquitto holds a non-recursive mutex while it calls a
// handler and takes it again to set one, so a handler that replaced a
// handler of its own connection would deadlock. The trampolines are
// installed once, when the entry is made, and the slots only swap the stored
// pointer. They also tell the loop whether the broker accepted the
// connection, which it needs to tell a lost connection (reported once
// through the disconnect handler) from a failed attempt (not a loss).
//
// Tables made by CreateMosquittoClient get their entry at creation; a
// caller's table gets it from the first slot that needs it.
// DestroyMosquittoClient removes it.
#ifndef KAVRO_TRANSPORT_LOOP_REGISTRY_H
#define KAVRO_TRANSPORT_LOOP_REGISTRY_H

#include "transport/loop_state.h"

namespace kavro {

// The state of `mosq`, or null when it has none.
LoopStatePtr FindLoopState(struct mosquitto* mosq);
// The state of `mosq`, made (with its trampolines) on first use. Throws
// std::bad_alloc; TryAcquireLoopState gives null instead.
LoopStatePtr AcquireLoopState(struct mosquitto* mosq);
LoopStatePtr TryAcquireLoopState(struct mosquitto* mosq);
void ForgetLoopState(struct mosquitto* mosq);

// Bumps the loop's wake counter, so that a wait for traffic ends.
void WakeLoop(const LoopState& state);
void WakeLoop(struct mosquitto* mosq);

}  // namespace kavro

#endif
