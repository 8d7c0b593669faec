// SPDX-License-Identifier: MIT
// create-sensor, rename-sensor, delete-sensor, list.
#include "commands.h"
#include "records.h"

namespace kavro_device {
namespace {

// A reply that names this sensor (an error reply of create-sensor names
// none, so it is taken too).
auto ForSensor(const std::string& sensorId) {
    // The id is captured by copy, so the predicate does not depend on how long the caller's string
    // lives.
    return [sensorId](const Event& event) { return event.sensorId == sensorId; };
}

}  // namespace

// Send brings up the connection before it makes the call, and the new sensor's id is known only
// from the reply. The other commands here follow the same steps: send, wait, print.
int CreateSensor(Session& session) {
    const std::string& name = session.options.arguments[0];
    int status = session.Send("KAVRO_CreateSensor",
                              [&](KAVRO_Client* client) { return KAVRO_CreateSensor(client, name.c_str()); });
    if (status != kProceed) {
        return status;
    }
    Event event;
    // There is no id to match yet, so a success is matched by name, and one for another name is
    // dropped while the wait goes on. An error reply is taken whatever its name, since it may
    // carry none.
    status = session.AwaitReply(Kind::CreateSensor, "creating sensor \"" + name + "\"", &event,
                                [&](const Event& e) { return e.code != KAVRO_ApiError_NoError || e.name == name; });
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutText(fields.get(), "sensorId", event.sensorId);
    PutText(fields.get(), "name", event.name);
    return session.output.Done(std::move(fields), "created sensor \"" + name + "\": " + event.sensorId);
}

int RenameSensor(Session& session) {
    const std::string& sensorId = session.options.arguments[0];
    const std::string& name = session.options.arguments[1];
    // Capturing by reference is enough, because Send runs the lambda before it returns and does
    // not keep it.
    int status = session.Send("KAVRO_UpdateSensor", [&](KAVRO_Client* client) {
        return KAVRO_UpdateSensor(client, sensorId.c_str(), name.c_str());
    });
    if (status != kProceed) {
        return status;
    }
    Event event;
    // The id must match for success and error alike; AwaitReply looks at the code only after a
    // reply has been taken.
    status = session.AwaitReply(Kind::ModifySensor, "renaming sensor " + sensorId, &event, ForSensor(sensorId));
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    // Both values come from the command line; the reply only confirms them.
    PutText(fields.get(), "sensorId", sensorId);
    PutText(fields.get(), "name", name);
    return session.output.Done(std::move(fields), "renamed sensor " + sensorId + " to \"" + name + "\"");
}

int DeleteSensor(Session& session) {
    const std::string& sensorId = session.options.arguments[0];
    int status = session.Send("KAVRO_DeleteSensor",
                              [&](KAVRO_Client* client) { return KAVRO_DeleteSensor(client, sensorId.c_str()); });
    if (status != kProceed) {
        return status;
    }
    Event event;
    // A reply about another sensor is dropped and does not end the wait.
    status = session.AwaitReply(Kind::DeleteSensor, "deleting sensor " + sensorId, &event, ForSensor(sensorId));
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutText(fields.get(), "sensorId", sensorId);
    return session.output.Done(std::move(fields), "deleted sensor " + sensorId);
}

int ListSensors(Session& session) {
    int status = session.Send("KAVRO_ListSensors", [&](KAVRO_Client* client) { return KAVRO_ListSensors(client); });
    if (status != kProceed) {
        return status;
    }
    Event event;
    // No predicate is given, so the first list reply that arrives is the one printed.
    status = session.AwaitReply(Kind::ListSensors, "listing the sensors", &event);
    if (status != kProceed) {
        return status;
    }
    // The text and the count must be taken before event.data is moved into the fields below. Two
    // sensors give two lines with one line break between them and none at the end.
    std::string text;
    size_t count = json_object_array_length(event.data.get());
    for (size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : "\n") + SensorText(json_object_array_get_idx(event.data.get(), i));
    }
    Json fields = NewObject();
    PutJson(fields.get(), "sensors", std::move(event.data));
    // An empty list is still a success: the text says "no sensors", and the JSON fields hold an
    // empty array.
    return session.output.Done(std::move(fields), count == 0 ? "no sensors" : text);
}

}  // namespace kavro_device
