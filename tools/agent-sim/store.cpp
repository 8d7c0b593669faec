// SPDX-License-Identifier: MIT
#include "store.h"

#include <algorithm>
#include <cstring>

namespace agent_sim {
namespace {

// Holds the data model behind the sensor requests: lookups of sensors and metrics, the history of
// pushed values, and the JSON texts that describe them. The find methods scan vectors and return
// pointers into them, which later insertions or removals can invalidate. The builders signal
// failure by a fallback text, "[]", "{}" or an empty string, and never return a half-built one. A
// sensor's description is kept as JSON text and parsed again when the inventory is built. The
// tables below decide which units and value types a new metric may have.
const char* const kValueUnits[] = {
    "SI.ElectricCurrent.AMPERE",
    "SI.DataAmount.BIT",
    "SI.LuminousIntensity.CANDELA",
    "SI.Temperature.CELSIUS",
    "SI.ElectricCapacitance.FARAD",
    "SI.Mass.KILOGRAM",
    "SI.Frequency.HERTZ",
    "SI.Energy.JOULE",
    "SI.Length.METER",
    "SI.Velocity.METERS_PER_SECOND",
    "SI.Acceleration.METERS_PER_SQUARE_SECOND",
    "SI.AmountOfSubstance.MOLE",
    "SI.Force.NEWTON",
    "SI.ElectricResistance.OHM",
    "SI.Pressure.PASCAL",
    "SI.Angle.RADIAN",
    "SI.Duration.SECOND",
    "SI.Area.SQUARE_METRE",
    "SI.ElectricPotential.VOLT",
    "SI.Power.WATT",
    "NoSI.Dimensionless.DECIBEL",
    "NoSI.Dimensionless.PERCENT",
};

const char* const kValueTypes[] = {"integer", "double", "bool", "string"};

// Keys of a sensor object that describe how it is monitored.
const char* const kDescriptionKeys[] = {"frequency", "monitoringService", "pluginName", "pluginDownloadUrl",
                                        "pluginParams"};

// Taking the table by reference lets the compiler deduce its length, so entries can be added
// without a count to maintain. The comparison is exact: "integer" is found, "Integer" is not.
template <size_t N>
bool Contains(const char* const (&table)[N], const std::string& name) {
    return std::any_of(std::begin(table), std::end(table), [&](const char* entry) { return name == entry; });
}

}  // namespace

// Makes the text the current value and also appends it to the history, whose last entry thus
// equals `value`. One call adds one entry, so dropping a single oldest one is enough to hold the
// limit.
void Metric::Pushed(std::string text, int64_t at) {
    value = std::move(text);
    lastUpdated = at;
    history.push_back({at, value});
    if (history.size() > kHistoryLength) {
        history.pop_front();
    }
}

// Gives null for an unknown id. The pointer leads into `metrics` and allows changes in place, but
// must not outlive a change to that vector's size.
Metric* Sensor::FindMetric(const std::string& metricId) {
    for (auto& metric : metrics) {
        if (metric.id == metricId) {
            return &metric;
        }
    }
    return nullptr;
}

Sensor* ClientRecord::FindSensor(const std::string& sensorId) {
    for (auto& sensor : sensors) {
        if (sensor.id == sensorId) {
            return &sensor;
        }
    }
    return nullptr;
}

// The sensor's metrics and their histories go with it. Later sensors move down one place, so
// pointers from FindSensor must be fetched again.
bool ClientRecord::RemoveSensor(const std::string& sensorId) {
    auto found = std::find_if(sensors.begin(), sensors.end(), [&](const Sensor& s) { return s.id == sensorId; });
    if (found == sensors.end()) {
        return false;
    }
    sensors.erase(found);
    return true;
}

// Lists the sensors with their name, id, description keys and metric ids. The metrics' values and
// names are left out; DescribeMetricJson gives those.
std::string ClientRecord::InventoryJson() const {
    Json list = NewArray();
    if (list == nullptr) {
        return "[]";
    }
    for (const auto& sensor : sensors) {
        Json entry = NewObject();
        if (entry == nullptr || !AddString(entry.get(), "name", sensor.name) ||
            !AddString(entry.get(), "sensorId", sensor.id)) {
            return "[]";
        }
        Json description = ParseJson(sensor.descriptionJson);
        // A description that does not parse is skipped, and the sensor is still listed with its
        // other members.
        if (description != nullptr) {
            json_object_object_foreach(description.get(), key, value) {
                // The value still belongs to `description`, so an extra reference is taken for the
                // new owner. Without it both trees would release the same reference.
                if (!AddOwned(entry.get(), key, Json(json_object_get(value)))) {
                    return "[]";
                }
            }
        }
        Json metrics = NewArray();
        if (metrics == nullptr) {
            return "[]";
        }
        for (const auto& metric : sensor.metrics) {
            Json item = NewObject();
            if (item == nullptr || !AddString(item.get(), "metricId", metric.id) ||
                !Append(metrics.get(), std::move(item))) {
                return "[]";
            }
        }
        if (!AddOwned(entry.get(), "metrics", std::move(metrics)) || !Append(list.get(), std::move(entry))) {
            return "[]";
        }
    }
    return ToText(list.get());
}

size_t Store::SensorCount(const std::string& clientId) const {
    // Uses find and not indexing, so asking about an unknown client gives 0 and creates no record.
    auto found = clients_.find(clientId);
    return found == clients_.end() ? 0 : found->second.sensors.size();
}

bool IsKnownValueUnit(const std::string& name) { return Contains(kValueUnits, name); }
bool IsKnownValueType(const std::string& name) { return Contains(kValueTypes, name); }

std::string DescribeMetricJson(const Metric& metric) {
    Json reply = NewObject();
    // Each step runs only if those before it succeeded, so a null reply is never used and the
    // first failure carries through to the empty result.
    bool built = reply != nullptr && AddString(reply.get(), "metricId", metric.id);
    // Exactly one form is written: the unit alone, or the value type with its annotation.
    if (!metric.valueUnit.empty()) {
        built = built && AddString(reply.get(), "valueUnit", metric.valueUnit);
    } else {
        built = built && AddString(reply.get(), "valueType", metric.valueType) &&
                AddString(reply.get(), "valueAnnotation", metric.valueAnnotation);
    }
    built = built && AddInt64(reply.get(), "lastUpdated", metric.lastUpdated) &&
            AddString(reply.get(), "value", metric.value) && AddString(reply.get(), "name", metric.name);
    return built ? ToText(reply.get()) : std::string();
}

std::string SensorDescriptionFrom(json_object* sensor) {
    Json description = NewObject();
    if (description == nullptr) {
        return "{}";
    }
    // Only the listed keys are copied, and absent ones are skipped. A sensor object with "name"
    // and "frequency" keeps just "frequency".
    for (const char* key : kDescriptionKeys) {
        json_object* value = Member(sensor, key);
        if (value != nullptr && !AddOwned(description.get(), key, Json(json_object_get(value)))) {
            return "{}";
        }
    }
    return ToText(description.get());
}

// CreateSensor gives this text to each sensor it makes. InventoryJson parses it, so its keys
// appear directly in the sensor's entry.
std::string DeviceSensorDescription() { return "{\"frequency\":0,\"monitoringService\":\"device\"}"; }

}  // namespace agent_sim
