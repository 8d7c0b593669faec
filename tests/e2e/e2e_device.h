// SPDX-License-Identifier: MIT
// A device program for the end-to-end suites: one client made with
// KAVRO_NewClient over the real connection tables, every callback registered,
// and each call of a callback kept as a Call that the test waits for.
#ifndef KAVRO_E2E_DEVICE_H
#define KAVRO_E2E_DEVICE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavro_client.h"
#include "test_support.h"

namespace kavro_e2e {

// How long a test waits for one answer of the agent, or one connection.
constexpr std::chrono::seconds kAnswerTimeout(10);

// KAVRO_LibInit and KAVRO_LibCleanup once around a suite's process.
class LibraryEnvironment : public ::testing::Environment {
public:
    // In a registered environment googletest calls this before the first test and TearDown after
    // the last, so a Device made inside a test lives wholly between the two. One with static
    // lifetime would not.
    void SetUp() override { KAVRO_LibInit(); }
    void TearDown() override { KAVRO_LibCleanup(); }
};

// One call of a device callback: its name, the error it was given
// (KAVRO_Error or KAVRO_ApiError), and its other arguments as texts.
struct Call {
    // The key that Next, WaitForCount and CountOf match on. It is the name of the static function
    // in Device, such as "OnModifySensor", and not that of the setter it was registered with.
    std::string name;
    // Holds either enum as a plain int, so compare it with the enum that the named callback takes.
    // Callbacks without an error argument leave 0 here, which then says nothing about an outcome.
    int err = 0;
    std::map<std::string, std::string> fields;

    // The argument `key`, "<absent>" when the call had none (a null text).
    std::string operator[](const std::string& key) const {
        // Uses find, so reading a missing key adds nothing to the map. Device::Text stores the
        // same "<absent>" for a null text, so a key never set and a null argument read alike.
        auto found = fields.find(key);
        return found == fields.end() ? "<absent>" : found->second;
    }
    std::string Describe() const {
        std::ostringstream out;
        out << name << " err=" << err;
        // The map is sorted by key, so the fields print in alphabetical order and not in the order
        // of the callback's arguments.
        for (const auto& [key, value] : fields) {
            out << " " << key << "=" << value;
        }
        return out.str();
    }
};

class Device {
public:
    explicit Device(const std::string& configFile) {
        // The address of this object goes along as the parameter, and Of turns it back into a
        // Device in every callback. The object must therefore stay where it is for as long as the
        // client lives.
        client_ = KAVRO_NewClient(configFile.c_str(), this, &createResult_);
        // A failed creation leaves a Device without a client and registers nothing. Tests learn of
        // it through client() and CreateResult().
        if (client_ == nullptr) {
            return;
        }
        KAVRO_LogCallbackSet(client_, OnLog);
        KAVRO_ConnectCallbackSet(client_, OnConnect);
        KAVRO_DisconnectCallbackSet(client_, OnDisconnect);
        KAVRO_ProvisionClientCallbackSet(client_, OnProvisionClient);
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
        // Before KAVRO_Connect: the connection made then carries the
        // delivery handler that completes a deprovisioning.
        KAVRO_DeprovisionClientCallbackSet(client_, OnDeprovisionClient);
    }
    // Runs before any member is destroyed, so a callback that still arrives while the client is
    // being deleted finds the mutex, the lists and the events alive.
    ~Device() { Delete(); }
    // A copy would hold the same client_ and delete it a second time, while the callbacks would go
    // on reporting to the first object.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    KAVRO_Client* client() const { return client_; }
    KAVRO_Error CreateResult() const { return createResult_; }
    std::string Id() const {
        // Both a missing client and a null id end in an empty text, since a std::string must not
        // be built from a null pointer.
        const char* id = client_ != nullptr ? KAVRO_GetClientId(client_) : nullptr;
        return id != nullptr ? id : "";
    }

    // Runs inside OnProvisionClient, on the thread that reports, after the
    // call has been recorded. Set it before provisioning.
    std::function<void(Device&, KAVRO_Error)> onProvision;

    // Waits for the next call of `name` that no earlier Next took.
    std::optional<Call> Next(const std::string& name, std::chrono::milliseconds timeout = kAnswerTimeout) {
        // How many calls of this name were taken before, which is also the zero-based position of
        // the wanted one among the calls of that name. It is read and raised under two separate
        // locks, so let one thread at a time wait for a given name.
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Inserts 0 for a name seen for the first time. That changes the map, so even this
            // read needs the lock.
            index = taken_[name];
        }
        // mutex_ must be free during the wait: Record needs it to store the very call that is
        // awaited, and holding it would let the wait run into its timeout.
        bool arrived = events_.WaitFor(
            [&](const std::vector<std::string>& list) {
                // With two calls already taken, index is 2 and the wait ends once the name stands
                // in the list three times. A call that came before Next was asked for counts too,
                // so a quick answer is not lost.
                return static_cast<size_t>(std::count(list.begin(), list.end(), name)) > index;
            },
            timeout);
        if (!arrived) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        size_t seen = 0;
        for (const auto& call : calls_) {
            // seen rises only for calls of this name, because the right side of && is skipped for
            // others. For index 2 the matches compare 0, 1 and 2, and the third one is returned.
            if (call.name == name && seen++ == index) {
                ++taken_[name];
                return call;
            }
        }
        return std::nullopt;
    }

    // Sends nothing itself: checks the result of a request and waits for
    // the callback that answers it.
    std::optional<Call> Answer(KAVRO_Error sent, const std::string& callback) {
        // A refused request is reported at once instead of waiting for an answer. ADD_FAILURE does
        // not stop the test, so the caller has to check the optional before using it.
        if (sent != KAVRO_Error_Success) {
            ADD_FAILURE() << "the request for " << callback << " was refused with " << sent;
            return std::nullopt;
        }
        std::optional<Call> call = Next(callback);
        if (!call) {
            ADD_FAILURE() << "no " << callback << " in time\n" << History();
        }
        // The err inside the call is not judged here, so a test can also expect an error from the
        // agent.
        return call;
    }

    // Waits until `name` has been called `count` times in all.
    bool WaitForCount(const std::string& name, size_t count, std::chrono::milliseconds timeout = kAnswerTimeout) {
        // Counts calls that Next has taken as well, and takes none itself. After one OnConnect a
        // count of 1 is already met, and waiting for a second connection needs 2.
        return events_.WaitFor(
            [&](const std::vector<std::string>& list) {
                return static_cast<size_t>(std::count(list.begin(), list.end(), name)) >= count;
            },
            timeout);
    }
    size_t CountOf(const std::string& name) const { return events_.CountOf(name); }

    // KAVRO_ProvisionClient for a new device and the report of the
    // certificate's arrival.
    ::testing::AssertionResult Provision() {
        KAVRO_Error err = KAVRO_ProvisionClient(client_);
        if (err != KAVRO_Error_Success) {
            return ::testing::AssertionFailure() << "KAVRO_ProvisionClient gave " << err;
        }
        // Takes the oldest OnProvisionClient not yet taken, so a report left over from an earlier
        // attempt would be read as the answer to this one.
        std::optional<Call> call = Next("OnProvisionClient");
        if (!call) {
            return ::testing::AssertionFailure() << "no OnProvisionClient in time\n" << History();
        }
        if (call->err != KAVRO_Error_Success) {
            return ::testing::AssertionFailure() << "OnProvisionClient reported " << call->err << "\n" << History();
        }
        return ::testing::AssertionSuccess();
    }

    // KAVRO_Connect and the report of the confirmed subscription.
    ::testing::AssertionResult Connect() {
        KAVRO_Error err = KAVRO_Connect(client_);
        if (err != KAVRO_Error_Success) {
            return ::testing::AssertionFailure() << "KAVRO_Connect gave " << err;
        }
        // Kept apart from the request so that a test can also wait for a connection it did not ask
        // for with KAVRO_Connect. As with any Next, an older OnConnect not yet taken is returned
        // first.
        return Connected();
    }
    ::testing::AssertionResult Connected(std::chrono::milliseconds timeout = kAnswerTimeout) {
        std::optional<Call> call = Next("OnConnect", timeout);
        if (!call) {
            return ::testing::AssertionFailure() << "no OnConnect in time\n" << History();
        }
        if (call->err != KAVRO_Error_Success) {
            return ::testing::AssertionFailure() << "OnConnect reported " << call->err << "\n" << History();
        }
        return ::testing::AssertionSuccess();
    }

    // Every call so far and the end of the log, for failure messages.
    std::string History() const {
        // std::mutex cannot be locked twice by one thread, so this must not be called with mutex_
        // held.
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        out << "--- callbacks of " << (client_ != nullptr ? "the device" : "a deleted device") << " ---\n";
        for (const auto& call : calls_) {
            out << "  " << call.Describe() << "\n";
        }
        out << "--- its last log lines ---\n";
        // The last 25 lines: with 40 lines it starts at 15, with 10 at 0. The comparison comes
        // first because the size is unsigned and 10 - 25 would wrap to a huge number.
        size_t first = logs_.size() > 25 ? logs_.size() - 25 : 0;
        for (size_t i = first; i < logs_.size(); ++i) {
            out << "  " << logs_[i] << "\n";
        }
        return out.str();
    }
    std::vector<std::string> Logs() const {
        // Returns a copy made under the lock, so the test can search it while OnLog keeps adding
        // lines.
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }

    // Deletes the client now; its threads have ended when this returns.
    void Delete() {
        // Makes a second call harmless, so a test may delete early and the destructor then does
        // nothing.
        if (client_ != nullptr) {
            // mutex_ is not held here, so callbacks that come during the deletion can still
            // record. If the result is an error the test fails, but the pointer is dropped all the
            // same.
            EXPECT_EQ(KAVRO_DeleteClient(client_), KAVRO_Error_Success);
            client_ = nullptr;
        }
    }

private:
    static Device* Of(void* parameter) { return static_cast<Device*>(parameter); }
    static std::string Text(const char* text) { return text != nullptr ? text : "<absent>"; }

    void Record(Call call) {
        // Copied first, because the call is moved into the list before its name is announced.
        std::string name = call.name;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(call));
        }
        // Must follow the push: a waiter woken by this name looks it up in calls_ straight away
        // and would otherwise find nothing and return nullopt. It is done after the lock is
        // released, as the woken thread takes mutex_ next.
        events_.Add(name);
    }
    void Record(const char* name, int err, std::map<std::string, std::string> fields = {}) {
        Record(Call{name, err, std::move(fields)});
    }

    static void OnLog(KAVRO_Client*, const char* log, void* parameter) {
        Device* self = Of(parameter);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Log lines are kept but not announced through events_, so Next and WaitForCount cannot
        // wait for them. They are read with Logs or History.
        self->logs_.push_back(Text(log));
    }
    static void OnConnect(KAVRO_Client*, void* parameter, KAVRO_Error err) { Of(parameter)->Record("OnConnect", err); }
    static void OnDisconnect(KAVRO_Client*, void* parameter, KAVRO_Error err) {
        Of(parameter)->Record("OnDisconnect", err);
    }
    static void OnProvisionClient(KAVRO_Client*, void* parameter, KAVRO_Error err) {
        Device* self = Of(parameter);
        // Recorded before the hook runs, so a test waiting in Provision can go on while
        // onProvision is still at work on this thread.
        self->Record("OnProvisionClient", err);
        // No lock is held here, so the hook may call the Device's own methods that take mutex_.
        if (self->onProvision) {
            self->onProvision(*self, err);
        }
    }
    static void OnCreateSensor(KAVRO_Client*, void* parameter, const char* name, const char* sensorId,
                               KAVRO_ApiError err) {
        Of(parameter)->Record("OnCreateSensor", err, {{"name", Text(name)}, {"sensorId", Text(sensorId)}});
    }
    static void OnModifySensor(KAVRO_Client*, void* parameter, const char* sensorId, KAVRO_ApiError err) {
        Of(parameter)->Record("OnModifySensor", err, {{"sensorId", Text(sensorId)}});
    }
    static void OnDeleteSensor(KAVRO_Client*, void* parameter, const char* sensorId, KAVRO_ApiError err) {
        Of(parameter)->Record("OnDeleteSensor", err, {{"sensorId", Text(sensorId)}});
    }
    static void OnUpdateMetrics(KAVRO_Client*, void* parameter, const char* sensorId, KAVRO_ApiError err) {
        Of(parameter)->Record("OnUpdateMetrics", err, {{"sensorId", Text(sensorId)}});
    }
    static void OnDeleteMetrics(KAVRO_Client*, void* parameter, const char* sensorId, KAVRO_ApiError err) {
        Of(parameter)->Record("OnDeleteMetrics", err, {{"sensorId", Text(sensorId)}});
    }
    static void OnPushMetricValues(KAVRO_Client*, void* parameter, const char* sensorId, KAVRO_ApiError err) {
        Of(parameter)->Record("OnPushMetricValues", err, {{"sensorId", Text(sensorId)}});
    }
    static void OnCheckConnection(KAVRO_Client*, void* parameter, KAVRO_ApiError err) {
        Of(parameter)->Record("OnCheckConnection", err);
    }
    // The records are the device program's: each is read, then released.
    // Created metrics: "sensorId", "count", and each matching id with its
    // metric id.
    static void OnCreateMetrics(KAVRO_Client*, void* parameter, KAVRO_CreatedMetrics* created, KAVRO_ApiError err) {
        std::map<std::string, std::string> fields;
        // Without a record the map stays empty, and a test reads "<absent>" for "count" and not
        // "0".
        if (created != nullptr) {
            fields["sensorId"] = Text(created->sensorId);
            fields["count"] = std::to_string(created->metricsCount);
            for (int i = 0; i < created->metricsCount; ++i) {
                // A matching id "m1" with metric id "abc" becomes the field m1=abc. The ids share
                // the map with "sensorId" and "count", so tests should pick others, and distinct
                // ones: a repeated id keeps only its last metric.
                fields[Text(created->metrics[i].matchingId)] = Text(created->metrics[i].metricId);
            }
            // Comes after the last read of the record. The fields are copies, so they outlive it.
            KAVRO_DestroyCreatedMetrics(created);
        }
        Of(parameter)->Record("OnCreateMetrics", err, std::move(fields));
    }
    // A sensor as "<prefix>name", "<prefix>metrics" (ids joined by ","), ...
    static void AddSensor(std::map<std::string, std::string>* fields, const std::string& prefix,
                          const KAVRO_SensorMetadata& sensor) {
        (*fields)[prefix + "name"] = Text(sensor.name);
        (*fields)[prefix + "sensorId"] = Text(sensor.sensorId);
        (*fields)[prefix + "frequency"] = std::to_string(sensor.frequency);
        (*fields)[prefix + "sensorType"] = std::to_string(sensor.sensorType);
        (*fields)[prefix + "pluginName"] = Text(sensor.pluginName);
        (*fields)[prefix + "pluginDownloadUrl"] = Text(sensor.pluginDownloadUrl);
        (*fields)[prefix + "monitoringService"] = Text(sensor.monitoringService);
        std::string parameters, metrics;
        for (int i = 0; i < sensor.pluginParametersCount; ++i) {
            // Parameters a with 1 and b with 2 become "a=1,b=2". Text returns a std::string, which
            // makes the + join texts. Commas inside a value are not escaped.
            parameters += (i > 0 ? "," : "") + Text(sensor.pluginParameters[i].parameterName) + "=" +
                          Text(sensor.pluginParameters[i].parameterValue);
        }
        for (int i = 0; i < sensor.metricsCount; ++i) {
            metrics += (i > 0 ? "," : "") + Text(sensor.metrics[i].metricId);
        }
        (*fields)[prefix + "pluginParameters"] = parameters;
        (*fields)[prefix + "metrics"] = metrics;
    }
    // Listed sensors: "count", and each sensor under the prefix of its id
    // ("<sensorId>.name", ...).
    static void OnListSensors(KAVRO_Client*, KAVRO_SensorsInfo* sensors, void* parameter, KAVRO_ApiError err) {
        std::map<std::string, std::string> fields;
        if (sensors != nullptr) {
            fields["count"] = std::to_string(sensors->sensorsCount);
            for (int i = 0; i < sensors->sensorsCount; ++i) {
                // A sensor with id "s1" gets the keys "s1.name", "s1.metrics" and so on, which
                // keeps several sensors apart in one flat map.
                AddSensor(&fields, Text(sensors->sensors[i].sensorId) + ".", sensors->sensors[i]);
            }
            KAVRO_DestroySensorsInfo(sensors);
        }
        Of(parameter)->Record("OnListSensors", err, std::move(fields));
    }
    static void OnDescribeMetric(KAVRO_Client*, const char* sensorId, KAVRO_MetricMetadata* metric, void* parameter,
                                 KAVRO_ApiError err) {
        // Set before the record is looked at, so a failed request without a metric still shows
        // which sensor it was about.
        std::map<std::string, std::string> fields{{"sensorId", Text(sensorId)}};
        if (metric != nullptr) {
            fields["id"] = Text(metric->id);
            fields["valueUnit"] = std::to_string(metric->valueUnit);
            fields["valueType"] = std::to_string(metric->valueType);
            fields["valueAnnotation"] = Text(metric->valueAnnotation);
            fields["lastUpdated"] = std::to_string(metric->lastUpdated);
            fields["value"] = Text(metric->value);
            fields["name"] = Text(metric->name);
            KAVRO_DestroyMetricMetadata(metric);
        }
        Of(parameter)->Record("OnDescribeMetric", err, std::move(fields));
    }
    static void OnCreateSensorJob(KAVRO_Client*, KAVRO_SensorMetadata* sensor, void* parameter) {
        std::map<std::string, std::string> fields;
        if (sensor != nullptr) {
            AddSensor(&fields, "", *sensor);
            KAVRO_DestroySensorMetadata(sensor);
        }
        Of(parameter)->Record("OnCreateSensorJob", 0, std::move(fields));
    }
    static void OnDeleteSensorJob(KAVRO_Client*, const char* sensorId, void* parameter) {
        Of(parameter)->Record("OnDeleteSensorJob", 0, {{"sensorId", Text(sensorId)}});
    }
    static void OnDeprovisionClient(KAVRO_Client*, void* parameter) { Of(parameter)->Record("OnDeprovisionClient", 0); }

    KAVRO_Client* client_ = nullptr;
    KAVRO_Error createResult_ = KAVRO_Error_Unknown;
    mutable std::mutex mutex_;  // guards calls_, taken_ and logs_
    // Only ever appended to, so the positions that taken_ counts stay valid for the life of the
    // Device.
    std::vector<Call> calls_;
    // For each name, how many of its calls Next has returned.
    std::map<std::string, size_t> taken_;
    std::vector<std::string> logs_;
    // Used without holding mutex_. Its waits must not block Record.
    kavro_test::Events events_;  // the names of calls_, in the same order
};

// Waits for the OnConnect of a connection the broker accepted; attempts that
// failed meanwhile (the broker away, the link refused) are reported through
// OnConnect too.
inline ::testing::AssertionResult BackOnline(Device& device, std::chrono::seconds limit = std::chrono::seconds(10)) {
    for (;;) {
        std::optional<Call> call = device.Next("OnConnect", limit);
        if (!call) {
            return ::testing::AssertionFailure() << "not back in time\n" << device.History();
        }
        if (call->err == KAVRO_Error_Success) {
            return ::testing::AssertionSuccess();
        }
    }
}

}  // namespace kavro_e2e

#endif
