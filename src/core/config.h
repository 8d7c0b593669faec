// SPDX-License-Identifier: MIT
// The configuration file: lines of key, white space, value.
#ifndef KAVRO_CORE_CONFIG_H
#define KAVRO_CORE_CONFIG_H

#include "core/export.h"
#include "kavro_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads `confFile` into the record's configuration fields.
// KAVRO_Error_WrongConfigName for a null or empty name, ConfigReadFailed when
// it cannot be opened, WrongConfigParams when a required key is missing or a
// value is refused. Each refusal is logged at KAVRO_LogLevel_Error to the
// process-wide callback (LogMessage with a null client), an unknown key at
// KAVRO_LogLevel_Warning.
KAVRO_EXPORT KAVRO_Error LoadConfig(KAVRO_Client* client, const char* confFile);

#ifdef __cplusplus
}
#endif

#endif
