// SPDX-License-Identifier: MIT
#include "protocol/vocabulary.h"

#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include "core/log.h"
#include "core/owners.h"

// Translates between the agent's wire names and codes and the library's enumerations, and reads
// the agent's error replies. The two tables serve both directions: a lookup by name scans up to
// the null row, while a lookup by enumerator uses its value as the index, so each named row must
// stand at the position of its enumerator. ParseErrorMessage yields a raw code that
// GetApiErrorCode and ConvertApiError can map, and the number readers turn json-c's errno
// reporting into a bool.
const ValueUnitPair valueUnits[24] = {
    {"No_Unit", KAVRO_ValueUnit_NoUnit},
    {"SI.ElectricCurrent.AMPERE", KAVRO_ValueUnit_SIAmpere},
    {"SI.DataAmount.BIT", KAVRO_ValueUnit_SIBit},
    {"SI.LuminousIntensity.CANDELA", KAVRO_ValueUnit_SICandela},
    {"SI.Temperature.CELSIUS", KAVRO_ValueUnit_SICelsius},
    {"SI.ElectricCapacitance.FARAD", KAVRO_ValueUnit_SIFarad},
    {"SI.Mass.KILOGRAM", KAVRO_ValueUnit_SIKilogram},
    {"SI.Frequency.HERTZ", KAVRO_ValueUnit_SIHertz},
    {"SI.Energy.JOULE", KAVRO_ValueUnit_SIJoule},
    {"SI.Length.METER", KAVRO_ValueUnit_SIMeter},
    {"SI.Velocity.METERS_PER_SECOND", KAVRO_ValueUnit_SIMetersPerSecond},
    {"SI.Acceleration.METERS_PER_SQUARE_SECOND", KAVRO_ValueUnit_SIMetersPerSquareSecond},
    {"SI.AmountOfSubstance.MOLE", KAVRO_ValueUnit_SIMole},
    {"SI.Force.NEWTON", KAVRO_ValueUnit_SINewtone},
    {"SI.ElectricResistance.OHM", KAVRO_ValueUnit_SIOhm},
    {"SI.Pressure.PASCAL", KAVRO_ValueUnit_SIPascal},
    {"SI.Angle.RADIAN", KAVRO_ValueUnit_SIRadian},
    {"SI.Duration.SECOND", KAVRO_ValueUnit_SISecond},
    {"SI.Area.SQUARE_METRE", KAVRO_ValueUnit_SISquareMeter},
    {"SI.ElectricPotential.VOLT", KAVRO_ValueUnit_SIVolt},
    {"SI.Power.WATT", KAVRO_ValueUnit_SIWatt},
    {"NoSI.Dimensionless.DECIBEL", KAVRO_ValueUnit_NoSIDecibel},
    {"NoSI.Dimensionless.PERCENT", KAVRO_ValueUnit_NoSIPercent},
    {nullptr, KAVRO_ValueUnit_NoUnit},
};

// A new type goes before the null row, which ends the scan in GetValueTypeFromStr, and at the
// index equal to its enumerator.
const ValueTypePair valueTypes[6] = {
    {"Non", KAVRO_ValueType_NoType}, {"integer", KAVRO_ValueType_Integer}, {"double", KAVRO_ValueType_Double},
    {"bool", KAVRO_ValueType_Bool},  {"string", KAVRO_ValueType_String},   {nullptr, KAVRO_ValueType_NoType},
};

namespace kavro {

namespace {

// A JSON string must begin with a number (after white space) to convert.
bool StringHoldsNumber(json_object* value) {
    if (!json_object_is_type(value, json_type_string)) {
        return true;
    }
    const char* text = json_object_get_string(value);
    char* end = nullptr;
    // strtoll may set errno itself, on overflow for instance; the caller's value is put back
    // afterwards.
    int saved = errno;
    (void)strtoll(text, &end, 10);
    errno = saved;
    // Without digits strtoll leaves `end` at the start: "abc" fails, while " 42" and "42abc" pass.
    return end != text;
}

// json-c's getters report a failed conversion through errno only.
template <typename Number>
bool ReadJsonNumber(json_object* value, Number* out, Number (*get)(const json_object*)) {
    // A value left by an earlier call would look like a failed conversion. Note that *out is
    // written even when the result is false.
    errno = 0;
    *out = get(value);
    if (errno != 0) {
        return false;
    }
    if (!StringHoldsNumber(value)) {
        // Gives this failure an errno too, like those json-c reports.
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

bool ReadJsonInt(json_object* value, int* out) { return ReadJsonNumber<int32_t>(value, out, json_object_get_int); }

bool ReadJsonInt64(json_object* value, int64_t* out) { return ReadJsonNumber(value, out, json_object_get_int64); }

}  // namespace kavro

// Either output may be null to skip its member. A null or unparsable message leaves both outputs
// untouched, and a failure on the text comes after *err has been set.
int ParseErrorMessage(const char* message, int* err, char** errString) {
    if (message == nullptr) {
        return 0;
    }
    kavro::UniqueJson json(json_tokener_parse(message));
    if (!json) {
        return 0;
    }
    if (err != nullptr) {
        json_object* code = nullptr;
        if (!json_object_object_get_ex(json.get(), "errorcode", &code)) {
            *err = 0;
            return 0;
        }
        if (!kavro::ReadJsonInt(code, err)) {
            return 0;
        }
    }
    if (errString != nullptr) {
        *errString = nullptr;
        json_object* text = nullptr;
        if (!json_object_object_get_ex(json.get(), "errorMessage", &text)) {
            return 0;
        }
        // The text belongs to the JSON tree, which is released on return, hence the copy below. A
        // JSON null gives a null pointer and fails; a number such as 5 is read as "5".
        const char* value = json_object_get_string(text);
        if (text == nullptr || value == nullptr) {
            return 0;
        }
        *errString = strdup(value);
        if (*errString == nullptr) {
            return 0;
        }
    }
    return 1;
}

// Zero, negative codes and those above PushValuesFailed become UnknownError, so the cast only
// meets values from 1 to that last one.
KAVRO_ApiError GetApiErrorCode(int err) {
    if (err >= 1 && err <= KAVRO_ApiError_PushValuesFailed) {
        return static_cast<KAVRO_ApiError>(err);
    }
    return KAVRO_ApiError_UnknownError;
}

// Takes the raw code; the four certificate and client name refusals share one result.
KAVRO_Error ConvertApiError(int err) {
    switch (err) {
        case KAVRO_ApiError_NoBackendConnection: return KAVRO_Error_NoBackendConnection;
        case KAVRO_ApiError_CertificateFormatError:
        case KAVRO_ApiError_CertificateIsEmptyError:
        case KAVRO_ApiError_CertificateWithoutCommonName:
        case KAVRO_ApiError_InvalidClientName: return KAVRO_Error_CertificateRequest;
        default: return KAVRO_Error_Unknown;
    }
}

void LogParseErrorMessage(KAVRO_Client* client, const char* topic, const char* errMessage) {
    if (client == nullptr) {
        return;
    }
    // A null pointer for %s is undefined, so both texts get a substitute.
    kavro::LogFormatted(client, KAVRO_LogLevel_Warning, "Failed to parse API error: topic - %s, errMessage - %s",
                        topic ? topic : "(null)", errMessage ? errMessage : "N/A");
}

// The match is exact and case-sensitive, and the name must not be null. An unknown name gives
// NoUnit, just as "No_Unit" does, so the result cannot tell them apart.
KAVRO_ValueUnit GetValueUnitFromStr(const char* valueUnit) {
    for (const ValueUnitPair* row = valueUnits; row->strType != nullptr; ++row) {
        if (strcmp(row->strType, valueUnit) == 0) {
            return row->numericUnit;
        }
    }
    return KAVRO_ValueUnit_NoUnit;
}

KAVRO_ValueType GetValueTypeFromStr(const char* valueType) {
    for (const ValueTypePair* row = valueTypes; row->strType != nullptr; ++row) {
        if (strcmp(row->strType, valueType) == 0) {
            return row->numericType;
        }
    }
    return KAVRO_ValueType_NoType;
}

// Outside the enumeration there is no wire name: null, which the builders refuse.
const char* GetValueUnitStr(KAVRO_ValueUnit valueUnit) {
    // Keeps the index within the named rows, 0 to 22 of the 24, short of the null row.
    if (valueUnit < KAVRO_ValueUnit_NoUnit || valueUnit > KAVRO_ValueUnit_NoSIPercent) {
        return nullptr;
    }
    return valueUnits[valueUnit].strType;
}

const char* GetValueTypeStr(KAVRO_ValueType valueType) {
    if (valueType < KAVRO_ValueType_NoType || valueType > KAVRO_ValueType_String) {
        return nullptr;
    }
    // Returns the table's own constant text, which the caller must not free.
    return valueTypes[valueType].strType;
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(ConvertApiError);
KAVRO_INTERNAL_VERSIONS(GetApiErrorCode);
KAVRO_INTERNAL_VERSIONS(GetValueTypeFromStr);
KAVRO_INTERNAL_VERSIONS(GetValueTypeStr);
KAVRO_INTERNAL_VERSIONS(GetValueUnitFromStr);
KAVRO_INTERNAL_VERSIONS(GetValueUnitStr);
KAVRO_INTERNAL_VERSIONS(LogParseErrorMessage);
KAVRO_INTERNAL_VERSIONS(ParseErrorMessage);
