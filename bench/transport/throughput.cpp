// SPDX-License-Identifier: MIT
// QoS 2 push throughput: a burst of pushes of one integer value, timed from
// the first publish until the watcher has every one of them. Both devices
// are subscribed to their own tree, so each also gets its pushes back from
// the broker and the simulator's status reply to every push, as a device
// does.
#include <json-c/json.h>
#include <mosquitto.h>
#include <string.h>

#include <thread>
#include <vector>

#include "device_pair.h"
#include "figures.h"
#include "report.h"

namespace bench {
namespace {

constexpr std::chrono::seconds kDeliveryLimit(300);

// One push's body as a device writes it with json-c: what the library sends
// for a container with one integer value.
std::string ValuesBody(int64_t value) {
    json_object* body = json_object_new_object();
    json_object* metrics = json_object_new_array();
    json_object* item = json_object_new_object();
    json_object_object_add(item, "metricId", json_object_new_string(kMetricId));
    json_object_object_add(item, "value", json_object_new_int64(value));
    json_object_array_add(metrics, item);
    json_object_object_add(body, "metrics", metrics);
    std::string text = json_object_to_json_string(body);
    json_object_put(body);
    return text;
}

class Pushers {
public:
    explicit Pushers(Context& context) : context_(context) {}

    bool Start(std::string* error) {
        const std::string name = "push";
        bareTopic_ = "/v1.0/" + DevicePair::BareId(name) + "/sensor/" + kSensorId;
        const std::string replyTopic = bareTopic_ + "/info/inbox";
        auto onMessage = [this, replyTopic](const mosquitto_message& message) {
            if (replyTopic == message.topic) {
                bareReplies_.Add(0);
            }
        };
        return pair_.Start(context_.stack, name, onMessage, error) &&
               context_.stack.AddSensor(pair_.library().Id(), error) && context_.stack.AddSensor(pair_.bareId(), error);
    }

    // A round of `count` pushes; gives the seconds to the last delivery.
    bool LibraryRound(int count, double* seconds, std::string* error) {
        Watcher& watcher = context_.stack.watcher();
        int replies = pair_.library().pushed.Count();
        watcher.Expect(pair_.library().Id(), count);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
            KAVRO_AddIntegerMetricValue(values, i, kMetricId);
            KAVRO_Error err = KAVRO_PushMetricValues(pair_.library().client(), kSensorId, values);
            // A full queue asks the device to wait: it waits as a device
            // program would, and the time counts.
            while (err == KAVRO_Error_Busy) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                err = KAVRO_PushMetricValues(pair_.library().client(), kSensorId, values);
            }
            KAVRO_DestroyMetricValueContainer(values);
            if (err != KAVRO_Error_Success) {
                *error = "KAVRO_PushMetricValues gave " + std::to_string(err);
                return false;
            }
        }
        return Finish(start, seconds, error) && Drain(pair_.library().pushed, replies + count, error);
    }

    bool BareRound(int count, double* seconds, std::string* error) {
        Watcher& watcher = context_.stack.watcher();
        int replies = bareReplies_.Count();
        watcher.Expect(pair_.bareId(), count);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            int rc = pair_.bare().Publish(bareTopic_, ValuesBody(i));
            if (rc != MOSQ_ERR_SUCCESS) {
                *error = std::string("mosquitto_publish: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        return Finish(start, seconds, error) && Drain(bareReplies_, replies + count, error);
    }

    // Both sides put the same bytes on the wire.
    std::string CompareBodies() {
        Watcher& watcher = context_.stack.watcher();
        std::string library = watcher.LastPayload(pair_.library().Id());
        std::string bare = watcher.LastPayload(pair_.bareId());
        return library == bare ? "" : "the bodies differ: library " + library + ", anchor " + bare;
    }

private:
    bool Finish(std::chrono::steady_clock::time_point start, double* seconds, std::string* error) {
        std::chrono::steady_clock::time_point last;
        if (!context_.stack.watcher().WaitForAll(kDeliveryLimit, &last)) {
            *error = "the watcher did not get every push";
            return false;
        }
        *seconds = Seconds(last - start);
        return true;
    }

    // The simulator's replies are still arriving; the next round starts on
    // a quiet connection.
    bool Drain(Tally& replies, int count, std::string* error) {
        if (!replies.WaitFor(count, kDeliveryLimit)) {
            *error = "only " + std::to_string(replies.Count()) + " of " + std::to_string(count) + " replies arrived";
            return false;
        }
        return true;
    }

    Context& context_;
    DevicePair pair_;
    std::string bareTopic_;
    Tally bareReplies_;
};

}  // namespace

bool MeasureThroughput(Context& context, std::string* error) {
    const Settings& settings = context.settings;
    Progress("QoS 2 push throughput: " + std::to_string(settings.rounds) + " rounds of " +
             std::to_string(settings.messages) + " pushes each side");
    Pushers pushers(context);
    if (!pushers.Start(error)) {
        return false;
    }
    double ignored = 0;
    const int warmUp = std::min(200, settings.messages);
    if (!pushers.LibraryRound(warmUp, &ignored, error) || !pushers.BareRound(warmUp, &ignored, error)) {
        return false;
    }
    std::string differs = pushers.CompareBodies();
    if (!differs.empty()) {
        *error = differs;
        return false;
    }
    std::vector<double> library;
    std::vector<double> bare;
    for (int round = 0; round < settings.rounds; ++round) {
        // Each pair of rounds in turn starts with the other side, so that
        // neither always follows the other's last replies.
        for (int side = 0; side < 2; ++side) {
            double seconds = 0;
            if ((side + round) % 2 == 0) {
                if (!pushers.LibraryRound(settings.messages, &seconds, error)) {
                    return false;
                }
                library.push_back(settings.messages / seconds);
            } else {
                if (!pushers.BareRound(settings.messages, &seconds, error)) {
                    return false;
                }
                bare.push_back(settings.messages / seconds);
            }
        }
    }
    Row row = Ratio("QoS 2 push throughput (" + std::to_string(kInflightWindow) + " in flight)", Median(library),
                    Median(bare), "msg/s", Goal::AtLeast, 0.97);
    row.ratio = MedianRatio(library, bare);
    Report(row);
    return true;
}

}  // namespace bench
