// SPDX-License-Identifier: MIT
// The requests that need no builder: sensors, error reports, inventory and
// ping.
#include <json-c/json.h>
#include <string.h>

#include "core/owners.h"
#include "protocol/json_body.h"
#include "protocol/publish.h"

namespace {

// Publishes the device program's requests to the agent: sensor changes, error reports, inventory
// queries and the connection check. The public functions reject null arguments and choose a topic
// pattern, then take one of two paths: a constant body goes through SendFixed, while a small JSON
// object built by SendName or SendErrorReport goes through SendJson. Both paths form the topic
// with FormatClientTopic before sending, so a client without an id sends nothing.
constexpr char kEmptyBody[] = "{}";
constexpr char kCheckConnectionBody[] = "{\"request\":\"CheckProvisioning\"}";

// A request whose body never changes.
KAVRO_Error SendFixed(KAVRO_Client* client, const char* body, const char* pattern, const char* level1 = nullptr,
                      const char* level2 = nullptr) {
    // FormatClientTopic fills the first two %s with the API version and the client id, so level1
    // and level2 land in the third and fourth; the pattern must have a place for each level given.
    kavro::UniqueText topic;
    KAVRO_Error err = kavro::FormatClientTopic(client, &topic, pattern, level1, level2);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    // The length leaves out the terminating NUL, so "{}" counts 2. The null last argument means
    // that the message id is not wanted.
    return SendMessageToAgent(client, topic.get(), body, static_cast<int>(strlen(body)), nullptr);
}

// A failed allocation arrives as a null value and gives NoMemory; a refused add gives ComposeJson
// after AddJsonMember has released the value. Either way the caller keeps only its object.
KAVRO_Error AddString(json_object* object, const char* key, const char* value) {
    return kavro::AddJsonMember(object, key, json_object_new_string(value), KAVRO_Error_NoMemory,
                                KAVRO_Error_ComposeJson);
}

KAVRO_Error AddInt(json_object* object, const char* key, int32_t value) {
    return kavro::AddJsonMember(object, key, json_object_new_int(value), KAVRO_Error_NoMemory, KAVRO_Error_ComposeJson);
}

// Serialises `body` and sends it on the topic made from `pattern`.
KAVRO_Error SendJson(KAVRO_Client* client, json_object* body, const char* pattern, const char* level1 = nullptr,
                     const char* level2 = nullptr) {
    kavro::UniqueText topic;
    KAVRO_Error err = kavro::FormatClientTopic(client, &topic, pattern, level1, level2);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    // `body` is only borrowed: the UniqueJson in SendName or SendErrorReport holds it until the
    // send returns.
    return kavro::SendJsonBody(client, topic.get(), body);
}

// The body of the three error reports. The client's own report keys its code
// "errocode", without the second r: that spelling is part of the wire format.
KAVRO_Error SendErrorReport(KAVRO_Client* client, const char* codeKey, int32_t error, const char* errMessage,
                            const char* pattern, const char* level1 = nullptr, const char* level2 = nullptr) {
    kavro::UniqueJson body(json_object_new_object());
    if (!body) {
        return KAVRO_Error_NoMemory;
    }
    KAVRO_Error err = AddInt(body.get(), codeKey, error);
    if (err == KAVRO_Error_Success) {
        err = AddString(body.get(), "errorMessage", errMessage);
    }
    if (err != KAVRO_Error_Success) {
        return err;
    }
    // A report is a value the device program minds losing: stored.
    kavro::UniqueText topic;
    err = kavro::FormatClientTopic(client, &topic, pattern, level1, level2);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    return kavro::SendStoredJsonBody(client, topic.get(), body.get());
}

// The body {"name": ...} of the sensor creation and renaming.
KAVRO_Error SendName(KAVRO_Client* client, const char* name, const char* pattern, const char* level1 = nullptr) {
    kavro::UniqueJson body(json_object_new_object());
    if (!body) {
        return KAVRO_Error_NoMemory;
    }
    KAVRO_Error err = AddString(body.get(), "name", name);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    return SendJson(client, body.get(), pattern, level1);
}

}  // namespace

// The id is checked before any JSON is built; FormatClientTopic checks again under the lock, since
// the id may change in between.
KAVRO_Error KAVRO_CreateSensor(KAVRO_Client* client, const char* name) {
    if (client == nullptr || name == nullptr || !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendName(client, name, "/%s/%s/sensor/create");
}

// The sensor is named by the topic and its new name by the body: for id "s1" the topic ends in
// "/sensor/s1/update".
KAVRO_Error KAVRO_UpdateSensor(KAVRO_Client* client, const char* sensorId, const char* sensorName) {
    if (client == nullptr || sensorId == nullptr || sensorName == nullptr || !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendName(client, sensorName, "/%s/%s/sensor/%s/update", sensorId);
}

// Needs no id check of its own: there is no body to build, and FormatClientTopic gives the same
// InvalidArguments.
KAVRO_Error KAVRO_DeleteSensor(KAVRO_Client* client, const char* sensorId) {
    if (client == nullptr || sensorId == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendFixed(client, kEmptyBody, "/%s/%s/sensor/%s/delete", sensorId);
}

KAVRO_Error KAVRO_ReportClientError(KAVRO_Client* client, int32_t error, const char* errMessage) {
    if (client == nullptr || errMessage == nullptr || !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendErrorReport(client, "errocode", error, errMessage, "/%s/%s/error");
}

KAVRO_Error KAVRO_ReportSensorError(KAVRO_Client* client, const char* sensorId, int32_t error, const char* errMessage) {
    if (client == nullptr || sensorId == nullptr || errMessage == nullptr || !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendErrorReport(client, "errorcode", error, errMessage, "/%s/%s/sensor/%s/error", sensorId);
}

// The ids must keep this order: "s1" and "m2" give a topic ending in "/sensor/s1/metric/m2/error".
KAVRO_Error KAVRO_ReportMetricError(KAVRO_Client* client, const char* sensorId, const char* metricId, int32_t error,
                                    const char* errMessage) {
    if (client == nullptr || sensorId == nullptr || metricId == nullptr || errMessage == nullptr ||
        !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendErrorReport(client, "errorcode", error, errMessage, "/%s/%s/sensor/%s/metric/%s/error", sensorId,
                           metricId);
}

KAVRO_Error KAVRO_ListSensors(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendFixed(client, kEmptyBody, "/%s/%s/inventory");
}

// Only the topic tells which metric is meant; the body is the same empty object as for the sensor
// list.
KAVRO_Error KAVRO_DescribeMetric(KAVRO_Client* client, const char* sensorId, const char* metricId) {
    if (client == nullptr || sensorId == nullptr || metricId == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendFixed(client, kEmptyBody, "/%s/%s/sensor/%s/metric/%s/inventory", sensorId, metricId);
}

KAVRO_Error KAVRO_CheckConnection(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendFixed(client, kCheckConnectionBody, "/%s/%s/ping");
}
