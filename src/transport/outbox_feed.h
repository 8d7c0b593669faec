// SPDX-License-Identifier: MIT
// The main connection's outbox: the stored calls' records go to the disk
// first and to the MQTT library from there, a bounded window at a time, oldest
// first; a record leaves the outbox only with the broker's confirmation
// (PUBCOMP). What the MQTT library holds of it is only the window, so memory
// does not grow with the backlog, and a record handed to a table that ends
// unconfirmed (a disconnection, a renewal, the deletion, a crash) is still on
// disk and goes out again on the next connection.
//
// Locks: the feed's own lock (OutboxFeed::lock) is held around each publish
// of a record and its entry in the window, and around the lookup of a
// confirmation, so that a confirmation that comes before the publish has
// returned finds its record; the client's lock is taken inside it, never the
// other way round. No outbox call and no callback runs under either.
#ifndef KAVRO_TRANSPORT_OUTBOX_FEED_H
#define KAVRO_TRANSPORT_OUTBOX_FEED_H

#include "kavro_client.h"
#include "storage/outbox.h"

struct mosquitto;

namespace kavro {

// Whether the client is configured with an outbox (OutboxFolder).
bool HasOutbox(KAVRO_Client* client);

// Opens the client's outbox the first time (later calls keep it) and sends
// its records under the client's id from now on, setting those of another id
// aside. KAVRO_Error_Success without an outbox; otherwise the outbox's code:
// KAVRO_Error_Busy when another client holds the folder,
// KAVRO_Error_OutboxWrite when it cannot be opened, KAVRO_Error_NoMemory.
// Not under the client's lock.
KAVRO_Error OpenOutbox(KAVRO_Client* client);

// A stored call's message: admitted as the main connection admits a request
// (the same codes when it is refused), then appended to the outbox, then fed
// to the connection when it is up. KAVRO_Error_Success means in the outbox.
KAVRO_Error StoreMessage(KAVRO_Client* client, const char* topic, const char* message, int messageLength);

// Hands waiting records to the main connection while it is connected, the
// phase admits requests and the window has room. Any thread; when another
// thread feeds, it feeds again for this call.
void FeedOutbox(KAVRO_Client* client);

// The publish handler's part: whether `messageId` on `mosq` was a record of
// the window, which then leaves the outbox (and the window has room again).
bool ConfirmStored(KAVRO_Client* client, struct mosquitto* mosq, int messageId);

// The main table of `generation` has ended: its window is forgotten (the
// records stay in the outbox for the next connection). Gives how many
// records were in flight.
int ForgetStoredInFlight(KAVRO_Client* client, unsigned generation);

// The main table in place lost its connection. A table with a clean session
// comes back with a new session at the broker, which knows nothing of what
// was in flight (and confirms a release sent again without delivering
// anything): its window is forgotten, and the records go out again.
void OutboxTableLost(KAVRO_Client* client);

// A completed deprovisioning: the outbox is emptied, its records belong to
// an identity the agent has deleted.
void EmptyOutbox(KAVRO_Client* client);

// The outbox's counters (all 0 without one). No allocation.
void OutboxCountersOf(KAVRO_Client* client, OutboxCounters* out);

}  // namespace kavro

#endif
