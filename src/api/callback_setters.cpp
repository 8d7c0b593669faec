// SPDX-License-Identifier: MIT
// The callback setters: each stores its callback (null clears it).
#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"

namespace {

// Writes a callback into one client's record, the target field being chosen by a pointer to
// member, so one template serves nearly all the setters here. An exported setter passes its field
// and its argument; the template turns away a null client, takes the client's lock and assigns.
// Three functions go another way: one callback sits in client->state, the level goes through
// kavro::SetLogLevel, and the LibLog callback belongs to no client. Callback is deduced from both
// field and argument, so a setter that pairs a field with a callback of another type does not
// compile.
template <typename Callback>
KAVRO_Error SetCallback(KAVRO_Client* client, Callback KAVRO_ClientTag::*field, Callback callback) {
    // Must come before the lock and the write, which both use the client.
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    // Held until the return, so the assignment below happens under the client's lock.
    kavro::ClientLock lock(client);
    client->*field = callback;
    return KAVRO_Error_Success;
}

}  // namespace

KAVRO_Error KAVRO_LogCallbackSet(KAVRO_Client* client, KAVRO_OnLog onLog) {
    return SetCallback(client, &KAVRO_ClientTag::OnLog, onLog);
}
// Repeats the template's steps by hand: onLogLevel is a member of the object behind client->state,
// which a pointer to a KAVRO_ClientTag member cannot name.
KAVRO_Error KAVRO_LogLevelCallbackSet(KAVRO_Client* client, KAVRO_OnLogLevel onLogLevel) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::ClientLock lock(client);
    client->state->onLogLevel = onLogLevel;
    return KAVRO_Error_Success;
}
KAVRO_Error KAVRO_LogLevelSet(KAVRO_Client* client, KAVRO_LogLevel level) {
    // The && stops at a null client, so SetLogLevel is not called with one. A false result from it
    // gives the same error as a null client, and the caller cannot tell the two apart.
    return client != nullptr && kavro::SetLogLevel(client, level) ? KAVRO_Error_Success : KAVRO_Error_InvalidArguments;
}
// Takes no client, so there is no null check or client lock here, and the result is
// KAVRO_Error_Success whatever is passed.
KAVRO_Error KAVRO_LibLogCallbackSet(KAVRO_OnLibLog onLibLog, void* parameter) {
    kavro::SetLibLogCallback(onLibLog, parameter);
    return KAVRO_Error_Success;
}
KAVRO_Error KAVRO_ConnectCallbackSet(KAVRO_Client* client, KAVRO_OnConnect OnConnect) {
    return SetCallback(client, &KAVRO_ClientTag::OnConnect, OnConnect);
}
// KAVRO_Disconnect reports through this same field, after it has closed a running connection
// without error.
KAVRO_Error KAVRO_DisconnectCallbackSet(KAVRO_Client* client, KAVRO_OnDisconnect OnDisconnect) {
    return SetCallback(client, &KAVRO_ClientTag::OnDisconnect, OnDisconnect);
}
KAVRO_Error KAVRO_ProvisionClientCallbackSet(KAVRO_Client* client, KAVRO_OnProvisionClient OnProvisionClient) {
    return SetCallback(client, &KAVRO_ClientTag::OnProvisionClient, OnProvisionClient);
}
KAVRO_Error KAVRO_CreateSensorCallbackSet(KAVRO_Client* client, KAVRO_OnCreateSensor OnCreateSensor) {
    return SetCallback(client, &KAVRO_ClientTag::OnCreateSensor, OnCreateSensor);
}
// The setter says update, but the field and the callback type say modify.
KAVRO_Error KAVRO_UpdateSensorCallbackSet(KAVRO_Client* client, KAVRO_OnModifySensor OnModifySensor) {
    return SetCallback(client, &KAVRO_ClientTag::OnModifySensor, OnModifySensor);
}
KAVRO_Error KAVRO_DeleteSensorCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteSensor OnDeleteSensor) {
    return SetCallback(client, &KAVRO_ClientTag::OnDeleteSensor, OnDeleteSensor);
}
KAVRO_Error KAVRO_CreateMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnCreateMetrics OnCreateMetrics) {
    return SetCallback(client, &KAVRO_ClientTag::OnCreateMetrics, OnCreateMetrics);
}
KAVRO_Error KAVRO_UpdateMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnUpdateMetrics OnUpdateMetrics) {
    return SetCallback(client, &KAVRO_ClientTag::OnUpdateMetrics, OnUpdateMetrics);
}
KAVRO_Error KAVRO_DeleteMetricsCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteMetrics OnDeleteMetrics) {
    return SetCallback(client, &KAVRO_ClientTag::OnDeleteMetrics, OnDeleteMetrics);
}
KAVRO_Error KAVRO_PushMetricValuesCallbackSet(KAVRO_Client* client, KAVRO_OnPushMetricValues OnPushMetricValues) {
    return SetCallback(client, &KAVRO_ClientTag::OnPushMetricValues, OnPushMetricValues);
}
KAVRO_Error KAVRO_ListSensorsCallbackSet(KAVRO_Client* client, KAVRO_OnListSensors OnListSensors) {
    return SetCallback(client, &KAVRO_ClientTag::OnListSensors, OnListSensors);
}
KAVRO_Error KAVRO_DescribeMetricCallbackSet(KAVRO_Client* client, KAVRO_OnDescribeMetric OnDescribeMetric) {
    return SetCallback(client, &KAVRO_ClientTag::OnDescribeMetric, OnDescribeMetric);
}
KAVRO_Error KAVRO_CheckConnectionCallbackSet(KAVRO_Client* client, KAVRO_OnCheckConnection OnCheckConnection) {
    return SetCallback(client, &KAVRO_ClientTag::OnCheckConnection, OnCheckConnection);
}
KAVRO_Error KAVRO_CreateSensorJobCallbackSet(KAVRO_Client* client, KAVRO_OnCreateSensorJob OnCreateSensorJob) {
    return SetCallback(client, &KAVRO_ClientTag::OnCreateSensorJob, OnCreateSensorJob);
}
KAVRO_Error KAVRO_DeleteSensorJobCallbackSet(KAVRO_Client* client, KAVRO_OnDeleteSensorJob OnDeleteSensorJob) {
    return SetCallback(client, &KAVRO_ClientTag::OnDeleteSensorJob, OnDeleteSensorJob);
}
