// SPDX-License-Identifier: MIT
// The agent's reply to an expiry check.
#ifndef KAVRO_PROTOCOL_EXPIRY_REPLY_H
#define KAVRO_PROTOCOL_EXPIRY_REPLY_H

#include "core/owners.h"

namespace kavro {

// The members of the reply in json-c's text form, each null when absent or
// JSON null; valid while the reply lives.
struct ExpiryReply {
    UniqueJson json;
    const char* providedExpiresAt = nullptr;
    const char* certificateType = nullptr;
    const char* validity = nullptr;
    const char* newCa = nullptr;
};

// Parses the reply; false when it is no JSON at all.
bool ReadExpiryReply(const char* message, ExpiryReply* reply);

// The value of `key` in the JSON object, in json-c's text form (valid while
// the object lives), or null when the key is absent or its value is null.
const char* GetStringValueForKeyFromJson(struct json_object* objJson, const char* key);

}  // namespace kavro

#endif
