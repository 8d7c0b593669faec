// SPDX-License-Identifier: MIT
// The mappings of the MQTT library's results to the library's result codes.
#ifndef KAVRO_TRANSPORT_MQTT_RESULTS_H
#define KAVRO_TRANSPORT_MQTT_RESULTS_H

#include "kavro_client.h"

namespace kavro {

// The mappings of the connection steps, shared by the main and the
// provisioning connection: the asynchronous connect, the loop start, the
// broker's refusal in the connect handler (1..3 become 9..11), and a
// subscription the MQTT library refuses at once.
KAVRO_Error ConnectResultToError(int result);
KAVRO_Error LoopStartResultToError(int result);
KAVRO_Error RefusalToError(int result);
KAVRO_Error SubscribeResultToError(int result);

// The MQTT result mapping of a publish: results 0..9 through the table, any
// other result KAVRO_Error_Unknown.
KAVRO_Error MosquittoResultToError(int result);

}  // namespace kavro

#endif
