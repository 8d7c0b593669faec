// SPDX-License-Identifier: MIT
// provision, id, ping, report-error, check-cert, deprovision, units.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "codes.h"
#include "commands.h"

namespace kavro_device {
namespace {

// Carries out the commands that concern the client itself rather than its sensors. The ones that
// use the device share one path: bring the session to the state they need, send a request, wait
// for the event that a Device callback posts to the mailbox, then hand JSON fields and a line of
// text to the output. A status other than kProceed ends a command at once and becomes its exit
// status. ListUnits only reads the library's tables and needs no client.
bool ParseCode(const std::string& text, int32_t* code) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older value would look
    // like a failure.
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, since `end` then also points at a terminator. "12x" fails
    // because `end` stops at the x. The range test matters where long has 64 bits: 2147483648 fits
    // there but not in an int32_t.
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *code = static_cast<int32_t>(value);
    return true;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can be; hence the cast to unsigned char.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Waits for the verdict of a certificate check.
int AwaitCertificateOutcome(Session& session, Event* outcome) {
    // Fixed once before the loop, so unrelated events cannot prolong the wait.
    auto deadline = session.Deadline();
    for (;;) {
        Mailbox::Wait wait = session.mailbox.Next(deadline, outcome);
        if (wait != Mailbox::Wait::Got) {
            return session.FailWait(wait, "the outcome of the certificate check");
        }
        // Events of other kinds are taken from the mailbox and dropped. kProceed says only that a
        // verdict came; the caller must still look at its code.
        if (outcome->kind == Kind::Certificate) {
            return kProceed;
        }
    }
}

}  // namespace

// Being provisioned already counts as success, so the command can be repeated;
// "alreadyProvisioned" tells the two cases apart.
int Provision(Session& session) {
    int status = session.Create();
    if (status != kProceed) {
        return status;
    }
    KAVRO_Error err = KAVRO_ProvisionClient(session.device.Client());
    bool already = err == KAVRO_Error_AlreadyProvisioned;
    if (!already) {
        if (err != KAVRO_Error_Success) {
            return session.output.FailLibrary(Status::Failed, err, "KAVRO_ProvisionClient");
        }
        // Success from the call only means that provisioning has begun; its result arrives later
        // as an event. The id and the certificate are therefore read after this wait.
        status = session.AwaitProvisioning();
        if (status != kProceed) {
            return status;
        }
    }
    std::string id = session.device.ClientId();
    CertificateValidity validity = ReadCertificateValidity(session.files.CertificateFile());
    Json fields = NewObject();
    PutText(fields.get(), "clientId", id);
    PutBool(fields.get(), "alreadyProvisioned", already);
    PutText(fields.get(), "notAfter", validity.notAfter);
    return session.output.Done(std::move(fields),
                               std::string(already ? "already provisioned" : "provisioned") + ": client id " + id);
}

// Sends no request of its own; the text is the bare id with nothing around it.
int ShowId(Session& session) {
    int status = session.LoadProvisioned();
    if (status != kProceed) {
        return status;
    }
    std::string id = session.device.ClientId();
    Json fields = NewObject();
    PutText(fields.get(), "clientId", id);
    return session.output.Done(std::move(fields), id);
}

// Send only starts the check. The answer comes through OnCheckConnection as a CheckConnection
// event, and only that lets the command succeed.
int Ping(Session& session) {
    int status = session.Send("KAVRO_CheckConnection", KAVRO_CheckConnection);
    if (status != kProceed) {
        return status;
    }
    Event event;
    status = session.AwaitReply(Kind::CheckConnection, "the ping", &event);
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutText(fields.get(), "clientId", session.device.ClientId());
    return session.output.Done(std::move(fields), "the agent answered the ping");
}

int ReportError(Session& session) {
    const Options& options = session.options;
    int32_t code = 0;
    // The command table has counted the arguments, so indexes 0 and 1 exist. Both usage checks
    // come before Send, so a wrong call sends no report.
    if (!ParseCode(options.arguments[0], &code)) {
        return session.output.Fail(Status::Usage, "\"" + options.arguments[0] + "\" is no error code (a whole number)");
    }
    if (!options.metric.empty() && options.sensor.empty()) {
        return session.output.Fail(Status::Usage, "--metric needs --sensor");
    }
    const char* message = options.arguments[1].c_str();
    int status = session.Send("KAVRO_Report...Error", [&](KAVRO_Client* client) {
        // The metric is tested before the sensor because a metric report has both set; in the
        // other order it would go out as a sensor error. With neither set, the report concerns the
        // client.
        if (!options.metric.empty()) {
            return KAVRO_ReportMetricError(client, options.sensor.c_str(), options.metric.c_str(), code, message);
        }
        if (!options.sensor.empty()) {
            return KAVRO_ReportSensorError(client, options.sensor.c_str(), code, message);
        }
        return KAVRO_ReportClientError(client, code, message);
    });
    if (status != kProceed) {
        return status;
    }
    // The agent does not answer a report. The messages of a connection
    // arrive in order, so the answer to a ping sent after it shows that the
    // report has reached the agent.
    status = session.Send("KAVRO_CheckConnection", KAVRO_CheckConnection);
    Event event;
    // The short circuit skips the wait when the ping could not be sent, and `status` then still
    // holds the reason from Send.
    if (status != kProceed ||
        (status = session.AwaitReply(Kind::CheckConnection, "the ping that follows the report", &event)) != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutNumber(fields.get(), "code", code);
    PutText(fields.get(), "message", message);
    // An id that was not given goes in as a null pointer rather than as an empty string.
    PutText(fields.get(), "sensorId", options.sensor.empty() ? nullptr : options.sensor.c_str());
    PutText(fields.get(), "metricId", options.metric.empty() ? nullptr : options.metric.c_str());
    return session.output.Done(std::move(fields), "reported error " + std::to_string(code) + " to the agent");
}

int CheckCertificate(Session& session) {
    std::string which = session.options.arguments.empty() ? "client" : session.options.arguments[0];
    if (which != "client" && which != "ca") {
        return session.output.Fail(Status::Usage, "check-cert takes client or ca, not \"" + which + "\"");
    }
    int status = session.Connect();
    if (status != kProceed) {
        return status;
    }
    std::string file = which == "client" ? session.files.CertificateFile() : session.files.caFile;
    // Must be read before the check starts, because a renewal may replace the file; the
    // fingerprint taken here is what the later one is compared with.
    CertificateValidity before = ReadCertificateValidity(file);
    KAVRO_Error err = which == "client"
                          ? CheckClientCertificateExpirationDate(session.device.Client(), Device::OnCertificateOutcome)
                          : CheckCAExpirationDate(session.device.Client(), Device::OnCertificateOutcome);
    if (err != KAVRO_Error_Success) {
        return session.output.FailLibrary(Status::Failed, err, "the certificate check");
    }
    Event outcome;
    status = AwaitCertificateOutcome(session, &outcome);
    if (status != kProceed) {
        return status;
    }
    // The event carries a plain int. For the Certificate kind it was posted from a KAVRO_Error, so
    // this cast restores the type.
    auto result = static_cast<KAVRO_Error>(outcome.code);
    if (result != KAVRO_Error_Success) {
        // A wrong reply is put down to the agent, while other codes count as a general failure;
        // the two give different exit statuses.
        return session.output.FailLibrary(result == KAVRO_Error_WrongReply ? Status::AgentError : Status::Failed,
                                          result, "the certificate check");
    }
    CertificateValidity after = ReadCertificateValidity(file);
    // The verdict does not say whether a new certificate came, so a changed fingerprint decides
    // it. Success with the same fingerprint is told as "not due".
    bool renewed = after.fingerprint != before.fingerprint;
    std::string name = which == "client" ? "client certificate" : "authority certificate";
    Json fields = NewObject();
    PutText(fields.get(), "certificate", which);
    PutText(fields.get(), "file", file);
    PutBool(fields.get(), "renewed", renewed);
    PutText(fields.get(), "notAfter", after.notAfter);
    // 86400 is the number of seconds in a day: 864000 seconds left give 10 days.
    PutNumber(fields.get(), "daysLeft", after.secondsLeft / 86400);
    std::string validUntil =
        "valid until " + after.notAfter + " (" + std::to_string(after.secondsLeft / 86400) + " days)";
    return session.output.Done(std::move(fields), renewed ? name + " renewed: now " + validUntil
                                                          : name + " " + validUntil + ": the agent found it not due");
}

int Deprovision(Session& session) {
    int status = session.Send("KAVRO_DeprovisionClient", KAVRO_DeprovisionClient);
    if (status != kProceed) {
        return status;
    }
    // Taken before the wait, since the delivery removes the credentials and the result should not
    // depend on what the client still knows afterwards.
    std::string id = session.device.ClientId();
    Event event;
    status = session.Await(Kind::Deprovision, "the delivery of the deprovisioning", &event);
    if (status != kProceed) {
        return status;
    }
    Json fields = NewObject();
    PutText(fields.get(), "clientId", id);
    return session.output.Done(std::move(fields), "deprovisioned " + id + ": the key and the certificate are removed");
}

int ListUnits(Session& session) {
    Json units(json_object_new_array());
    Json types(json_object_new_array());
    std::string text = "units (for NAME:UNIT; the short name or the wire name):";
    // Starts at 1 because row 0 stands for no unit, as in ParseUnit; a row with a null name ends
    // the table.
    for (size_t i = 1; valueUnits[i].strType != nullptr; ++i) {
        std::string wire = valueUnits[i].strType;
        // "SI.Temperature.CELSIUS" has its last dot at index 14, so the part from 15 on gives
        // "celsius". Without a dot, npos + 1 wraps to 0 and the whole name is kept.
        std::string shortName = Lower(wire.substr(wire.rfind('.') + 1));
        // Pads the short name to 26 columns: "celsius" has 7 letters and gets 19 blanks. The size
        // test keeps the unsigned subtraction from wrapping for longer names, which get one blank.
        text += "\n  " + shortName + std::string(shortName.size() < 26 ? 26 - shortName.size() : 1, ' ') + wire;
        Json unit = NewObject();
        PutText(unit.get(), "name", shortName);
        PutText(unit.get(), "wireName", wire);
        // The array takes over the reference, so `unit` has to let go of it or the object would be
        // released twice.
        json_object_array_add(units.get(), unit.release());
    }
    text += "\nvalue types (for NAME:TYPE[:ANNOTATION]):";
    for (size_t i = 1; valueTypes[i].strType != nullptr; ++i) {
        text += std::string("\n  ") + valueTypes[i].strType;
        json_object_array_add(types.get(), json_object_new_string(valueTypes[i].strType));
    }
    Json fields = NewObject();
    PutJson(fields.get(), "units", std::move(units));
    PutJson(fields.get(), "types", std::move(types));
    return session.output.Done(std::move(fields), text);
}

}  // namespace kavro_device
