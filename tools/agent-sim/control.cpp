// SPDX-License-Identifier: MIT
#include "control.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json_util.h"

namespace agent_sim {
namespace {

// Turns command words into one JSON control message and, in the daemon, carries such a message
// out. BuildControlCommand checks the words in the sender's process, and HandleControl checks the
// payload again, since that is all it sees. It then edits the agent's settings or sensor store, or
// queues messages in the Result for its caller to publish. The two functions share member names
// and command words, so a change to one needs the same change in the other. ParseDays serves both,
// which keeps them agreed on what counts as a number of days.
bool ParseDays(const std::string& text, std::optional<double>* days) {
    if (text == "real") {
        days->reset();
        return true;
    }
    char* end = nullptr;
    errno = 0;
    double value = strtod(text.c_str(), &end);
    // For empty text strtod leaves `end` at the start, where *end is also the terminator, so
    // emptiness needs its own test. The others refuse a tail as in 3d, an overflow as in 1e999
    // (ERANGE) and nan, the one value unequal to itself.
    if (text.empty() || *end != '\0' || errno != 0 || value != value) {
        return false;
    }
    *days = value;
    return true;
}

// Only a failed open counts as failure; an empty file gives empty text and true.
bool ReadWholeFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    *content = out.str();
    return true;
}

// Stores the sensor that a job command describes, so that the device can
// give it metrics and find it in its inventory.
void StoreJobSensor(Agent& agent, const std::string& clientId, const std::string& sensorJson) {
    Json sensor = ParseJson(sensorJson);
    Sensor record;
    // Without both members nothing is stored, but the caller has already queued the text, so the
    // device still gets it.
    if (sensor == nullptr || !StringMember(sensor.get(), "sensorId", &record.id) ||
        !StringMember(sensor.get(), "name", &record.name)) {
        return;
    }
    record.descriptionJson = SensorDescriptionFrom(sensor.get());
    json_object* metrics = Member(sensor.get(), "metrics");
    // The null and type tests precede the length call on each pass, so an absent or non-array
    // `metrics` gives a sensor without metrics rather than an error.
    for (size_t i = 0;
         metrics != nullptr && json_object_is_type(metrics, json_type_array) && i < json_object_array_length(metrics);
         ++i) {
        json_object* item = json_object_array_get_idx(metrics, i);
        Metric metric;
        if (!StringMember(item, "metricId", &metric.id)) {
            continue;
        }
        StringMember(item, "name", &metric.name);
        // With a valueUnit present, type and annotation are not read. A metric with nothing but
        // {"metricId":"m1"} ends up with the type string.
        if (!StringMember(item, "valueUnit", &metric.valueUnit)) {
            if (!StringMember(item, "valueType", &metric.valueType)) {
                metric.valueType = "string";
            }
            StringMember(item, "valueAnnotation", &metric.valueAnnotation);
        }
        record.metrics.push_back(metric);
    }
    ClientRecord& client = agent.store().Client(clientId);
    // Removing first makes a repeated sensorId a replacement: two creates for s1 leave one record,
    // the later one, at the end of the list.
    client.RemoveSensor(record.id);
    client.sensors.push_back(record);
}

}  // namespace

// Each branch either fills `error` or acts, so a refused command changes nothing and queues only
// its reply. Messages for devices are queued before the reply.
Agent::Result HandleControl(Agent& agent, const std::string& payload) {
    Agent::Result result;
    Json message = ParseJson(payload);
    std::string id;
    std::string command;
    // The id has not been read yet, so a message without a command is logged and gets no reply,
    // even if it carries an id.
    if (message == nullptr || !StringMember(message.get(), "command", &command)) {
        agent.Log("unreadable control message: " + payload);
        return result;
    }
    StringMember(message.get(), "id", &id);
    std::string error;
    std::string client;
    StringMember(message.get(), "client", &client);
    Settings& settings = agent.settings();
    bool withState = false;

    if (command == "job-create") {
        std::string sensor;
        if (client.empty() || !StringMember(message.get(), "sensor", &sensor)) {
            error = "job-create needs a client and a sensor";
        } else {
            // The sensor text is queued before it is parsed, so the reply says ok even when
            // StoreJobSensor finds nothing to store.
            result.publish.push_back({"/v1.0/" + client + "/sensor/job/create", sensor});
            StoreJobSensor(agent, client, sensor);
        }
    } else if (command == "job-delete") {
        std::string sensorId;
        if (client.empty() || !StringMember(message.get(), "sensorId", &sensorId)) {
            error = "job-delete needs a client and a sensor id";
        } else {
            result.publish.push_back({"/v1.0/" + client + "/sensor/" + sensorId + "/job/delete", "{}"});
            agent.store().Client(client).RemoveSensor(sensorId);
        }
    } else if (command == "set-expiry") {
        std::string type;
        std::string daysText;
        std::optional<double> days;
        StringMember(message.get(), "type", &type);
        StringMember(message.get(), "days", &daysText);
        if ((type != "client" && type != "authority") || !ParseDays(daysText, &days)) {
            error = "set-expiry needs the type client or authority and a number of days or real";
        } else {
            // The references select one pair of settings for the rest of the branch; plain `auto`
            // would copy the map and lose the edits.
            auto& perClient = type == "client" ? settings.clientExpiryFor : settings.authorityExpiryFor;
            auto& forAll = type == "client" ? settings.clientExpiryDays : settings.authorityExpiryDays;
            if (!client.empty() && days) {
                perClient[client] = *days;
            } else if (!client.empty()) {
                perClient.erase(client);
            } else {
                // Without a client the general value changes and the per-client entries of this
                // type go. With dev-1 at 3, a general 10 leaves 10 and an empty map; the other
                // type keeps its settings.
                forAll = days;
                perClient.clear();
            }
        }
    } else if (command == "offer-ca") {
        StringMember(message.get(), "pem", &settings.newAuthorityPem);
    } else if (command == "provision-error") {
        json_object* code = Member(message.get(), "code");
        // An absent code counts as 0, the number that BuildControlCommand sends for `none`.
        settings.provisionErrorCode = code != nullptr ? json_object_get_int(code) : 0;
    } else if (command == "publish") {
        std::string topic;
        std::string body;
        if (!StringMember(message.get(), "topic", &topic) || !StringMember(message.get(), "payload", &body) ||
            topic.empty()) {
            error = "publish needs a topic and a payload";
        } else {
            result.publish.push_back({topic, body});
        }
    } else if (command == "fail-next") {
        json_object* code = Member(message.get(), "code");
        // The type test is needed because json_object_get_int would convert a string such as "5".
        // Whatever is not a JSON integer becomes -1 and fails the range test; 0 and 1000 both
        // pass.
        int value = code != nullptr && json_object_is_type(code, json_type_int) ? json_object_get_int(code) : -1;
        if (client.empty() || value < 0 || value > 1000) {
            error = "fail-next needs a client and an agent error code from 0 to 1000";
        } else {
            settings.failNext[client] = value;
        }
    } else if (command == "expire-next") {
        if (client.empty()) {
            error = "expire-next needs a client";
        } else {
            settings.expireNext.insert(client);
        }
    } else if (command == "state") {
        withState = true;
    } else {
        error = "unknown command " + command;
    }
    agent.Log("control " + command + (error.empty() ? std::string() : ": " + error));

    if (!id.empty()) {
        Json reply = NewObject();
        if (reply != nullptr) {
            json_object_object_add(reply.get(), "ok", json_object_new_boolean(error.empty()));
            if (!error.empty()) {
                AddString(reply.get(), "error", error);
            }
            if (withState) {
                // The record is parsed again so that it sits in the reply as an object; added as
                // text it would arrive as one quoted string.
                AddOwned(reply.get(), "state", ParseJson(agent.state().ToJson()));
            }
            // Control in main.cpp composes the same topic from the same token, and the two must
            // stay alike.
            result.publish.push_back({std::string(kControlTopic) + "/reply/" + id, ToText(reply.get())});
        }
    }
    return result;
}

bool BuildControlCommand(const std::vector<std::string>& arguments, const std::string& id, std::string* message,
                         std::string* error) {
    Json command = NewObject();
    if (command == nullptr || arguments.empty()) {
        *error = "no control command given";
        return false;
    }
    const std::string& word = arguments[0];
    const size_t n = arguments.size();
    // Copies the text into `error`, so a caller may pass the c_str of a temporary, as the expiry
    // branch does.
    auto usage = [&](const char* text) {
        *error = std::string("usage: ") + text;
        return false;
    };
    bool ok = AddString(command.get(), "id", id);
    if (word == "job-create") {
        if (n != 3) return usage("job-create CLIENT SENSOR_JSON");
        ok = ok && AddString(command.get(), "command", word) && AddString(command.get(), "client", arguments[1]) &&
             AddString(command.get(), "sensor", arguments[2]);
    } else if (word == "job-delete") {
        if (n != 3) return usage("job-delete CLIENT SENSOR_ID");
        ok = ok && AddString(command.get(), "command", word) && AddString(command.get(), "client", arguments[1]) &&
             AddString(command.get(), "sensorId", arguments[2]);
    } else if (word == "set-client-expiry" || word == "set-ca-expiry") {
        std::optional<double> days;
        // The number is parsed only to check it; the text itself is sent and HandleControl parses
        // it again. set-client-expiry -0.5 dev-1 becomes set-expiry with type client, days "-0.5"
        // and client dev-1.
        if ((n != 2 && n != 3) || !ParseDays(arguments[1], &days)) return usage((word + " DAYS|real [CLIENT]").c_str());
        ok = ok && AddString(command.get(), "command", "set-expiry") &&
             AddString(command.get(), "type", word == "set-client-expiry" ? "client" : "authority") &&
             AddString(command.get(), "days", arguments[1]);
        if (n == 3) {
            ok = ok && AddString(command.get(), "client", arguments[2]);
        }
    } else if (word == "offer-ca") {
        if (n != 2) return usage("offer-ca PEM_FILE|none");
        std::string pem;
        // The file is read here, so its path is resolved where the command runs and the daemon
        // receives text.
        if (arguments[1] != "none" && !ReadWholeFile(arguments[1], &pem)) {
            *error = "cannot read " + arguments[1];
            return false;
        }
        ok = ok && AddString(command.get(), "command", word) && AddString(command.get(), "pem", pem);
    } else if (word == "provision-error") {
        if (n != 2) return usage("provision-error CODE|none");
        int code = 0;
        if (arguments[1] != "none") {
            char* end = nullptr;
            long value = strtol(arguments[1].c_str(), &end, 10);
            // 0 is refused because it is what `none` sends. strtol clamps an overflowing number to
            // LONG_MAX, which the upper bound refuses, so errno is not needed.
            if (arguments[1].empty() || *end != '\0' || value <= 0 || value > 1000) {
                return usage("provision-error CODE|none (CODE a positive agent error code)");
            }
            code = static_cast<int>(value);
        }
        ok = ok && AddString(command.get(), "command", word) && AddInt64(command.get(), "code", code);
    } else if (word == "publish") {
        if (n != 3) return usage("publish TOPIC PAYLOAD");
        ok = ok && AddString(command.get(), "command", word) && AddString(command.get(), "topic", arguments[1]) &&
             AddString(command.get(), "payload", arguments[2]);
    } else if (word == "fail-next") {
        char* end = nullptr;
        long value = n == 3 ? strtol(arguments[2].c_str(), &end, 10) : -1;
        // The count is tested first: with another count `end` is still null and arguments[2] may
        // not exist. Unlike provision-error, 0 is accepted here.
        if (n != 3 || arguments[2].empty() || *end != '\0' || value < 0 || value > 1000) {
            return usage("fail-next CLIENT CODE (CODE an agent error code)");
        }
        ok = ok && AddString(command.get(), "command", word) && AddString(command.get(), "client", arguments[1]) &&
             AddInt64(command.get(), "code", value);
    } else if (word == "expire-next") {
        if (n != 2) return usage("expire-next CLIENT");
        ok = ok && AddString(command.get(), "command", word) && AddString(command.get(), "client", arguments[1]);
    } else if (word == "state") {
        if (n != 1) return usage("state");
        ok = ok && AddString(command.get(), "command", word);
    } else {
        *error = "unknown control command " + word;
        return false;
    }
    if (!ok) {
        *error = "cannot build the control message";
        return false;
    }
    *message = ToText(command.get());
    return true;
}

const char* ControlCommandsHelp() {
    // PrintHelp inserts this text through %s, so a percent sign in it needs no doubling.
    return "  job-create CLIENT SENSOR_JSON\n"
           "      publish SENSOR_JSON unchanged on /v1.0/CLIENT/sensor/job/create; a sensor\n"
           "      with \"name\" and \"sensorId\" is also stored for CLIENT (inventory, metrics)\n"
           "  job-delete CLIENT SENSOR_ID\n"
           "      publish {} on /v1.0/CLIENT/sensor/SENSOR_ID/job/delete and forget the sensor\n"
           "  set-client-expiry DAYS|real [CLIENT]\n"
           "  set-ca-expiry DAYS|real [CLIENT]\n"
           "      the expiry that checkExpireDate reports for a client certificate or for\n"
           "      an authority certificate: DAYS from now (may be negative or fractional),\n"
           "      or the certificate's real notAfter; for CLIENT only, or for every client\n"
           "      (which also drops the per-client settings of that type)\n"
           "  offer-ca PEM_FILE|none\n"
           "      offer the file's text as \"newCa\" to authority checks (\"validity\":\n"
           "      \"new one available\"), unless the checked authority is that certificate\n"
           "  provision-error CODE|none\n"
           "      answer provisioning requests on /certBack/<digest>/error with CODE\n"
           "  fail-next CLIENT CODE\n"
           "      answer the next request of CLIENT (one that the agent answers) with\n"
           "      the agent error CODE on its error topic; the request changes nothing\n"
           "  expire-next CLIENT\n"
           "      the next expiry check of CLIENT's own certificate reports an expiry one\n"
           "      day away (\"due\": a renewal follows); later checks report as before\n"
           "  publish TOPIC PAYLOAD\n"
           "      publish PAYLOAD on TOPIC as the agent (for malformed replies)\n"
           "  state\n"
           "      print the state record (as the state file holds it)\n";
}

}  // namespace agent_sim
