// SPDX-License-Identifier: MIT
// listen: every command and reply of the agent, as it arrives.
#include "codes.h"
#include "commands.h"
#include "records.h"

namespace kavro_device {
namespace {

// Connects, announces itself and then prints one record per mailbox event until a signal arrives.
// Listen takes each event on the calling thread and passes it to Describe, which fills the JSON
// fields and the text line together and says whether the event is shown. The kinds listed here are
// answers to requests and share one output form; a new reply kind missing from the list would not
// be printed.
bool IsReply(Kind kind) {
    switch (kind) {
        case Kind::CreateSensor:
        case Kind::ModifySensor:
        case Kind::DeleteSensor:
        case Kind::CreateMetrics:
        case Kind::UpdateMetrics:
        case Kind::DeleteMetrics:
        case Kind::PushValues:
        case Kind::ListSensors:
        case Kind::DescribeMetric:
        case Kind::CheckConnection: return true;
        default: return false;
    }
}

// The event as a line of text, and its fields for --json; false for one
// that is not shown.
bool Describe(Event& event, Json* fields, std::string* text) {
    *fields = NewObject();
    // Borrowed from *fields, which keeps ownership; it stays valid because *fields is not assigned
    // again in this function.
    json_object* out = fields->get();
    PutText(out, "event", KindName(event.kind));
    const std::string sensor = event.sensorId;
    if (event.kind == Kind::CreateSensorJob) {
        *text = "agent command: create sensor " + SensorText(event.data.get());
        // The text has to be built before this line: the move leaves event.data empty, and
        // SensorText would get a null record.
        PutJson(out, "sensor", std::move(event.data));
    } else if (event.kind == Kind::DeleteSensorJob) {
        *text = "agent command: delete sensor " + sensor;
        PutText(out, "sensorId", sensor);
    } else if (event.kind == Kind::Connect || event.kind == Kind::Disconnect) {
        // The same int holds a KAVRO_Error for connection events but a KAVRO_ApiError for replies,
        // so each branch casts to its own type.
        auto err = static_cast<KAVRO_Error>(event.code);
        PutNumber(out, "error", err);
        PutText(out, "errorName", ErrorName(err));
        *text = event.kind == Kind::Connect
                    ? (err == KAVRO_Error_Success ? "connected" : "connection failed: " + ErrorText(err))
                    : "disconnected: " + ErrorText(err) + " (the library connects again)";
    } else if (IsReply(event.kind)) {
        // Replaces the "event" member set at the top, and the kind moves to "request": the answer
        // to a ping carries "event":"reply" and "request":"ping".
        json_object_object_add(out, "event", json_object_new_string("reply"));
        PutText(out, "request", KindName(event.kind));
        auto err = static_cast<KAVRO_ApiError>(event.code);
        PutNumber(out, "apiError", err);
        PutText(out, "apiErrorName", ApiErrorName(err));
        *text = std::string("reply to ") + KindName(event.kind);
        if (!sensor.empty()) {
            PutText(out, "sensorId", sensor);
            *text += " (sensor " + sensor + ")";
        }
        if (!event.name.empty()) {
            PutText(out, "name", event.name);
        }
        *text +=
            err == KAVRO_ApiError_NoError ? ": ok" : ": error " + std::to_string(err) + " (" + ApiErrorName(err) + ")";
        // Only some replies bring a record. It is serialised into the text first, since PutJson
        // then takes it away.
        if (event.data != nullptr) {
            *text += " " + Serialise(event.data.get());
            PutJson(out, "data", std::move(event.data));
        }
    } else if (event.kind == Kind::Deprovision) {
        *text = "deprovisioned";
    } else {
        // Reached by provisioning and certificate events. *fields already holds the event name
        // here, so the caller must go by the result and not by the fields.
        return false;
    }
    return true;
}

}  // namespace

int Listen(Session& session) {
    int status = session.Connect();
    if (status != kProceed) {
        return status;
    }
    std::string id = session.device.ClientId();
    Json ready = NewObject();
    PutText(ready.get(), "event", "listening");
    PutText(ready.get(), "clientId", id);
    session.output.Event(std::move(ready), "listening as " + id + " (Ctrl-C ends)");
    for (;;) {
        Event event;
        // Next needs a deadline, but listening has none: after a day without events the wait times
        // out, nothing is printed and the loop starts another.
        auto deadline = Mailbox::Clock::now() + std::chrono::hours(24);
        Mailbox::Wait wait = session.mailbox.Next(deadline, &event);
        // A signal is the normal way to end, hence the Ok status. Events still queued at that
        // moment are not printed.
        if (wait == Mailbox::Wait::Interrupted) {
            return static_cast<int>(Status::Ok);
        }
        Json fields;
        std::string text;
        // The event is filled in only for Got, so the order of the two tests matters.
        if (wait == Mailbox::Wait::Got && Describe(event, &fields, &text)) {
            session.output.Event(std::move(fields), text);
        }
    }
}

}  // namespace kavro_device
