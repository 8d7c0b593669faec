// SPDX-License-Identifier: MIT
// The one place that forms the paths of the certificate folder's files.
//
// The configuration is read once at creation, so the folder and the
// authority certificate's path never change and are read without the lock.
#ifndef KAVRO_CORE_PATHS_H
#define KAVRO_CORE_PATHS_H

#include "core/owners.h"
#include "kavro_client.h"

namespace kavro {

// "<certFolder>/<fileName>"; null when out of memory.
UniqueText CertificateFolderPath(KAVRO_Client* client, const char* fileName);

// The authority certificate's path with `suffix` appended; null when out of
// memory or when no authority certificate is configured.
UniqueText AuthorityPathWith(KAVRO_Client* client, const char* suffix);

}  // namespace kavro

#endif
