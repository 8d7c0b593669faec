// SPDX-License-Identifier: MIT
#include "credentials/certificate_request.h"

#include <limits.h>

#include "core/client_record.h"
#include "core/string_utils.h"
#include "credentials/open_ssl_connector.h"

namespace kavro {

// Picks the common name, has CreateCSR make the key and request, and hands both to the caller's
// owners. On failure both owners are left empty and requestLength is untouched.
KAVRO_Error MakeCertificateRequest(KAVRO_Client* client, UniqueText* request, int* requestLength, SecretText* key) {
    static const char kDefaultCommonName[] = "IOT-Client";
    static const char kOrganization[] = "QuillmountCorp";
    // The name is copied inside Locked, so CreateCSR works on the copy after it returns.
    UniqueText commonName = Locked(client, [&] {
        const char* name = client->clientName;
        return Format("%s", name != nullptr && name[0] != '\0' ? name : kDefaultCommonName);
    });
    if (!commonName) {
        return KAVRO_Error_NoMemory;
    }
    char* requestOut = nullptr;
    long requestLen = 0;
    char* keyOut = nullptr;
    const char* failure = CreateCSR(commonName.get(), kOrganization, &requestOut, &requestLen, &keyOut);
    // Owners take the raw pointers before any check, so a partial result is released and a key
    // wiped.
    request->reset(requestOut);
    key->reset(keyOut);
    if (failure != nullptr || !*request || !*key || requestLen <= 0 || requestLen > INT_MAX) {
        request->reset();
        key->reset();
        return KAVRO_Error_CreateProvisionCertificate;
    }
    *requestLength = static_cast<int>(requestLen);
    return KAVRO_Error_Success;
}

}  // namespace kavro
