// What the library spends on the paths a device runs all day: an inbound
// message from the network thread to its callback, a metric push from the
// device program's call to the published bytes, and the readers of the larger
// replies. The MQTT side is the recording table, so only the library's own
// work is measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "protocol/readers.h"
#include "test_support.h"

namespace {

using kavro_test::RecordingMqtt;

// A client over the recording table, with id "abc" and a main table.
class BenchClient {
public:
    BenchClient() {
        std::string path = dir_ / "client.conf";
        kavro_test::WriteFile(path, kavro_test::DefaultConfig(dir_));
        KAVRO_Error err = KAVRO_Error_Unknown;
        client = NewClientInternal(path.c_str(), this, &err, RecordingMqtt::Create, RecordingMqtt::Destroy);
        client->clientId = strdup("abc");
        // A table whose publish takes the message and does nothing, so that
        // the loop measures the library alone (the recording table would
        // keep every message).
        client->mosq = static_cast<MosquittoInterface*>(calloc(1, sizeof(MosquittoInterface)));
        client->mosq->mosquittoPublishFunction = [](MosquittoInterface*, int*, const char*, int, const void* payload,
                                                    int, int) {
            benchmark::DoNotOptimize(payload);
            return 0;
        };
    }
    ~BenchClient() { KAVRO_DeleteClient(client); }
    KAVRO_Client* client = nullptr;

private:
    kavro_test::TempDir dir_;
};

mosquitto_message Message(const std::string& topic, const std::string& payload) {
    mosquitto_message m{};
    m.topic = const_cast<char*>(topic.c_str());
    m.payload = const_cast<char*>(payload.c_str());
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = 2;
    return m;
}

void OnPushed(KAVRO_Client*, void* parameter, const char*, KAVRO_ApiError) { ++*static_cast<int64_t*>(parameter); }

void OnListed(KAVRO_Client*, KAVRO_SensorsInfo* sensors, void* parameter, KAVRO_ApiError) {
    *static_cast<int64_t*>(parameter) += sensors->sensorsCount;
    KAVRO_DestroySensorsInfo(sensors);
}

// A status reply: split, walk, callback; no payload parsing.
void BM_DispatchStatusReply(benchmark::State& state) {
    BenchClient bench;
    int64_t calls = 0;
    bench.client->callbackParameter = &calls;
    KAVRO_PushMetricValuesCallbackSet(bench.client, OnPushed);
    std::string topic = "/v1.0/abc/sensor/s-17/info/inbox";
    std::string payload = "{}";
    mosquitto_message m = Message(topic, payload);
    for (auto _ : state) {
        MessageCallback(nullptr, bench.client, &m);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_DispatchStatusReply);

std::string SensorList(int sensors, int metricsEach) {
    std::string json = "[";
    for (int s = 0; s < sensors; ++s) {
        json += std::string(s ? "," : "") + R"({"name":"sensor )" + std::to_string(s) + R"(","sensorId":"s-)" +
                std::to_string(s) + R"(","frequency":15,"monitoringService":"device","metrics":[)";
        for (int m = 0; m < metricsEach; ++m) {
            json += std::string(m ? "," : "") + R"({"metricId":"m-)" + std::to_string(s * 100 + m) + R"("})";
        }
        json += "]}";
    }
    return json + "]";
}

// A sensor-list reply of `range` sensors with 4 metrics each, read into the
// record and handed to the callback (which releases it).
void BM_DispatchSensorList(benchmark::State& state) {
    BenchClient bench;
    int64_t sensors = 0;
    bench.client->callbackParameter = &sensors;
    KAVRO_ListSensorsCallbackSet(bench.client, OnListed);
    std::string topic = "/v1.0/abc/inventory/inbox";
    std::string payload = SensorList(static_cast<int>(state.range(0)), 4);
    mosquitto_message m = Message(topic, payload);
    for (auto _ : state) {
        MessageCallback(nullptr, bench.client, &m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
    benchmark::DoNotOptimize(sensors);
}
BENCHMARK(BM_DispatchSensorList)->Arg(1)->Arg(100)->Arg(1000);

// The logged path: the DispatchResponse line is formatted for every message.
void BM_DispatchWithLog(benchmark::State& state) {
    BenchClient bench;
    int64_t calls = 0;
    bench.client->callbackParameter = &calls;
    KAVRO_PushMetricValuesCallbackSet(bench.client, OnPushed);
    KAVRO_LogCallbackSet(bench.client, [](KAVRO_Client*, const char* line, void*) { benchmark::DoNotOptimize(line); });
    std::string topic = "/v1.0/abc/sensor/s-17/info/inbox";
    std::string payload = "{}";
    mosquitto_message m = Message(topic, payload);
    for (auto _ : state) {
        MessageCallback(nullptr, bench.client, &m);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DispatchWithLog);

// A push of `range` values (integers, doubles, texts in turn) with a time
// stamp: the JSON body built, serialised and handed to the table.
void BM_PushMetricValues(benchmark::State& state) {
    BenchClient bench;
    KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
    for (int i = 0; i < state.range(0); ++i) {
        std::string id = "m-" + std::to_string(i);
        switch (i % 3) {
            case 0: KAVRO_AddIntegerMetricValue(values, i, id.c_str()); break;
            case 1: KAVRO_AddDoubleMetricValue(values, i * 0.5, id.c_str()); break;
            default: KAVRO_AddStringMetricValue(values, "open", id.c_str()); break;
        }
    }
    KAVRO_AddEpochTimeStamp(values, 1766000000000ull);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KAVRO_PushMetricValues(bench.client, "s-17", values));
    }
    KAVRO_DestroyMetricValueContainer(values);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PushMetricValues)->Arg(1)->Arg(10)->Arg(100);

// The describe-metric reader alone.
void BM_ReadMetricDescription(benchmark::State& state) {
    const char* reply =
        R"({"metricId":"m-1","valueUnit":"SI.Temperature.CELSIUS","lastUpdated":1766000000000,"value":"21.5","name":"Water temperature"})";
    for (auto _ : state) {
        KAVRO_MetricMetadata* metric = CreateMetricMetadata(reply);
        benchmark::DoNotOptimize(metric);
        KAVRO_DestroyMetricMetadata(metric);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadMetricDescription);

}  // namespace
