// SPDX-License-Identifier: MIT
// The tool's one client of the library: created from the configuration
// file, with every callback registered, each posting what it learns to the
// mailbox.
#ifndef KAVRO_DEVICE_DEVICE_H
#define KAVRO_DEVICE_DEVICE_H

#include <mutex>
#include <string>
#include <vector>

#include "kavro_client.h"
#include "mailbox.h"

namespace kavro_device {

class Device {
public:
    // `verbose`: the library's log lines go to standard error.
    Device(Mailbox& mailbox, bool verbose);
    // Deletes the client, which ends its connections and joins its threads.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Creates the client and registers the callbacks; the library's code
    // when it refuses the configuration. The library's lines of warning and
    // error about the file ("error: LoadConfig: ... line 3: ...") are
    // appended to `reasons`.
    KAVRO_Error Create(const std::string& configFile, std::vector<std::string>* reasons);
    KAVRO_Client* Client() const { return client_; }
    // "" while the library does not know it.
    std::string ClientId() const;
    // The library's last error line ("" when none came): the file and the
    // reason behind a code, for the tool's message.
    std::string LastError() const;

    // The handler to give the certificate checks: posts Kind::Certificate.
    static void OnCertificateOutcome(KAVRO_Client*, void* self, KAVRO_Error err);

private:
    static void OnLog(KAVRO_Client*, KAVRO_LogLevel level, const char* line, void* self);
    static void OnLibLog(KAVRO_LogLevel level, const char* line, void* reasons);
    static void OnProvisionClient(KAVRO_Client*, void* self, KAVRO_Error err);
    static void OnConnect(KAVRO_Client*, void* self, KAVRO_Error err);
    static void OnDisconnect(KAVRO_Client*, void* self, KAVRO_Error err);
    static void OnCreateSensor(KAVRO_Client*, void* self, const char* name, const char* sensorId, KAVRO_ApiError err);
    static void OnModifySensor(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err);
    static void OnDeleteSensor(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err);
    static void OnCreateMetrics(KAVRO_Client*, void* self, KAVRO_CreatedMetrics* created, KAVRO_ApiError err);
    static void OnUpdateMetrics(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err);
    static void OnDeleteMetrics(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err);
    static void OnPushMetricValues(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err);
    static void OnListSensors(KAVRO_Client*, KAVRO_SensorsInfo* sensors, void* self, KAVRO_ApiError err);
    static void OnDescribeMetric(KAVRO_Client*, const char* sensorId, KAVRO_MetricMetadata* metric, void* self,
                                 KAVRO_ApiError err);
    static void OnCheckConnection(KAVRO_Client*, void* self, KAVRO_ApiError err);
    static void OnCreateSensorJob(KAVRO_Client*, KAVRO_SensorMetadata* sensor, void* self);
    static void OnDeleteSensorJob(KAVRO_Client*, const char* sensorId, void* self);
    static void OnDeprovisionClient(KAVRO_Client*, void* self);

    // Posts an event of `kind` with `code` and the sensor id (may be null).
    static void Post(void* self, Kind kind, int code, const char* sensorId = nullptr, Json data = nullptr);

    Mailbox& mailbox_;
    bool verbose_;
    KAVRO_Client* client_ = nullptr;
    mutable std::mutex errorLock_;  // OnLog runs on the library's threads
    std::string lastError_;
};

}  // namespace kavro_device

#endif
