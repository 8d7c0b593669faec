// SPDX-License-Identifier: MIT
// The certificate folder: the private key and the client certificate beside
// the authority certificate that the configuration names.
#ifndef KAVRO_CREDENTIALS_CERTIFICATE_STORE_H
#define KAVRO_CREDENTIALS_CERTIFICATE_STORE_H

#include "core/export.h"
#include "kavro_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes `contentLen` bytes into the file `fileName` of the certificate folder,
// creating the folder (0700) when needed; 1 when written, 0 otherwise.
KAVRO_EXPORT int WriteCertificateFile(KAVRO_Client* client, const char* fileName, const char* content, int contentLen);
// 1 when folder, authority certificate, key and certificate all exist.
KAVRO_EXPORT int CheckCertificates(KAVRO_Client* client);
// Removes key and certificate; 0, or the errno of the first failed removal.
KAVRO_EXPORT int DeleteCertificates(KAVRO_Client* client);
// The whole file as a new NUL-terminated heap text, or null (empty file included).
KAVRO_EXPORT char* GetFileContent(const char* fileName);

#ifdef __cplusplus
}

#include "core/owners.h"

namespace kavro {

// WriteCertificateFile without its log line: the line it would log comes back
// in *failure (it may stay empty), for a caller that holds a lock and logs once
// it has let go.
bool WriteFolderFile(KAVRO_Client* client, const char* fileName, const char* content, int contentLen,
                     UniqueText* failure);
// CheckCertificates without its log line, which comes back in *failure.
int FolderCountsAsProvisioned(KAVRO_Client* client, const char** failure);

// What provisioning finds before it may write anything: the folder holds the
// device's key and certificate, holds no pair (a new key may be made), or
// cannot be judged. An authority file that cannot be read is a mistake of
// the configuration, never a sign of a new device, and so is a file of the
// folder that exists and cannot be read: then nothing may be written.
enum class FolderFinding { Provisioned, Unprovisioned, Refused };
struct FolderReport {
    FolderFinding finding = FolderFinding::Unprovisioned;
    KAVRO_Error refusal = KAVRO_Error_Success;  // for Refused
    UniqueText line;                            // for Refused: which file and why
};
FolderReport InspectFolder(KAVRO_Client* client);
// Removes the durable writer's temporaries of the key and the certificate
// ("<file>.tmp-..."): what a crash inside a write left behind, key material
// included. Takes the exchange lock, which every write of those files holds.
void RemoveLeftoverTemporaries(KAVRO_Client* client);

}  // namespace kavro
#endif

#endif
