// SPDX-License-Identifier: MIT
#include "agent.h"

#include "control.h"
#include "json_util.h"
#include "request_util.h"

namespace agent_sim {

// Routes each broker message to the code for its topic and collects the answers in a Result for
// the caller to publish. OnMessage tries the control and provisioning topics first, then cuts
// "/v1.0/<client id>" off and offers the remaining levels to FailOnPurpose; DeviceRequest runs
// only if no planned failure was spent on them. Answers under a client's topics are built by Reply
// and ErrorReply, and the handlers share settings_, state_ and store_. As an example of the split,
// "/v1.0/abc/ping" gives "", "v1.0", "abc" and "ping".
std::vector<std::string> SplitTopic(const std::string& topic) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        size_t slash = topic.find('/', start);
        if (slash == std::string::npos) {
            // The rest is kept even when it is empty, so the list has at least one level and
            // callers may use back() unchecked.
            levels.push_back(topic.substr(start));
            return levels;
        }
        levels.push_back(topic.substr(start, slash - start));
        start = slash + 1;
    }
}

Agent::Result Agent::OnMessage(const std::string& topic, const std::string& payload) {
    if (topic == kControlTopic) {
        return HandleControl(*this, payload);
    }
    if (topic == "/createConnector") {
        return Provision(payload);
    }
    std::vector<std::string> levels = SplitTopic(topic);
    // Our own replies come back through the subscription.
    if (levels.back() == "inbox") {
        // An echo such as "/v1.0/abc/ping/inbox" would otherwise reach FailOnPurpose and use up a
        // pending failure.
        return Result{};
    }
    // The leading slash makes level 0 empty, so four levels are the least that leave one after the
    // client id. FailOnPurpose and DeviceRequest rely on that: they read levels[0] or back()
    // without a check.
    if (levels.size() >= 4 && levels[0].empty() && levels[1] == "v1.0" && !levels[2].empty()) {
        const std::string& clientId = levels[2];
        std::vector<std::string> request(levels.begin() + 3, levels.end());
        Result result;
        if (!FailOnPurpose(clientId, request, &result)) {
            result = DeviceRequest(clientId, request, topic, payload);
        }
        result.clientId = clientId;
        // Deliberate failures count as requests too. Handlers that publish nothing have to set
        // `changed` themselves.
        if (!result.publish.empty()) {
            ++state_.Counters(clientId).requests;
            result.changed = true;
        }
        return result;
    }
    log_("ignored message on " + topic);
    return Result{};
}

bool Agent::FailOnPurpose(const std::string& clientId, const std::vector<std::string>& levels, Result* result) {
    auto pending = settings_.failNext.find(clientId);
    if (pending == settings_.failNext.end()) {
        return false;
    }
    // Error reports, the deprovisioning and our own job commands get no
    // answer, so they leave the failure for the next request.
    const std::string& last = levels.back();
    // Matches "sensor/job" as well as "sensor/<id>/job", with or without further levels.
    if (last == "error" || (levels.size() == 1 && levels[0] == "delete") ||
        (levels[0] == "sensor" && levels.size() >= 2 &&
         (levels[1] == "job" || (levels.size() >= 3 && levels[2] == "job")))) {
        return false;
    }
    // The reply topics' rule: the request's levels, then "error", "inbox";
    // a sensor's creation answers on "sensor" itself.
    std::string tail;
    if (levels.size() == 2 && levels[0] == "sensor" && levels[1] == "create") {
        tail = "sensor/";
    } else {
        // "ping" becomes "ping/", and with the ending added below the reply goes to
        // "ping/error/inbox".
        for (const auto& level : levels) {
            tail += level + "/";
        }
    }
    int code = pending->second;
    // The code is copied out first because erasing invalidates `pending`. The erase limits the
    // failure to one request.
    settings_.failNext.erase(pending);
    *result = ErrorReply(clientId, tail + "error/inbox", code, "refused on purpose");
    return true;
}

Agent::Result Agent::Reply(const std::string& clientId, const std::string& tail, std::string body) {
    Result result;
    result.publish.push_back({"/v1.0/" + clientId + "/" + tail, std::move(body)});
    return result;
}

Agent::Result Agent::ErrorReply(const std::string& clientId, const std::string& tail, int code,
                                const std::string& message) {
    log_("error " + std::to_string(code) + " to " + clientId + " on " + tail + ": " + message);
    return Reply(clientId, tail, ErrorBody(code, message));
}

Agent::Result Agent::ErrorReport(const std::string& clientId, const std::string& topic, const std::string& payload) {
    log_("error report from " + clientId + " on " + topic + ": " + payload);
    state_.Report(clientId, topic, payload);
    Result result;
    result.changed = true;
    return result;
}

Agent::Result Agent::DeviceRequest(const std::string& clientId, const std::vector<std::string>& levels,
                                   const std::string& topic, const std::string& payload) {
    const std::string& command = levels[0];
    if (command == "sensor" && levels.size() >= 2) {
        // SensorRequest gets the levels after "sensor". A bare "sensor" does not come here and
        // ends up as an ignored message.
        return SensorRequest(clientId, std::vector<std::string>(levels.begin() + 1, levels.end()), topic, payload);
    }
    if (levels.size() != 1) {
        log_("ignored message on " + topic);
        return Result{};
    }
    if (command == "ping") {
        Json body;
        std::string request;
        if (ObjectWithString(payload, "request", &body, &request) || request != "CheckProvisioning") {
            return ErrorReply(clientId, "ping/error/inbox", kMissingParameter,
                              "expected {\"request\":\"CheckProvisioning\"}");
        }
        return Reply(clientId, "ping/info/inbox", kStatusBody);
    }
    if (command == "inventory") {
        return Reply(clientId, "inventory/inbox", store_.Client(clientId).InventoryJson());
    }
    if (command == "error") {
        return ErrorReport(clientId, topic, payload);
    }
    if (command == "delete") {
        log_("deprovisioned " + clientId);
        store_.Forget(clientId);
        // The counters are marked after the store has dropped the client, so the state record
        // still shows the deprovisioning. No reply is published, hence the explicit `changed`
        // below.
        state_.Counters(clientId).deprovisioned = true;
        Result result;
        result.changed = true;
        return result;
    }
    if (command == "checkExpireDate") {
        return CheckExpireDate(clientId, payload);
    }
    if (command == "renewCertificate") {
        return RenewCertificate(clientId, payload);
    }
    log_("ignored message on " + topic);
    return Result{};
}

}  // namespace agent_sim
