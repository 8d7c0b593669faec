// SPDX-License-Identifier: MIT
#include "core/paths.h"

#include "core/client_record.h"
#include "core/string_utils.h"

namespace kavro {

// Builds paths as new texts that the caller owns, passing on Format's null.
UniqueText CertificateFolderPath(KAVRO_Client* client, const char* fileName) {
    return Format("%s/%s", client->certFolder, fileName);
}

UniqueText AuthorityPathWith(KAVRO_Client* client, const char* suffix) {
    // Checked first because a null argument for %s is undefined.
    if (client->caFile == nullptr) {
        return UniqueText();
    }
    return Format("%s%s", client->caFile, suffix);
}

}  // namespace kavro
