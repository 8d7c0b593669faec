// SPDX-License-Identifier: MIT
// The provisioning exchange: a connection on the provisioning port that
// publishes the certificate request and receives the client certificate.
#ifndef KAVRO_FLOWS_PROVISIONING_H
#define KAVRO_FLOWS_PROVISIONING_H

#include <mosquitto.h>

#include "core/export.h"
#include "kavro_client.h"
#include "transport/mosquitto_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

// KAVRO_ProvisionClient over a given table: the id from a complete folder
// (KAVRO_Error_AlreadyProvisioned), or a new exchange.
KAVRO_EXPORT KAVRO_Error ProvisionClientInternal(KAVRO_Client* client, MosquittoInterface* mosquitto);
// A new key and request; starts the provisioning connection, or sends the
// request on the one that runs.
KAVRO_EXPORT KAVRO_Error ProvisionClient(KAVRO_Client* client, MosquittoInterface* mosquitto);
// The message handler of the provisioning connection (`obj` is the client).
KAVRO_EXPORT void ProvisionMessageCallback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message);
// A certificate reply ("<any>/certBack/<digest>") and a refusal
// ("<any>/certBack/<digest>/error") to the pending request.
KAVRO_EXPORT void ProcessCertBack(KAVRO_Client* client, const struct mosquitto_message* message);
KAVRO_EXPORT void ProcessCertBackError(KAVRO_Client* client, const struct mosquitto_message* message);
// The exchange's completion handler: hands the outcome to OnProvisionClient.
KAVRO_EXPORT void ProvisionCallback(KAVRO_Client* client, void* callbackParameter, KAVRO_Error err);
// Forgets the pending request.
KAVRO_EXPORT void FreeProvisionData(KAVRO_Client* client);

#ifdef __cplusplus
}

namespace kavro {

// The provisioning connection subscribed (again): a pending request goes out
// again, since one published before a connection loss may never have reached
// the agent.
void ResendPendingRequest(KAVRO_Client* client);

}  // namespace kavro
#endif

#endif
