// SPDX-License-Identifier: MIT
#include "codes.h"

#include <string.h>
#include <strings.h>

#include <iterator>

namespace kavro_device {
namespace {

// The enumerator's name without its prefix ("WrongReply"), as scripts read it
// in "errorName"; "Error<n>" for a value that is no code.
std::string ShortCodeName(const char* name, const char* prefix, int code) {
    size_t length = strlen(prefix);
    if (name == nullptr || strncmp(name, prefix, length) != 0) {
        return "Error" + std::to_string(code);
    }
    return name + length;
}

// The last dot-separated part of a wire name: "CELSIUS" of
// "SI.Temperature.CELSIUS".
std::string ShortName(const char* wireName) {
    std::string name = wireName;
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::string ErrorName(KAVRO_Error err) { return ShortCodeName(KAVRO_ErrorName(err), "KAVRO_Error_", err); }
std::string ErrorText(KAVRO_Error err) { return KAVRO_ErrorString(err); }
std::string ApiErrorName(KAVRO_ApiError err) { return ShortCodeName(KAVRO_ApiErrorName(err), "KAVRO_ApiError_", err); }
std::string ApiErrorText(KAVRO_ApiError err) { return KAVRO_ApiErrorString(err); }

std::string UnitWireName(KAVRO_ValueUnit unit) {
    if (unit < 0 || static_cast<size_t>(unit) + 1 >= std::size(valueUnits)) {
        return "";
    }
    return valueUnits[unit].strType != nullptr ? valueUnits[unit].strType : "";
}

std::string TypeWireName(KAVRO_ValueType type) {
    if (type < 0 || static_cast<size_t>(type) + 1 >= std::size(valueTypes)) {
        return "";
    }
    return valueTypes[type].strType != nullptr ? valueTypes[type].strType : "";
}

bool ParseUnit(const std::string& text, KAVRO_ValueUnit* unit) {
    // Row 0 ("No_Unit") is no unit a standard metric can have.
    for (size_t i = 1; valueUnits[i].strType != nullptr; ++i) {
        if (text == valueUnits[i].strType || strcasecmp(text.c_str(), ShortName(valueUnits[i].strType).c_str()) == 0) {
            *unit = valueUnits[i].numericUnit;
            return true;
        }
    }
    return false;
}

bool ParseType(const std::string& text, KAVRO_ValueType* type) {
    // Row 0 ("Non") is no type a custom metric can have.
    for (size_t i = 1; valueTypes[i].strType != nullptr; ++i) {
        if (strcasecmp(text.c_str(), valueTypes[i].strType) == 0) {
            *type = valueTypes[i].numericType;
            return true;
        }
    }
    return false;
}

}  // namespace kavro_device
