// SPDX-License-Identifier: MIT
// Deliveries on the main connection. Every message the library accepts there
// is held, by the MQTT library, until the broker confirms it (PUBCOMP): across
// losses, and sent again on the reconnection. The client counts what is held
// and takes room for a message before the MQTT library's publish is called, so
// that a request past MqttQueueLimit is refused and never sent. The publish
// handler also notes the delivery of the one message whose completion the
// client waits for (the record's messageId: the deprovisioning request) and
// hands it to the handler registered in the client state.
#ifndef KAVRO_TRANSPORT_DELIVERY_H
#define KAVRO_TRANSPORT_DELIVERY_H

#include <chrono>

#include "core/factory_types.h"
#include "kavro_client.h"

struct mosquitto;

namespace kavro {

class ClientLock;

// Takes room for one message on the main connection. Call under ClientLock
// (`lock`), before the publish and before the table is picked: while a
// deprovisioning replaces the main connection, it waits for the new one. KAVRO_Error_NoConnectionToServer when no main
// connection runs (never made, or being or already ended by a disconnection), KAVRO_Error_Busy when MqttQueueLimit
// messages are held already or a renewal waits for the connection to hold nothing; otherwise KAVRO_Error_Success, and
// the message counts as held.
KAVRO_Error HoldMessageLocked(KAVRO_Client* client, ClientLock& lock);
// Gives back the room of a message that the MQTT library refused.
void ReleaseMessage(KAVRO_Client* client);

// Before the main connection is closed: while it is connected and holds
// messages, requests are refused and the broker is given up to `limit` to
// confirm what is held (logged first). Not on a network thread, whose loop
// would have to run for the confirmations to arrive.
void AwaitHeldMessages(KAVRO_Client* client, std::chrono::milliseconds limit);
// Once the main connection has ended: what it still held goes with its table
// and is never sent; the number is logged.
void DropHeldMessages(KAVRO_Client* client);

// Hands the client state's renewalSettled handler the news that a waiting
// renewal's wait may be over. Call without the client's lock.
void SettleRenewal(KAVRO_Client* client);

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

}  // namespace kavro

// The publish-completion handler of the main connection, installed on every
// main table.
void PublishCallback(struct mosquitto* mosq, void* callbackParam, int messageId);

#endif
