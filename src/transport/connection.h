// SPDX-License-Identifier: MIT
// The client's two MQTT connections, main and provisioning, made, ended and
// followed by one module; what differs between them is data (see Profile,
// transport/connection_profile.h). Each connection's state
// (core/client_state.h) changes only through SetLinkStateLocked. The
// handlers of the MQTT library's events: transport/connection_events.h.
#ifndef KAVRO_TRANSPORT_CONNECTION_H
#define KAVRO_TRANSPORT_CONNECTION_H

#include "core/client_state.h"
#include "core/export.h"
#include "kavro_client.h"
#include "transport/mosquitto_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

// The main connection with the client certificate: ends the provisioning
// connection, makes a new table (from `mosquitto` when given), connects and
// starts its network loop. KAVRO_Error_ClientProvision before the client id is
// known, KAVRO_Error_Busy while the main loop runs; OnConnect reports the
// outcome.
KAVRO_EXPORT KAVRO_Error ConnectInternal(KAVRO_Client* client, MosquittoInterface* mosquitto);

// Ends the provisioning connection's network loop, if it runs.
KAVRO_EXPORT void ProvisionDisconnect(KAVRO_Client* client);

#ifdef __cplusplus
}

namespace kavro {

// Makes the table of `link` (retiring the one it replaces), installs the
// connection's handlers, sets up TLS, connects and starts the network loop.
// *attempted tells whether the connect itself was tried (a failure before
// it changes nothing the caller set up). A new main table starts a new count
// of held messages (what the replaced one held is dropped, logged), and its
// first outcome goes to `report`. The caller reaps retired tables once it
// holds no lock.
KAVRO_Error OpenConnection(KAVRO_Client* client, Link link, MosquittoInterface* mosquitto, bool* attempted,
                           FirstReport report = FirstReport::Device);

// Disconnects `link` and stops its loop, if it runs; for the main
// connection, what its table still holds is dropped (logged), and a renewal's
// connection that had not told its outcome yet reports the renewal done.
// KAVRO_Error_InvalidArguments or KAVRO_Error_NoThreadSupport when the MQTT
// library refuses the disconnect. Nothing is told to OnDisconnect: the
// operation that asked for the close does that, if it is the device
// program's own.
KAVRO_Error CloseConnection(KAVRO_Client* client, Link link);

// The one replacement of the main connection, for a renewal and for a
// session's end; call under the phase of that change (ReplacingForRenewal or
// ReplacingForSessionEnd), which the caller ends. Closes the main
// connection (KAVRO_Disconnect's call chain without its wait: the caller has
// waited for what is held, or its bound has passed), puts the `count` files
// of `moves` in place (the renewal's new files, in order; none for a
// session's end; *moved tells how many took their place), and opens the new
// connection, whose first outcome goes to `report` (to OnConnect when not
// every file took its place). The result: the close's failure (nothing else
// done), else KAVRO_Error_WritingToCertificateFile for a move that failed,
// else the open's. The replaced table is retired; the caller reaps when it
// may.
KAVRO_Error ReplaceMainConnection(KAVRO_Client* client, const FileMove* moves, int count, FirstReport report,
                                  int* moved);

// CloseConnection, then the table leaves the record (retired).
void EndConnection(KAVRO_Client* client, Link link);

// Ends the broker's session of the client id, which the main connection
// keeps across connections: the main connection is replaced
// (ReplaceMainConnection, phase ReplacingForSessionEnd) by one with a clean
// session (the broker drops the kept session when it accepts it, and keeps
// none once that one ends). Call while the certificate and key are still in
// place: the new connection reads them as it starts. The device program sees
// neither the disconnection nor the new connection's success. Requests get
// KAVRO_Error_Busy meanwhile. KAVRO_Error_NoConnectionToServer, with nothing
// done, when the main connection is not connected, still holds messages
// (they would go with it) or another change is under way; otherwise what
// setting up the new connection gave (logged).
KAVRO_Error EndSession(KAVRO_Client* client);

}  // namespace kavro
#endif

#endif
