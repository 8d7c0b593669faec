// SPDX-License-Identifier: MIT
// The log convention: every line has a level and goes to the device
// program's OnLog and OnLogLevel when its level reaches the client's least
// level; a line without a client goes to the process-wide callback. Nothing
// is written anywhere else.
#ifndef KAVRO_CORE_LOG_H
#define KAVRO_CORE_LOG_H

#include "core/export.h"
#include "kavro_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hands `message` at `level` to the client's OnLog and OnLogLevel with the
// callback parameter, when the level reaches the client's least level; with
// a null client, to the process-wide callback (KAVRO_LibLogCallbackSet).
// Nothing when no one takes it. A line written while one of these callbacks
// runs on the same thread (by a library call that the callback made) is not
// handed over: a log callback never calls itself through the library.
KAVRO_EXPORT void LogMessage(KAVRO_Client* client, KAVRO_LogLevel level, const char* message);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

namespace kavro {

// Whether a line of `level` would reach anyone: the test to pass before a
// line is formatted. Must not be called under ClientLock.
bool LogWanted(KAVRO_Client* client, KAVRO_LogLevel level);

// Formats a line and hands it to LogMessage, but only when LogWanted; a line
// that cannot be formatted is dropped. Must not be called under ClientLock.
void LogFormatted(KAVRO_Client* client, KAVRO_LogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The client's least level; false, with nothing changed, for a level outside
// KAVRO_LogLevel.
bool SetLogLevel(KAVRO_Client* client, KAVRO_LogLevel level);

// The process-wide callback and its parameter, replaced together.
void SetLibLogCallback(KAVRO_OnLibLog onLibLog, void* parameter);

// Holds back the lines that this thread writes for `client` while the scope
// lives and hands them over, in order, when it ends. Declared before a lock of
// the library is taken, it lets the code under that lock log without running
// a device callback under it. Scopes nest; a line that cannot be kept is
// dropped, as one that cannot be formatted.
class DeferredLog {
public:
    explicit DeferredLog(KAVRO_Client* client);
    ~DeferredLog();
    DeferredLog(const DeferredLog&) = delete;
    DeferredLog& operator=(const DeferredLog&) = delete;

    // Keeps the line when a scope for `client` is open on this thread.
    static bool Keep(KAVRO_Client* client, KAVRO_LogLevel level, const char* message);

private:
    KAVRO_Client* client_;
    DeferredLog* outer_;
    std::vector<std::pair<KAVRO_LogLevel, std::string>> lines_;
};

}  // namespace kavro
#endif

#endif
