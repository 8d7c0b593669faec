#include "agent.h"

#include <ctime>

#include "control.h"
#include "json_util.h"

namespace agent_sim {
namespace {

// The agent's error codes that its replies use.
enum ApiCode {
    kInternalError = 3,
    kInvalidJson = 4,
    kJsonIsNotAnObject = 5,
    kMissingParameter = 6,
    kParameterIsNotAString = 7,
    kParameterIsNotAnArray = 10,
    kParameterIsNotAnInteger = 11,
    kUnknownValueUnit = 12,
    kUnknownMetricType = 13,
    kValueUnitOrValueTypeHasToBeProvided = 14,
    kUnknownSensorId = 15,
    kUnknownMetricId = 16,
    kCertificateFormatError = 20,
};

const char kStatusBody[] = "{}";

struct Problem {
    int code = 0;
    std::string message;
    explicit operator bool() const { return code != 0; }
};

Problem Fail(int code, std::string message) { return Problem{code, std::move(message)}; }

// The body of a request that must be a JSON object.
Problem ParseObject(const std::string& payload, Json* out) {
    *out = ParseJson(payload);
    if (*out == nullptr) {
        return Fail(kInvalidJson, "body is not JSON");
    }
    if (!json_object_is_type(out->get(), json_type_object)) {
        return Fail(kJsonIsNotAnObject, "body is not a JSON object");
    }
    return Problem{};
}

Problem RequiredString(json_object* object, const char* key, std::string* out) {
    json_object* value = Member(object, key);
    if (value == nullptr) {
        return Fail(kMissingParameter, std::string("missing \"") + key + "\"");
    }
    if (!json_object_is_type(value, json_type_string)) {
        return Fail(kParameterIsNotAString, std::string("\"") + key + "\" is not a string");
    }
    out->assign(json_object_get_string(value));
    return Problem{};
}

// A JSON object body with the text `key`.
Problem ObjectWithString(const std::string& payload, const char* key, Json* body, std::string* out) {
    Problem problem = ParseObject(payload, body);
    return problem ? problem : RequiredString(body->get(), key, out);
}

// The "metrics" array of a body, each element an object.
Problem MetricsArray(json_object* body, json_object** out) {
    json_object* metrics = Member(body, "metrics");
    if (metrics == nullptr) {
        return Fail(kMissingParameter, "missing \"metrics\"");
    }
    if (!json_object_is_type(metrics, json_type_array)) {
        return Fail(kParameterIsNotAnArray, "\"metrics\" is not an array");
    }
    for (size_t i = 0; i < json_object_array_length(metrics); ++i) {
        if (!json_object_is_type(json_object_array_get_idx(metrics, i), json_type_object)) {
            return Fail(kJsonIsNotAnObject, "an element of \"metrics\" is not an object");
        }
    }
    *out = metrics;
    return Problem{};
}

// A fresh id that no id of `taken` and no word of the topic grammar equals.
template <typename Exists>
std::string NewId(const char* prefix, Exists exists) {
    for (;;) {
        std::string id = prefix + RandomHex(6);
        if (!exists(id)) {
            return id;
        }
    }
}

std::string ValueText(json_object* value) {
    if (json_object_is_type(value, json_type_string)) {
        return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    }
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

}  // namespace

std::vector<std::string> SplitTopic(const std::string& topic) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        size_t slash = topic.find('/', start);
        if (slash == std::string::npos) {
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
    // Our own replies and commands come back through the subscription.
    if (levels.back() == "inbox") {
        return Result{};
    }
    if (levels.size() >= 4 && levels[0].empty() && levels[1] == "v1.0" && !levels[2].empty()) {
        return DeviceRequest(levels[2], std::vector<std::string>(levels.begin() + 3, levels.end()), topic, payload);
    }
    log_("ignored message on " + topic);
    return Result{};
}

Agent::Result Agent::Provision(const std::string& payload) {
    Result result;
    std::string replyTopic = "/certBack/" + Sha256Hex(payload);
    if (settings_.provisionErrorCode != 0) {
        log_("provisioning refused on purpose with code " + std::to_string(settings_.provisionErrorCode));
        result.publish.push_back(
            {replyTopic + "/error", ErrorReply(settings_.provisionErrorCode, "provisioning refused")});
        state_.ProvisionRefused();
        result.changed = true;
        return result;
    }
    std::string commonName = NewId("dev-", [](const std::string&) { return false; });
    IssuedCertificate issued;
    std::string reason;
    RequestProblem problem = authority_.Sign(payload, commonName, settings_.certificateDays, &issued, &reason);
    if (problem != kRequestOk) {
        log_("provisioning request refused: " + reason);
        result.publish.push_back({replyTopic + "/error", ErrorReply(problem, reason)});
        state_.ProvisionRefused();
        result.changed = true;
        return result;
    }
    log_("provisioned " + commonName + " (serial " + issued.serial + ")");
    result.publish.push_back({replyTopic, issued.pem});
    state_.Issued(issued, "provision");
    result.changed = true;
    return result;
}

Agent::Result Agent::DeviceRequest(const std::string& clientId, const std::vector<std::string>& levels,
                                   const std::string& topic, const std::string& payload) {
    const std::string prefix = "/v1.0/" + clientId + "/";
    const std::string& command = levels[0];
    Result result;
    result.changed = true;
    ClientCounters& counters = state_.Counters(clientId);

    if (levels.size() == 1) {
        if (command == "ping") {
            ++counters.requests;
            Json body;
            std::string request;
            if (ObjectWithString(payload, "request", &body, &request) || request != "CheckProvisioning") {
                result.publish.push_back(
                    {prefix + "ping/error/inbox",
                     ErrorReply(kMissingParameter, "expected {\"request\":\"CheckProvisioning\"}")});
            } else {
                result.publish.push_back({prefix + "ping/info/inbox", kStatusBody});
            }
            return result;
        }
        if (command == "inventory") {
            ++counters.requests;
            result.publish.push_back({prefix + "inventory/inbox", store_.Client(clientId).InventoryJson()});
            return result;
        }
        if (command == "error") {
            log_("error report from " + clientId + ": " + payload);
            state_.Report(clientId, topic, payload);
            return result;
        }
        if (command == "delete") {
            log_("deprovisioned " + clientId);
            store_.Forget(clientId);
            counters.deprovisioned = true;
            return result;
        }
        if (command == "checkExpireDate") {
            ++counters.requests;
            return CheckExpireDate(clientId, payload);
        }
        if (command == "renewCertificate") {
            ++counters.requests;
            return RenewCertificate(clientId, payload);
        }
    }
    if (command == "sensor" && levels.size() >= 2) {
        return SensorRequest(clientId, levels, topic, payload);
    }
    log_("ignored message on " + topic);
    return Result{};
}

Agent::Result Agent::SensorRequest(const std::string& clientId, const std::vector<std::string>& levels,
                                   const std::string& topic, const std::string& payload) {
    const std::string prefix = "/v1.0/" + clientId + "/sensor/";
    ClientRecord& client = store_.Client(clientId);
    ClientCounters& counters = state_.Counters(clientId);
    Result result;
    result.changed = true;
    auto reply = [&](const std::string& tail, std::string body) { result.publish.push_back({prefix + tail, body}); };
    auto error = [&](const std::string& tail, const Problem& problem) {
        log_("error " + std::to_string(problem.code) + " for " + topic + ": " + problem.message);
        reply(tail, ErrorReply(problem.code, problem.message));
    };
    const size_t n = levels.size();

    // sensor/create
    if (n == 2 && levels[1] == "create") {
        ++counters.requests;
        Json body;
        std::string name;
        if (Problem problem = ObjectWithString(payload, "name", &body, &name)) {
            error("error/inbox", problem);
            return result;
        }
        Sensor sensor;
        sensor.id = NewId("sensor-", [&](const std::string& id) { return client.FindSensor(id) != nullptr; });
        sensor.name = name;
        sensor.descriptionJson = DeviceSensorDescription();
        client.sensors.push_back(sensor);
        Json answer = NewObject();
        if (answer == nullptr || !AddString(answer.get(), "name", name) ||
            !AddString(answer.get(), "sensorId", sensor.id)) {
            error("error/inbox", Fail(kInternalError, "cannot build the reply"));
            return result;
        }
        reply("inbox", ToText(answer.get()));
        return result;
    }
    if (levels[1] == "job") {
        return Result{};  // our own commands
    }

    const std::string& sensorId = levels[1];
    const std::string sensorPrefix = sensorId + "/";
    Sensor* sensor = client.FindSensor(sensorId);
    auto unknownSensor = [&]() { return Fail(kUnknownSensorId, "unknown sensor id " + sensorId); };

    // Error reports: logged and recorded, never answered.
    if ((n == 3 && levels[2] == "error") || (n == 5 && levels[2] == "metric" && levels[4] == "error")) {
        log_("error report from " + clientId + " on " + topic + ": " + payload);
        state_.Report(clientId, topic, payload);
        return result;
    }
    if (n >= 3 && levels[2] == "job") {
        return Result{};  // our own commands
    }
    ++counters.requests;

    // sensor/<sid>: metric values
    if (n == 2) {
        Json body;
        json_object* metrics = nullptr;
        Problem problem = ParseObject(payload, &body);
        if (!problem) {
            problem = MetricsArray(body.get(), &metrics);
        }
        json_object* timestamp = problem ? nullptr : Member(body.get(), "timestamp");
        if (!problem && timestamp != nullptr && !json_object_is_type(timestamp, json_type_int)) {
            problem = Fail(kParameterIsNotAnInteger, "\"timestamp\" is not an integer");
        }
        if (!problem && sensor == nullptr) {
            problem = unknownSensor();
        }
        for (size_t i = 0; !problem && i < json_object_array_length(metrics); ++i) {
            json_object* item = json_object_array_get_idx(metrics, i);
            std::string metricId;
            problem = RequiredString(item, "metricId", &metricId);
            if (!problem && Member(item, "value") == nullptr) {
                problem = Fail(kMissingParameter, "missing \"value\"");
            }
            if (!problem && sensor->FindMetric(metricId) == nullptr) {
                problem = Fail(kUnknownMetricId, "unknown metric id " + metricId);
            }
        }
        if (problem) {
            error(sensorPrefix + "error/inbox", problem);
            return result;
        }
        int64_t when = timestamp != nullptr ? json_object_get_int64(timestamp) : static_cast<int64_t>(time(nullptr));
        for (size_t i = 0; i < json_object_array_length(metrics); ++i) {
            json_object* item = json_object_array_get_idx(metrics, i);
            Metric* metric = sensor->FindMetric(json_object_get_string(Member(item, "metricId")));
            metric->value = ValueText(Member(item, "value"));
            metric->lastUpdated = when;
        }
        reply(sensorPrefix + "info/inbox", kStatusBody);
        return result;
    }

    // sensor/<sid>/update, sensor/<sid>/delete
    if (n == 3 && (levels[2] == "update" || levels[2] == "delete")) {
        const std::string tail = sensorPrefix + levels[2] + "/";
        if (sensor == nullptr) {
            error(tail + "error/inbox", unknownSensor());
            return result;
        }
        if (levels[2] == "update") {
            Json body;
            std::string name;
            if (Problem problem = ObjectWithString(payload, "name", &body, &name)) {
                error(tail + "error/inbox", problem);
                return result;
            }
            sensor->name = name;
        } else {
            client.RemoveSensor(sensorId);
        }
        reply(tail + "info/inbox", kStatusBody);
        return result;
    }

    // sensor/<sid>/metric: metric definitions
    if (n == 3 && levels[2] == "metric") {
        Json body;
        json_object* metrics = nullptr;
        Problem problem = ParseObject(payload, &body);
        if (!problem) {
            problem = MetricsArray(body.get(), &metrics);
        }
        if (!problem && sensor == nullptr) {
            problem = unknownSensor();
        }
        std::vector<Metric> created;
        std::vector<std::string> matchingIds;
        for (size_t i = 0; !problem && i < json_object_array_length(metrics); ++i) {
            json_object* item = json_object_array_get_idx(metrics, i);
            Metric metric;
            std::string matchingId;
            problem = RequiredString(item, "matchingId", &matchingId);
            if (!problem) {
                problem = RequiredString(item, "name", &metric.name);
            }
            if (!problem && Member(item, "valueUnit") != nullptr) {
                problem = RequiredString(item, "valueUnit", &metric.valueUnit);
                if (!problem && !IsKnownValueUnit(metric.valueUnit)) {
                    problem = Fail(kUnknownValueUnit, "unknown value unit " + metric.valueUnit);
                }
            } else if (!problem && Member(item, "valueType") != nullptr) {
                problem = RequiredString(item, "valueType", &metric.valueType);
                if (!problem && !IsKnownValueType(metric.valueType)) {
                    problem = Fail(kUnknownMetricType, "unknown value type " + metric.valueType);
                }
                if (!problem) {
                    problem = RequiredString(item, "valueAnnotation", &metric.valueAnnotation);
                }
            } else if (!problem) {
                problem = Fail(kValueUnitOrValueTypeHasToBeProvided, "neither \"valueUnit\" nor \"valueType\"");
            }
            if (!problem) {
                metric.id = NewId("metric-", [&](const std::string& id) {
                    if (sensor->FindMetric(id) != nullptr) {
                        return true;
                    }
                    for (const auto& other : created) {
                        if (other.id == id) {
                            return true;
                        }
                    }
                    return false;
                });
                created.push_back(metric);
                matchingIds.push_back(matchingId);
            }
        }
        Json answer = problem ? nullptr : NewArray();
        if (!problem && answer == nullptr) {
            problem = Fail(kInternalError, "cannot build the reply");
        }
        for (size_t i = 0; !problem && i < created.size(); ++i) {
            Json item = NewObject();
            if (item == nullptr || !AddString(item.get(), "metricId", created[i].id) ||
                !AddString(item.get(), "matchingId", matchingIds[i]) || !Append(answer.get(), std::move(item))) {
                problem = Fail(kInternalError, "cannot build the reply");
            }
        }
        if (problem) {
            error(sensorPrefix + "metric/error/inbox", problem);
            return result;
        }
        sensor->metrics.insert(sensor->metrics.end(), created.begin(), created.end());
        reply(sensorPrefix + "metric/inbox", ToText(answer.get()));
        return result;
    }

    // sensor/<sid>/metric/update, sensor/<sid>/metric/delete
    if (n == 4 && levels[2] == "metric" && (levels[3] == "update" || levels[3] == "delete")) {
        const bool update = levels[3] == "update";
        const std::string tail = sensorPrefix + "metric/" + levels[3] + "/";
        Json body;
        json_object* metrics = nullptr;
        Problem problem = ParseObject(payload, &body);
        if (!problem) {
            problem = MetricsArray(body.get(), &metrics);
        }
        if (!problem && sensor == nullptr) {
            problem = unknownSensor();
        }
        for (size_t i = 0; !problem && i < json_object_array_length(metrics); ++i) {
            json_object* item = json_object_array_get_idx(metrics, i);
            std::string metricId;
            std::string text;
            problem = RequiredString(item, "metricId", &metricId);
            if (!problem && sensor->FindMetric(metricId) == nullptr) {
                problem = Fail(kUnknownMetricId, "unknown metric id " + metricId);
            }
            for (const char* key : {"name", "valueAnnotation"}) {
                if (!problem && update && Member(item, key) != nullptr) {
                    problem = RequiredString(item, key, &text);
                }
            }
        }
        if (problem) {
            error(tail + "error/inbox", problem);
            return result;
        }
        for (size_t i = 0; i < json_object_array_length(metrics); ++i) {
            json_object* item = json_object_array_get_idx(metrics, i);
            std::string metricId = json_object_get_string(Member(item, "metricId"));
            if (!update) {
                for (auto it = sensor->metrics.begin(); it != sensor->metrics.end(); ++it) {
                    if (it->id == metricId) {
                        sensor->metrics.erase(it);
                        break;
                    }
                }
                continue;
            }
            Metric* metric = sensor->FindMetric(metricId);
            StringMember(item, "name", &metric->name);
            StringMember(item, "valueAnnotation", &metric->valueAnnotation);
        }
        reply(tail + "info/inbox", kStatusBody);
        return result;
    }

    // sensor/<sid>/metric/<mid>/inventory
    if (n == 5 && levels[2] == "metric" && levels[4] == "inventory") {
        const std::string& metricId = levels[3];
        const std::string tail = sensorPrefix + "metric/" + metricId + "/inventory/";
        Metric* metric = sensor == nullptr ? nullptr : sensor->FindMetric(metricId);
        if (sensor == nullptr) {
            error(tail + "error/inbox", unknownSensor());
        } else if (metric == nullptr) {
            error(tail + "error/inbox", Fail(kUnknownMetricId, "unknown metric id " + metricId));
        } else {
            reply(tail + "inbox", DescribeMetricJson(*metric));
        }
        return result;
    }

    --counters.requests;
    log_("ignored message on " + topic);
    return Result{};
}

Agent::Result Agent::CheckExpireDate(const std::string& clientId, const std::string& payload) {
    const std::string tail = "/v1.0/" + clientId + "/checkExpireDate/";
    Result result;
    result.changed = true;
    CertificateFacts facts;
    if (!authority_.Inspect(payload, &facts)) {
        log_("expiry check from " + clientId + " without a certificate");
        result.publish.push_back({tail + "error/inbox", ErrorReply(kCertificateFormatError, "not a certificate")});
        return result;
    }
    ClientCounters& counters = state_.Counters(clientId);
    const auto& perClient = facts.isAuthority ? settings_.authorityExpiryFor : settings_.clientExpiryFor;
    const auto& forAll = facts.isAuthority ? settings_.authorityExpiryDays : settings_.clientExpiryDays;
    time_t expiresAt = facts.notAfter;
    auto found = perClient.find(clientId);
    if (found != perClient.end()) {
        expiresAt = time(nullptr) + static_cast<time_t>(found->second * 86400.0);
    } else if (forAll) {
        expiresAt = time(nullptr) + static_cast<time_t>(*forAll * 86400.0);
    }
    Json answer = NewObject();
    bool built =
        answer != nullptr && AddString(answer.get(), "providedExpiresAt", CompactUtc(expiresAt)) &&
        AddString(answer.get(), "certificateType", facts.isAuthority ? "certificate authority" : "client certificate");
    if (facts.isAuthority) {
        ++counters.authorityChecks;
        X509Ptr offered = ReadCertificatePem(settings_.newAuthorityPem);
        bool offer = !settings_.newAuthorityPem.empty();
        if (offered != nullptr) {
            // A device that already holds the offered authority is not offered it again.
            CertificateFacts offeredFacts;
            offer = !(authority_.Inspect(settings_.newAuthorityPem, &offeredFacts) && offeredFacts.der == facts.der);
        }
        if (offer) {
            built = built && AddString(answer.get(), "validity", "new one available") &&
                    AddString(answer.get(), "newCa", settings_.newAuthorityPem);
        } else {
            built = built && AddString(answer.get(), "validity", "no new one available");
        }
    } else {
        ++counters.clientChecks;
    }
    if (!built) {
        result.publish.push_back({tail + "error/inbox", ErrorReply(kInternalError, "cannot build the reply")});
        return result;
    }
    result.publish.push_back({tail + "inbox", ToText(answer.get())});
    return result;
}

Agent::Result Agent::RenewCertificate(const std::string& clientId, const std::string& payload) {
    const std::string tail = "/v1.0/" + clientId + "/renewCertificate/";
    Result result;
    result.changed = true;
    IssuedCertificate issued;
    std::string reason;
    // The broker's access list is keyed by the common name: a renewed
    // certificate keeps the client id, whatever the request asks for.
    RequestProblem problem = authority_.Sign(payload, clientId, settings_.certificateDays, &issued, &reason);
    if (problem != kRequestOk) {
        log_("renewal request of " + clientId + " refused: " + reason);
        result.publish.push_back({tail + "error/inbox", ErrorReply(problem, reason)});
        return result;
    }
    log_("renewed " + clientId + " (serial " + issued.serial + ")");
    state_.Issued(issued, "renewal");
    result.publish.push_back({tail + "inbox", issued.pem});
    return result;
}

}  // namespace agent_sim
