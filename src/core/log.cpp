#include "core/log.h"

#include <stdarg.h>

#include <mutex>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/string_utils.h"

namespace {

// The process-wide callback and its parameter change together under the
// lock, so that a line never meets one with the other's parameter.
std::mutex libLogMutex;
KAVRO_OnLibLog libLog = nullptr;
void* libLogParameter = nullptr;

// Who takes a line of a level right now, copied under the lock that guards
// them and called outside it.
struct Receivers {
    KAVRO_OnLog onLog = nullptr;
    KAVRO_OnLogLevel onLogLevel = nullptr;
    KAVRO_OnLibLog onLibLog = nullptr;
    void* parameter = nullptr;
    bool any() const { return onLog != nullptr || onLogLevel != nullptr || onLibLog != nullptr; }
};

Receivers ReceiversOf(KAVRO_Client* client, KAVRO_LogLevel level) {
    Receivers receivers;
    if (client == nullptr) {
        std::lock_guard<std::mutex> lock(libLogMutex);
        receivers.onLibLog = libLog;
        receivers.parameter = libLogParameter;
        return receivers;
    }
    kavro::ClientLock lock(client);
    if (level >= client->state->logLevel) {
        receivers.onLog = client->OnLog;
        receivers.onLogLevel = client->state->onLogLevel;
        receivers.parameter = client->callbackParameter;
    }
    return receivers;
}

void Deliver(KAVRO_Client* client, KAVRO_LogLevel level, const char* message, const Receivers& receivers) {
    // A line written by a library call that a log callback itself made would
    // call it again, and a callback that calls back on every line would never
    // return: such a line is not handed over.
    if (kavro::CallbackScope::Inside(client, kavro::CallbackScope::Log)) {
        return;
    }
    kavro::CallbackScope scope(client, kavro::CallbackScope::Log);
    if (receivers.onLog != nullptr) {
        receivers.onLog(client, message, receivers.parameter);
    }
    if (receivers.onLogLevel != nullptr) {
        receivers.onLogLevel(client, level, message, receivers.parameter);
    }
    if (receivers.onLibLog != nullptr) {
        receivers.onLibLog(level, message, receivers.parameter);
    }
}

}  // namespace

namespace kavro {

bool LogWanted(KAVRO_Client* client, KAVRO_LogLevel level) { return ReceiversOf(client, level).any(); }

void LogFormatted(KAVRO_Client* client, KAVRO_LogLevel level, const char* format, ...) {
    Receivers receivers = ReceiversOf(client, level);
    if (!receivers.any()) {
        return;
    }
    va_list args;
    va_start(args, format);
    UniqueText text = FormatList(format, args);
    va_end(args);
    if (text) {
        Deliver(client, level, text.get(), receivers);
    }
}

bool SetLogLevel(KAVRO_Client* client, KAVRO_LogLevel level) {
    if (level < KAVRO_LogLevel_Debug || level > KAVRO_LogLevel_Error) {
        return false;
    }
    ClientLock lock(client);
    client->state->logLevel = level;
    return true;
}

void SetLibLogCallback(KAVRO_OnLibLog onLibLog, void* parameter) {
    std::lock_guard<std::mutex> lock(libLogMutex);
    libLog = onLibLog;
    libLogParameter = onLibLog != nullptr ? parameter : nullptr;
}

}  // namespace kavro

void LogMessage(KAVRO_Client* client, KAVRO_LogLevel level, const char* message) {
    if (message == nullptr) {
        return;
    }
    Deliver(client, level, message, ReceiversOf(client, level));
}
