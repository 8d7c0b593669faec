// SPDX-License-Identifier: MIT
// What the library's callbacks learn, handed to the main thread: callbacks
// run on the library's threads, so they only post; all output is written by
// the main thread.
#ifndef KAVRO_DEVICE_MAILBOX_H
#define KAVRO_DEVICE_MAILBOX_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "json.h"

namespace kavro_device {

enum class Kind {
    Provision,
    Connect,
    Disconnect,
    CreateSensor,
    ModifySensor,
    DeleteSensor,
    CreateMetrics,
    UpdateMetrics,
    DeleteMetrics,
    PushValues,
    ListSensors,
    DescribeMetric,
    CheckConnection,
    Certificate,  // the outcome of a certificate check or renewal
    CreateSensorJob,
    DeleteSensorJob,
    Deprovision,
};

// The name an event has in the output ("create-sensor", "connect").
const char* KindName(Kind kind);

struct Event {
    Kind kind = Kind::Connect;
    // KAVRO_Error for Provision, Connect, Disconnect and Certificate;
    // KAVRO_ApiError for the agent's replies; unused otherwise.
    int code = 0;
    std::string sensorId;  // where the callback names a sensor
    std::string name;      // the sensor name of a create-sensor reply
    Json data;             // the record of the reply or command, as JSON
};

class Mailbox {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Got, TimedOut, Interrupted };

    void Post(Event event);
    // The oldest event not yet taken, waiting until `deadline` at most.
    Wait Next(Clock::time_point deadline, Event* event);
    // Ends every wait from now on (a signal arrived).
    void Interrupt(int signal);
    int Signal() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    int signal_ = 0;
};

}  // namespace kavro_device

#endif
