// SPDX-License-Identifier: MIT
#include "protocol/expiry_reply.h"

#include <json-c/json.h>

namespace kavro {

// Reads an expiry reply into text pointers borrowed from the parsed JSON tree. ReadExpiryReply
// stores that tree in the reply first, so the strings live as long as it does and must not be
// freed.
const char* GetStringValueForKeyFromJson(json_object* objJson, const char* key) {
    json_object* value = nullptr;
    if (objJson == nullptr || key == nullptr || !json_object_object_get_ex(objJson, key, &value)) {
        return nullptr;
    }
    return json_object_get_string(value);
}

bool ReadExpiryReply(const char* message, ExpiryReply* reply) {
    // The text "null" also parses to a null pointer and so returns false.
    reply->json.reset(message != nullptr ? json_tokener_parse(message) : nullptr);
    if (!reply->json) {
        return false;
    }
    json_object* json = reply->json.get();
    reply->providedExpiresAt = GetStringValueForKeyFromJson(json, "providedExpiresAt");
    reply->certificateType = GetStringValueForKeyFromJson(json, "certificateType");
    reply->validity = GetStringValueForKeyFromJson(json, "validity");
    reply->newCa = GetStringValueForKeyFromJson(json, "newCa");
    return true;
}

}  // namespace kavro
