// SPDX-License-Identifier: MIT
// The agent's side of every exchange: provisioning on "/createConnector",
// the device requests under "/v1.0/<client id>/", and the control topic
// through which tests steer the simulator.
#ifndef KAVRO_AGENT_SIM_AGENT_H
#define KAVRO_AGENT_SIM_AGENT_H

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pki.h"
#include "sim_state.h"
#include "store.h"

namespace agent_sim {

// The topic that the control commands arrive on; replies go to
// kControlTopic + "/reply/<id>".
constexpr const char* kControlTopic = "/kavro-sim/control";

struct Outgoing {
    std::string topic;
    std::string payload;
};

struct Settings {
    int certificateDays = 365;
    // Expiry reported by the expiry check, in days from now; unset reports
    // the certificate's own notAfter. Per client first, then for all.
    std::optional<double> clientExpiryDays;
    std::optional<double> authorityExpiryDays;
    std::map<std::string, double> clientExpiryFor;
    std::map<std::string, double> authorityExpiryFor;
    // The authority certificate offered as "newCa"; empty offers none.
    std::string newAuthorityPem;
    // Answer provisioning requests with this agent error code; 0 signs them.
    int provisionErrorCode = 0;
    // A log line for every message handled and every answer (off: --quiet).
    bool logMessages = true;
    // The next request of a client is answered with this agent error code
    // on its error topic, and changes nothing.
    std::map<std::string, int> failNext;
    // The next expiry check of a client's own certificate reports an
    // expiry one day away, so that a renewal follows; later checks report
    // the configured expiry again.
    std::set<std::string> expireNext;
};

class Agent {
public:
    using Logger = std::function<void(const std::string&)>;

    Agent(const Authority& authority, SimState& state, Settings settings, Logger log)
        : authority_(authority), state_(state), settings_(std::move(settings)), log_(std::move(log)) {}

    struct Result {
        std::vector<Outgoing> publish;
        bool changed = false;  // the state record changed
        std::string clientId;  // the device the message came from, once known
    };

    // One message from the broker.
    Result OnMessage(const std::string& topic, const std::string& payload);

    Settings& settings() { return settings_; }
    Store& store() { return store_; }
    SimState& state() { return state_; }
    void Log(const std::string& line) const { log_(line); }

private:
    // certificates.cpp
    Result Provision(const std::string& payload);
    Result CheckExpireDate(const std::string& clientId, const std::string& payload);
    Result RenewCertificate(const std::string& clientId, const std::string& payload);

    // agent.cpp
    Result DeviceRequest(const std::string& clientId, const std::vector<std::string>& levels, const std::string& topic,
                         const std::string& payload);
    Result ErrorReport(const std::string& clientId, const std::string& topic, const std::string& payload);
    // The error reply that a pending failNext gives `levels`, if it is a
    // request that the agent answers.
    bool FailOnPurpose(const std::string& clientId, const std::vector<std::string>& levels, Result* result);

    // sensor_requests.cpp: `levels` start after "sensor".
    Result SensorRequest(const std::string& clientId, const std::vector<std::string>& levels, const std::string& topic,
                         const std::string& payload);
    Result CreateSensor(const std::string& clientId, const std::string& payload);
    Result ChangeSensor(const std::string& clientId, const std::string& sensorId, const std::string& verb,
                        const std::string& payload);
    Result PushValues(const std::string& clientId, const std::string& sensorId, const std::string& payload);
    Result CreateMetrics(const std::string& clientId, const std::string& sensorId, const std::string& payload);
    Result ChangeMetrics(const std::string& clientId, const std::string& sensorId, const std::string& verb,
                         const std::string& payload);
    Result DescribeMetric(const std::string& clientId, const std::string& sensorId, const std::string& metricId);
    // One reply on "/v1.0/<clientId>/" + `tail`; an error reply is logged too.
    Result Reply(const std::string& clientId, const std::string& tail, std::string body);
    Result ErrorReply(const std::string& clientId, const std::string& tail, int code, const std::string& message);

    const Authority& authority_;
    SimState& state_;
    Settings settings_;
    Logger log_;
    Store store_;
};

// Splits a topic at every "/", empty levels included.
std::vector<std::string> SplitTopic(const std::string& topic);

}  // namespace agent_sim

#endif
