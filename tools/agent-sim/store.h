// SPDX-License-Identifier: MIT
// What the agent keeps for each device: its sensors in the order they were
// made, each with its metrics and their last values.
#ifndef KAVRO_AGENT_SIM_STORE_H
#define KAVRO_AGENT_SIM_STORE_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "json_util.h"

namespace agent_sim {

struct Metric {
    std::string id;
    std::string name;
    std::string valueUnit;  // set for a standard metric
    std::string valueType;  // set with the annotation for a custom metric
    std::string valueAnnotation;
    std::string value;  // text of the last pushed value
    int64_t lastUpdated = 0;
    // The values pushed so far, oldest first, for the web page's plot; the
    // oldest go once kHistoryLength are kept.
    struct Sample {
        int64_t at;
        std::string value;
    };
    static constexpr size_t kHistoryLength = 1000;
    std::deque<Sample> history;

    void Pushed(std::string text, int64_t at);
};

struct Sensor {
    std::string id;
    std::string name;
    // The sensor's other keys as the inventory lists them ("frequency",
    // "monitoringService" or the plug-in keys), kept as JSON text.
    std::string descriptionJson;
    std::vector<Metric> metrics;

    Metric* FindMetric(const std::string& metricId);
};

struct ClientRecord {
    std::vector<Sensor> sensors;

    Sensor* FindSensor(const std::string& sensorId);
    bool RemoveSensor(const std::string& sensorId);
    // The inventory reply: a JSON array of sensor objects.
    std::string InventoryJson() const;
};

class Store {
public:
    ClientRecord& Client(const std::string& clientId) { return clients_[clientId]; }
    void Forget(const std::string& clientId) { clients_.erase(clientId); }
    size_t SensorCount(const std::string& clientId) const;

private:
    std::map<std::string, ClientRecord> clients_;
};

// Wire names of the value units and value types the agent accepts.
bool IsKnownValueUnit(const std::string& name);
bool IsKnownValueType(const std::string& name);

// The describe-metric reply for `metric`.
std::string DescribeMetricJson(const Metric& metric);

// The keys of a sensor description that the inventory carries besides
// "name", "sensorId" and "metrics".
std::string SensorDescriptionFrom(json_object* sensor);
// The description of a sensor that the device made itself.
std::string DeviceSensorDescription();

}  // namespace agent_sim

#endif
