// SPDX-License-Identifier: MIT
// The client's certificate request, the same at provisioning and at renewal.
#ifndef KAVRO_CREDENTIALS_CERTIFICATE_REQUEST_H
#define KAVRO_CREDENTIALS_CERTIFICATE_REQUEST_H

#include "core/owners.h"
#include "kavro_client.h"

namespace kavro {

// A new key pair and certificate request with the client's subject: O
// "QuillmountCorp", CN the configured ClientName or "IOT-Client" (an empty
// ClientName counts as none). KAVRO_Error_NoMemory or
// KAVRO_Error_CreateProvisionCertificate on failure.
KAVRO_Error MakeCertificateRequest(KAVRO_Client* client, UniqueText* request, int* requestLength, SecretText* key);

}  // namespace kavro

#endif
