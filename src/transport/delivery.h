// The awaited delivery on the main connection: the publish handler notes the
// delivery of the one message whose completion the client waits for (the
// record's messageId: the deprovisioning request) and hands it to the handler
// registered in the client state.
#ifndef KAVRO_TRANSPORT_DELIVERY_H
#define KAVRO_TRANSPORT_DELIVERY_H

#include "core/factory_types.h"
#include "kavro_client.h"

struct mosquitto;

namespace kavro {

// Around the publish of the awaited message: from Begin on, deliveries that
// match no id are noted, since the message may be delivered before the MQTT
// library's publish has returned its id. End takes the id when `table`, still
// the main table, accepted the message: the id belongs to that connection
// alone (another one numbers its own messages from 1 again), and a message
// that was not accepted (libmosquitto numbers some it refuses) leaves an
// earlier awaited id in place. It tells whether that delivery came already;
// otherwise the id is awaited until it comes or its table is retired.
void BeginAwaitedPublish(KAVRO_Client* client);
bool EndAwaitedPublish(KAVRO_Client* client, int messageId, bool accepted, MosquittoInterface* table);

// Installs (or, with `on` false, removes) PublishCallback on the main table,
// outside the client's lock: libmosquitto holds its callback mutex while
// PublishCallback runs, and PublishCallback takes the client's lock.
void SetPublishHandler(KAVRO_Client* client, bool on);

}  // namespace kavro

// The publish-completion handler of the main connection.
void PublishCallback(struct mosquitto* mosq, void* callbackParam, int messageId);

#endif
