// SPDX-License-Identifier: MIT
// Names and English texts of the library's result codes and the agent's
// error codes, and the wire names of units and value types.
#ifndef KAVRO_DEVICE_CODES_H
#define KAVRO_DEVICE_CODES_H

#include <string>

#include "kavro_client.h"

namespace kavro_device {

// "WrongReply" for KAVRO_Error_WrongReply; "Error<n>" for a value the
// table does not know.
std::string ErrorName(KAVRO_Error err);
// The library's English text for the code.
std::string ErrorText(KAVRO_Error err);
// "UnknownSensorId" for KAVRO_ApiError_UnknownSensorId.
std::string ApiErrorName(KAVRO_ApiError err);
std::string ApiErrorText(KAVRO_ApiError err);

// The wire name of a unit or value type ("SI.Temperature.CELSIUS",
// "integer"), or "" for a value outside the library's tables.
std::string UnitWireName(KAVRO_ValueUnit unit);
std::string TypeWireName(KAVRO_ValueType type);

// Reads a unit: its wire name, or the wire name's last part in any case
// ("celsius", "Percent"). False when no unit has that name.
bool ParseUnit(const std::string& text, KAVRO_ValueUnit* unit);
// Reads a value type: "integer", "double", "bool", "string" (any case).
bool ParseType(const std::string& text, KAVRO_ValueType* type);

}  // namespace kavro_device

#endif
