// The log convention: every line goes to the device program's OnLog, and only
// when it is set.
#ifndef KAVRO_CORE_LOG_H
#define KAVRO_CORE_LOG_H

#include "core/export.h"
#include "kavro_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hands `message` to OnLog with the callback parameter; nothing without OnLog.
KAVRO_EXPORT void LogMessage(KAVRO_Client* client, const char* message);

#ifdef __cplusplus
}

namespace kavro {

// Formats a line and hands it to LogMessage, but only when OnLog is set; a line
// that cannot be formatted is dropped. Must not be called under ClientLock.
void LogFormatted(KAVRO_Client* client, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kavro
#endif

#endif
