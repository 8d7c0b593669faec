// SPDX-License-Identifier: MIT
// The requests under "/v1.0/<client id>/sensor/": sensors, their metrics and
// the metric values.
#include <ctime>

#include "agent.h"
#include "json_util.h"
#include "request_util.h"

namespace agent_sim {
namespace {

// A fresh id that `taken` does not know. Ids carry random hex digits, so
// none equals a word of the topic grammar.
template <typename Taken>
std::string NewId(const char* prefix, Taken taken) {
    // The loop repeats until the random id is free. RandomHex(6) gives 6 bytes as 12 hex digits,
    // so an id for a sensor is "sensor-" plus 12 digits, 19 characters in all. The test for a
    // taken id comes from the caller, because a sensor id must be free within its client and a
    // metric id within its sensor.
    for (;;) {
        std::string id = prefix + RandomHex(6);
        if (!taken(id)) {
            return id;
        }
    }
}

// The text a describe-metric reply gives for a pushed value: strings as
// they are, anything else in its JSON form.
std::string ValueText(json_object* value) {
    // The explicit length keeps a string with an embedded zero byte whole. A pushed "on" is stored
    // as on, without quotes, while true becomes the text true and {"a": 1} becomes {"a":1}.
    if (json_object_is_type(value, json_type_string)) {
        return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    }
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

// A metric definition of a create-metrics body.
Problem ReadDefinition(json_object* item, Metric* metric, std::string* matchingId) {
    // Both names are required before the kind of metric is looked at, so a definition that lacks
    // "name" and also has a bad unit earns the missing-parameter code.
    Problem problem = RequiredString(item, "matchingId", matchingId);
    if (!problem) {
        problem = RequiredString(item, "name", &metric->name);
    }
    if (problem) {
        return problem;
    }
    // A unit takes precedence over a type: when both are present, "valueType" is not read and
    // stays empty in the metric. DescribeMetricJson relies on this, as it tells the two kinds
    // apart by whether valueUnit is empty.
    if (Member(item, "valueUnit") != nullptr) {
        problem = RequiredString(item, "valueUnit", &metric->valueUnit);
        if (!problem && !IsKnownValueUnit(metric->valueUnit)) {
            problem = Fail(kUnknownValueUnit, "unknown value unit " + metric->valueUnit);
        }
        return problem;
    }
    if (Member(item, "valueType") != nullptr) {
        problem = RequiredString(item, "valueType", &metric->valueType);
        if (!problem && !IsKnownValueType(metric->valueType)) {
            problem = Fail(kUnknownMetricType, "unknown value type " + metric->valueType);
        }
        // A metric with a value type must also carry an annotation; one with a unit needs none,
        // and an annotation sent with it is not stored.
        return problem ? problem : RequiredString(item, "valueAnnotation", &metric->valueAnnotation);
    }
    return Fail(kValueUnitOrValueTypeHasToBeProvided, "neither \"valueUnit\" nor \"valueType\"");
}

}  // namespace

// Picks the handler from the number of levels and the words at fixed positions. `levels` is what
// follows "sensor/" in the topic and must hold at least one entry, since levels[0] is read without
// a test. For example {"sensor-ab", "metric", "metric-cd", "inventory"} has n = 4 and reaches
// DescribeMetric with levels[2] as the metric id.
Agent::Result Agent::SensorRequest(const std::string& clientId, const std::vector<std::string>& levels,
                                   const std::string& topic, const std::string& payload) {
    const size_t n = levels.size();
    // This test must precede the single-level push below, which would otherwise take "create" for
    // a sensor id.
    if (n == 1 && levels[0] == "create") {
        return CreateSensor(clientId, payload);
    }
    // The job commands are our own, back through the subscription.
    if (levels[0] == "job" || (n >= 2 && levels[1] == "job")) {
        return Result{};
    }
    const std::string& sensorId = levels[0];
    if (n == 1) {
        return PushValues(clientId, sensorId, payload);
    }
    if (n == 2 && (levels[1] == "update" || levels[1] == "delete")) {
        return ChangeSensor(clientId, sensorId, levels[1], payload);
    }
    // Two forms of error report share one handler: {sensor, "error"} for a sensor and {sensor,
    // "metric", metric, "error"} for a metric. The full topic is passed on, so the report still
    // shows which of them it concerns.
    if ((n == 2 && levels[1] == "error") || (n == 4 && levels[1] == "metric" && levels[3] == "error")) {
        return ErrorReport(clientId, topic, payload);
    }
    if (n == 2 && levels[1] == "metric") {
        return CreateMetrics(clientId, sensorId, payload);
    }
    if (n == 3 && levels[1] == "metric" && (levels[2] == "update" || levels[2] == "delete")) {
        return ChangeMetrics(clientId, sensorId, levels[2], payload);
    }
    if (n == 4 && levels[1] == "metric" && levels[3] == "inventory") {
        return DescribeMetric(clientId, sensorId, levels[2]);
    }
    log_("ignored message on " + topic);
    return Result{};
}

// Adds a sensor under a fresh id and answers with its name and id. Two requests with the same name
// make two sensors, because only the id is checked for uniqueness.
Agent::Result Agent::CreateSensor(const std::string& clientId, const std::string& payload) {
    const char* const errorTopic = "sensor/error/inbox";
    Json body;
    std::string name;
    if (Problem problem = ObjectWithString(payload, "name", &body, &name)) {
        return ErrorReply(clientId, errorTopic, problem.code, problem.message);
    }
    ClientRecord& client = store_.Client(clientId);
    Sensor sensor;
    sensor.id = NewId("sensor-", [&](const std::string& id) { return client.FindSensor(id) != nullptr; });
    sensor.name = name;
    sensor.descriptionJson = DeviceSensorDescription();
    // The answer is filled before the sensor is stored, so a failure here leaves the client's list
    // as it was.
    Json answer = NewObject();
    if (answer == nullptr || !AddString(answer.get(), "name", name) ||
        !AddString(answer.get(), "sensorId", sensor.id)) {
        return ErrorReply(clientId, errorTopic, kInternalError, "cannot build the reply");
    }
    client.sensors.push_back(sensor);
    return Reply(clientId, "sensor/inbox", ToText(answer.get()));
}

// Renames or removes one sensor. Every verb other than "update" removes, so the caller must pass
// only the two verbs that SensorRequest lets through. The sensor is looked up before the body is
// read: an unknown id with a malformed body earns the unknown-sensor code. A delete does not read
// its payload at all.
Agent::Result Agent::ChangeSensor(const std::string& clientId, const std::string& sensorId, const std::string& verb,
                                  const std::string& payload) {
    const std::string tail = "sensor/" + sensorId + "/" + verb + "/";
    ClientRecord& client = store_.Client(clientId);
    Sensor* sensor = client.FindSensor(sensorId);
    if (sensor == nullptr) {
        return ErrorReply(clientId, tail + "error/inbox", kUnknownSensorId, "unknown sensor id " + sensorId);
    }
    if (verb == "update") {
        Json body;
        std::string name;
        if (Problem problem = ObjectWithString(payload, "name", &body, &name)) {
            return ErrorReply(clientId, tail + "error/inbox", problem.code, problem.message);
        }
        sensor->name = name;
    } else {
        client.RemoveSensor(sensorId);
    }
    return Reply(clientId, tail + "info/inbox", kStatusBody);
}

// Stores a batch of values in two passes, the first checking and the second writing. The first
// problem found is the one reported, and body errors come before an unknown sensor.
Agent::Result Agent::PushValues(const std::string& clientId, const std::string& sensorId, const std::string& payload) {
    const std::string errorTopic = "sensor/" + sensorId + "/error/inbox";
    Json body;
    json_object* metrics = nullptr;
    Problem problem = MetricsBody(payload, &body, &metrics);
    // After a failed parse `body` may be null, so the member is looked up only when there is no
    // problem. A missing timestamp is allowed and leaves the pointer null.
    json_object* timestamp = problem ? nullptr : Member(body.get(), "timestamp");
    if (!problem && timestamp != nullptr && !json_object_is_type(timestamp, json_type_int)) {
        problem = Fail(kParameterIsNotAnInteger, "\"timestamp\" is not an integer");
    }
    Sensor* sensor = store_.Client(clientId).FindSensor(sensorId);
    if (!problem && sensor == nullptr) {
        problem = Fail(kUnknownSensorId, "unknown sensor id " + sensorId);
    }
    // Every value is checked before any is taken: a refused push changes nothing.
    for (size_t i = 0; !problem && i < json_object_array_length(metrics); ++i) {
        json_object* item = json_object_array_get_idx(metrics, i);
        std::string metricId;
        problem = RequiredString(item, "metricId", &metricId);
        if (!problem && Member(item, "value") == nullptr) {
            problem = Fail(kMissingParameter, "missing \"value\"");
        }
        if (!problem && sensor->FindMetric(metricId) == nullptr) {
            problem = Fail(kUnknownMetricId, "unknown metric id " + metricId);
        }
    }
    if (problem) {
        return ErrorReply(clientId, errorTopic, problem.code, problem.message);
    }
    // One time serves the whole batch. Without a timestamp it is the current time in seconds; a
    // given one is stored as it stands.
    int64_t when = timestamp != nullptr ? json_object_get_int64(timestamp) : static_cast<int64_t>(time(nullptr));
    for (size_t i = 0; i < json_object_array_length(metrics); ++i) {
        json_object* item = json_object_array_get_idx(metrics, i);
        // The lookup needs no null test, because the first pass proved that the id is a string and
        // names a metric of this sensor. If an id occurs twice in the batch, both values enter the
        // history in order and the later one becomes current.
        Metric* metric = sensor->FindMetric(json_object_get_string(Member(item, "metricId")));
        metric->Pushed(ValueText(Member(item, "value")), when);
    }
    return Reply(clientId, "sensor/" + sensorId + "/info/inbox", kStatusBody);
}

// Creates all metrics of the body or none. Definitions collect in `created` and their ids in
// `answer`, and the sensor itself is touched only when the whole batch has passed.
Agent::Result Agent::CreateMetrics(const std::string& clientId, const std::string& sensorId,
                                   const std::string& payload) {
    const std::string errorTopic = "sensor/" + sensorId + "/metric/error/inbox";
    Json body;
    json_object* metrics = nullptr;
    Problem problem = MetricsBody(payload, &body, &metrics);
    Sensor* sensor = store_.Client(clientId).FindSensor(sensorId);
    if (!problem && sensor == nullptr) {
        problem = Fail(kUnknownSensorId, "unknown sensor id " + sensorId);
    }
    std::vector<Metric> created;
    Json answer = NewArray();
    if (!problem && answer == nullptr) {
        problem = Fail(kInternalError, "cannot build the reply");
    }
    for (size_t i = 0; !problem && i < json_object_array_length(metrics); ++i) {
        Metric metric;
        std::string matchingId;
        problem = ReadDefinition(json_object_array_get_idx(metrics, i), &metric, &matchingId);
        if (problem) {
            break;
        }
        // Metrics made earlier in this batch are not yet in the sensor, so a new id is compared
        // with both lists.
        metric.id = NewId("metric-", [&](const std::string& id) {
            bool inCreated = false;
            for (const auto& other : created) {
                inCreated = inCreated || other.id == id;
            }
            return inCreated || sensor->FindMetric(id) != nullptr;
        });
        // The device cannot know the new ids in advance, so each is returned beside the matchingId
        // it sent. A definition with matchingId "m1" yields {"metricId": "metric-...",
        // "matchingId": "m1"}. Repeated matchingIds are not refused.
        Json pair = NewObject();
        if (pair == nullptr || !AddString(pair.get(), "metricId", metric.id) ||
            !AddString(pair.get(), "matchingId", matchingId) || !Append(answer.get(), std::move(pair))) {
            problem = Fail(kInternalError, "cannot build the reply");
        }
        created.push_back(metric);
    }
    if (problem) {
        return ErrorReply(clientId, errorTopic, problem.code, problem.message);
    }
    // Growing the vector may move its elements, so a pointer from FindMetric must not be kept
    // across this step.
    sensor->metrics.insert(sensor->metrics.end(), created.begin(), created.end());
    return Reply(clientId, "sensor/" + sensorId + "/metric/inbox", ToText(answer.get()));
}

// Updates or deletes a batch of metrics, with the same check-then-write passes as PushValues. An
// update can alter only the name and the annotation; the unit and the type stay as they were
// created.
Agent::Result Agent::ChangeMetrics(const std::string& clientId, const std::string& sensorId, const std::string& verb,
                                   const std::string& payload) {
    const bool update = verb == "update";
    const std::string tail = "sensor/" + sensorId + "/metric/" + verb + "/";
    Json body;
    json_object* metrics = nullptr;
    Problem problem = MetricsBody(payload, &body, &metrics);
    Sensor* sensor = store_.Client(clientId).FindSensor(sensorId);
    if (!problem && sensor == nullptr) {
        problem = Fail(kUnknownSensorId, "unknown sensor id " + sensorId);
    }
    for (size_t i = 0; !problem && i < json_object_array_length(metrics); ++i) {
        json_object* item = json_object_array_get_idx(metrics, i);
        std::string metricId;
        std::string text;
        problem = RequiredString(item, "metricId", &metricId);
        if (!problem && sensor->FindMetric(metricId) == nullptr) {
            problem = Fail(kUnknownMetricId, "unknown metric id " + metricId);
        }
        // Both keys are optional in an update, but one that is present must be a string. `text`
        // only receives the result of the check, and a delete ignores these keys.
        for (const char* key : {"name", "valueAnnotation"}) {
            if (!problem && update && Member(item, key) != nullptr) {
                problem = RequiredString(item, key, &text);
            }
        }
    }
    if (problem) {
        return ErrorReply(clientId, tail + "error/inbox", problem.code, problem.message);
    }
    // The writes start only after every item has passed, so one unknown id among ten leaves all
    // ten metrics unchanged.
    for (size_t i = 0; i < json_object_array_length(metrics); ++i) {
        json_object* item = json_object_array_get_idx(metrics, i);
        std::string metricId = json_object_get_string(Member(item, "metricId"));
        if (update) {
            Metric* metric = sensor->FindMetric(metricId);
            StringMember(item, "name", &metric->name);
            StringMember(item, "valueAnnotation", &metric->valueAnnotation);
            continue;
        }
        // A deleted id may occur twice in one batch. The check passes both, the first erases the
        // metric, and the second finds no match and does nothing. The break is needed because
        // erase invalidates the iterator.
        for (auto it = sensor->metrics.begin(); it != sensor->metrics.end(); ++it) {
            if (it->id == metricId) {
                sensor->metrics.erase(it);
                break;
            }
        }
    }
    return Reply(clientId, tail + "info/inbox", kStatusBody);
}

// Replies with the stored state of one metric. The request's payload is not used, and the ids from
// the topic are echoed in both the success and the error topic.
Agent::Result Agent::DescribeMetric(const std::string& clientId, const std::string& sensorId,
                                    const std::string& metricId) {
    const std::string tail = "sensor/" + sensorId + "/metric/" + metricId + "/inventory/";
    Sensor* sensor = store_.Client(clientId).FindSensor(sensorId);
    if (sensor == nullptr) {
        return ErrorReply(clientId, tail + "error/inbox", kUnknownSensorId, "unknown sensor id " + sensorId);
    }
    Metric* metric = sensor->FindMetric(metricId);
    if (metric == nullptr) {
        return ErrorReply(clientId, tail + "error/inbox", kUnknownMetricId, "unknown metric id " + metricId);
    }
    std::string description = DescribeMetricJson(*metric);
    // DescribeMetricJson signals a failed build by an empty text, which a finished JSON object can
    // never be.
    if (description.empty()) {
        return ErrorReply(clientId, tail + "error/inbox", kInternalError, "cannot build the reply");
    }
    return Reply(clientId, tail + "inbox", description);
}

}  // namespace agent_sim
