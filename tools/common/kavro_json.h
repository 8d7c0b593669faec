// SPDX-License-Identifier: MIT
// The tools' json-c helpers (the simulator, kavro-device, the end-to-end
// tests and benchmarks): an owner for every parsed or built document, small
// readers, and builders that hand their value over or report that json-c
// refused it. Header only; no code of the library.
#ifndef KAVRO_TOOLS_JSON_H
#define KAVRO_TOOLS_JSON_H

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kavro_tools {

struct JsonFree {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonFree>;

// The document that is the whole of `text`, or null when it is not JSON or
// bytes follow it.
inline Json ParseJson(const std::string& text) {
    json_tokener* tokener = json_tokener_new();
    if (tokener == nullptr) {
        return nullptr;
    }
    json_object* object = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
    bool complete = json_tokener_get_error(tokener) == json_tokener_success;
    bool trailing = complete && json_tokener_get_parse_end(tokener) < text.size();
    json_tokener_free(tokener);
    if (!complete || trailing) {
        json_object_put(object);
        return nullptr;
    }
    return Json(object);
}

// The first document in `text` (what follows it, a line's end for
// instance, is ignored), or null.
inline Json ParseJsonPrefix(const std::string& text) { return Json(json_tokener_parse(text.c_str())); }

inline Json NewObject() { return Json(json_object_new_object()); }
inline Json NewArray() { return Json(json_object_new_array()); }

// The member `key` of `object` (borrowed), or null when absent, JSON null or
// `object` is no object.
inline json_object* Member(json_object* object, const char* key) {
    json_object* value = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value)) {
        return nullptr;
    }
    return value;
}

// The text of member `key` in its JSON form for other kinds ("" when absent).
inline std::string Text(json_object* object, const char* key) {
    json_object* value = Member(object, key);
    return value != nullptr ? json_object_get_string(value) : "";
}

// True and the text when `key` holds a JSON string.
inline bool StringMember(json_object* object, const char* key, std::string* out) {
    json_object* value = Member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_string)) {
        return false;
    }
    out->assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    return true;
}

// One line of JSON, without blanks or escaped slashes.
inline std::string ToText(json_object* object) {
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Hands `value` over to `object` under `key`; false when `value` is null or
// json-c refuses it (`value` is released then).
inline bool AddOwned(json_object* object, const char* key, Json value) {
    if (value == nullptr || json_object_object_add(object, key, value.get()) != 0) {
        return false;
    }
    value.release();
    return true;
}

inline bool Append(json_object* array, Json value) {
    if (value == nullptr || json_object_array_add(array, value.get()) != 0) {
        return false;
    }
    value.release();
    return true;
}

inline bool AddString(json_object* object, const char* key, const std::string& value) {
    Json text(json_object_new_string_len(value.data(), static_cast<int>(value.size())));
    return text != nullptr && AddOwned(object, key, std::move(text));
}

inline bool AddInt64(json_object* object, const char* key, int64_t value) {
    Json number(json_object_new_int64(value));
    return number != nullptr && AddOwned(object, key, std::move(number));
}

inline bool AddBool(json_object* object, const char* key, bool value) {
    Json flag(json_object_new_boolean(value ? 1 : 0));
    return flag != nullptr && AddOwned(object, key, std::move(flag));
}

}  // namespace kavro_tools

#endif
