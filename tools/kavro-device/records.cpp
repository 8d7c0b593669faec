// SPDX-License-Identifier: MIT
#include "records.h"

#include "codes.h"

namespace kavro_device {
namespace {

// The switch has no default, so KAVRO_SensorType_None and a value it does not list both reach the
// return after it and give "none". A type added to the library shows as "none" until it gets a
// case here.
const char* SensorTypeName(KAVRO_SensorType type) {
    switch (type) {
        case KAVRO_SensorType_Standard: return "standard";
        case KAVRO_SensorType_Plugin: return "plugin";
        case KAVRO_SensorType_None: break;
    }
    return "none";
}

}  // namespace

Json SensorJson(const KAVRO_SensorMetadata& sensor) {
    Json out = NewObject();
    PutText(out.get(), "sensorId", sensor.sensorId);
    PutText(out.get(), "name", sensor.name);
    PutNumber(out.get(), "frequency", sensor.frequency);
    PutText(out.get(), "type", SensorTypeName(sensor.sensorType));
    PutText(out.get(), "monitoringService", sensor.monitoringService);
    PutText(out.get(), "pluginName", sensor.pluginName);
    PutText(out.get(), "pluginDownloadUrl", sensor.pluginDownloadUrl);
    // With a count of zero the loop does not run, and the object goes in empty instead of being
    // left out. The same holds for the metrics array below.
    Json parameters = NewObject();
    for (int32_t i = 0; i < sensor.pluginParametersCount; ++i) {
        PutText(parameters.get(), sensor.pluginParameters[i].parameterName, sensor.pluginParameters[i].parameterValue);
    }
    PutJson(out.get(), "pluginParameters", std::move(parameters));
    Json metrics(json_object_new_array());
    for (int32_t i = 0; i < sensor.metricsCount; ++i) {
        // The array takes over the new string's reference, so nothing here frees it. json-c copies
        // the characters, which keeps the id readable after the record is released.
        json_object_array_add(metrics.get(), json_object_new_string(sensor.metrics[i].metricId));
    }
    PutJson(out.get(), "metrics", std::move(metrics));
    return out;
}

Json SensorsJson(const KAVRO_SensorsInfo& sensors) {
    Json out(json_object_new_array());
    for (int32_t i = 0; i < sensors.sensorsCount; ++i) {
        // release() gives the reference to the array, which does not take one of its own. Without
        // it the sensor would be freed at the end of this statement while the array still points
        // to it.
        json_object_array_add(out.get(), SensorJson(sensors.sensors[i]).release());
    }
    return out;
}

Json MetricJson(const KAVRO_MetricMetadata& metric) {
    Json out = NewObject();
    PutText(out.get(), "metricId", metric.id);
    PutText(out.get(), "name", metric.name);
    // An unset unit never reaches UnitWireName. It becomes an empty string, and the empty string
    // becomes a null pointer below, so an empty wire name ends up the same way as an unset unit.
    std::string unit = metric.valueUnit != KAVRO_ValueUnit_NoUnit ? UnitWireName(metric.valueUnit) : "";
    std::string type = metric.valueType != KAVRO_ValueType_NoType ? TypeWireName(metric.valueType) : "";
    PutText(out.get(), "valueUnit", unit.empty() ? nullptr : unit.c_str());
    PutText(out.get(), "valueType", type.empty() ? nullptr : type.c_str());
    PutText(out.get(), "valueAnnotation", metric.valueAnnotation);
    PutText(out.get(), "value", metric.value);
    PutNumber(out.get(), "lastUpdated", static_cast<int64_t>(metric.lastUpdated));
    return out;
}

Json CreatedMetricsJson(const KAVRO_CreatedMetrics& created) {
    Json out(json_object_new_array());
    for (int32_t i = 0; i < created.metricsCount; ++i) {
        Json pair = NewObject();
        PutText(pair.get(), "matchingId", created.metrics[i].matchingId);
        PutText(pair.get(), "metricId", created.metrics[i].metricId);
        json_object_array_add(out.get(), pair.release());
    }
    return out;
}

// Works on the object made by SensorJson, not on the library's record, so it can run after the
// callback. A plugin sensor with plugin "pump", frequency 60, no service and no metrics reads: s-2
// "Tank" (plugin: pump, every 60 s), no metrics.
std::string SensorText(json_object* sensor) {
    std::string text = Text(sensor, "sensorId") + " \"" + Text(sensor, "name") + "\" (" + Text(sensor, "type");
    if (!Text(sensor, "monitoringService").empty()) {
        text += ": " + Text(sensor, "monitoringService");
    }
    if (!Text(sensor, "pluginName").empty()) {
        text += ": " + Text(sensor, "pluginName");
    }
    text += ", every " + Text(sensor, "frequency") + " s)";
    json_object* metrics = Member(sensor, "metrics");
    // A missing array counts as zero, which keeps json_object_array_length away from a null
    // pointer.
    size_t count = metrics != nullptr ? json_object_array_length(metrics) : 0;
    text += count == 0 ? ", no metrics" : ", metrics:";
    for (size_t i = 0; i < count; ++i) {
        text += std::string(i == 0 ? " " : ", ") + json_object_get_string(json_object_array_get_idx(metrics, i));
    }
    return text;
}

}  // namespace kavro_device
