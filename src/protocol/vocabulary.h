// SPDX-License-Identifier: MIT
// Result codes, agent error codes, the wire names of units and value types,
// and the small conversions between them. The wire-name tables valueUnits and
// valueTypes are declared with the public records.
#ifndef KAVRO_PROTOCOL_VOCABULARY_H
#define KAVRO_PROTOCOL_VOCABULARY_H

#include <stdint.h>

#include "core/export.h"
#include "kavro_client.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

// Reads an error reply: 1 with its "errorcode" in *err and (when errString is
// given) a new copy of its "errorMessage"; 0 when either cannot be read.
KAVRO_EXPORT int ParseErrorMessage(const char* message, int* err, char** errString);
// The agent's code normalised to the KAVRO_ApiError range.
KAVRO_EXPORT KAVRO_ApiError GetApiErrorCode(int err);
// The provisioning refusal's agent code as a KAVRO_Error.
KAVRO_EXPORT KAVRO_Error ConvertApiError(int err);
// The log line of an error reply that cannot be read.
KAVRO_EXPORT void LogParseErrorMessage(KAVRO_Client* client, const char* topic, const char* errMessage);
KAVRO_EXPORT KAVRO_ValueUnit GetValueUnitFromStr(const char* valueUnit);
KAVRO_EXPORT KAVRO_ValueType GetValueTypeFromStr(const char* valueType);
KAVRO_EXPORT const char* GetValueUnitStr(KAVRO_ValueUnit valueUnit);
KAVRO_EXPORT const char* GetValueTypeStr(KAVRO_ValueType valueType);

#ifdef __cplusplus
}

namespace kavro {

// json_object_get_int / json_object_get_int64 with errno as the library's
// readers rely on: the value is stored in *out, and the result is false when
// the conversion failed, which includes a JSON string that holds no number
// (json-c 0.16 returns 0 for it without setting errno) and a number beyond
// the 64-bit range. A JSON null reads as 0.
bool ReadJsonInt(struct json_object* value, int* out);
bool ReadJsonInt64(struct json_object* value, int64_t* out);

}  // namespace kavro
#endif

#endif
