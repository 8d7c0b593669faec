// SPDX-License-Identifier: MIT
// The handlers that turn the MQTT library's events on the client's two
// connections into OnConnect, OnDisconnect, OnProvision and OnLog: the
// connect, subscribe, disconnect and log handlers that the connection's
// mechanics (transport/connection.cpp) install on each new table, and the
// report of a failed attempt.
#ifndef KAVRO_TRANSPORT_CONNECTION_EVENTS_H
#define KAVRO_TRANSPORT_CONNECTION_EVENTS_H

#include "kavro_client.h"
#include "transport/mosquitto_interface.h"

namespace kavro::connection {

// Each (re)connection's answer: subscribes, and reports a refusal. The main
// connection's success is told once the subscription is confirmed.
void MainConnectCallback(struct mosquitto* mosq, void* obj, int result);
void ProvisioningConnectCallback(struct mosquitto* mosq, void* obj, int result);
// The main connection's subscription confirmed (or refused by a grant of 128).
void SubscribeCallback(struct mosquitto* mosq, void* obj, int mid, int qos_count, const int* grantedQos);
// A loss of the main connection.
void DisconnectCallback(struct mosquitto* mosq, void* obj, int result);
// A line of the MQTT library on the main connection, at its level.
void LogCallback(struct mosquitto* mosq, void* obj, int level, const char* str);

}  // namespace kavro::connection

namespace kavro {

// The client state's attemptFailed handler: a failed attempt of the main or
// the provisioning connection (the one whose table holds `mosq`) is logged
// ("Connect: attempt failed: ..." or "ProvisionClient: attempt failed: ...")
// and, when its cause differs from the one told last, reported through
// OnConnect or OnProvision (the latter only while a request is pending). A
// start of the connection and a connection that the broker accepts make the
// next failure news again; the broker's refusals take the same road.
void AttemptFailed(KAVRO_Client* client, struct mosquitto* mosq, KAVRO_Error cause, const char* why);

}  // namespace kavro

#endif
