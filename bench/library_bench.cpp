// SPDX-License-Identifier: MIT
// What the library spends on the paths a device runs all day: an inbound
// message from the network thread to its callback, a metric push from the
// device program's call to the published bytes, and the readers of the larger
// replies. The MQTT side is the recording table, so only the library's own
// work is measured. Each benchmark has an anchor beside it (the same name
// with "ByHand"): the same work written straight over json-c and
// libmosquitto's topic tokeniser, as a device program without the library
// would write it.
//
// Without arguments the pairs run in alternating rounds (library, anchor,
// library, anchor, ...; KAVRO_BENCH_MICRO_ROUNDS, default 3) and each ratio is
// reported; with arguments it is a plain Google Benchmark program
// (--benchmark_filter=..., --help).
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "protocol/readers.h"
#include "report.h"
#include "test_support.h"

namespace {

using kavro_test::RecordingMqtt;

// The publish of both sides: takes the message and does nothing.
int NoPublish(MosquittoInterface*, int*, const char*, int, const void* payload, int, int) {
    benchmark::DoNotOptimize(payload);
    return 0;
}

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
        client->mosq->mosquittoPublishFunction = NoPublish;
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

const char kMetricReply[] =
    R"({"metricId":"m-1","valueUnit":"SI.Temperature.CELSIUS","lastUpdated":1766000000000,"value":"21.5","name":"Water temperature"})";

void ReadMetricLoop(benchmark::State& state, KAVRO_MetricMetadata* (*read)(const char*)) {
    for (auto _ : state) {
        KAVRO_MetricMetadata* metric = read(kMetricReply);
        benchmark::DoNotOptimize(metric);
        KAVRO_DestroyMetricMetadata(metric);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The describe-metric reader alone.
void BM_ReadMetricDescription(benchmark::State& state) { ReadMetricLoop(state, CreateMetricMetadata); }
BENCHMARK(BM_ReadMetricDescription);

// --- the same work by hand ---

bool Is(const char* level, const char* word) { return level != nullptr && strcmp(level, word) == 0; }

// A device program's own dispatch of the status reply to a push: the topic
// split by libmosquitto, the levels compared, the callback called; the log
// line formatted first when there is a log.
struct HandDevice {
    const char* clientId = "abc";
    void (*onPushed)(void* parameter, const char* sensorId, int err) = nullptr;
    void (*onLog)(const char* line, void* parameter) = nullptr;
    void* parameter = nullptr;
};

void HandDispatch(const HandDevice& device, const mosquitto_message& message) {
    if (message.payloadlen <= 0 || message.topic == nullptr || message.payload == nullptr) {
        return;
    }
    const char* payload = static_cast<const char*>(message.payload);
    if (device.onLog != nullptr) {
        char* line = nullptr;
        if (asprintf(&line, "DispatchResponse: %s\n%s", message.topic, payload) >= 0) {
            device.onLog(line, device.parameter);
            free(line);
        }
    }
    char** levels = nullptr;
    int count = 0;
    if (mosquitto_sub_topic_tokenise(message.topic, &levels, &count) != MOSQ_ERR_SUCCESS) {
        return;
    }
    if (count == 7 && Is(levels[1], "v1.0") && Is(levels[2], device.clientId) && Is(levels[3], "sensor") &&
        levels[4] != nullptr && Is(levels[5], "info") && Is(levels[6], "inbox")) {
        device.onPushed(device.parameter, levels[4], 0);
    }
    mosquitto_sub_topic_tokens_free(&levels, count);
}

void HandPushed(void* parameter, const char*, int) { ++*static_cast<int64_t*>(parameter); }

void HandDispatchLoop(benchmark::State& state, bool withLog) {
    int64_t calls = 0;
    HandDevice device;
    device.onPushed = HandPushed;
    if (withLog) {
        device.onLog = [](const char* line, void*) { benchmark::DoNotOptimize(line); };
    }
    device.parameter = &calls;
    std::string topic = "/v1.0/abc/sensor/s-17/info/inbox";
    std::string payload = "{}";
    mosquitto_message m = Message(topic, payload);
    for (auto _ : state) {
        HandDispatch(device, m);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    benchmark::DoNotOptimize(calls);
}

void BM_DispatchStatusReplyByHand(benchmark::State& state) { HandDispatchLoop(state, false); }
BENCHMARK(BM_DispatchStatusReplyByHand);

void BM_DispatchWithLogByHand(benchmark::State& state) { HandDispatchLoop(state, true); }
BENCHMARK(BM_DispatchWithLogByHand);

json_object* Member(json_object* object, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// A copy of a string member; null when absent or not a string.
char* CopyText(json_object* object, const char* key) {
    json_object* value = Member(object, key);
    return json_object_is_type(value, json_type_string) ? strdup(json_object_get_string(value)) : nullptr;
}

// The sensor-list reply read into the library's records with json-c.
KAVRO_SensorsInfo* HandSensorList(const char* text) {
    json_object* root = json_tokener_parse(text);
    if (!json_object_is_type(root, json_type_array)) {
        json_object_put(root);
        return nullptr;
    }
    size_t length = json_object_array_length(root);
    auto* list = static_cast<KAVRO_SensorsInfo*>(calloc(1, sizeof(KAVRO_SensorsInfo)));
    list->sensors = static_cast<KAVRO_SensorMetadata*>(calloc(length + 1, sizeof(KAVRO_SensorMetadata)));
    for (size_t i = 0; i < length; ++i) {
        json_object* sensor = json_object_array_get_idx(root, i);
        KAVRO_SensorMetadata* record = &list->sensors[list->sensorsCount++];
        record->name = CopyText(sensor, "name");
        record->sensorId = CopyText(sensor, "sensorId");
        if (json_object* frequency = Member(sensor, "frequency")) {
            record->frequency = json_object_get_int(frequency);
        }
        if (Member(sensor, "pluginName") != nullptr) {
            record->pluginName = CopyText(sensor, "pluginName");
            record->pluginDownloadUrl = CopyText(sensor, "pluginDownloadUrl");
            record->sensorType = KAVRO_SensorType_Plugin;
        } else if (Member(sensor, "monitoringService") != nullptr) {
            record->monitoringService = CopyText(sensor, "monitoringService");
            record->sensorType = KAVRO_SensorType_Standard;
        }
        json_object* metrics = Member(sensor, "metrics");
        size_t count = json_object_is_type(metrics, json_type_array) ? json_object_array_length(metrics) : 0;
        record->metrics = count > 0 ? static_cast<KAVRO_MetricInfo*>(calloc(count, sizeof(KAVRO_MetricInfo))) : nullptr;
        for (size_t j = 0; j < count; ++j) {
            record->metrics[record->metricsCount++].metricId =
                CopyText(json_object_array_get_idx(metrics, j), "metricId");
        }
    }
    json_object_put(root);
    return list;
}

void BM_DispatchSensorListByHand(benchmark::State& state) {
    int64_t sensors = 0;
    std::string topic = "/v1.0/abc/inventory/inbox";
    std::string payload = SensorList(static_cast<int>(state.range(0)), 4);
    mosquitto_message m = Message(topic, payload);
    for (auto _ : state) {
        char** levels = nullptr;
        int count = 0;
        if (mosquitto_sub_topic_tokenise(m.topic, &levels, &count) == MOSQ_ERR_SUCCESS && count == 5 &&
            Is(levels[1], "v1.0") && Is(levels[2], "abc") && Is(levels[3], "inventory") && Is(levels[4], "inbox")) {
            KAVRO_SensorsInfo* list = HandSensorList(static_cast<const char*>(m.payload));
            OnListed(nullptr, list, &sensors, KAVRO_ApiError_NoError);
        }
        mosquitto_sub_topic_tokens_free(&levels, count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
    benchmark::DoNotOptimize(sensors);
}
BENCHMARK(BM_DispatchSensorListByHand)->Arg(1)->Arg(100)->Arg(1000);

// The push body built with json-c from the device program's own values, the
// topic formatted, both handed to the same publish.
struct HandValue {
    std::string metricId;
    int kind;  // 0 integer, 1 double, 2 text
    int64_t integer;
    double real;
    std::string text;
};

int HandPush(const char* clientId, const char* sensorId, const std::vector<HandValue>& values, uint64_t timestamp) {
    json_object* body = json_object_new_object();
    json_object* metrics = json_object_new_array();
    for (const HandValue& value : values) {
        json_object* item = json_object_new_object();
        json_object_object_add(item, "metricId", json_object_new_string(value.metricId.c_str()));
        json_object_object_add(item, "value",
                               value.kind == 0   ? json_object_new_int64(value.integer)
                               : value.kind == 1 ? json_object_new_double(value.real)
                                                 : json_object_new_string(value.text.c_str()));
        json_object_array_add(metrics, item);
    }
    json_object_object_add(body, "metrics", metrics);
    json_object_object_add(body, "timestamp", json_object_new_int64(static_cast<int64_t>(timestamp)));
    char* topic = nullptr;
    int rc = -1;
    if (asprintf(&topic, "/v1.0/%s/sensor/%s", clientId, sensorId) >= 0) {
        const char* text = json_object_to_json_string(body);
        rc = NoPublish(nullptr, nullptr, topic, static_cast<int>(strlen(text)), text, 2, 0);
        free(topic);
    }
    json_object_put(body);
    return rc;
}

void BM_PushMetricValuesByHand(benchmark::State& state) {
    std::vector<HandValue> values;
    for (int i = 0; i < state.range(0); ++i) {
        values.push_back({"m-" + std::to_string(i), i % 3, i, i * 0.5, "open"});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(HandPush("abc", "s-17", values, 1766000000000ull));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PushMetricValuesByHand)->Arg(1)->Arg(10)->Arg(100);

// The describe-metric reply read into the library's record with json-c.
KAVRO_MetricMetadata* HandMetric(const char* text) {
    json_object* root = json_tokener_parse(text);
    if (!json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        return nullptr;
    }
    auto* metric = static_cast<KAVRO_MetricMetadata*>(calloc(1, sizeof(KAVRO_MetricMetadata)));
    metric->id = CopyText(root, "metricId");
    if (json_object* unit = Member(root, "valueUnit")) {
        for (const ValueUnitPair* row = valueUnits; row->strType != nullptr; ++row) {
            if (strcmp(row->strType, json_object_get_string(unit)) == 0) {
                metric->valueUnit = row->numericUnit;
                break;
            }
        }
    }
    if (json_object* updated = Member(root, "lastUpdated")) {
        metric->lastUpdated = static_cast<uint64_t>(json_object_get_int64(updated));
    }
    metric->value = CopyText(root, "value");
    metric->name = CopyText(root, "name");
    json_object_put(root);
    return metric;
}

void BM_ReadMetricDescriptionByHand(benchmark::State& state) { ReadMetricLoop(state, HandMetric); }
BENCHMARK(BM_ReadMetricDescriptionByHand);

// --- the paired run ---

// Keeps the time per iteration of every run, and prints nothing.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
    }
    // Runs the one benchmark `name` and gives its seconds per iteration.
    double Measure(const std::string& name) {
        seconds_.erase(name);
        benchmark::RunSpecifiedBenchmarks(this, "^" + name + "$");
        auto found = seconds_.find(name);
        return found == seconds_.end() ? -1 : found->second;
    }

private:
    std::map<std::string, double> seconds_;
};

// Three significant digits in the unit that fits: "402 ns", "3.64 us", "439 us".
std::string Duration(double seconds) {
    const char* unit = "ns";
    double value = seconds * 1e9;
    if (seconds >= 1e-3) {
        unit = "ms";
        value = seconds * 1e3;
    } else if (seconds >= 1e-6) {
        unit = "us";
        value = seconds * 1e6;
    }
    char text[32];
    snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, unit);
    return text;
}

struct Pair {
    const char* library;
    const char* anchor;
    const char* figure;
};

const Pair kPairs[] = {
    {"BM_DispatchStatusReply", "BM_DispatchStatusReplyByHand", "dispatch: status reply to its callback"},
    {"BM_DispatchWithLog", "BM_DispatchWithLogByHand", "dispatch: the same with the log line"},
    {"BM_DispatchSensorList/1", "BM_DispatchSensorListByHand/1", "dispatch: sensor list of 1 read into records"},
    {"BM_DispatchSensorList/100", "BM_DispatchSensorListByHand/100", "dispatch: sensor list of 100"},
    {"BM_DispatchSensorList/1000", "BM_DispatchSensorListByHand/1000", "dispatch: sensor list of 1000"},
    {"BM_PushMetricValues/1", "BM_PushMetricValuesByHand/1", "request: push of 1 value built and handed over"},
    {"BM_PushMetricValues/10", "BM_PushMetricValuesByHand/10", "request: push of 10 values"},
    {"BM_PushMetricValues/100", "BM_PushMetricValuesByHand/100", "request: push of 100 values"},
    {"BM_ReadMetricDescription", "BM_ReadMetricDescriptionByHand", "reader: describe-metric reply"},
};

int RunPairs(const char* program) {
    // Short runs: the rounds give the repetitions.
    std::string minTime = "--benchmark_min_time=0.2";
    char* args[] = {const_cast<char*>(program), &minTime[0], nullptr};
    int count = 2;
    benchmark::Initialize(&count, args);
    int rounds = bench::EnvCount("KAVRO_BENCH_MICRO_ROUNDS", 3);
    bench::Progress("Micro-benchmarks: " + std::to_string(rounds) + " rounds, library beside hand-written json-c");
    Collector collector;
    std::vector<std::vector<double>> library(std::size(kPairs));
    std::vector<std::vector<double>> anchor(std::size(kPairs));
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < std::size(kPairs); ++i) {
            library[i].push_back(collector.Measure(kPairs[i].library));
            anchor[i].push_back(collector.Measure(kPairs[i].anchor));
        }
    }
    int status = 0;
    for (size_t i = 0; i < std::size(kPairs); ++i) {
        double mine = bench::Median(library[i]);
        double theirs = bench::Median(anchor[i]);
        if (mine <= 0 || theirs <= 0) {
            fprintf(stderr, "%s or %s did not run\n", kPairs[i].library, kPairs[i].anchor);
            status = 1;
            continue;
        }
        bench::Row row;
        row.figure = kPairs[i].figure;
        row.library = Duration(mine);
        row.anchor = Duration(theirs) + " by hand";
        row.ratio = mine / theirs;
        bench::Report(row);
    }
    benchmark::Shutdown();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            return 64;
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    return RunPairs(argv[0]);
}
