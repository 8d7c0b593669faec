// SPDX-License-Identifier: MIT
#include "json.h"

namespace kavro_device {

// Adds members to a json-c object, which owns each value from then on; adding a key that exists
// replaces its value.
void PutText(json_object* object, const char* key, const char* text) {
    json_object_object_add(object, key, text != nullptr ? json_object_new_string(text) : nullptr);
}

// Never writes JSON null: an empty string stays "".
void PutText(json_object* object, const char* key, const std::string& text) { PutText(object, key, text.c_str()); }

void PutNumber(json_object* object, const char* key, int64_t number) {
    json_object_object_add(object, key, json_object_new_int64(number));
}

void PutBool(json_object* object, const char* key, bool flag) {
    json_object_object_add(object, key, json_object_new_boolean(flag ? 1 : 0));
}

// release() gives up the reference that the object now holds; an empty Json becomes JSON null.
void PutJson(json_object* object, const char* key, Json value) { json_object_object_add(object, key, value.release()); }

}  // namespace kavro_device
