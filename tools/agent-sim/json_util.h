// SPDX-License-Identifier: MIT
// Owners and small readers for json-c values, so that every parsed or built
// document is released on every path.
#ifndef KAVRO_AGENT_SIM_JSON_UTIL_H
#define KAVRO_AGENT_SIM_JSON_UTIL_H

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace agent_sim {

struct JsonFree {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonFree>;

// The document in `text`, or null when it is not JSON.
inline Json ParseJson(const std::string& text) {
    json_tokener* tokener = json_tokener_new();
    if (tokener == nullptr) {
        return nullptr;
    }
    json_object* object = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
    bool complete = json_tokener_get_error(tokener) == json_tokener_success;
    // Trailing bytes after a complete document make the payload unreadable too.
    bool trailing = complete && json_tokener_get_parse_end(tokener) < text.size();
    json_tokener_free(tokener);
    if (!complete || trailing) {
        json_object_put(object);
        return nullptr;
    }
    return Json(object);
}

// The member `key` of `object` (borrowed), or null when absent or JSON null.
inline json_object* Member(json_object* object, const char* key) {
    json_object* value = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value)) {
        return nullptr;
    }
    return value;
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

inline std::string ToText(json_object* object) {
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Builders that hand their value to the object; false when json-c refuses.
inline bool AddString(json_object* object, const char* key, const std::string& value) {
    json_object* text = json_object_new_string_len(value.data(), static_cast<int>(value.size()));
    if (text == nullptr) {
        return false;
    }
    if (json_object_object_add(object, key, text) != 0) {
        json_object_put(text);
        return false;
    }
    return true;
}

inline bool AddInt64(json_object* object, const char* key, int64_t value) {
    json_object* number = json_object_new_int64(value);
    if (number == nullptr) {
        return false;
    }
    if (json_object_object_add(object, key, number) != 0) {
        json_object_put(number);
        return false;
    }
    return true;
}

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

inline Json NewObject() { return Json(json_object_new_object()); }
inline Json NewArray() { return Json(json_object_new_array()); }

// The body of the agent's error reply: {"errorcode": code, "errorMessage": text}.
inline std::string ErrorBody(int code, const std::string& message) {
    Json reply = NewObject();
    if (reply == nullptr || !AddInt64(reply.get(), "errorcode", code) ||
        !AddString(reply.get(), "errorMessage", message)) {
        return "{\"errorcode\":3,\"errorMessage\":\"internal error\"}";
    }
    return ToText(reply.get());
}

}  // namespace agent_sim

#endif
