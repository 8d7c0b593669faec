// SPDX-License-Identifier: MIT
// The tools' json-c helpers (kavro_json.h), and the few builders the tool
// needs on top of them.
#ifndef KAVRO_DEVICE_JSON_H
#define KAVRO_DEVICE_JSON_H

#include <cstdint>
#include <string>

#include "kavro_json.h"

namespace kavro_device {

using kavro_tools::Json;
using kavro_tools::Member;
using kavro_tools::NewObject;
using kavro_tools::Text;

// Adds `key` to `object`: a text (null stays JSON null), a number, a flag.
void PutText(json_object* object, const char* key, const char* text);
void PutText(json_object* object, const char* key, const std::string& text);
void PutNumber(json_object* object, const char* key, int64_t number);
void PutBool(json_object* object, const char* key, bool flag);
// Hands `value` over to `object`.
void PutJson(json_object* object, const char* key, Json value);

// One line of JSON, without blanks.
inline std::string Serialise(json_object* object) { return kavro_tools::ToText(object); }

}  // namespace kavro_device

#endif
