// SPDX-License-Identifier: MIT
#include "protocol/json_body.h"

#include <json-c/json.h>
#include <string.h>

#include "protocol/publish.h"
#include "transport/outbox_feed.h"

namespace kavro {

// Adds members to JSON bodies and sends them, turning json-c failures into KAVRO_Error codes.
// AddJsonMember takes over the value whatever the outcome, while SendJsonBody leaves the body with
// its caller.
KAVRO_Error AddJsonMember(json_object* object, const char* key, json_object* value, KAVRO_Error notMade,
                          KAVRO_Error notAdded) {
    if (value == nullptr) {
        return notMade;
    }
    // json-c leaves the value with the caller when it refuses the add.
    if (json_object_object_add(object, key, value) != 0) {
        json_object_put(value);
        return notAdded;
    }
    return KAVRO_Error_Success;
}

KAVRO_Error SendJsonBody(KAVRO_Client* client, const char* topic, json_object* body) {
    // The text belongs to body, which must stay unreleased until the send returns.
    const char* text = json_object_to_json_string(body);
    if (text == nullptr) {
        return KAVRO_Error_ComposeJson;
    }
    return SendMessageToAgent(client, topic, text, static_cast<int>(strlen(text)), nullptr);
}

KAVRO_Error SendStoredJsonBody(KAVRO_Client* client, const char* topic, json_object* body) {
    if (!HasOutbox(client)) {
        return SendJsonBody(client, topic, body);
    }
    const char* text = json_object_to_json_string(body);
    if (text == nullptr) {
        return KAVRO_Error_ComposeJson;
    }
    return StoreMessage(client, topic, text, static_cast<int>(strlen(text)));
}

}  // namespace kavro
