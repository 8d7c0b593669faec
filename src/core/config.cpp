#include "core/config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/client_record.h"
#include "core/string_utils.h"

namespace {

// The grammar is ASCII whatever locale the device program has set.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// atoi's reading (sign, digits up to the first other character), without its
// undefined behaviour on overflow.
int ToNumber(const char* value) { return static_cast<int>(strtol(value, nullptr, 10)); }

void StoreText(char** field, const char* value, size_t length) {
    free(*field);
    *field = StrnDup(value, length);
}

void ParseLine(KAVRO_Client* client, char* line) {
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

    auto is = [&](const char* name) { return strlen(name) == keyLength && strncmp(key, name, keyLength) == 0; };
    if (is("MqttHost")) {
        StoreText(&client->mqttHost, value, valueLength);
    } else if (is("MqttPort")) {
        client->mqttPort = ToNumber(value);
    } else if (is("MqttProvisionPort")) {
        client->mqttProvisionPort = ToNumber(value);
    } else if (is("MqttKeepAlive")) {
        client->mqttKeepAlive = ToNumber(value);
    } else if (is("CaFile")) {
        StoreText(&client->caFile, value, valueLength);
    } else if (is("CertFolder")) {
        StoreText(&client->certFolder, value, valueLength);
    } else if (is("ClientName")) {
        StoreText(&client->clientName, value, valueLength);
    }
}

}  // namespace

KAVRO_Error LoadConfig(KAVRO_Client* client, const char* confFile) {
    if (confFile == nullptr || confFile[0] == '\0') {
        return KAVRO_Error_WrongConfigName;
    }
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    FILE* file = fopen(confFile, "r");
    if (file == nullptr) {
        return KAVRO_Error_ConfigReadFailed;
    }
    char line[1024];
    while (fgets(line, sizeof line, file) != nullptr) {
        ParseLine(client, line);
    }
    fclose(file);

    if (client->mqttHost == nullptr || client->mqttProvisionPort == 0 || client->mqttPort == 0 ||
        client->caFile == nullptr || client->certFolder == nullptr) {
        return KAVRO_Error_WrongConfigParams;
    }
    return KAVRO_Error_Success;
}
