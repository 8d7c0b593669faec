// SPDX-License-Identifier: MIT
// Request bodies in JSON: adding a member, and sending a body.
#ifndef KAVRO_PROTOCOL_JSON_BODY_H
#define KAVRO_PROTOCOL_JSON_BODY_H

#include "kavro_client.h"

struct json_object;

namespace kavro {

// Adds `value` under `key` of `object`, which takes it over. A null `value`
// (it could not be made) gives `notMade`; a refused add gives `notAdded` and
// releases the value.
KAVRO_Error AddJsonMember(struct json_object* object, const char* key, struct json_object* value, KAVRO_Error notMade,
                          KAVRO_Error notAdded);

// Serialises `body` and sends it on `topic`; KAVRO_Error_ComposeJson when it
// cannot be serialised.
KAVRO_Error SendJsonBody(KAVRO_Client* client, const char* topic, struct json_object* body);
// SendJsonBody for a stored call (the values and the error reports): with an
// outbox the message goes into it (StoreMessage), else as any other.
KAVRO_Error SendStoredJsonBody(KAVRO_Client* client, const char* topic, struct json_object* body);

}  // namespace kavro

#endif
