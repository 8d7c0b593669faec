// SPDX-License-Identifier: MIT
// The one sending operation, and the topics of the client's own tree.
#ifndef KAVRO_PROTOCOL_PUBLISH_H
#define KAVRO_PROTOCOL_PUBLISH_H

#include "core/export.h"
#include "core/factory_types.h"
#include "kavro_client.h"

// The topic of the certificate request: the one message that travels on the
// provisioning connection, whose listener carries nothing else.
#define KAVRO_CREATE_CONNECTOR_TOPIC "/createConnector"

#ifdef __cplusplus
extern "C" {
#endif

// Publishes `message_len` bytes of `message` on `topic` with QoS 2, not
// retained, on the main connection (before there is one: the provisioning
// connection). KAVRO_Error_NoConnectionToServer without either; otherwise the
// MQTT result mapping. The id the MQTT library gave goes to *messageId.
KAVRO_EXPORT KAVRO_Error SendMessageToAgent(KAVRO_Client* client, const char* topic, const char* message,
                                            int message_len, int* messageId);

#ifdef __cplusplus
}

#include "core/owners.h"

namespace kavro {

// SendMessageToAgent up to the publish, without its log line; `onMain` tells
// whether the main connection carried the message, and *table (optional) which
// table did (null when none): to compare only, it may be retired by now.
KAVRO_Error PublishToAgent(KAVRO_Client* client, const char* topic, const char* message, int message_len,
                           int* messageId, bool* onMain, MosquittoInterface** table = nullptr);

// SendMessageToAgent's log line: only the main connection's traffic is logged.
void LogSent(KAVRO_Client* client, const char* message, int message_len, bool onMain);

// Whether the client id is known yet; every request of the client's own topic
// tree is refused until it is.
bool ClientIdKnown(KAVRO_Client* client);

// Formats a topic of the client's own tree: `pattern` takes the API version and
// the client id (read under the client's lock), then `level1` and `level2`.
// KAVRO_Error_InvalidArguments while the client id is unknown,
// KAVRO_Error_NoMemory when the text cannot be made.
KAVRO_Error FormatClientTopic(KAVRO_Client* client, UniqueText* topic, const char* pattern,
                              const char* level1 = nullptr, const char* level2 = nullptr);

}  // namespace kavro
#endif

#endif
