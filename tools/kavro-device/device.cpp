// SPDX-License-Identifier: MIT
#include "device.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "records.h"

namespace kavro_device {
namespace {

// Carries the library's callbacks over to the tool's mailbox. Create gives the library the Device
// itself as context, so a static handler finds its object by casting that pointer, then posts an
// event that Next hands to the waiting command. A structure that the library hands over is turned
// into JSON first and destroyed in the handler. Log lines take another path: OnLog prints them and
// keeps the latest error line under errorLock_, since it runs on the library's threads while
// commands read that line.
const char* LevelName(KAVRO_LogLevel level) {
    switch (level) {
        case KAVRO_LogLevel_Debug: return "debug";
        case KAVRO_LogLevel_Info: return "info";
        case KAVRO_LogLevel_Warning: return "warning";
        case KAVRO_LogLevel_Error: return "error";
    }
    // Reached only by a value outside the four enumerators. Without a default label, a compiler
    // can still warn when a new level has no case.
    return "log";
}

}  // namespace

Device::Device(Mailbox& mailbox, bool verbose) : mailbox_(mailbox), verbose_(verbose) {}

// The client goes in the destructor's body, while the mutex and lastError_ still exist, because
// handlers may use them until the library's threads are joined. It is null when Create failed or
// never ran.
Device::~Device() {
    if (client_ != nullptr) {
        KAVRO_DeleteClient(client_);
    }
}

// Call it once for a Device: client_ is assigned without regard to an earlier client.
KAVRO_Error Device::Create(const std::string& configFile, std::vector<std::string>* reasons) {
    KAVRO_Error err = KAVRO_Error_Success;
    // No client can take the lines about its configuration yet; the
    // process-wide log does, on this thread, while the client is made.
    KAVRO_LibLogCallbackSet(OnLibLog, reasons);
    client_ = KAVRO_NewClient(configFile.c_str(), this, &err);
    // Taken off before the result is looked at, on success and failure alike, because `reasons`
    // belongs to the caller and a later line must not be written through it.
    KAVRO_LibLogCallbackSet(nullptr, nullptr);
    if (client_ == nullptr) {
        // A null client must not come back as Success, so an unset code becomes Unknown.
        return err != KAVRO_Error_Success ? err : KAVRO_Error_Unknown;
    }
    KAVRO_LogLevelCallbackSet(client_, OnLog);
    KAVRO_ProvisionClientCallbackSet(client_, OnProvisionClient);
    KAVRO_ConnectCallbackSet(client_, OnConnect);
    KAVRO_DisconnectCallbackSet(client_, OnDisconnect);
    KAVRO_CreateSensorCallbackSet(client_, OnCreateSensor);
    KAVRO_UpdateSensorCallbackSet(client_, OnModifySensor);
    KAVRO_DeleteSensorCallbackSet(client_, OnDeleteSensor);
    KAVRO_CreateMetricsCallbackSet(client_, OnCreateMetrics);
    KAVRO_UpdateMetricsCallbackSet(client_, OnUpdateMetrics);
    KAVRO_DeleteMetricsCallbackSet(client_, OnDeleteMetrics);
    KAVRO_PushMetricValuesCallbackSet(client_, OnPushMetricValues);
    KAVRO_ListSensorsCallbackSet(client_, OnListSensors);
    KAVRO_DescribeMetricCallbackSet(client_, OnDescribeMetric);
    KAVRO_CheckConnectionCallbackSet(client_, OnCheckConnection);
    KAVRO_CreateSensorJobCallbackSet(client_, OnCreateSensorJob);
    KAVRO_DeleteSensorJobCallbackSet(client_, OnDeleteSensorJob);
    // Before the connection, so that the delivery of a deprovisioning
    // removes the credentials and is told.
    KAVRO_DeprovisionClientCallbackSet(client_, OnDeprovisionClient);
    return KAVRO_Error_Success;
}

std::string Device::ClientId() const {
    const char* id = client_ != nullptr ? KAVRO_GetClientId(client_) : nullptr;
    return id != nullptr ? id : "";
}

// Returns a copy made under the lock; a reference could be read while OnLog replaces the text.
std::string Device::LastError() const {
    std::lock_guard<std::mutex> lock(errorLock_);
    return lastError_;
}

// `self` must be the Device given to KAVRO_NewClient. The code is a plain int because it holds a
// KAVRO_Error for some kinds and a KAVRO_ApiError for others; the kind tells the reader which one
// to cast to. The id is copied, so the event does not depend on the library's buffer, and a null
// id becomes "".
void Device::Post(void* self, Kind kind, int code, const char* sensorId, Json data) {
    Event event;
    event.kind = kind;
    event.code = code;
    event.sensorId = sensorId != nullptr ? sensorId : "";
    event.data = std::move(data);
    static_cast<Device*>(self)->mailbox_.Post(std::move(event));
}

// The context here is the caller's vector, not a Device. The comparison relies on the levels
// rising in severity from Debug to Error.
void Device::OnLibLog(KAVRO_LogLevel level, const char* line, void* reasons) {
    if (line == nullptr || level < KAVRO_LogLevel_Warning) {
        return;
    }
    static_cast<std::vector<std::string>*>(reasons)->push_back(std::string(LevelName(level)) + ": " + line);
}

void Device::OnLog(KAVRO_Client*, KAVRO_LogLevel level, const char* line, void* self) {
    auto* device = static_cast<Device*>(self);
    if (line == nullptr) {
        return;
    }
    if (device->verbose_) {
        fprintf(stderr, "log %s: %s\n", LevelName(level), line);
    }
    // Kept whether or not `verbose_` is set, so a failure message can give the reason even when no
    // log is printed.
    if (level == KAVRO_LogLevel_Error) {
        std::lock_guard<std::mutex> lock(device->errorLock_);
        device->lastError_ = line;
    }
}

void Device::OnProvisionClient(KAVRO_Client*, void* self, KAVRO_Error err) { Post(self, Kind::Provision, err); }
void Device::OnConnect(KAVRO_Client*, void* self, KAVRO_Error err) { Post(self, Kind::Connect, err); }
void Device::OnDisconnect(KAVRO_Client*, void* self, KAVRO_Error err) { Post(self, Kind::Disconnect, err); }

// Fills the event itself because Post has no parameter for the sensor's name.
void Device::OnCreateSensor(KAVRO_Client*, void* self, const char* name, const char* sensorId, KAVRO_ApiError err) {
    Event event;
    event.kind = Kind::CreateSensor;
    event.code = err;
    event.sensorId = sensorId != nullptr ? sensorId : "";
    event.name = name != nullptr ? name : "";
    static_cast<Device*>(self)->mailbox_.Post(std::move(event));
}

void Device::OnModifySensor(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err) {
    Post(self, Kind::ModifySensor, err, sensorId);
}
void Device::OnDeleteSensor(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err) {
    Post(self, Kind::DeleteSensor, err, sensorId);
}
void Device::OnUpdateMetrics(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err) {
    Post(self, Kind::UpdateMetrics, err, sensorId);
}
void Device::OnDeleteMetrics(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err) {
    Post(self, Kind::DeleteMetrics, err, sensorId);
}
void Device::OnPushMetricValues(KAVRO_Client*, void* self, const char* sensorId, KAVRO_ApiError err) {
    Post(self, Kind::PushValues, err, sensorId);
}
void Device::OnCheckConnection(KAVRO_Client*, void* self, KAVRO_ApiError err) {
    Post(self, Kind::CheckConnection, err);
}

void Device::OnCreateMetrics(KAVRO_Client*, void* self, KAVRO_CreatedMetrics* created, KAVRO_ApiError err) {
    Json data = created != nullptr ? CreatedMetricsJson(*created) : nullptr;
    // Borrowed from `created`, so the structure may be destroyed only after Post has copied the
    // id.
    const char* sensorId = created != nullptr ? created->sensorId : nullptr;
    Post(self, Kind::CreateMetrics, err, sensorId, std::move(data));
    KAVRO_DestroyCreatedMetrics(created);
}

void Device::OnListSensors(KAVRO_Client*, KAVRO_SensorsInfo* sensors, void* self, KAVRO_ApiError err) {
    Post(self, Kind::ListSensors, err, nullptr, sensors != nullptr ? SensorsJson(*sensors) : nullptr);
    KAVRO_DestroySensorsInfo(sensors);
}

void Device::OnDescribeMetric(KAVRO_Client*, const char* sensorId, KAVRO_MetricMetadata* metric, void* self,
                              KAVRO_ApiError err) {
    Post(self, Kind::DescribeMetric, err, sensorId, metric != nullptr ? MetricJson(*metric) : nullptr);
    KAVRO_DestroyMetricMetadata(metric);
}

// A job comes from the agent's side and carries no result, hence the code 0. A null sensor posts
// nothing.
void Device::OnCreateSensorJob(KAVRO_Client*, KAVRO_SensorMetadata* sensor, void* self) {
    if (sensor == nullptr) {
        return;
    }
    Post(self, Kind::CreateSensorJob, 0, sensor->sensorId, SensorJson(*sensor));
    KAVRO_DestroySensorMetadata(sensor);
}

void Device::OnDeleteSensorJob(KAVRO_Client*, const char* sensorId, void* self) {
    Post(self, Kind::DeleteSensorJob, 0, sensorId);
}

// Not registered in Create: CheckCertificate passes it along with each check it starts.
void Device::OnCertificateOutcome(KAVRO_Client*, void* self, KAVRO_Error err) { Post(self, Kind::Certificate, err); }

void Device::OnDeprovisionClient(KAVRO_Client*, void* self) { Post(self, Kind::Deprovision, 0); }

}  // namespace kavro_device
