// SPDX-License-Identifier: MIT
#include "mailbox.h"

namespace kavro_device {

// Gives event kinds their output words and runs a locked first-in, first-out queue between the
// posting threads and the taker. Post and Interrupt change the state under mutex_ and wake the
// waiters; Next sleeps until there is an event, a signal or the deadline.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Provision: return "provision";
        case Kind::Connect: return "connect";
        case Kind::Disconnect: return "disconnect";
        case Kind::CreateSensor: return "create-sensor";
        case Kind::ModifySensor: return "rename-sensor";
        case Kind::DeleteSensor: return "delete-sensor";
        case Kind::CreateMetrics: return "create-metrics";
        case Kind::UpdateMetrics: return "update-metrics";
        case Kind::DeleteMetrics: return "delete-metrics";
        case Kind::PushValues: return "push";
        case Kind::ListSensors: return "list";
        case Kind::DescribeMetric: return "describe";
        case Kind::CheckConnection: return "ping";
        case Kind::Certificate: return "certificate";
        case Kind::CreateSensorJob: return "create-sensor-job";
        case Kind::DeleteSensorJob: return "delete-sensor-job";
        case Kind::Deprovision: return "deprovision";
    }
    // Reached only by a value outside the enumerators, since each of them has its case above.
    return "unknown";
}

void Mailbox::Post(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

Mailbox::Wait Mailbox::Next(Clock::time_point deadline, Event* event) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return signal_ != 0 || !events_.empty(); });
    // The signal is tested before the queue, so an interrupt wins even when events are waiting.
    if (signal_ != 0) {
        return Wait::Interrupted;
    }
    // The predicate is tested before any sleep, so a queued event is still returned when the
    // deadline has already passed.
    if (events_.empty()) {
        return Wait::TimedOut;
    }
    *event = std::move(events_.front());
    events_.pop_front();
    return Wait::Got;
}

void Mailbox::Interrupt(int signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    signal_ = signal;
    changed_.notify_all();
}

int Mailbox::Signal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_;
}

}  // namespace kavro_device
