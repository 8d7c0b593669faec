// SPDX-License-Identifier: MIT
// Every message of the main connection, handed to the device program's
// callbacks (and the certificate replies to the handlers registered for them).
#ifndef KAVRO_PROTOCOL_DISPATCH_H
#define KAVRO_PROTOCOL_DISPATCH_H

#include <mosquitto.h>

#include "core/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The message handler of the main connection (`obj` is the client).
KAVRO_EXPORT void MessageCallback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message);

#ifdef __cplusplus
}
#endif

#endif
