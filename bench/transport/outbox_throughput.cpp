// SPDX-License-Identifier: MIT
// QoS 2 push throughput with the outbox (OutboxSyncMs 1000) beside the same
// library without it: two devices of the library on the same broker, a burst
// of pushes of one integer value each, timed from the first push until the
// watcher has every one of them, in alternating rounds.
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "device.h"
#include "figures.h"
#include "report.h"

namespace bench {
namespace {

// Compares two long-lived devices that differ only in their identity and in the outbox lines of
// their configuration. Start must succeed before Round, which sends one burst through the chosen
// device, waits for the watcher, then waits for the device's own replies. MeasureOutboxThroughput
// warms up both sides, turns each later round into a rate and reports the medians. The first
// failure ends the run with its message in error and no row reported.
constexpr std::chrono::seconds kDeliveryLimit(300);

class OutboxPushers {
public:
    explicit OutboxPushers(Context& context) : context_(context) {}

    bool Start(std::string* error) {
        return StartDevice("outbox-plain", "", &plain_, error) &&
               StartDevice("outbox-stored", "OutboxSyncMs 1000\n", &stored_, error);
    }

    // A round of `count` pushes on one side; gives the seconds to the last
    // delivery.
    bool Round(bool withOutbox, int count, double* seconds, std::string* error) {
        Device& device = withOutbox ? *stored_ : *plain_;
        Watcher& watcher = context_.stack.watcher();
        // Replies are counted over the device's whole life, so the count before the burst is the
        // base: after a warm-up of 200, a round of 1000 waits for 1200.
        int replies = device.pushed.Count();
        // Set before the first push, because deliveries can arrive while the loop is still
        // sending.
        watcher.Expect(device.Id(), count);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
            KAVRO_AddIntegerMetricValue(values, i, kMetricId);
            KAVRO_Error err = KAVRO_PushMetricValues(device.client(), kSensorId, values);
            // The same container is offered again until the queue takes it, so it must live until
            // this loop ends. The waiting counts towards the measured time.
            while (err == KAVRO_Error_Busy) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                err = KAVRO_PushMetricValues(device.client(), kSensorId, values);
            }
            KAVRO_DestroyMetricValueContainer(values);
            if (err != KAVRO_Error_Success) {
                *error = "KAVRO_PushMetricValues gave " + std::to_string(err);
                return false;
            }
        }
        std::chrono::steady_clock::time_point last;
        if (!watcher.WaitForAll(kDeliveryLimit, &last)) {
            *error = "the watcher did not get every push";
            return false;
        }
        *seconds = Seconds(last - start);
        // Waited for after the time is taken, so slow replies don't lower this round's rate, yet
        // none are left to disturb the next round.
        if (!device.pushed.WaitFor(replies + count, kDeliveryLimit)) {
            *error = "not every reply arrived";
            return false;
        }
        return true;
    }

private:
    bool StartDevice(const std::string& name, const std::string& lines, std::unique_ptr<Device>* device,
                     std::string* error) {
        Identity identity = context_.stack.Issue("bench-" + name);
        std::string config = context_.stack.LibraryConfig(name, &identity);
        if (identity.certFile.empty() || config.empty()) {
            *error = "cannot make the devices' files";
            return false;
        }
        // Only the stored device passes lines. Appending keeps the settings already written, and
        // the stream closes with this block, so the file is complete before Device gets its path.
        if (!lines.empty()) {
            std::ofstream out(config, std::ios::app);
            out << "OutboxFolder " << context_.stack.Dir() << "/devices/" << name << "/outbox\n" << lines;
        }
        *device = std::make_unique<Device>(config);
        return (*device)->valid() && (*device)->Provision(std::chrono::seconds(30), error) &&
               (*device)->Connect(std::chrono::seconds(30), error) && context_.stack.AddSensor((*device)->Id(), error);
    }

    Context& context_;
    // Both are null until Start fills them, and Round dereferences them unchecked.
    std::unique_ptr<Device> plain_;
    std::unique_ptr<Device> stored_;
};

}  // namespace

bool MeasureOutboxThroughput(Context& context, std::string* error) {
    const Settings& settings = context.settings;
    Progress("QoS 2 push throughput with the outbox: " + std::to_string(settings.rounds) + " rounds of " +
             std::to_string(settings.messages) + " pushes each side");
    OutboxPushers pushers(context);
    if (!pushers.Start(error)) {
        return false;
    }
    double ignored = 0;
    // A short run warms up with no more than its own round size: 50 messages give 50, 1000 give
    // 200.
    const int warmUp = std::min(200, settings.messages);
    if (!pushers.Round(true, warmUp, &ignored, error) || !pushers.Round(false, warmUp, &ignored, error)) {
        return false;
    }
    std::vector<double> stored;
    std::vector<double> plain;
    for (int round = 0; round < settings.rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // Round 0 starts with the outbox, round 1 without it, so neither side always goes
            // first.
            bool withOutbox = (side + round) % 2 == 0;
            double seconds = 0;
            if (!pushers.Round(withOutbox, settings.messages, &seconds, error)) {
                return false;
            }
            (withOutbox ? stored : plain).push_back(settings.messages / seconds);
        }
    }
    Row row = Ratio("outbox-throughput: QoS 2 pushes with the outbox (OutboxSyncMs 1000) against without",
                    Median(stored), Median(plain), "msg/s", Goal::AtLeast, 0.9);
    // Each round adds one rate to both vectors, so equal indexes belong to the same round.
    row.ratio = MedianRatio(stored, plain);
    Report(row);
    return true;
}

}  // namespace bench
