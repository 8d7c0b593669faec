// SPDX-License-Identifier: MIT
// The inbound dispatch: which callback each topic and payload reaches, with
// which arguments, and what is dropped; the log lines; the lock.
//
// Every callback of the fixture writes one event naming itself and its
// arguments (records as their full text, see record_text.h), destroys the
// record it was handed, and marks the event when it got a wrong client or
// callback parameter or when the client's lock was still held.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record_text.h"
#include "test_support.h"

namespace {

using kavro_test::CreatedText;
using kavro_test::MetricText;
using kavro_test::Quoted;
using kavro_test::SensorsText;
using kavro_test::SensorText;

// Hands a message to the handler as libmosquitto would: topic and payload in
// heap blocks of their exact size, the payload followed by a NUL, so that a
// read past either shows up under AddressSanitizer.
void Deliver(void* obj, const char* topic, const char* payload, int payloadLen) {
    std::unique_ptr<char[]> topicCopy;
    if (topic != nullptr) {
        size_t n = strlen(topic) + 1;
        topicCopy.reset(new char[n]);
        memcpy(topicCopy.get(), topic, n);
    }
    std::unique_ptr<char[]> payloadCopy;
    if (payload != nullptr) {
        size_t n = payloadLen > 0 ? static_cast<size_t>(payloadLen) : 0;
        payloadCopy.reset(new char[n + 1]);
        memcpy(payloadCopy.get(), payload, n);
        payloadCopy[n] = '\0';
    }
    mosquitto_message message{};
    message.mid = 7;
    message.topic = topicCopy.get();
    message.payload = payloadCopy.get();
    message.payloadlen = payloadLen;
    message.qos = 2;
    MessageCallback(nullptr, obj, &message);
}

void Deliver(void* obj, const std::string& topic, const std::string& payload) {
    Deliver(obj, topic.c_str(), payload.data(), static_cast<int>(payload.size()));
}

class DispatchTest : public kavro_test::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        current = this;
        SetClientId("abc");
        SetAllCallbacks();
    }
    void TearDown() override {
        current = nullptr;
        ClientTest::TearDown();
    }

    void SetAllCallbacks() {
        ASSERT_EQ(KAVRO_CheckConnectionCallbackSet(client, OnCheckConnection), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_ListSensorsCallbackSet(client, OnListSensors), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_CreateSensorCallbackSet(client, OnCreateSensor), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_CreateSensorJobCallbackSet(client, OnCreateSensorJob), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_DeleteSensorJobCallbackSet(client, OnDeleteSensorJob), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_UpdateSensorCallbackSet(client, OnModifySensor), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_DeleteSensorCallbackSet(client, OnDeleteSensor), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_PushMetricValuesCallbackSet(client, OnPushMetricValues), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_CreateMetricsCallbackSet(client, OnCreateMetrics), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_UpdateMetricsCallbackSet(client, OnUpdateMetrics), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_DeleteMetricsCallbackSet(client, OnDeleteMetrics), KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_DescribeMetricCallbackSet(client, OnDescribeMetric), KAVRO_Error_Success);
    }
    void ClearAllCallbacks() {
        KAVRO_CheckConnectionCallbackSet(client, nullptr);
        KAVRO_ListSensorsCallbackSet(client, nullptr);
        KAVRO_CreateSensorCallbackSet(client, nullptr);
        KAVRO_CreateSensorJobCallbackSet(client, nullptr);
        KAVRO_DeleteSensorJobCallbackSet(client, nullptr);
        KAVRO_UpdateSensorCallbackSet(client, nullptr);
        KAVRO_DeleteSensorCallbackSet(client, nullptr);
        KAVRO_PushMetricValuesCallbackSet(client, nullptr);
        KAVRO_CreateMetricsCallbackSet(client, nullptr);
        KAVRO_UpdateMetricsCallbackSet(client, nullptr);
        KAVRO_DeleteMetricsCallbackSet(client, nullptr);
        KAVRO_DescribeMetricCallbackSet(client, nullptr);
    }

    // What the callbacks saw for one message.
    std::vector<std::string> Dispatch(const std::string& topic, const std::string& payload) {
        events.Clear();
        Deliver(client, topic, payload);
        return events.Snapshot();
    }

    // One event, with a note of everything that was wrong about the call.
    static void Record(KAVRO_Client* c, void* callbackParameter, const std::string& event) {
        std::string notes;
        if (c != current->client) {
            notes += " [wrong client]";
        }
        if (callbackParameter != current) {
            notes += " [wrong callback parameter]";
        }
        if (kavro_test::HeldThroughout(c->state->mutex)) {
            notes += " [called under the client's lock]";
        }
        current->events.Add(event + notes);
    }
    static std::string Err(KAVRO_ApiError err) { return "err=" + std::to_string(err); }

    static void OnCheckConnection(KAVRO_Client* c, void* p, KAVRO_ApiError err) {
        Record(c, p, "CheckConnection(" + Err(err) + ")");
    }
    static void OnListSensors(KAVRO_Client* c, KAVRO_SensorsInfo* list, void* p, KAVRO_ApiError err) {
        Record(c, p, "ListSensors(" + SensorsText(list) + ", " + Err(err) + ")");
        if (list != nullptr) {
            kavro_test::CheckSensors(*list);
        }
        KAVRO_DestroySensorsInfo(list);
    }
    static void OnCreateSensor(KAVRO_Client* c, void* p, const char* name, const char* id, KAVRO_ApiError err) {
        Record(c, p, "CreateSensor(" + Quoted(name) + ", " + Quoted(id) + ", " + Err(err) + ")");
    }
    static void OnCreateSensorJob(KAVRO_Client* c, KAVRO_SensorMetadata* sensor, void* p) {
        Record(c, p, "CreateSensorJob(" + SensorText(sensor) + ")");
        if (sensor != nullptr) {
            kavro_test::CheckSensor(*sensor);
        }
        KAVRO_DestroySensorMetadata(sensor);
    }
    static void OnDeleteSensorJob(KAVRO_Client* c, const char* id, void* p) {
        Record(c, p, "DeleteSensorJob(" + Quoted(id) + ")");
    }
    static void OnModifySensor(KAVRO_Client* c, void* p, const char* id, KAVRO_ApiError err) {
        Record(c, p, "ModifySensor(" + Quoted(id) + ", " + Err(err) + ")");
    }
    static void OnDeleteSensor(KAVRO_Client* c, void* p, const char* id, KAVRO_ApiError err) {
        Record(c, p, "DeleteSensor(" + Quoted(id) + ", " + Err(err) + ")");
    }
    static void OnPushMetricValues(KAVRO_Client* c, void* p, const char* id, KAVRO_ApiError err) {
        Record(c, p, "PushMetricValues(" + Quoted(id) + ", " + Err(err) + ")");
    }
    static void OnCreateMetrics(KAVRO_Client* c, void* p, KAVRO_CreatedMetrics* created, KAVRO_ApiError err) {
        Record(c, p, "CreateMetrics(" + CreatedText(created) + ", " + Err(err) + ")");
        if (created != nullptr) {
            kavro_test::CheckCreated(*created);
        }
        KAVRO_DestroyCreatedMetrics(created);
    }
    static void OnUpdateMetrics(KAVRO_Client* c, void* p, const char* id, KAVRO_ApiError err) {
        Record(c, p, "UpdateMetrics(" + Quoted(id) + ", " + Err(err) + ")");
    }
    static void OnDeleteMetrics(KAVRO_Client* c, void* p, const char* id, KAVRO_ApiError err) {
        Record(c, p, "DeleteMetrics(" + Quoted(id) + ", " + Err(err) + ")");
    }
    static void OnDescribeMetric(KAVRO_Client* c, const char* id, KAVRO_MetricMetadata* metric, void* p,
                                 KAVRO_ApiError err) {
        Record(c, p, "DescribeMetric(" + Quoted(id) + ", " + MetricText(metric) + ", " + Err(err) + ")");
        if (metric != nullptr) {
            kavro_test::CheckMetric(*metric);
        }
        KAVRO_DestroyMetricMetadata(metric);
    }

    static DispatchTest* current;
};

DispatchTest* DispatchTest::current = nullptr;

const std::string P = "/v1.0/abc/";
const char* const kError15 = R"({"errorcode":15,"errorMessage":"unknown sensor"})";
const char* const kSensor = R"({"name":"n","sensorId":"s1","frequency":10,"pluginName":"p","pluginDownloadUrl":"u",)"
                            R"("pluginParams":{"k":"v"},"metrics":[{"metricId":"m"}]})";
const char* const kSensorText =
    R"(name="n" sensorId="s1" frequency=10 type=2 pluginName="p" pluginDownloadUrl="u" params=["k":"v"] )"
    R"(monitoringService=null metrics=["m"])";
const char* const kList = R"([{"name":"a","sensorId":"1","monitoringService":"svc","metrics":[]}])";
const char* const kListText =
    R"([{name="a" sensorId="1" frequency=0 type=1 pluginName=null pluginDownloadUrl=null params=[] )"
    R"(monitoringService="svc" metrics=[]}])";
const char* const kCreated = R"([{"metricId":"a1","matchingId":"m1"},{"metricId":"a2","matchingId":"m2"}])";
const char* const kMetric =
    R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":5,"value":"1","name":"w","sensorId":"x"})";
const char* const kMetricText = R"(id="t" unit=20 type=0 annotation=null lastUpdated=5 value="1" name="w")";

struct Row {
    std::string topic;
    std::string payload;
    std::string expected;  // the one event, or "" for nothing
};

std::vector<Row> InboundTable() {
    const std::string created = R"(sensorId="s1" metrics=["m1"->"a1", "m2"->"a2"])";
    return {
        // The certificate topics go to the renewal handlers (renewal_test).

        {P + "ping/info/inbox", "{}", "CheckConnection(err=-1)"},
        {P + "ping/info/inbox", "not even json", "CheckConnection(err=-1)"},
        {P + "ping/error/inbox", kError15, "CheckConnection(err=15)"},
        {P + "ping/error/inbox", R"({"errorcode":-1})", "CheckConnection(err=0)"},
        {P + "ping/error/inbox", R"({"errorcode":28})", "CheckConnection(err=0)"},
        {P + "ping/error/inbox", R"({"errorcode":"27"})", "CheckConnection(err=27)"},
        {P + "ping/error/inbox/more", kError15, ""},
        {P + "ping/info/inbox/more", "{}", ""},
        {P + "ping/info", "{}", ""},
        {P + "ping", "{}", ""},
        {P + "ping/", "{}", ""},
        {P + "ping/other/inbox", "{}", ""},
        {P + "ping/error/outbox", kError15, ""},

        {P + "inventory/inbox", kList, std::string("ListSensors(") + kListText + ", err=-1)"},
        {P + "inventory/inbox", "[]", "ListSensors([], err=-1)"},
        {P + "inventory/inbox/more", kList, std::string("ListSensors(") + kListText + ", err=-1)"},
        {P + "inventory/inbox/more/and/more", "[]", "ListSensors([], err=-1)"},
        {P + "inventory/inbox/", "[]", "ListSensors([], err=-1)"},
        {P + "inventory/inbox", R"([{"name":"a","metrics":[]}])", ""},
        {P + "inventory/inbox", R"({"name":"a","sensorId":"1","metrics":[]})", ""},
        {P + "inventory/error/inbox", kError15, "ListSensors(null, err=15)"},
        {P + "inventory/error/inbox/more", kError15, ""},
        {P + "inventory", "[]", ""},
        {P + "inventory/", "[]", ""},
        {P + "inventory/info/inbox", "[]", ""},

        {P + "sensor/inbox", R"({"name":"n","sensorId":"s"})", R"(CreateSensor("n", "s", err=-1))"},
        {P + "sensor/inbox", R"({"name":"n"})", ""},
        {P + "sensor/error/inbox", kError15, "CreateSensor(null, null, err=15)"},
        {P + "sensor/error/inbox/more", kError15, ""},
        {P + "sensor/create", R"({"name":"n","sensorId":"s"})", ""},
        {P + "sensor", "{}", ""},
        {P + "sensor/", "{}", ""},

        {P + "sensor/job/create", kSensor, std::string("CreateSensorJob(") + kSensorText + ")"},
        {P + "sensor/job/create", R"({"name":"n","sensorId":"s1"})", ""},
        {P + "sensor/job/create/more", kSensor, ""},
        {P + "sensor/job/delete", kSensor, ""},
        {P + "sensor/job", kSensor, ""},
        {P + "sensor/s1/job/delete", "x", R"(DeleteSensorJob("s1"))"},
        {P + "sensor/s1/job/create", kSensor, ""},
        {P + "sensor/s1/job/delete/more", "x", ""},

        {P + "sensor/s1/update/info/inbox", "{}", R"(ModifySensor("s1", err=-1))"},
        {P + "sensor/s1/update/error/inbox", kError15, R"(ModifySensor("s1", err=15))"},
        {P + "sensor/s1/update/info", "{}", ""},
        {P + "sensor/s1/update/inbox", "{}", ""},
        {P + "sensor/s1/update", "{}", ""},
        {P + "sensor/s1/update/info/inbox/", "{}", ""},
        {P + "sensor/s1/delete/info/inbox", "{}", R"(DeleteSensor("s1", err=-1))"},
        {P + "sensor/s1/delete/error/inbox", kError15, R"(DeleteSensor("s1", err=15))"},
        {P + "sensor/s1/delete/error/inbox", R"({"errorcode":-1})", R"(DeleteSensor("s1", err=0))"},
        {P + "sensor/s1/delete/other/inbox", "{}", ""},
        {P + "sensor/s1/info/inbox", "{}", R"(PushMetricValues("s1", err=-1))"},
        {P + "sensor/s1/error/inbox", kError15, R"(PushMetricValues("s1", err=15))"},
        {P + "sensor/s1/info/inbox/more", "{}", ""},
        {P + "sensor/s1/error", kError15, ""},
        {P + "sensor/s1", "{}", ""},
        {P + "sensor/s1/", "{}", ""},
        {P + "sensor/s1/other/inbox", "{}", ""},

        {P + "sensor/s1/metric/inbox", kCreated, "CreateMetrics(" + created + ", err=-1)"},
        {P + "sensor/s1/metric/inbox", "[]", R"(CreateMetrics(sensorId="s1" metrics=[], err=-1))"},
        {P + "sensor/s1/metric/inbox", R"([{"metricId":"a1"}])", ""},
        {P + "sensor/s1/metric/error/inbox", kError15, "CreateMetrics(null, err=15)"},
        {P + "sensor/s1/metric", kCreated, ""},
        {P + "sensor/s1/metric/", kCreated, ""},
        {P + "sensor/s1/metric/outbox", kCreated, ""},
        {P + "sensor/s1/metric/update/info/inbox", "{}", R"(UpdateMetrics("s1", err=-1))"},
        {P + "sensor/s1/metric/update/error/inbox", kError15, R"(UpdateMetrics("s1", err=15))"},
        {P + "sensor/s1/metric/update/inbox", "{}", ""},
        {P + "sensor/s1/metric/update/info/inbox/more", "{}", ""},
        {P + "sensor/s1/metric/delete/info/inbox", "{}", R"(DeleteMetrics("s1", err=-1))"},
        {P + "sensor/s1/metric/delete/error/inbox", kError15, R"(DeleteMetrics("s1", err=15))"},
        {P + "sensor/s1/metric/delete/inbox", "{}", ""},
        {P + "sensor/s1/metric/m9/inventory/inbox", kMetric,
         std::string(R"(DescribeMetric("s1", )") + kMetricText + ", err=-1)"},
        {P + "sensor/s1/metric/m9/inventory/inbox", R"({"metricId":"t","valueUnit":"No_Unit"})", ""},
        {P + "sensor/s1/metric/m9/inventory/error/inbox", kError15, R"(DescribeMetric("s1", null, err=15))"},
        {P + "sensor/s1/metric/m9/inventory", kMetric, ""},
        {P + "sensor/s1/metric/m9/inventory/error", kError15, ""},
        {P + "sensor/s1/metric/m9/inventory/error/inbox/more", kError15, ""},
        {P + "sensor/s1/metric/m9/info/inbox", kMetric, ""},
        {P + "sensor/s1/metric//inventory/inbox", kMetric, ""},

        // Ids that are words of the grammar: the order of the tests decides.
        {P + "sensor/inbox/delete/info/inbox", "{}", R"(DeleteSensor("inbox", err=-1))"},
        {P + "sensor/inbox/info/inbox", "{}", R"(PushMetricValues("inbox", err=-1))"},
        {P + "sensor/inbox/metric/inbox", "[]", R"(CreateMetrics(sensorId="inbox" metrics=[], err=-1))"},
        {P + "sensor/job/delete/info/inbox", "{}", ""},
        {P + "sensor/job/info/inbox", "{}", ""},
        {P + "sensor/job/metric/inbox", "[]", ""},
        {P + "sensor/error/delete/info/inbox", "{}", ""},
        {P + "sensor/error/info/inbox", "{}", ""},
        {P + "sensor/error/metric/inbox", "[]", ""},
        {P + "sensor/metric/metric/inbox", "[]", R"(CreateMetrics(sensorId="metric" metrics=[], err=-1))"},
        {P + "sensor/update/update/info/inbox", "{}", R"(ModifySensor("update", err=-1))"},
        {P + "sensor/s1/metric/inbox/inventory/inbox", kMetric,
         std::string(R"(DescribeMetric("s1", )") + kMetricText + ", err=-1)"},
        {P + "sensor/s1/metric/job/inventory/inbox", kMetric,
         std::string(R"(DescribeMetric("s1", )") + kMetricText + ", err=-1)"},
        {P + "sensor/s1/metric/error/inventory/inbox", kMetric, ""},
        {P + "sensor/s1/metric/delete/inventory/inbox", kMetric, ""},
        {P + "sensor/s1/metric/update/inventory/inbox", kMetric, ""},

        // Another client, another version, the bare topics, empty levels.
        {"/v1.0/abd/ping/info/inbox", "{}", ""},
        {"/v1.0/ab/ping/info/inbox", "{}", ""},
        {"/v1.0/abcd/ping/info/inbox", "{}", ""},
        {"/v1.0/ABC/ping/info/inbox", "{}", ""},
        {"/v1.0//ping/info/inbox", "{}", ""},
        {"/v1.1/abc/ping/info/inbox", "{}", ""},
        {"/V1.0/abc/ping/info/inbox", "{}", ""},
        {"/v1.0.0/abc/ping/info/inbox", "{}", ""},
        {"//abc/ping/info/inbox", "{}", ""},
        {"v1.0/abc/ping/info/inbox", "{}", ""},
        {"/v1.0/abc", "{}", ""},
        {"/v1.0/abc/", "{}", ""},
        {P + "/info/inbox", "{}", ""},
        {P + "sensor//delete/info/inbox", "{}", ""},
        {P + "Sensor/inbox", R"({"name":"n","sensorId":"s"})", ""},
        {P + "PING/info/inbox", "{}", ""},
        {P + "+/info/inbox", "{}", ""},
        {P + "deprovision/info/inbox", "{}", ""},
        // Level 0 is not looked at.
        {"x/v1.0/abc/ping/info/inbox", "{}", "CheckConnection(err=-1)"},
    };
}

TEST_F(DispatchTest, InboundTopicTable) {
    for (const Row& row : InboundTable()) {
        std::vector<std::string> expected;
        if (!row.expected.empty()) {
            expected.push_back(row.expected);
        }
        EXPECT_EQ(Dispatch(row.topic, row.payload), expected) << row.topic << "\n" << row.payload;
    }
}

TEST_F(DispatchTest, OtherClientIds) {
    SetClientId("device-7");
    EXPECT_EQ(Dispatch("/v1.0/device-7/ping/info/inbox", "{}"), std::vector<std::string>{"CheckConnection(err=-1)"});
    EXPECT_TRUE(Dispatch(P + "ping/info/inbox", "{}").empty());
    SetClientId(nullptr);
    EXPECT_TRUE(Dispatch("/v1.0/device-7/ping/info/inbox", "{}").empty());
    EXPECT_TRUE(Dispatch("/v1.0//ping/info/inbox", "{}").empty());
}

TEST_F(DispatchTest, EmptyAndNullMessagesAreIgnoredEntirely) {
    const std::string topic = P + "ping/info/inbox";
    logs.Clear();
    Deliver(client, topic, "");
    Deliver(client, topic.c_str(), nullptr, 0);
    Deliver(client, topic.c_str(), nullptr, 2);
    Deliver(client, nullptr, "{}", 2);
    Deliver(client, topic.c_str(), "{}", 0);
    Deliver(client, topic.c_str(), "{}", -1);
    Deliver(nullptr, topic.c_str(), "{}", 2);
    MessageCallback(nullptr, client, nullptr);
    // Commands too, although their payload is never read.
    Deliver(client, P + "sensor/s1/job/delete", "");
    EXPECT_TRUE(events.Snapshot().empty());
    EXPECT_TRUE(Logs().empty());
}

TEST_F(DispatchTest, OneDispatchLinePerMessage) {
    std::vector<std::string> expected;
    for (const Row& row : InboundTable()) {
        expected.push_back("DispatchResponse: " + row.topic + "\n" + row.payload);
    }
    logs.Clear();
    for (const Row& row : InboundTable()) {
        Deliver(client, row.topic, row.payload);
    }
    // Error replies whose code was read write no line of their own; a data
    // reply that its reader refuses adds its warning (see
    // ARejectedDataReplyIsNamedInAWarning).
    std::vector<std::string> dispatched;
    for (const std::string& line : Logs()) {
        if (line.rfind("DispatchResponse: the payload on [", 0) != 0) {
            dispatched.push_back(line);
        }
    }
    EXPECT_EQ(dispatched, expected);

    // A payload is logged up to its first NUL, like every text.
    logs.Clear();
    Deliver(client, P + "ping/info/inbox", std::string("{}\0tail", 7));
    EXPECT_EQ(Logs(), std::vector<std::string>{"DispatchResponse: " + P + "ping/info/inbox\n{}"});

    // No OnLog, no line; the callbacks still run.
    KAVRO_LogCallbackSet(client, nullptr);
    logs.Clear();
    events.Clear();
    Deliver(client, P + "ping/info/inbox", "{}");
    Deliver(client, P + "ping/error/inbox", "not json");
    Deliver(client, "/elsewhere", "{}");
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"CheckConnection(err=-1)"});
}

TEST_F(DispatchTest, UnreadableErrorReplyIsLoggedAndNotDelivered) {
    const char* const unreadable[] = {"not json", "{}", R"({"errorcode":"abc"})", R"({"errorMessage":"x"})", "[15]"};
    const std::string topics[] = {
        P + "ping/error/inbox",
        P + "inventory/error/inbox",
        P + "sensor/error/inbox",
        P + "sensor/s1/update/error/inbox",
        P + "sensor/s1/delete/error/inbox",
        P + "sensor/s1/error/inbox",
        P + "sensor/s1/metric/error/inbox",
        P + "sensor/s1/metric/update/error/inbox",
        P + "sensor/s1/metric/delete/error/inbox",
        P + "sensor/s1/metric/m/inventory/error/inbox",
    };
    for (const auto& topic : topics) {
        for (const char* payload : unreadable) {
            logs.Clear();
            EXPECT_TRUE(Dispatch(topic, payload).empty()) << topic << " " << payload;
            EXPECT_EQ(Logs(), (std::vector<std::string>{
                                  "DispatchResponse: " + topic + "\n" + payload,
                                  "Failed to parse API error: topic - " + topic + ", errMessage - " + payload}));
        }
    }
}

// A data reply or command that its reader refuses calls nothing, and says so
// with the topic.
TEST_F(DispatchTest, ARejectedDataReplyIsNamedInAWarning) {
    const std::string topics[] = {
        P + "inventory/inbox",        P + "sensor/inbox",
        P + "sensor/s1/metric/inbox", P + "sensor/s1/metric/m/inventory/inbox",
        P + "sensor/job/create",
    };
    for (const auto& topic : topics) {
        for (const char* payload : {"not json", R"({"unexpected":true})", "[1, 2]"}) {
            logs.Clear();
            EXPECT_TRUE(Dispatch(topic, payload).empty()) << topic << " " << payload;
            EXPECT_EQ(Logs(), (std::vector<std::string>{"DispatchResponse: " + topic + "\n" + payload,
                                                        "DispatchResponse: the payload on [" + topic +
                                                            "] cannot be read; no callback is called"}))
                << payload;
        }
    }
}

TEST_F(DispatchTest, UnsetCallbackMeansThePayloadIsNotRead) {
    ClearAllCallbacks();
    // Every row once, with the payload of an unreadable error reply: no
    // callback, and no line beyond the dispatch line.
    for (const Row& row : InboundTable()) {
        logs.Clear();
        EXPECT_TRUE(Dispatch(row.topic, "not json").empty()) << row.topic;
        EXPECT_EQ(Logs().size(), 1u) << row.topic;
    }
    // Only the callback of the row matters.
    ASSERT_EQ(KAVRO_CheckConnectionCallbackSet(client, OnCheckConnection), KAVRO_Error_Success);
    EXPECT_TRUE(Dispatch(P + "sensor/s1/delete/error/inbox", kError15).empty());
    EXPECT_EQ(Dispatch(P + "ping/error/inbox", kError15), std::vector<std::string>{"CheckConnection(err=15)"});
}

// A callback may call into the library, including the setters that take the
// lock the dispatch read its fields under.
TEST_F(DispatchTest, CallbackMayCallBackIntoTheLibrary) {
    static int calls;
    calls = 0;
    KAVRO_OnCheckConnection reentrant = [](KAVRO_Client* c, void*, KAVRO_ApiError) {
        ++calls;
        KAVRO_CheckConnectionCallbackSet(c, nullptr);
        EXPECT_STREQ(KAVRO_GetClientId(c), "abc");
    };
    ASSERT_EQ(KAVRO_CheckConnectionCallbackSet(client, reentrant), KAVRO_Error_Success);
    Deliver(client, P + "ping/info/inbox", "{}");
    Deliver(client, P + "ping/info/inbox", "{}");
    EXPECT_EQ(calls, 1);
}

// The device program may change its registrations and the client id may be
// replaced while the network thread dispatches: every field is read under the
// lock (the thread sanitizer checks it), and a replaced id is never read
// after it was released.
TEST_F(DispatchTest, RegistrationsChangeWhileMessagesArrive) {
    static std::atomic<int> calls;
    calls = 0;
    KAVRO_OnCheckConnection counting = [](KAVRO_Client*, void*, KAVRO_ApiError) { ++calls; };
    std::atomic<bool> done{false};
    std::thread device([&] {
        for (int i = 0; !done; ++i) {
            KAVRO_CheckConnectionCallbackSet(client, i % 2 ? counting : nullptr);
            KAVRO_LogCallbackSet(client, i % 3 ? OnLogCapture : nullptr);
            SetClientId(i % 2 ? "abc" : "abd");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        Deliver(client, P + "ping/info/inbox", "{}");
    }
    done = true;
    device.join();
    EXPECT_LE(calls.load(), 2000);
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Any topic with any payload: a drop or a complete record, never a crash.
// The callbacks destroy what they get; the sanitizer pass checks the rest.
TEST_F(DispatchTest, HostileTopicsAndPayloads) {
    static const char kEmbeddedNul[] = "{\"name\":\"n\0\",\"sensorId\":\"s\"}";
    const std::string topics[] = {
        "",
        "/",
        "//",
        Repeat("/", 1000),
        "#",
        "+",
        P + "#",
        P + "sensor/+/delete/info/inbox",
        P + "sensor/\xff\xfe/delete/info/inbox",
        P + "sensor/" + std::string(60000, 's') + "/delete/info/inbox",
        P + Repeat("sensor/", 10000),
        P + "sensor/s1/metric/" + Repeat("inventory/", 5000) + "inbox",
        P + "inventory/inbox" + Repeat("/", 5000),
        P + "sensor/job/create",
        P + "sensor/inbox",
        P + "inventory/inbox",
        P + "sensor/s1/metric/inbox",
        P + "sensor/s1/metric/m/inventory/inbox",
        P + "ping/error/inbox",
    };
    const std::string payloads[] = {
        "x",
        "null",
        "[null]",
        Repeat("[", 50000),
        Repeat("{\"a\":", 50000),
        "{\"errorcode\":1e400}",
        "{\"name\":[],\"sensorId\":{},\"metrics\":[{\"metricId\":[[]]}]}",
        "[{\"name\":1,\"sensorId\":2,\"metrics\":[]}]",
        "[{\"metricId\":{},\"matchingId\":[]}]",
        "{\"metricId\":0,\"valueType\":\"bool\",\"valueAnnotation\":[],\"lastUpdated\":\"7\",\"value\":{},"
        "\"name\":false}",
        std::string(kEmbeddedNul, sizeof kEmbeddedNul - 1),
        "\xc3\x28\xa0\xa1",
    };
    size_t delivered = 0;
    for (const auto& topic : topics) {
        for (const auto& payload : payloads) {
            delivered += Dispatch(topic, payload).size();
        }
    }
    // Some of them are complete records, and each was checked on the way.
    EXPECT_GT(delivered, 0u);
}

}  // namespace
