// SPDX-License-Identifier: MIT
// json-c objects with an owner, and the few builders the tool needs.
#ifndef KAVRO_DEVICE_JSON_H
#define KAVRO_DEVICE_JSON_H

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kavro_device {

struct JsonPut {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

inline Json NewObject() { return Json(json_object_new_object()); }

// Adds `key` to `object`: a text (null stays JSON null), a number, a flag.
void PutText(json_object* object, const char* key, const char* text);
void PutText(json_object* object, const char* key, const std::string& text);
void PutNumber(json_object* object, const char* key, int64_t number);
void PutBool(json_object* object, const char* key, bool flag);
// Hands `value` over to `object`.
void PutJson(json_object* object, const char* key, Json value);

// The text of member `key`, "" when absent or null.
std::string Text(json_object* object, const char* key);
json_object* Member(json_object* object, const char* key);

// One line of JSON, without blanks.
std::string Serialise(json_object* object);

}  // namespace kavro_device

#endif
