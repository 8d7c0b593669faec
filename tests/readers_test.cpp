// SPDX-License-Identifier: MIT
// The readers of the agent's replies, the records they build and the
// destroyers; then a corpus of hostile payloads that must give a complete
// record or nothing (the sanitizer pass checks that nothing leaks or reads
// past a buffer on the way).
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <json-c/json_object_iterator.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/readers.h"
#include "record_text.h"

namespace {

using kavro_test::CreatedText;
using kavro_test::MetricText;
using kavro_test::Quoted;
using kavro_test::SensorsText;
using kavro_test::SensorText;

// Feeds JSON text to the readers and compares what they build, rendered as one line of text, with
// an expected string; a failed read is rendered as "null". The deleters tie each kind of record to
// its destroyer, so a record is released even when an assertion leaves the test early. The first
// tests use tables of exact payloads and results. The later ones send damaged, huge and
// systematically altered payloads through ReadWithEveryReader, which checks only that an accepted
// record is consistent and a refused one leaves nothing behind.
struct SensorsInfoFree {
    void operator()(KAVRO_SensorsInfo* p) const { KAVRO_DestroySensorsInfo(p); }
};
struct SensorFree {
    void operator()(KAVRO_SensorMetadata* p) const { KAVRO_DestroySensorMetadata(p); }
};
struct CreatedFree {
    void operator()(KAVRO_CreatedMetrics* p) const { KAVRO_DestroyCreatedMetrics(p); }
};
struct MetricFree {
    void operator()(KAVRO_MetricMetadata* p) const { KAVRO_DestroyMetricMetadata(p); }
};
using SensorsPtr = std::unique_ptr<KAVRO_SensorsInfo, SensorsInfoFree>;
using SensorPtr = std::unique_ptr<KAVRO_SensorMetadata, SensorFree>;
using CreatedPtr = std::unique_ptr<KAVRO_CreatedMetrics, CreatedFree>;
using MetricPtr = std::unique_ptr<KAVRO_MetricMetadata, MetricFree>;

// The record lives only for this call: the text is built first, then the pointer releases it. A
// null result is passed on as it is, and SensorText turns it into the "null" that the tables
// expect.
std::string ReadSensor(const std::string& payload) {
    SensorPtr sensor(CreateSensorMetadataEx(payload.c_str()));
    return SensorText(sensor.get());
}

// Shared by the tables of several tests. A wrong payload is an ordinary row with "null" as its
// text, so accepted and refused input can stand side by side.
struct Case {
    const char* payload;
    const char* expected;  // the record's text, or "null" for a failed read
};

// Standard sensor "s" named "n" with metric "m", the frame most cases vary.
constexpr const char* kStandard =
    R"(name="n" sensorId="s" frequency=0 type=1 pluginName=null pluginDownloadUrl=null params=[] )"
    R"(monitoringService="svc" metrics=["m"])";

// The keys present decide the type: pluginName gives 2, otherwise monitoringService gives 1, and
// with neither it is 0. Name, sensorId and a metrics array are required for all three, and type 2
// also needs pluginDownloadUrl.
TEST(SensorReader, KindsOfSensor) {
    const Case cases[] = {
        {R"({"name":"n","sensorId":"s","monitoringService":"svc","metrics":[{"metricId":"m"}]})", kStandard},
        {R"({"name":"n","sensorId":"s","pluginName":"p","pluginDownloadUrl":"u","metrics":[{"metricId":"m"}]})",
         R"(name="n" sensorId="s" frequency=0 type=2 pluginName="p" pluginDownloadUrl="u" params=[] )"
         R"(monitoringService=null metrics=["m"])"},
        // A plug-in wins over a monitoring service, which is then not read.
        {R"({"name":"n","sensorId":"s","monitoringService":"svc","pluginName":"p","pluginDownloadUrl":"u",)"
         R"("metrics":[]})",
         R"(name="n" sensorId="s" frequency=0 type=2 pluginName="p" pluginDownloadUrl="u" params=[] )"
         R"(monitoringService=null metrics=[])"},
        {R"({"name":"n","sensorId":"s","metrics":[{"metricId":"m1"},{"metricId":"m2"}]})",
         R"(name="n" sensorId="s" frequency=0 type=0 pluginName=null pluginDownloadUrl=null params=[] )"
         R"(monitoringService=null metrics=["m1", "m2"])"},
        // A standard sensor's parameters are not read.
        {R"({"name":"n","sensorId":"s","monitoringService":"svc","pluginParams":{"a":"1"},)"
         R"("metrics":[{"metricId":"m"}]})",
         kStandard},
        // Non-string texts give their JSON text; unknown keys are ignored.
        {R"({"name":12,"sensorId":true,"extra":[1],"metrics":[{"metricId":5,"x":null}]})",
         R"(name="12" sensorId="true" frequency=0 type=0 pluginName=null pluginDownloadUrl=null params=[] )"
         R"(monitoringService=null metrics=["5"])"},
        {R"({"name":"","sensorId":"","metrics":[{"metricId":""}]})",
         R"(name="" sensorId="" frequency=0 type=0 pluginName=null pluginDownloadUrl=null params=[] )"
         R"(monitoringService=null metrics=[""])"},

        {R"({"name":"n","sensorId":"s","pluginName":"p","metrics":[]})", "null"},
        {R"({"name":"n","sensorId":"s","pluginName":"p","pluginDownloadUrl":null,"metrics":[]})", "null"},
        // A required text key holding null counts as missing, even where the
        // key's presence chooses the kind of sensor.
        {R"({"name":"n","sensorId":"s","pluginName":null,"pluginDownloadUrl":"u","metrics":[]})", "null"},
        {R"({"name":"n","sensorId":"s","monitoringService":null,"metrics":[]})", "null"},
        {R"({"sensorId":"s","metrics":[]})", "null"},
        {R"({"name":null,"sensorId":"s","metrics":[]})", "null"},
        {R"({"name":"n","metrics":[]})", "null"},
        {R"({"Name":"n","SensorId":"s","metrics":[]})", "null"},
        {R"({"name":"n","sensorId":"s"})", "null"},
        {R"({"name":"n","sensorId":"s","metrics":null})", "null"},
        {R"({"name":"n","sensorId":"s","metrics":{"metricId":"m"}})", "null"},
        {R"({"name":"n","sensorId":"s","metrics":"m"})", "null"},
        {R"({"name":"n","sensorId":"s","metrics":[{"metricId":"m"},{"id":"x"}]})", "null"},
        {R"({"name":"n","sensorId":"s","metrics":[{"metricId":"m"},null]})", "null"},
        {R"({"name":"n","sensorId":"s","metrics":[{"metricId":null}]})", "null"},
        {R"({"name":"n","sensorId":"s","metrics":["m"]})", "null"},
        {R"([{"name":"n","sensorId":"s","metrics":[]}])", "null"},
        {"not json", "null"},
        {"", "null"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        // The payload is appended to the message because the loop would otherwise not tell which
        // row failed.
        EXPECT_EQ(ReadSensor(c.payload), c.expected) << c.payload;
    }
}

TEST(SensorReader, PluginParametersKeptAndSkippedInPayloadOrder) {
    // The text is pasted in unquoted as the value of pluginParams, so the same helper can pass an
    // object as well as the wrong kinds at the end of the test.
    auto plugin = [](const std::string& params) {
        return ReadSensor(R"({"name":"n","sensorId":"s","pluginName":"p","pluginDownloadUrl":"u",)"
                          R"("metrics":[],"pluginParams":)" +
                          params + "}");
    };
    // Everything except params is fixed, so a difference can only come from the parameters.
    auto expected = [](const std::string& params) {
        return R"(name="n" sensorId="s" frequency=0 type=2 pluginName="p" pluginDownloadUrl="u" params=)" + params +
               " monitoringService=null metrics=[]";
    };
    // Empty name, empty text and JSON null are skipped; a number gives its text.
    EXPECT_EQ(plugin(R"({"a":"1","":"2","b":"","c":null,"d":7})"), expected(R"(["a":"1", "d":"7"])"));
    // Payload order, not any sorted order.
    EXPECT_EQ(plugin(R"({"zeta":"1","alpha":"2","mid":"3"})"), expected(R"(["zeta":"1", "alpha":"2", "mid":"3"])"));
    // A single space is a usable text: only the empty string is skipped. Booleans and fractions
    // give their JSON text, as numbers do.
    EXPECT_EQ(plugin(R"({"t":true,"f":1.5,"s":" "})"), expected(R"(["t":"true", "f":"1.5", "s":" "])"));
    // A key given twice keeps its first place and its last value.
    EXPECT_EQ(plugin(R"({"a":"1","b":"2","a":"3"})"), expected(R"(["a":"3", "b":"2"])"));
    // Nothing usable is no parameters at all, not an empty block.
    EXPECT_EQ(plugin(R"({"":"x","b":"","c":null})"), expected("[]"));
    // An empty object is accepted and gives no parameters, while the empty array below fails the
    // whole sensor.
    EXPECT_EQ(plugin("{}"), expected("[]"));

    // pluginParams has to be an object. Null is refused too, although a null value inside the
    // object is merely skipped.
    for (const char* wrongKind : {"[]", R"(["a","1"])", R"("a=1")", "null", "7", "true"}) {
        EXPECT_EQ(plugin(wrongKind), "null") << wrongKind;
    }
}

TEST(SensorReader, Frequency) {
    // An empty value leaves the key out altogether, which is a different case from a key holding
    // null or an empty string. The record's own text is not used; only the number or "fails" comes
    // back.
    auto withFrequency = [](const std::string& value) -> std::string {
        SensorPtr sensor(CreateSensorMetadataEx(
            (R"({"name":"n","sensorId":"s","metrics":[])" + (value.empty() ? "" : ",\"frequency\":" + value) + "}")
                .c_str()));
        return sensor ? std::to_string(sensor->frequency) : "fails";
    };
    // Absent and null both give 0. A fraction is cut towards zero, so 2.9 gives 2. A JSON number
    // beyond the range of int stops at the nearest limit: 99999999999 becomes 2147483647. Text has
    // to be a whole number: "15" is read, while "abc", an empty string and the 23-digit text fail
    // the sensor instead of being limited.
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"", "0"},
        {"15", "15"},
        {R"("15")", "15"},
        {"-3", "-3"},
        {"2.9", "2"},
        {"null", "0"},
        {R"("abc")", "fails"},
        {R"("")", "fails"},
        {"99999999999", "2147483647"},
        {"-99999999999", "-2147483648"},
        {R"("99999999999999999999999")", "fails"},
        {"1e300", "2147483647"},
    };
    for (const auto& c : cases) {
        // An empty value would print as nothing, so the message says "absent" for that row.
        EXPECT_EQ(withFrequency(c.value), c.expected) << "frequency " << (c.value[0] ? c.value : "absent");
    }
}

TEST(SensorReader, CreateSensorMetadataLeavesAFailedRecordEmpty) {
    // This reader fills a record supplied by the caller and returns 1 or 0. Either argument may be
    // null, and the result is then 0.
    EXPECT_EQ(CreateSensorMetadata(nullptr, nullptr), 0);
    json_object* object = json_tokener_parse(R"({"name":"n","sensorId":"s","metrics":[{"metricId":"m"}]})");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(CreateSensorMetadata(object, nullptr), 0);

    // The 9 stands for stale content. A failed read has to wipe it, so the record must compare
    // equal to a zeroed one even when there was no object to read.
    KAVRO_SensorMetadata record{};
    record.frequency = 9;
    EXPECT_EQ(CreateSensorMetadata(nullptr, &record), 0);
    EXPECT_EQ(SensorText(record), SensorText(KAVRO_SensorMetadata{}));

    // The same record is filled after a failure, which works because the failure left it empty.
    ASSERT_EQ(CreateSensorMetadata(object, &record), 1);
    EXPECT_EQ(SensorText(record),
              R"(name="n" sensorId="s" frequency=0 type=0 pluginName=null pluginDownloadUrl=null params=[] )"
              R"(monitoringService=null metrics=["m"])");
    // DestroySensorMetadata releases what the record points to and zeroes it, but not the record
    // itself, which is a local variable here. KAVRO_DestroySensorMetadata also frees the record
    // and would be wrong for it.
    DestroySensorMetadata(&record);
    EXPECT_EQ(SensorText(record), SensorText(KAVRO_SensorMetadata{}));
    // The parsed object stays the caller's property whether the read succeeds or fails, so the
    // test releases it both times.
    json_object_put(object);

    // Fails at the last metric, after every text and parameter was copied.
    object = json_tokener_parse(R"({"name":"n","sensorId":"s","frequency":3,"pluginName":"p","pluginDownloadUrl":"u",)"
                                R"("pluginParams":{"a":"1"},"metrics":[{"metricId":"m"},{}]})");
    ASSERT_NE(object, nullptr);
    // By now name, id, plug-in texts, one parameter and the first metric exist. The second metric
    // lacks its metricId, so all of that has to be released again; a pointer left in the record
    // would show in the comparison below.
    EXPECT_EQ(CreateSensorMetadata(object, &record), 0);
    EXPECT_EQ(SensorText(record), SensorText(KAVRO_SensorMetadata{}));
    json_object_put(object);
}

// A caller never gets a shortened list, so it need not ask whether sensors are missing. An empty
// array is a valid list without sensors, unlike a null result.
TEST(SensorListReader, WholeListOrNothing) {
    const Case cases[] = {
        {"[]", "[]"},
        {R"([{"name":"a","sensorId":"1","metrics":[]},)"
         R"({"name":"b","sensorId":"2","frequency":"30","monitoringService":"svc","metrics":[{"metricId":"m"}]}])",
         R"([{name="a" sensorId="1" frequency=0 type=0 pluginName=null pluginDownloadUrl=null params=[] )"
         R"(monitoringService=null metrics=[]}, {name="b" sensorId="2" frequency=30 type=1 pluginName=null )"
         R"(pluginDownloadUrl=null params=[] monitoringService="svc" metrics=["m"]}])"},
        // One bad sensor loses the list, wherever it stands.
        {R"([{"name":"a","sensorId":"1","metrics":[]},{"name":"b","metrics":[]}])", "null"},
        {R"([{"name":"b","metrics":[]},{"name":"a","sensorId":"1","metrics":[]}])", "null"},
        {R"([{"name":"a","sensorId":"1","metrics":[]},{"name":"b","sensorId":"2","frequency":"x","metrics":[]}])",
         "null"},
        {R"([{"name":"a","sensorId":"1","metrics":[]},null])", "null"},
        {R"([{"name":"a","sensorId":"1","metrics":[]},[]])", "null"},
        {R"({"name":"a","sensorId":"1","metrics":[]})", "null"},
        {"{}", "null"},
        {R"("[]")", "null"},
        {"[", "null"},
    };
    for (const auto& c : cases) {
        // The unique_ptr releases the list with all its sensors at the end of each round.
        SensorsPtr list(CreateSensorsInfo(c.payload));
        EXPECT_EQ(SensorsText(list.get()), c.expected) << c.payload;
    }
    EXPECT_EQ(CreateSensorsInfo(nullptr), nullptr);
}

// ParseSensorId hands out two separate strings instead of a record, and sets both or neither.
// Numbers are taken as their text, so 42 gives "42", and unknown keys are ignored.
TEST(CreatedSensorReader, NameAndId) {
    const struct {
        const char* payload;
        int result;
        const char* name;
        const char* sensorId;
    } cases[] = {
        {R"({"name":"n","sensorId":"s"})", 1, "n", "s"},
        {R"({"sensorId":42,"name":"n","other":1})", 1, "n", "42"},
        {R"({"name":"n"})", 0, nullptr, nullptr},
        {R"({"sensorId":"s"})", 0, nullptr, nullptr},
        {R"({"name":"n","sensorId":null})", 0, nullptr, nullptr},
        {R"(["n","s"])", 0, nullptr, nullptr},
        {"n s", 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Both start as null, so a failed read that left one of them set would be caught by the
        // comparisons below.
        char* name = nullptr;
        char* sensorId = nullptr;
        EXPECT_EQ(ParseSensorId(c.payload, &name, &sensorId), c.result) << c.payload;
        EXPECT_EQ(Quoted(name), Quoted(c.name)) << c.payload;
        EXPECT_EQ(Quoted(sensorId), Quoted(c.sensorId)) << c.payload;
        // The strings belong to the caller and are released with free. After a failed read both
        // are null, which free ignores.
        free(name);
        free(sensorId);
    }
    char* name = nullptr;
    // Without a place for the id the call fails before it stores anything, so name stays null
    // although the payload is complete and nothing has to be freed.
    EXPECT_EQ(ParseSensorId(R"({"name":"n","sensorId":"s"})", &name, nullptr), 0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(ParseSensorId(nullptr, &name, &name), 0);
}

// The payload does not say which sensor the metrics belong to, so the id is passed in separately
// and stored in the record. Each element needs both metricId and matchingId, in either order, and
// one incomplete element fails the whole reply.
TEST(CreatedMetricsReader, KeepsTheTopicsSensorId) {
    const Case cases[] = {
        {R"([{"metricId":"a1","matchingId":"m1"},{"matchingId":"m2","metricId":"a2"}])",
         R"(sensorId="topic-sensor" metrics=["m1"->"a1", "m2"->"a2"])"},
        {"[]", R"(sensorId="topic-sensor" metrics=[])"},
        // A sensor id in the payload does not replace the topic's.
        {R"([{"metricId":"a1","matchingId":"m1","sensorId":"other"}])",
         R"(sensorId="topic-sensor" metrics=["m1"->"a1"])"},
        {R"([{"metricId":"a1","matchingId":"m1"},{"metricId":"a2"}])", "null"},
        {R"([{"metricId":"a1","matchingId":"m1"},{"matchingId":"m2"}])", "null"},
        {R"([{"metricId":"a1","matchingId":null}])", "null"},
        {R"([{"metricId":"a1","matchingId":"m1"},null])", "null"},
        {R"({"metricId":"a1","matchingId":"m1"})", "null"},
        {"not json", "null"},
    };
    for (const auto& c : cases) {
        CreatedPtr created(CreateCreatedMetrics(c.payload, "topic-sensor"));
        EXPECT_EQ(CreatedText(created.get()), c.expected) << c.payload;
    }
    // The payload is a valid empty list, so the missing sensor id is the only reason for the
    // failure.
    EXPECT_EQ(CreateCreatedMetrics("[]", nullptr), nullptr);
}

// Whether valueUnit is present decides the kind, even when it holds null: a row with a null unit
// and a usable type still fails. Without it, valueType and valueAnnotation are both required; the
// annotation may be empty but not null. Unit names are matched exactly, including case. The time
// is unsigned, so -1 becomes 2 to the power of 64 minus 1, which is 18446744073709551615.
TEST(MetricReader, StandardAndCustomMetrics) {
    const Case cases[] = {
        {R"({"metricId":"t","valueUnit":"SI.Temperature.CELSIUS","lastUpdated":1700000000,"value":"21","name":"temp"})",
         R"(id="t" unit=4 type=0 annotation=null lastUpdated=1700000000 value="21" name="temp")"},
        // A unit makes a standard metric: type and annotation are not read.
        {R"({"metricId":"t","valueUnit":"SI.Temperature.CELSIUS","valueType":"integer","valueAnnotation":"a",)"
         R"("lastUpdated":1,"value":"21","name":"temp"})",
         R"(id="t" unit=4 type=0 annotation=null lastUpdated=1 value="21" name="temp")"},
        {R"({"metricId":"c","valueType":"string","valueAnnotation":"notes","lastUpdated":"5","value":"v","name":"c"})",
         R"(id="c" unit=0 type=4 annotation="notes" lastUpdated=5 value="v" name="c")"},
        {R"({"metricId":"c","valueType":"bool","valueAnnotation":"","lastUpdated":0,"value":"true","name":"c"})",
         R"(id="c" unit=0 type=3 annotation="" lastUpdated=0 value="true" name="c")"},
        // Kept bit for bit: -1 is the largest unsigned value.
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":-1,"value":"1","name":"w"})",
         R"(id="t" unit=20 type=0 annotation=null lastUpdated=18446744073709551615 value="1" name="w")"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":"-1","value":"1","name":"w"})",
         R"(id="t" unit=20 type=0 annotation=null lastUpdated=18446744073709551615 value="1" name="w")"},
        // A numeric value gives the JSON library's text of it.
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":2,"value":21.5,"name":"w"})",
         R"(id="t" unit=20 type=0 annotation=null lastUpdated=2 value="21.5" name="w")"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":2,"value":7,"name":"w"})",
         R"(id="t" unit=20 type=0 annotation=null lastUpdated=2 value="7" name="w")"},

        // Lookups that map to 0 fail, "No_Unit" and "Non" included.
        {R"({"metricId":"t","valueUnit":"No_Unit","lastUpdated":1,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":"si.temperature.celsius","lastUpdated":1,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":4,"lastUpdated":1,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":null,"valueType":"integer","valueAnnotation":"a","lastUpdated":1,)"
         R"("value":"1","name":"n"})",
         "null"},
        {R"({"metricId":"c","valueType":"Non","valueAnnotation":"a","lastUpdated":1,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"c","valueType":"None","valueAnnotation":"a","lastUpdated":1,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"c","valueType":"integer","lastUpdated":1,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"c","valueType":"integer","valueAnnotation":null,"lastUpdated":1,"value":"1","name":"n"})",
         "null"},
        {R"({"metricId":"c","lastUpdated":1,"value":"1","name":"n"})", "null"},
        // Required keys, each missing once; lastUpdated not a number or null.
        {R"({"valueUnit":"SI.Power.WATT","lastUpdated":1,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","value":"1","name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":null,"value":"1","name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":"soon","value":"1","name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":1,"name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":1,"value":null,"name":"n"})", "null"},
        {R"({"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":1,"value":"1"})", "null"},
        {R"([{"metricId":"t","valueUnit":"SI.Power.WATT","lastUpdated":1,"value":"1","name":"n"}])", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        // The payload is the only input: unlike a created-metrics reply, this one carries its own
        // metricId.
        MetricPtr metric(CreateMetricMetadata(c.payload));
        EXPECT_EQ(MetricText(metric.get()), c.expected) << c.payload;
    }
}

TEST(Destroyers, IgnoreNullAndReleaseEmptyRecords) {
    // Destroying null does nothing, so callers can release the result of a failed read without
    // testing it first.
    KAVRO_DestroySensorsInfo(nullptr);
    KAVRO_DestroySensorMetadata(nullptr);
    KAVRO_DestroyMetricMetadata(nullptr);
    KAVRO_DestroyCreatedMetrics(nullptr);
    DestroySensorMetadata(nullptr);
    // Records without elements: the sensor id of a created-metrics result is
    // released with it (the leak check of the sanitizer pass sees it).
    KAVRO_DestroyCreatedMetrics(CreateCreatedMetrics("[]", "s"));
    KAVRO_DestroySensorsInfo(CreateSensorsInfo("[]"));
    KAVRO_DestroySensorMetadata(CreateSensorMetadataEx(R"({"name":"n","sensorId":"s","metrics":[]})"));
    // A zeroed record has no strings or arrays to release. It comes from calloc because the
    // destroyer frees the record itself, so one on the stack could not be passed.
    KAVRO_DestroySensorMetadata(static_cast<KAVRO_SensorMetadata*>(calloc(1, sizeof(KAVRO_SensorMetadata))));
}

// ---------------------------------------------------------------------------
// Hostile input: every reader on every payload gives a record that holds
// together, or nothing.

// How many of the readers accepted the payload.
int ReadWithEveryReader(const std::string& payload) {
    // Some payloads are over a million characters long, so a failure message shows only the first
    // 200.
    SCOPED_TRACE(payload.size() > 200 ? payload.substr(0, 200) + "..." : payload);
    const char* text = payload.c_str();
    int accepted = 0;
    // The pointer is declared in the condition, so the record exists just for this block and is
    // released before the next reader runs.
    if (SensorsPtr list{CreateSensorsInfo(text)}) {
        kavro_test::CheckSensors(*list);
        ++accepted;
    }
    if (SensorPtr sensor{CreateSensorMetadataEx(text)}) {
        kavro_test::CheckSensor(*sensor);
        ++accepted;
    }
    char* name = nullptr;
    char* sensorId = nullptr;
    if (ParseSensorId(text, &name, &sensorId)) {
        EXPECT_NE(name, nullptr);
        EXPECT_NE(sensorId, nullptr);
        ++accepted;
    } else {
        // A refusal must leave both outputs as they were; a string set here would be one that a
        // caller following the result never frees.
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(sensorId, nullptr);
    }
    // Runs after both outcomes, since free accepts null.
    free(name);
    free(sensorId);
    if (CreatedPtr created{CreateCreatedMetrics(text, "s")}) {
        kavro_test::CheckCreated(*created);
        // Whatever the payload holds, the id must be the one passed in.
        EXPECT_STREQ(created->sensorId, "s");
        ++accepted;
    }
    if (MetricPtr metric{CreateMetricMetadata(text)}) {
        kavro_test::CheckMetric(*metric);
        ++accepted;
    }
    return accepted;
}

// Joins copies of piece without a separator, so a caller that needs commas puts them in the piece
// and adds the last element itself. Reserving the full size first avoids repeated copying at
// 100000 repetitions; zero repetitions give an empty string.
std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Mixes broken JSON, invalid UTF-8, escaped NULs and lone surrogates, numbers out of range, deep
// nesting and long texts. Raw text is needed because many of these could not be produced by a JSON
// writer.
TEST(HostilePayloads, RawCorpus) {
    const std::string corpus[] = {
        "",
        " ",
        "null",
        "nul",
        "true",
        "0",
        "-",
        "1e999999",
        "NaN",
        "-Infinity",
        "\"\"",
        "\"unterminated",
        "{",
        "}",
        "[",
        "]",
        "[,]",
        "{,}",
        "{\"name\":",
        "{\"name\":\"n\",\"sensorId\":\"s\",\"metrics\":[{\"metricId\":\"m\"}",
        "[{\"metricId\":\"a\",\"matchingId\":\"b\"}",
        "{\"a\":1}garbage",
        "\xff\xfe\xfd",
        "{\"name\":\"\xc3\x28\",\"sensorId\":\"\xed\xa0\x80\",\"metrics\":[]}",
        "{\"name\":\"a\\u0000b\",\"sensorId\":\"\\ud800\",\"metrics\":[{\"metricId\":\"\\u0000\"}]}",
        "{\"name\":\"n\",\"sensorId\":\"s\",\"pluginName\":\"p\",\"pluginDownloadUrl\":\"u\",\"metrics\":[],"
        "\"pluginParams\":{\"\\u0000\":\"1\",\"a\":\"\\u0000\",\"\\u0000b\":\"2\"}}",
        "{\"name\":\"n\",\"sensorId\":\"s\",\"frequency\":NaN,\"metrics\":[]}",
        "{\"name\":\"n\",\"sensorId\":\"s\",\"frequency\":-Infinity,\"metrics\":[]}",
        "{\"name\":\"n\",\"sensorId\":\"s\",\"frequency\":1e400,\"metrics\":[]}",
        "{\"metricId\":\"t\",\"valueUnit\":\"SI.Power.WATT\",\"lastUpdated\":NaN,\"value\":1,\"name\":\"n\"}",
        "{\"metricId\":\"t\",\"valueUnit\":\"SI.Power.WATT\",\"lastUpdated\":18446744073709551615,"
        "\"value\":1,\"name\":\"n\"}",
        "{\"metricId\":\"t\",\"valueUnit\":\"SI.Power.WATT\",\"lastUpdated\":99999999999999999999999999,"
        "\"value\":1,\"name\":\"n\"}",
        // Nesting beyond the parser's depth limit, open and closed.
        Repeat("[", 100000),
        Repeat("{\"a\":", 100000),
        Repeat("[", 5000) + Repeat("]", 5000),
        "{\"name\":\"n\",\"sensorId\":\"s\",\"metrics\":" + Repeat("[", 40) + Repeat("]", 40) + "}",
        // Nesting within it, in every place a text is taken.
        "{\"name\":" + Repeat("[", 25) + Repeat("]", 25) + ",\"sensorId\":{\"a\":{\"b\":{}}},\"pluginName\":[]," +
            "\"pluginDownloadUrl\":{},\"pluginParams\":{\"x\":" + Repeat("[", 25) + Repeat("]", 25) +
            "},\"metrics\":[{\"metricId\":" + Repeat("{\"a\":", 20) + "1" + Repeat("}", 20) + "}]}",
        // Long texts.
        "{\"name\":\"" + std::string(1 << 20, 'n') + "\",\"sensorId\":\"s\",\"metrics\":[]}",
        "{\"" + std::string(1 << 16, 'k') + "\":1}",
    };
    for (const auto& payload : corpus) {
        // The count is ignored, because what matters for these payloads is decided by the checks
        // inside. The two cases below do fix a count.
        ReadWithEveryReader(payload);
    }
    // Too deep for the parser is not JSON at all.
    std::string deepSensor =
        "{\"name\":\"n\",\"sensorId\":\"s\",\"metrics\":[],\"extra\":" + Repeat("[", 40) + Repeat("]", 40) + "}";
    // Apart from its depth this is a complete sensor, and extra is a key no reader looks at. The
    // refusal therefore comes from the parser: 40 levels exceed the default limit of 32 in json-c.
    EXPECT_EQ(ReadWithEveryReader(deepSensor), 0);
    std::string shallowSensor =
        "{\"name\":\"n\",\"sensorId\":\"s\",\"metrics\":[],\"extra\":" + Repeat("[", 20) + Repeat("]", 20) + "}";
    // The same payload with 20 levels stays within the limit, so depth alone makes the difference
    // between 0 and 2.
    EXPECT_EQ(ReadWithEveryReader(shallowSensor), 2);  // the sensor and the create-sensor reply
}

// Builds each payload piece by piece with a counter in the names, so the first and last elements
// can be checked and a lost or shifted element would show.
TEST(HostilePayloads, HugeArrays) {
    constexpr size_t kCount = 100000;
    // A complete record with every element.
    {
        std::string metrics = "[";
        for (size_t i = 0; i < kCount; ++i) {
            // The comma is written before each element except the first, so the array has no
            // trailing comma.
            metrics += (i ? ",{\"metricId\":\"m" : "{\"metricId\":\"m") + std::to_string(i) + "\"}";
        }
        metrics += "]";
        SensorPtr sensor(
            CreateSensorMetadataEx(("{\"name\":\"n\",\"sensorId\":\"s\",\"metrics\":" + metrics + "}").c_str()));
        ASSERT_NE(sensor, nullptr);
        // The count in the record is an int, hence the cast; 100000 fits easily.
        ASSERT_EQ(sensor->metricsCount, static_cast<int>(kCount));
        EXPECT_STREQ(sensor->metrics[0].metricId, "m0");
        EXPECT_STREQ(sensor->metrics[kCount - 1].metricId, "m99999");
    }
    {
        std::string params = "{";
        for (size_t i = 0; i < kCount; ++i) {
            // Even numbers get the text "v" and odd ones null, so every second parameter has to be
            // skipped while the array is filled.
            params += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":" + (i % 2 ? "null" : "\"v\"");
        }
        params += "}";
        SensorPtr sensor(CreateSensorMetadataEx(("{\"name\":\"n\",\"sensorId\":\"s\",\"pluginName\":\"p\","
                                                 "\"pluginDownloadUrl\":\"u\",\"metrics\":[],\"pluginParams\":" +
                                                 params + "}")
                                                    .c_str()));
        ASSERT_NE(sensor, nullptr);
        // Of 100000 parameters 50000 remain. The last one kept has index 49999 and came from
        // number 99998, which shows that the kept ones are packed without gaps.
        ASSERT_EQ(sensor->pluginParametersCount, static_cast<int>(kCount / 2));
        EXPECT_STREQ(sensor->pluginParameters[kCount / 2 - 1].parameterName, "p99998");
    }
    // One bad element at the very end loses everything built before it.
    {
        // Each repeated piece ends in a comma, so the final element follows directly. It lacks
        // matchingId, and the 100000 complete entries before it have to be released.
        std::string created =
            "[" + Repeat("{\"metricId\":\"a\",\"matchingId\":\"b\"},", kCount) + "{\"metricId\":\"a\"}]";
        EXPECT_EQ(CreateCreatedMetrics(created.c_str(), "s"), nullptr);
        // Here the last element is the number 7, which is no object at all. Every sensor before it
        // owns a metrics array, so the cleanup has to reach two levels down.
        std::string sensors =
            "[" + Repeat("{\"name\":\"n\",\"sensorId\":\"s\",\"metrics\":[{\"metricId\":\"m\"}]},", kCount) + "7]";
        EXPECT_EQ(CreateSensorsInfo(sensors.c_str()), nullptr);
    }
    // All 100001 elements are null, so the readers of lists already fail at the first one, and the
    // others fail because the payload is not an object.
    EXPECT_EQ(ReadWithEveryReader("[" + Repeat("null,", kCount) + "null]"), 0);
    EXPECT_EQ(ReadWithEveryReader("[" + Repeat("[],", kCount) + "{}]"), 0);
}

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// Every object member and array element of a valid reply, in turn replaced by
// a value of each JSON kind, and (members) removed. The unchanged reply is
// the last text.
std::vector<std::string> Mutations(const std::string& valid) {
    static const char* const kKinds[] = {"null",  "0",  "-1",     "1.5", "true",         "\"\"",
                                         "\"x\"", "[]", "[null]", "{}",  "{\"k\":null}", "\"-1\""};
    std::vector<std::string> out;
    JsonPtr root(json_tokener_parse(valid.c_str()), json_object_put);
    // ASSERT_NE can be used only in functions that return nothing, so the failure is recorded here
    // and the function then returns an empty list.
    EXPECT_NE(root, nullptr) << valid;
    if (!root) {
        return out;
    }
    // The parent is a borrowed pointer that stays valid because root owns the tree and each
    // replaced value is put back. The key is a copy, since the object's own copy goes away when
    // the member is removed. An empty key marks an array element, so the replies must not contain
    // a member with an empty name.
    struct Place {
        json_object* parent;
        std::string key;  // an object member, or empty for an array element
        size_t index;
    };
    // The places are collected first; each mutation is undone before the next.
    std::vector<Place> places;
    // A std::function is used because the lambda has to call itself by name. A place is noted
    // before the places inside it, so an outer value is altered and restored before its contents
    // are.
    std::function<void(json_object*)> walk = [&](json_object* node) {
        if (json_object_is_type(node, json_type_object)) {
            json_object_iterator it = json_object_iter_begin(node);
            json_object_iterator end = json_object_iter_end(node);
            for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
                places.push_back({node, json_object_iter_peek_name(&it), 0});
                walk(json_object_iter_peek_value(&it));
            }
        } else if (json_object_is_type(node, json_type_array)) {
            for (size_t i = 0; i < json_object_array_length(node); ++i) {
                places.push_back({node, "", i});
                walk(json_object_array_get_idx(node, i));
            }
        }
    };
    walk(root.get());
    // Renders the tree as it stands at the moment of the call, without added spaces, so each
    // mutation is captured before the next one overwrites it.
    auto text = [&] { return std::string(json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN)); };
    for (const Place& place : places) {
        bool member = !place.key.empty();
        json_object* original = member ? json_object_object_get(place.parent, place.key.c_str())
                                       : json_object_array_get_idx(place.parent, place.index);
        // Replacing a value makes the container drop its reference, which would free the original
        // at the first replacement. The count goes from 1 to 2 here, back to 1 when it is
        // replaced, and the remaining reference is handed over when the value is put back, so
        // nothing has to be released afterwards.
        json_object_get(original);  // kept alive across the replacements
        for (const char* kind : kKinds) {
            // Parsing "null" gives a null pointer, which is how json-c represents JSON null, so it
            // must not be taken for a parse error. The container takes over the new value and
            // releases it at the next replacement.
            json_object* replacement = json_tokener_parse(kind);
            if (member) {
                json_object_object_add(place.parent, place.key.c_str(), replacement);
            } else {
                json_object_array_put_idx(place.parent, place.index, replacement);
            }
            out.push_back(text());
        }
        if (member) {
            // Removal comes after the replacements because the member must still exist for them.
            // It tests a missing key, which the readers do not always treat like a key holding
            // null.
            json_object_object_del(place.parent, place.key.c_str());
            out.push_back(text());
            // The member returns at the end of its object. Since each member is moved in turn, the
            // original order is back after the last one: a, b, c becomes b, c, a, then c, a, b,
            // then a, b, c.
            json_object_object_add(place.parent, place.key.c_str(), original);
        } else {
            // An array element is put back at its own index, so its neighbours never move.
            // Elements are not removed, as that would shift the indexes of the places noted after
            // them.
            json_object_array_put_idx(place.parent, place.index, original);
        }
    }
    out.push_back(text());
    return out;
}

// Takes one readable reply for every reader, including both kinds of metric and two kinds of
// sensor, and sends each altered text to all readers, not just to the one it was written for.
TEST(HostilePayloads, WrongKindsAtEveryKey) {
    const std::string replies[] = {
        R"({"name":"n","sensorId":"s","frequency":5,"pluginName":"p","pluginDownloadUrl":"u",)"
        R"("pluginParams":{"a":"1","b":2},"monitoringService":"svc","metrics":[{"metricId":"m"},{"metricId":"k"}]})",
        R"({"name":"n","sensorId":"s","frequency":"5","monitoringService":"svc","pluginParams":{"a":"1"},)"
        R"("metrics":[{"metricId":"m"}]})",
        R"([{"name":"n","sensorId":"s","monitoringService":"svc","metrics":[{"metricId":"m"}]},)"
        R"({"name":"o","sensorId":"t","pluginName":"p","pluginDownloadUrl":"u","metrics":[]}])",
        R"({"name":"n","sensorId":"s"})",
        R"([{"metricId":"a1","matchingId":"m1"},{"metricId":"a2","matchingId":"m2"}])",
        R"({"metricId":"t","valueUnit":"SI.Power.WATT","valueType":"integer","valueAnnotation":"a",)"
        R"("lastUpdated":1,"value":"1","name":"n"})",
        R"({"metricId":"t","valueType":"integer","valueAnnotation":"a","lastUpdated":1,"value":"1","name":"n"})",
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply);
        std::vector<std::string> mutations = Mutations(reply);
        // Stops the test if the reply could not be parsed, because back() on an empty vector is
        // undefined. Even the smallest reply, with two members, gives 27 texts.
        ASSERT_GT(mutations.size(), 10u);
        EXPECT_GT(ReadWithEveryReader(mutations.back()), 0) << "the unchanged reply must read";
        int accepted = 0;
        // Leaves out the last text, the unchanged reply, which was checked above. Adding 1 to i
        // avoids subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < mutations.size(); ++i) {
            // The comparison adds 0 or 1, so this counts texts that at least one reader accepted,
            // not the number of readers.
            accepted += ReadWithEveryReader(mutations[i]) > 0;
        }
        // Both outcomes occur, so both paths were walked.
        EXPECT_GT(accepted, 0);
        // The vector holds one text more than there are mutations, hence the minus 1. Staying
        // below that means at least one altered text was refused by every reader.
        EXPECT_LT(accepted, static_cast<int>(mutations.size()) - 1);
    }
}

}  // namespace
