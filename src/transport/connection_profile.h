// SPDX-License-Identifier: MIT
// What makes the client's two connections, main and provisioning, differ:
// data, shared by the connection's mechanics (transport/connection.cpp) and
// its event handlers (transport/connection_events.cpp).
#ifndef KAVRO_TRANSPORT_CONNECTION_PROFILE_H
#define KAVRO_TRANSPORT_CONNECTION_PROFILE_H

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/owners.h"
#include "kavro_client.h"
#include "transport/mosquitto_interface.h"

namespace kavro::connection {

// What makes the two connections differ.
struct Profile {
    Link link;
    MosquittoInterface* KAVRO_ClientTag::*table;
    // The callback that hears of the connection's failures (and, for the
    // main connection, of its success).
    OnProvisionCallback KAVRO_ClientTag::*report;
    void (*kavro::Handlers::*messages)(struct mosquitto*, void*, const struct mosquitto_message*);
    MosquittoConnectHandler connectHandler;
    // The subscription made on every (re)connection; null when out of memory.
    kavro::UniqueText (*filter)(KAVRO_Client* client);
    // The MQTT client id: the client id (main) or a fixed one.
    const char* fixedId;
    int KAVRO_ClientTag::*port;
    // Main: TLS with the client certificate, the log, disconnect, subscribe
    // and publish handlers, and a log line for each attempt. Provisioning:
    // the broker's side of TLS only (the device has no certificate yet).
    bool mainConnection;
};

extern const Profile kMain;
extern const Profile kProvisioning;

const Profile& ProfileOf(Link link);
ConnectionState& LinkOf(KAVRO_Client* client, const Profile& profile);

}  // namespace kavro::connection

#endif
