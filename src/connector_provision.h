// The certificate folder (key and client certificate files) and the
// provisioning exchange. The exchange's functions are declared with the
// client record in kavro_internal.h.
#ifndef KAVRO_CONNECTOR_PROVISION_H
#define KAVRO_CONNECTOR_PROVISION_H

#include "kavro_internal.h"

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
#endif

#ifdef __cplusplus
#include <stddef.h>
#include <sys/types.h>

namespace kavro {

// Writes every byte to `fd`; false with errno set on the first failing write.
bool WriteAll(int fd, const char* content, size_t length);

// Writes `content` as the new file `path` (an earlier file of that name is
// removed first) with exactly the permissions `mode`, flushed to the disk;
// leaves nothing at `path` on failure. For temporaries that are renamed later.
bool WriteNewFile(const char* path, const char* content, size_t length, mode_t mode);

// A new key pair and certificate request with the client's subject, the same
// at provisioning and at renewal: O "QuillmountCorp", CN the configured
// ClientName or "IOT-Client". KAVRO_Error_NoMemory or
// KAVRO_Error_CreateProvisionCertificate on failure.
KAVRO_Error MakeCertificateRequest(KAVRO_Client* client, UniqueText* request, int* requestLength, SecretText* key);

// Makes renames in the folder that holds `path` durable; failures are ignored
// (the new file is in place either way).
void SyncFolderOf(const char* path);

}  // namespace kavro
#endif

#endif
