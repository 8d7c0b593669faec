// SPDX-License-Identifier: MIT
// The readers that turn the agent's JSON replies into the records handed to
// the device program. They are shared by the dispatch and the tests only, so
// the readers keep C++ linkage and stay hidden inside the shared object.
//
// Every reader parses the payload itself and gives either a complete record
// or nothing: on failure whatever it had built is released, the parsed JSON
// included, and there is nothing for the caller to clean up.
#ifndef KAVRO_READERS_H
#define KAVRO_READERS_H

#include "core/export.h"
#include "kavro_client.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

// Fills *sensorMetadata from one sensor object: 1 when complete, 0 with
// nothing left to release.
KAVRO_EXPORT int CreateSensorMetadata(struct json_object* objSensor, KAVRO_SensorMetadata* sensorMetadata);
// Releases the contents of a sensor record (not the record itself).
KAVRO_EXPORT void DestroySensorMetadata(KAVRO_SensorMetadata* sensor);

#ifdef __cplusplus
}
#endif

// A list-sensors reply (a JSON array of sensor objects); null on failure.
KAVRO_SensorsInfo* CreateSensorsInfo(const char* message);

// A create-sensor-job command (one sensor object); null on failure.
KAVRO_SensorMetadata* CreateSensorMetadataEx(const char* message);

// A create-sensor reply: 1 with new copies of the name and the id (released by
// the caller with free), 0 with nothing stored.
int ParseSensorId(const char* message, char** name, char** sensorId);

// A create-metrics reply; `sensorId` comes from the reply's topic. Null on
// failure.
KAVRO_CreatedMetrics* CreateCreatedMetrics(const char* message, const char* sensorId);

// A describe-metric reply; null on failure.
KAVRO_MetricMetadata* CreateMetricMetadata(const char* message);

#endif
