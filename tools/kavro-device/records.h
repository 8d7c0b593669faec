// SPDX-License-Identifier: MIT
// The library's result records as JSON, so that the main thread can print
// them after the callback has released the record.
#ifndef KAVRO_DEVICE_RECORDS_H
#define KAVRO_DEVICE_RECORDS_H

#include <string>

#include "json.h"
#include "kavro_client.h"

namespace kavro_device {

// {"sensorId", "name", "frequency", "type", "monitoringService",
//  "pluginName", "pluginDownloadUrl", "pluginParameters": {name: value},
//  "metrics": [id, ...]}
Json SensorJson(const KAVRO_SensorMetadata& sensor);
// [sensor, ...]
Json SensorsJson(const KAVRO_SensorsInfo& sensors);
// {"metricId", "name", "valueUnit", "valueType", "valueAnnotation",
//  "value", "lastUpdated"}; unit and type as wire names, null when unset
Json MetricJson(const KAVRO_MetricMetadata& metric);
// [{"matchingId", "metricId"}, ...]
Json CreatedMetricsJson(const KAVRO_CreatedMetrics& created);

// A sensor of SensorJson in words: `sensor-1 "Boiler" (standard: device,
// every 0 s), metrics: m-1, m-2`.
std::string SensorText(json_object* sensor);

}  // namespace kavro_device

#endif
