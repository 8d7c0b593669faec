// SPDX-License-Identifier: MIT
// Any topic and payload bytes through the inbound dispatch, with every
// callback set so that every reader runs. The input is split at the first
// NUL byte: topic before it, payload after it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/client_record.h"
#include "protocol/dispatch.h"

namespace {

// Passes each input straight to MessageCallback as an MQTT message, with no broker or connection
// involved. The client is built on the first input, with stub callbacks, and reused by later ones,
// so whatever a message changes in it carries over to the next. Stubs that receive a record
// destroy it; the others ignore their arguments.
void Log(KAVRO_Client*, const char*, void*) {}
void CreateSensor(KAVRO_Client*, void*, const char*, const char*, KAVRO_ApiError) {}
void SensorId(KAVRO_Client*, void*, const char*, KAVRO_ApiError) {}
// The callback owns the record it is handed, so it must release it here; an error reply brings
// null, which the destroy function ignores.
void CreateMetrics(KAVRO_Client*, void*, KAVRO_CreatedMetrics* m, KAVRO_ApiError) { KAVRO_DestroyCreatedMetrics(m); }
void ListSensors(KAVRO_Client*, KAVRO_SensorsInfo* s, void*, KAVRO_ApiError) { KAVRO_DestroySensorsInfo(s); }
void Describe(KAVRO_Client*, const char*, KAVRO_MetricMetadata* m, void*, KAVRO_ApiError) {
    KAVRO_DestroyMetricMetadata(m);
}
void Ping(KAVRO_Client*, void*, KAVRO_ApiError) {}
void CreateJob(KAVRO_Client*, KAVRO_SensorMetadata* s, void*) { KAVRO_DestroySensorMetadata(s); }
void DeleteJob(KAVRO_Client*, const char*, void*) {}

KAVRO_Client* MakeClient() {
    KAVRO_Error err = KAVRO_Error_Success;
    KAVRO_Client* client = kavro::NewClientRecord(&err);
    // The same id stands in the default topic used for inputs without a NUL.
    client->clientId = strdup("abc");
    client->OnLog = Log;
    client->OnCreateSensor = CreateSensor;
    client->OnModifySensor = SensorId;
    client->OnDeleteSensor = SensorId;
    client->OnPushMetricValues = SensorId;
    client->OnUpdateMetrics = SensorId;
    client->OnDeleteMetrics = SensorId;
    client->OnCreateMetrics = CreateMetrics;
    client->OnListSensors = ListSensors;
    client->OnDescribeMetric = Describe;
    client->OnCheckConnection = Ping;
    client->OnCreateSensorJob = CreateJob;
    client->OnDeleteSensorJob = DeleteJob;
    return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KAVRO_Client* client = MakeClient();
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* split = static_cast<const char*>(memchr(bytes, '\0', size));
    // The bytes "a", NUL, "{}" give topic "a" and payload "{}"; without a NUL the whole input
    // becomes the payload on a fixed topic.
    std::string topic = split ? std::string(bytes, split) : std::string("/v1.0/abc/inventory/inbox");
    std::string payload = split ? std::string(split + 1, bytes + size) : std::string(bytes, size);
    // libmosquitto hands the payload over with a NUL after its last byte.
    char* copy = static_cast<char*>(malloc(payload.size() + 1));
    memcpy(copy, payload.data(), payload.size());
    copy[payload.size()] = '\0';
    mosquitto_message message{};
    message.topic = topic.data();
    message.payload = copy;
    // The length leaves out the added NUL: a payload of 2 bytes fills 3 and reports 2.
    message.payloadlen = static_cast<int>(payload.size());
    MessageCallback(nullptr, client, &message);
    free(copy);
    return 0;
}
