// SPDX-License-Identifier: MIT
// Ping round trip: KAVRO_CheckConnection until OnCheckConnection, beside a
// bare device that publishes the same ping and waits for the simulator's
// reply on the same topic. One ping at a time; each sample runs from the
// call to the callback on the network thread.
#include <mosquitto.h>

#include <vector>

#include "device_pair.h"
#include "figures.h"
#include "report.h"

namespace bench {
namespace {

// Times single pings on the library's client and on a plain libmosquitto client that share one
// DevicePair. Start connects both; after a short warm-up, rounds alternate between the two sides,
// and a new ping goes out once the previous reply has been counted. Replies are counted in tallies
// that the measuring thread waits on. Samples of the rounds are pooled per side, and the medians
// and 99th percentiles are then compared.
constexpr std::chrono::seconds kReplyLimit(10);
// A round ends after this long even when it has fewer samples: without
// TCP_NODELAY a round trip can take a hundred milliseconds.
constexpr std::chrono::seconds kRoundLimit(4);
const char kPingBody[] = "{\"request\":\"CheckProvisioning\"}";

// Start must succeed before either round method runs: it sets the topic and connects the pair. The
// Context is held by reference and must outlive the object.
class Pingers {
public:
    explicit Pingers(Context& context) : context_(context) {}

    bool Start(std::string* error) {
        const std::string name = "ping";
        pingTopic_ = "/v1.0/" + DevicePair::BareId(name) + "/ping";
        const std::string replyTopic = pingTopic_ + "/info/inbox";
        // The lambda keeps its own copy of the reply topic because it is called after Start has
        // returned. Messages on other topics are not counted.
        auto onMessage = [this, replyTopic](const mosquitto_message& message) {
            if (replyTopic == message.topic) {
                bareReplies_.Add(0);
            }
        };
        return pair_.Start(context_.stack, name, onMessage, error);
    }

    bool LibraryRound(int count, std::vector<double>* samples, std::string* error) {
        auto roundStart = std::chrono::steady_clock::now();
        // The time limit is checked between pings, so a ping already sent is still waited for. At
        // 100 ms a trip, a round of 200 stops after about 40 samples.
        for (int i = 0; i < count && std::chrono::steady_clock::now() - roundStart < kRoundLimit; ++i) {
            // Read before the ping is sent, so that a very fast reply still raises the count above
            // `before`.
            int before = pair_.library().pinged.Count();
            auto start = std::chrono::steady_clock::now();
            KAVRO_Error err = KAVRO_CheckConnection(pair_.library().client());
            if (err != KAVRO_Error_Success) {
                *error = "KAVRO_CheckConnection gave " + std::to_string(err);
                return false;
            }
            if (!pair_.library().pinged.WaitFor(before + 1, kReplyLimit)) {
                *error = "no OnCheckConnection in time";
                return false;
            }
            // LastAt is the reply's own arrival time, so the time this thread takes to wake up
            // stays out of the sample.
            samples->push_back(Seconds(pair_.library().pinged.LastAt() - start));
        }
        return true;
    }

    bool BareRound(int count, std::vector<double>* samples, std::string* error) {
        auto roundStart = std::chrono::steady_clock::now();
        for (int i = 0; i < count && std::chrono::steady_clock::now() - roundStart < kRoundLimit; ++i) {
            int before = bareReplies_.Count();
            auto start = std::chrono::steady_clock::now();
            // The array's closing NUL is not sent: sizeof gives 32, so 31 bytes go out.
            int rc = pair_.bare().Publish(pingTopic_, kPingBody, sizeof kPingBody - 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                *error = std::string("mosquitto_publish: ") + mosquitto_strerror(rc);
                return false;
            }
            if (!bareReplies_.WaitFor(before + 1, kReplyLimit)) {
                *error = "no ping reply for the anchor in time";
                return false;
            }
            samples->push_back(Seconds(bareReplies_.LastAt() - start));
        }
        return true;
    }

private:
    Context& context_;
    DevicePair pair_;
    std::string pingTopic_;
    Tally bareReplies_;
};

}  // namespace

bool MeasureRoundTrip(Context& context, std::string* error) {
    const Settings& settings = context.settings;
    Progress("Ping round trip: " + std::to_string(settings.rounds) + " rounds of up to " +
             std::to_string(settings.pings) + " pings each side");
    Pingers pingers(context);
    if (!pingers.Start(error)) {
        return false;
    }
    // These samples are dropped; only the later rounds reach the figures.
    std::vector<double> warmUp;
    if (!pingers.LibraryRound(10, &warmUp, error) || !pingers.BareRound(10, &warmUp, error)) {
        return false;
    }
    std::vector<double> library;
    std::vector<double> bare;
    for (int round = 0; round < settings.rounds; ++round) {
        if (!pingers.LibraryRound(settings.pings, &library, error) ||
            !pingers.BareRound(settings.pings, &bare, error)) {
            return false;
        }
    }
    Row median = Ratio("ping round trip, median", Median(library), Median(bare), "s", Goal::AtMost, 1.3);
    Row tail = Ratio("ping round trip, p99", Percentile(library, 99), Percentile(bare, 99), "s", Goal::AtMost, 1.3);
    // The time limit can leave the two sides with different numbers of samples, so both counts are
    // shown.
    std::string samples = " (" + std::to_string(library.size()) + " / " + std::to_string(bare.size()) + " samples)";
    median.figure += samples;
    tail.figure += samples;
    Report(median);
    Report(tail);
    return true;
}

}  // namespace bench
