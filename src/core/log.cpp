#include "core/log.h"

#include <stdarg.h>

#include "core/client_record.h"
#include "core/string_utils.h"

namespace kavro {

void LogFormatted(KAVRO_Client* client, const char* format, ...) {
    if (client == nullptr || Locked(client, [&] { return client->OnLog; }) == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    UniqueText text = FormatList(format, args);
    va_end(args);
    if (text) {
        LogMessage(client, text.get());
    }
}

}  // namespace kavro

void LogMessage(KAVRO_Client* client, const char* message) {
    if (client == nullptr || message == nullptr) {
        return;
    }
    KAVRO_OnLog onLog = nullptr;
    void* callbackParameter = nullptr;
    {
        kavro::ClientLock lock(client);
        onLog = client->OnLog;
        callbackParameter = client->callbackParameter;
    }
    if (onLog != nullptr) {
        onLog(client, message, callbackParameter);
    }
}
