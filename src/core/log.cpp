// SPDX-License-Identifier: MIT
#include "core/log.h"

#include <stdarg.h>

#include <mutex>
#include <new>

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

// The innermost open DeferredLog of this thread.
thread_local kavro::DeferredLog* deferring = nullptr;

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
    if (text && !DeferredLog::Keep(client, level, text.get())) {
        Deliver(client, level, text.get(), receivers);
    }
}

DeferredLog::DeferredLog(KAVRO_Client* client) : client_(client), outer_(deferring) { deferring = this; }

DeferredLog::~DeferredLog() {
    deferring = outer_;
    for (const auto& line : lines_) {
        LogMessage(client_, line.first, line.second.c_str());
    }
}

bool DeferredLog::Keep(KAVRO_Client* client, KAVRO_LogLevel level, const char* message) {
    DeferredLog* scope = deferring;
    while (scope != nullptr && scope->client_ != client) {
        scope = scope->outer_;
    }
    if (scope == nullptr) {
        return false;
    }
    try {
        scope->lines_.emplace_back(level, message);
    } catch (const std::bad_alloc&) {
        // Dropped, as a line that cannot be formatted.
    }
    return true;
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
    Receivers receivers = ReceiversOf(client, level);
    if (receivers.any() && !kavro::DeferredLog::Keep(client, level, message)) {
        Deliver(client, level, message, receivers);
    }
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(LogMessage);
