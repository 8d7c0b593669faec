// SPDX-License-Identifier: MIT
// What the request handlers share: the agent's error codes, and readers of
// request bodies that say which code a malformed body earns.
#ifndef KAVRO_AGENT_SIM_REQUEST_UTIL_H
#define KAVRO_AGENT_SIM_REQUEST_UTIL_H

#include <string>

#include "json_util.h"

namespace agent_sim {

enum ApiCode {
    kInternalError = 3,
    kInvalidJson = 4,
    kJsonIsNotAnObject = 5,
    kMissingParameter = 6,
    kParameterIsNotAString = 7,
    kParameterIsNotAnArray = 10,
    kParameterIsNotAnInteger = 11,
    kUnknownValueUnit = 12,
    kUnknownMetricType = 13,
    kValueUnitOrValueTypeHasToBeProvided = 14,
    kUnknownSensorId = 15,
    kUnknownMetricId = 16,
    kCertificateFormatError = 20,
};

// The body of a status reply: the devices ignore empty payloads.
constexpr const char* kStatusBody = "{}";

// Why a request is refused; no code means it is fine.
struct Problem {
    int code = 0;
    std::string message;
    explicit operator bool() const { return code != 0; }
};

inline Problem Fail(int code, std::string message) { return Problem{code, std::move(message)}; }

// The body of a request that must be a JSON object.
inline Problem ParseObject(const std::string& payload, Json* out) {
    *out = ParseJson(payload);
    if (*out == nullptr) {
        return Fail(kInvalidJson, "body is not JSON");
    }
    if (!json_object_is_type(out->get(), json_type_object)) {
        return Fail(kJsonIsNotAnObject, "body is not a JSON object");
    }
    return Problem{};
}

inline Problem RequiredString(json_object* object, const char* key, std::string* out) {
    json_object* value = Member(object, key);
    if (value == nullptr) {
        return Fail(kMissingParameter, std::string("missing \"") + key + "\"");
    }
    if (!json_object_is_type(value, json_type_string)) {
        return Fail(kParameterIsNotAString, std::string("\"") + key + "\" is not a string");
    }
    out->assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    return Problem{};
}

// A JSON object body with the text `key`.
inline Problem ObjectWithString(const std::string& payload, const char* key, Json* body, std::string* out) {
    Problem problem = ParseObject(payload, body);
    return problem ? problem : RequiredString(body->get(), key, out);
}

// A JSON object body whose "metrics" array holds only objects.
inline Problem MetricsBody(const std::string& payload, Json* body, json_object** metrics) {
    Problem problem = ParseObject(payload, body);
    if (problem) {
        return problem;
    }
    *metrics = Member(body->get(), "metrics");
    if (*metrics == nullptr) {
        return Fail(kMissingParameter, "missing \"metrics\"");
    }
    if (!json_object_is_type(*metrics, json_type_array)) {
        return Fail(kParameterIsNotAnArray, "\"metrics\" is not an array");
    }
    for (size_t i = 0; i < json_object_array_length(*metrics); ++i) {
        if (!json_object_is_type(json_object_array_get_idx(*metrics, i), json_type_object)) {
            return Fail(kJsonIsNotAnObject, "an element of \"metrics\" is not an object");
        }
    }
    return Problem{};
}

}  // namespace agent_sim

#endif
