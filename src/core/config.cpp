// SPDX-License-Identifier: MIT
// The configuration file: lines of key, white space, value.
//
// A refused file is explained on the process-wide log (no client exists for
// the device program yet): each refusal names the file, the key, the line the
// key was last set on and the reason, or says that a required key is missing.
#include "core/config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/file_check.h"
#include "core/log.h"
#include "core/string_utils.h"

namespace {

// The grammar is ASCII whatever locale the device program has set.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// atoi's reading (sign, digits up to the first other character), without its
// undefined behaviour on overflow.
int ToNumber(const char* value) { return static_cast<int>(strtol(value, nullptr, 10)); }

// A known key and the record field it fills: a text or a number.
struct Key {
    const char* name;
    char* KAVRO_ClientTag::*text;
    int KAVRO_ClientTag::*number;
    bool required;
    // A number that the client's state object keeps (the keys beyond the
    // classic record).
    int kavro::ClientState::*stateNumber = nullptr;
    // A wide number, and a text, that the state object keeps.
    long long kavro::ClientState::*stateWide = nullptr;
    std::string kavro::ClientState::*stateText = nullptr;
};

const Key kKeys[] = {
    {"MqttHost", &KAVRO_ClientTag::mqttHost, nullptr, true},
    {"MqttPort", nullptr, &KAVRO_ClientTag::mqttPort, true},
    {"MqttProvisionPort", nullptr, &KAVRO_ClientTag::mqttProvisionPort, true},
    {"MqttKeepAlive", nullptr, &KAVRO_ClientTag::mqttKeepAlive, false},
    {"CaFile", &KAVRO_ClientTag::caFile, nullptr, true},
    {"CertFolder", &KAVRO_ClientTag::certFolder, nullptr, true},
    {"ClientName", &KAVRO_ClientTag::clientName, nullptr, false},
    {"MqttQueueLimit", nullptr, nullptr, false, &kavro::ClientState::queueLimit},
    {"MqttReconnectDelayMax", nullptr, nullptr, false, &kavro::ClientState::reconnectDelayMax},
    {"MqttDisconnectTimeout", nullptr, nullptr, false, &kavro::ClientState::disconnectTimeout},
    {"OutboxFolder", nullptr, nullptr, false, nullptr, nullptr, &kavro::ClientState::outboxFolder},
    {"OutboxSyncMs", nullptr, nullptr, false, &kavro::ClientState::outboxSyncMs},
    {"OutboxLimit", nullptr, nullptr, false, nullptr, &kavro::ClientState::outboxLimit},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

bool NotZero(const char* value) { return ToNumber(value) != 0; }

// Whether the reading finds digits and stays within [low, high]; read as a
// long, so that no value wraps into range.
bool WholeNumberIn(const char* value, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long number = strtol(value, &end, 10);
    return end != value && errno == 0 && number >= low && number <= high;
}
bool IsPort(const char* value) { return WholeNumberIn(value, 1, 65535); }
bool IsKeepAlive(const char* value) { return WholeNumberIn(value, 0, 65535); }
// The two optional numbers are read whole, digits only: "10k" is no limit of
// 10, and "+5" no limit either.
bool AllDigitsIn(const char* value, long long low, long long high) {
    if (value[0] < '0' || value[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(value, &end, 10);
    return *end == '\0' && errno == 0 && number >= low && number <= high;
}
bool IsQueueLimit(const char* value) { return AllDigitsIn(value, 1, 1000000000); }
bool IsReconnectCeiling(const char* value) { return AllDigitsIn(value, 1, 86400); }
bool IsDisconnectTimeout(const char* value) { return AllDigitsIn(value, 0, 3600); }
bool IsOutboxSync(const char* value) { return AllDigitsIn(value, 0, 60000); }
bool IsOutboxLimit(const char* value) { return AllDigitsIn(value, kavro::kOutboxLimitLeast, kavro::kOutboxLimitMost); }
bool IsFolderName(const char* value) { return value[0] != '\0'; }

// What a value of a key must be, checked on the value that the last setting
// of the key gave; the first rule of a key that fails refuses the file with
// its reason.
struct Rule {
    const char* key;
    bool (*accepts)(const char* value);
    const char* reason;
};

const Rule kRules[] = {
    {"MqttPort", NotZero, "a port must be a number other than 0"},
    {"MqttPort", IsPort, "a port must be a whole number from 1 to 65535"},
    {"MqttProvisionPort", NotZero, "a port must be a number other than 0"},
    {"MqttProvisionPort", IsPort, "a port must be a whole number from 1 to 65535"},
    {"MqttKeepAlive", IsKeepAlive, "a keep-alive must be a whole number of seconds from 0 to 65535"},
    {"MqttQueueLimit", IsQueueLimit, "a queue limit must be a whole number from 1 to 1000000000"},
    {"MqttReconnectDelayMax", IsReconnectCeiling,
     "a reconnection ceiling must be a whole number of seconds from 1 to 86400"},
    {"MqttDisconnectTimeout", IsDisconnectTimeout,
     "a disconnection timeout must be a whole number of seconds from 0 to 3600"},
    {"OutboxSyncMs", IsOutboxSync, "a sync interval must be a whole number of milliseconds from 0 to 60000"},
    {"OutboxLimit", IsOutboxLimit, "an outbox limit must be a whole number of bytes from 1048576 to 17179869184"},
    {"OutboxFolder", IsFolderName, "a folder must be named"},
};

// The outbox folder is made here, 0700 like the certificate folder (its
// parent is not made: a typo in it should not grow a tree), so that a folder
// the library cannot use refuses the file with the system's reason rather
// than every later push. Null when it can be used, else why not (a static
// text, or the system's into `buffer`).
const char* OutboxFolderProblem(const char* folder, char* buffer, size_t size) {
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
        snprintf(buffer, size, "the folder cannot be made: %s", kavro::SystemText(errno).text);
        return buffer;
    }
    struct stat info {};
    if (stat(folder, &info) != 0) {
        snprintf(buffer, size, "the folder cannot be read: %s", kavro::SystemText(errno).text);
        return buffer;
    }
    if (!S_ISDIR(info.st_mode)) {
        return "not a folder";
    }
    if (access(folder, W_OK | X_OK) != 0) {
        snprintf(buffer, size, "the folder cannot be written: %s", kavro::SystemText(errno).text);
        return buffer;
    }
    return nullptr;
}

// The last setting of each known key: its physical line (0: never set) and
// its value as read.
struct Setting {
    int line = 0;
    bool commented = false;  // the value holds white space and "#"
    char value[1024];
};

// Where a value holds white space followed by "#": a reader of the file
// takes the rest for a comment, the format does not.
bool HoldsComment(const char* value) {
    for (const char* p = strchr(value, '#'); p != nullptr; p = strchr(p + 1, '#')) {
        if (p > value && IsSpace(p[-1])) {
            return true;
        }
    }
    return false;
}

// Where the line being read stands, for the messages.
struct Place {
    const char* file;
    int line;
};

const Key* FindKey(const char* name, size_t length) {
    for (const Key& key : kKeys) {
        if (strlen(key.name) == length && strncmp(key.name, name, length) == 0) {
            return &key;
        }
    }
    return nullptr;
}

void Store(KAVRO_Client* client, const Key& key, const char* value, size_t length) {
    if (key.text != nullptr) {
        char*& field = client->*key.text;
        free(field);
        field = StrnDup(value, length);
    } else if (key.stateNumber != nullptr) {
        client->state->*key.stateNumber = ToNumber(value);
    } else if (key.stateWide != nullptr) {
        client->state->*key.stateWide = strtoll(value, nullptr, 10);
    } else if (key.stateText != nullptr) {
        std::string& field = client->state->*key.stateText;
        try {
            field.assign(value, length);
        } catch (const std::bad_alloc&) {
            field.clear();
        }
    } else {
        client->*key.number = ToNumber(value);
    }
}

void ParseLine(KAVRO_Client* client, char* line, const Place& place, Setting* settings) {
    if (line[0] == '#') {
        return;
    }
    char* p = line;
    while (*p != '\0' && IsSpace(*p)) {
        ++p;
    }
    if (*p == '\0' || !IsAlnum(*p)) {
        return;
    }
    const char* key = p;
    while (IsAlnum(*p)) {
        ++p;
    }
    size_t keyLength = static_cast<size_t>(p - key);
    while (*p != '\0' && IsSpace(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return;
    }
    char* value = p;
    size_t valueLength = strlen(value);
    while (valueLength > 0 && IsSpace(value[valueLength - 1])) {
        --valueLength;
    }
    value[valueLength] = '\0';

    const Key* known = FindKey(key, keyLength);
    if (known == nullptr) {
        kavro::LogFormatted(nullptr, KAVRO_LogLevel_Warning, "LoadConfig: \"%s\" line %d: unknown key \"%.*s\" ignored",
                            place.file, place.line, static_cast<int>(keyLength), key);
        return;
    }
    Setting& setting = settings[known - kKeys];
    setting.line = place.line;
    setting.commented = HoldsComment(value);
    memcpy(setting.value, value, valueLength + 1);
    if (setting.commented) {
        kavro::LogFormatted(nullptr, KAVRO_LogLevel_Warning,
                            "LoadConfig: \"%s\" line %d: %s \"%s\": a comment after a value is part of it", place.file,
                            place.line, known->name, value);
    }
    Store(client, *known, value, valueLength);
}

// The classic numbers are read as atoi did ("60s" is 60), which stored files
// may rely on; what the reading leaves out is said.
void WarnOfTrailingCharacters(const char* file, const Key& key, const Setting& setting) {
    char* end = nullptr;
    long number = strtol(setting.value, &end, 10);
    if (end != setting.value && *end != '\0') {
        kavro::LogFormatted(nullptr, KAVRO_LogLevel_Warning,
                            "LoadConfig: \"%s\" line %d: %s \"%s\" is read as %ld: what follows the number is ignored",
                            file, setting.line, key.name, setting.value, number);
    }
}

// Logs every refusal of the settings read; whether there was one.
// *outOfMemory tells a value that could not be kept from a mistake of the file.
bool Refused(const KAVRO_Client* client, const char* file, const Setting* settings, bool* outOfMemory) {
    bool refused = false;
    for (size_t k = 0; k < kKeyCount; ++k) {
        const Key& key = kKeys[k];
        const Setting& setting = settings[k];
        if (setting.line == 0) {
            if (key.required) {
                kavro::LogFormatted(nullptr, KAVRO_LogLevel_Error, "LoadConfig: \"%s\": %s is missing", file, key.name);
                refused = true;
            }
            continue;
        }
        const char* reason = nullptr;
        if (key.text != nullptr && client->*key.text == nullptr) {
            reason = "no memory to keep the value";
            *outOfMemory = true;
        }
        for (const Rule& rule : kRules) {
            if (reason == nullptr && strcmp(rule.key, key.name) == 0 && !rule.accepts(setting.value)) {
                reason = rule.reason;
            }
        }
        char why[256];
        if (reason == nullptr && key.stateText == &kavro::ClientState::outboxFolder) {
            if ((client->state->*key.stateText).empty()) {
                reason = "no memory to keep the value";
                *outOfMemory = true;
            } else {
                reason = OutboxFolderProblem(setting.value, why, sizeof why);
            }
        }
        if (reason != nullptr) {
            kavro::LogFormatted(nullptr, KAVRO_LogLevel_Error, "LoadConfig: \"%s\" line %d: %s \"%s\": %s", file,
                                setting.line, key.name, setting.value, reason);
            refused = true;
        } else if (key.number != nullptr && !setting.commented) {
            WarnOfTrailingCharacters(file, key, setting);
        }
    }
    return refused;
}

}  // namespace

KAVRO_Error LoadConfig(KAVRO_Client* client, const char* confFile) {
    if (confFile == nullptr || confFile[0] == '\0') {
        LogMessage(nullptr, KAVRO_LogLevel_Error, "LoadConfig: the configuration file name is empty");
        return KAVRO_Error_WrongConfigName;
    }
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    FILE* file = fopen(confFile, "r");
    if (file == nullptr) {
        int error = errno;
        kavro::LogFormatted(nullptr, KAVRO_LogLevel_Error, "LoadConfig: \"%s\" cannot be opened: %s", confFile,
                            kavro::SystemText(error).text);
        // The file is not at fault when the system has no memory for it.
        return error == ENOMEM ? KAVRO_Error_NoMemory : KAVRO_Error_ConfigReadFailed;
    }
    Setting settings[kKeyCount];
    Place place{confFile, 1};
    char line[1024];
    // Cleared before each read: a line feed found in the buffer was read by
    // this very read, also after a NUL byte, so a line cut at the buffer's
    // size keeps its number for the rest.
    memset(line, 0, sizeof line);
    while (fgets(line, sizeof line, file) != nullptr) {
        bool lineEnds = memchr(line, '\n', sizeof line) != nullptr;
        ParseLine(client, line, place, settings);
        if (lineEnds) {
            ++place.line;
        }
        memset(line, 0, sizeof line);
    }
    // A read error ends the file like its end; the missing keys then say the rest.
    bool outOfMemory = false;
    if (ferror(file)) {
        int error = errno;
        outOfMemory = error == ENOMEM;
        kavro::LogFormatted(nullptr, KAVRO_LogLevel_Error, "LoadConfig: \"%s\" line %d: the file cannot be read: %s",
                            confFile, place.line, kavro::SystemText(error).text);
    }
    fclose(file);
    bool refused = Refused(client, confFile, settings, &outOfMemory);
    if (outOfMemory) {
        return KAVRO_Error_NoMemory;
    }
    return refused ? KAVRO_Error_WrongConfigParams : KAVRO_Error_Success;
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(LoadConfig);
