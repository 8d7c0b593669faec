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
// (`lock`), before the publish and before the table is picked. What each
// phase admits: Open and SettingUp, a message while the main loop runs
// (Connecting, Connected, Lost) and fewer than MqttQueueLimit are held (else
// KAVRO_Error_Busy); ReplacingForRenewal, RenewalWaiting and ReplacingForSessionEnd,
// KAVRO_Error_Busy (the connection is about to be replaced); Draining and
// Ending, KAVRO_Error_NoConnectionToServer, as when no main loop runs. On
// success the message counts as held on the table of *generation.
KAVRO_Error HoldMessageLocked(KAVRO_Client* client, ClientLock& lock, unsigned* generation);
// Gives back the room of a message that the MQTT library refused, to the
// table it was taken on (none once that one has been replaced).
void ReleaseMessage(KAVRO_Client* client, unsigned generation);

// Under the Draining phase, owned by the caller: while the main connection is
// connected and holds messages, the broker is given up to `limit` to confirm
// what is held (logged first); the wait ends early when the connection is
// lost or a deletion takes over. Not on a network thread, whose loop would
// have to run for the confirmations to arrive.
void AwaitHeldMessages(KAVRO_Client* client, std::chrono::milliseconds limit);
// Once the main table of `generation` has ended: what it still held goes
// with it and is never sent; the number is logged. Nothing when a newer
// table is in place (it has its own count).
void DropHeldMessages(KAVRO_Client* client, unsigned generation);
// The line of a drop of `dropped` messages (none for 0).
void LogDropped(KAVRO_Client* client, int dropped);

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
