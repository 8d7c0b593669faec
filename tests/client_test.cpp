// SPDX-License-Identifier: MIT
// Creation, deletion, the client id and the callback setters.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using kavro_test::ClientTest;
using kavro_test::RecordingMqtt;

// Checks a client record from creation to deletion, with a recording table of MQTT functions
// behind it, so no broker is needed. The fixture supplies the client, the recorder, the captured
// log lines and the helpers for the id and for deletion; the tests read the record's fields
// directly as well as through the public calls. CheckSetter puts each setter listed in Setters
// through the same steps, and the empty functions before it serve only as addresses to compare.
// The library test uses no client and so stands outside the fixture.
class Client : public ClientTest {};

TEST_F(Client, NewClientStartsWithoutIdAndWithTheCallerParameter) {
    EXPECT_EQ(KAVRO_GetClientId(client), nullptr);
    EXPECT_EQ(client->callbackParameter, this);
    EXPECT_EQ(client->createMosquittoClientFunction, &RecordingMqtt::Create);
    EXPECT_EQ(client->destroyMosquittoClientFunction, &RecordingMqtt::Destroy);
    EXPECT_EQ(client->mosq, nullptr);
    EXPECT_EQ(client->mosqProvision, nullptr);
    EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
    EXPECT_EQ(client->messageId, 0);
    EXPECT_EQ(KAVRO_GetClientId(nullptr), nullptr);
    SetClientId("device-7");
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-7");
}

TEST_F(Client, DeleteReleasesBothTablesAndEveryText) {
    client->mosq = RecordingMqtt::Create(nullptr, "abc", 1, client);
    client->mosqProvision = RecordingMqtt::Create(nullptr, "myid", 1, client);
    // The texts are heap copies made by hand, since neither provisioning nor a connection has run.
    // The count at the end covers the two tables only; a text that deletion left behind would show
    // in a leak checker.
    client->clientName = strdup("name");
    client->provisionDigest = strdup("digest");
    client->provisionCert = strdup("request");
    client->newKeyContent = strdup("key");
    SetClientId("abc");
    DeleteClient();
    EXPECT_EQ(mqtt.LiveTables(), 0);
    EXPECT_EQ(KAVRO_DeleteClient(nullptr), KAVRO_Error_InvalidArguments);
}

void LogA(KAVRO_Client*, const char*, void*) {}
void ConnectA(KAVRO_Client*, void*, KAVRO_Error) {}
void DisconnectA(KAVRO_Client*, void*, KAVRO_Error) {}
void ProvisionA(KAVRO_Client*, void*, KAVRO_Error) {}
void CreateSensorA(KAVRO_Client*, void*, const char*, const char*, KAVRO_ApiError) {}
// One function serves five setters, because their callbacks share this signature.
void SensorIdA(KAVRO_Client*, void*, const char*, KAVRO_ApiError) {}
void CreateMetricsA(KAVRO_Client*, void*, KAVRO_CreatedMetrics*, KAVRO_ApiError) {}
void ListSensorsA(KAVRO_Client*, KAVRO_SensorsInfo*, void*, KAVRO_ApiError) {}
void DescribeMetricA(KAVRO_Client*, const char*, KAVRO_MetricMetadata*, void*, KAVRO_ApiError) {}
void CheckConnectionA(KAVRO_Client*, void*, KAVRO_ApiError) {}
void CreateJobA(KAVRO_Client*, KAVRO_SensorMetadata*, void*) {}
void DeleteJobA(KAVRO_Client*, const char*, void*) {}

// Each setter stores its callback in its own field, clears it with null, and
// refuses a null client.
template <typename Callback>
void CheckSetter(KAVRO_Client* client, KAVRO_Error (*setter)(KAVRO_Client*, Callback), Callback KAVRO_ClientTag::*field,
                 Callback callback, const char* name) {
    // All setters fail on the same lines below, so the trace name is what tells which one it was.
    SCOPED_TRACE(name);
    EXPECT_EQ(setter(nullptr, callback), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(setter(client, callback), KAVRO_Error_Success);
    EXPECT_EQ(client->*field, callback);
    // Clearing comes after storing, so the null read next is the setter's work and not the value
    // the field began with.
    EXPECT_EQ(setter(client, nullptr), KAVRO_Error_Success);
    EXPECT_EQ(client->*field, nullptr);
}

TEST_F(Client, Setters) {
    CheckSetter(client, KAVRO_LogCallbackSet, &KAVRO_ClientTag::OnLog, LogA, "log");
    CheckSetter(client, KAVRO_ConnectCallbackSet, &KAVRO_ClientTag::OnConnect, ConnectA, "connect");
    CheckSetter(client, KAVRO_DisconnectCallbackSet, &KAVRO_ClientTag::OnDisconnect, DisconnectA, "disconnect");
    CheckSetter(client, KAVRO_ProvisionClientCallbackSet, &KAVRO_ClientTag::OnProvisionClient, ProvisionA, "provision");
    CheckSetter(client, KAVRO_CreateSensorCallbackSet, &KAVRO_ClientTag::OnCreateSensor, CreateSensorA,
                "create sensor");
    CheckSetter(client, KAVRO_UpdateSensorCallbackSet, &KAVRO_ClientTag::OnModifySensor, SensorIdA,
                "update sensor registers OnModifySensor");
    CheckSetter(client, KAVRO_DeleteSensorCallbackSet, &KAVRO_ClientTag::OnDeleteSensor, SensorIdA, "delete sensor");
    CheckSetter(client, KAVRO_CreateMetricsCallbackSet, &KAVRO_ClientTag::OnCreateMetrics, CreateMetricsA,
                "create metrics");
    CheckSetter(client, KAVRO_UpdateMetricsCallbackSet, &KAVRO_ClientTag::OnUpdateMetrics, SensorIdA, "update metrics");
    CheckSetter(client, KAVRO_DeleteMetricsCallbackSet, &KAVRO_ClientTag::OnDeleteMetrics, SensorIdA, "delete metrics");
    CheckSetter(client, KAVRO_PushMetricValuesCallbackSet, &KAVRO_ClientTag::OnPushMetricValues, SensorIdA,
                "push values");
    CheckSetter(client, KAVRO_ListSensorsCallbackSet, &KAVRO_ClientTag::OnListSensors, ListSensorsA, "list");
    CheckSetter(client, KAVRO_DescribeMetricCallbackSet, &KAVRO_ClientTag::OnDescribeMetric, DescribeMetricA,
                "describe");
    CheckSetter(client, KAVRO_CheckConnectionCallbackSet, &KAVRO_ClientTag::OnCheckConnection, CheckConnectionA,
                "ping");
    CheckSetter(client, KAVRO_CreateSensorJobCallbackSet, &KAVRO_ClientTag::OnCreateSensorJob, CreateJobA,
                "create job");
    CheckSetter(client, KAVRO_DeleteSensorJobCallbackSet, &KAVRO_ClientTag::OnDeleteSensorJob, DeleteJobA,
                "delete job");
}

TEST_F(Client, LogMessageReachesOnLogWithTheParameterOnly) {
    LogMessage(client, KAVRO_LogLevel_Info, "first line");
    LogMessage(nullptr, KAVRO_LogLevel_Info, "nowhere");
    LogMessage(client, KAVRO_LogLevel_Info, nullptr);
    kavro::LogFormatted(client, KAVRO_LogLevel_Info, "value %d and %s", 42, "text");
    // Four calls leave two lines: the null client and the null text add nothing, and the format
    // with 42 and "text" becomes "value 42 and text". The level is not part of the line.
    EXPECT_EQ(Logs(), (std::vector<std::string>{"first line", "value 42 and text"}));
    KAVRO_LogCallbackSet(client, nullptr);
    LogMessage(client, KAVRO_LogLevel_Info, "dropped");
    // The two earlier lines remain, so a size still at 2 shows that the message sent without a
    // callback was not captured.
    EXPECT_EQ(Logs().size(), 2u);
}

TEST(Library, StartAndEndAlwaysSucceed) {
    EXPECT_EQ(KAVRO_LibInit(), KAVRO_Error_Success);
    EXPECT_EQ(KAVRO_LibCleanup(), KAVRO_Error_Success);
}

}  // namespace
