// The one sending operation and the requests that need no builder: sensors,
// error reports, inventory, ping and deprovisioning.
#include <json-c/json.h>
#include <string.h>

#include "certificate_monitor.h"
#include "connector_provision.h"
#include "kavro_internal.h"

namespace kavro {

void JsonDeleter::operator()(json_object* object) const noexcept { json_object_put(object); }

bool ClientIdKnown(KAVRO_Client* client) {
    return Locked(client, [&] { return client->clientId != nullptr; });
}

KAVRO_Error FormatClientTopic(KAVRO_Client* client, UniqueText* topic, const char* pattern, const char* level1,
                              const char* level2) {
    // Formatted under the lock: the id may be replaced by provisioning or
    // renewal on another thread, and the topic must hold one whole id.
    ClientLock lock(client);
    if (client->clientId == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    *topic = Format(pattern, KAVRO_API_VERSION, client->clientId, level1, level2);
    return *topic ? KAVRO_Error_Success : KAVRO_Error_NoMemory;
}

KAVRO_Error AddJsonMember(json_object* object, const char* key, json_object* value, KAVRO_Error notMade,
                          KAVRO_Error notAdded) {
    if (value == nullptr) {
        return notMade;
    }
    // json-c leaves the value with the caller when it refuses the add.
    if (json_object_object_add(object, key, value) != 0) {
        json_object_put(value);
        return notAdded;
    }
    return KAVRO_Error_Success;
}

}  // namespace kavro

namespace {

constexpr char kEmptyBody[] = "{}";
constexpr char kCheckConnectionBody[] = "{\"request\":\"CheckProvisioning\"}";

KAVRO_Error Send(KAVRO_Client* client, const char* topic, const char* body) {
    return SendMessageToAgent(client, topic, body, static_cast<int>(strlen(body)), nullptr);
}

// A request whose body never changes.
KAVRO_Error SendFixed(KAVRO_Client* client, const char* body, const char* pattern, const char* level1 = nullptr,
                      const char* level2 = nullptr) {
    kavro::UniqueText topic;
    KAVRO_Error err = kavro::FormatClientTopic(client, &topic, pattern, level1, level2);
    if (err != KAVRO_Error_Success) {
        return err;
    }
    return Send(client, topic.get(), body);
}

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
    const char* text = json_object_to_json_string(body);
    if (text == nullptr) {
        return KAVRO_Error_ComposeJson;
    }
    return Send(client, topic.get(), text);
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
    return SendJson(client, body.get(), pattern, level1, level2);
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

// SendMessageToAgent up to the publish; `onMain` tells whether the main
// connection carried the message.
KAVRO_Error PublishToAgent(KAVRO_Client* client, const char* topic, const char* message, int message_len,
                           int* messageId, bool* onMain) {
    if (client == nullptr || topic == nullptr || message == nullptr || message_len < 0) {
        return KAVRO_Error_InvalidArguments;
    }
    bool& viaMain = *onMain;
    viaMain = false;
    kavro::TableUse use = [&] {
        kavro::ClientLock lock(client);
        viaMain = client->mosq != nullptr;
        // Provisioning sends its request before any main connection exists.
        return kavro::TableUse(client, viaMain ? client->mosq : client->mosqProvision, kavro::TableUse::Locked{});
    }();
    MosquittoInterface* table = use.get();
    if (table == nullptr) {
        viaMain = false;
        return KAVRO_Error_NoConnectionToServer;
    }
    // Exactly-once delivery and never retained, for every message.
    int result = table->mosquittoPublishFunction(table, messageId, topic, message_len, message, 2, false);
    return kavro::MosquittoResultToError(result);
}

// The provisioning exchange carries the certificate request; only the main
// connection's traffic is logged.
void LogSent(KAVRO_Client* client, const char* message, int message_len, bool onMain) {
    if (onMain) {
        kavro::LogFormatted(client, "SendMessage: %.*s", message_len, message);
    }
}

// What the delivery of the deprovisioning message sets off.
void CompleteDeprovisioning(KAVRO_Client* client) {
    KAVRO_OnDeprovisionClient onDeprovisionClient = nullptr;
    void* callbackParameter = nullptr;
    {
        kavro::ClientLock lock(client);
        onDeprovisionClient = client->OnDeprovisionClient;
        callbackParameter = client->callbackParameter;
    }
    // Before the files it reads go; a renewal's certificate arriving later
    // must not bring them back.
    StopCertificateCheckingThread(client);
    kavro::DropPendingRenewal(client);
    DeleteCertificates(client);
    if (onDeprovisionClient != nullptr) {
        onDeprovisionClient(client, callbackParameter);
    }
}

}  // namespace

KAVRO_Error SendMessageToAgent(KAVRO_Client* client, const char* topic, const char* message, int message_len,
                               int* messageId) {
    bool onMain = false;
    KAVRO_Error err = PublishToAgent(client, topic, message, message_len, messageId, &onMain);
    LogSent(client, message, message_len, onMain);
    return err;
}

KAVRO_Error KAVRO_CreateSensor(KAVRO_Client* client, const char* name) {
    if (client == nullptr || name == nullptr || !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendName(client, name, "/%s/%s/sensor/create");
}

KAVRO_Error KAVRO_UpdateSensor(KAVRO_Client* client, const char* sensorId, const char* sensorName) {
    if (client == nullptr || sensorId == nullptr || sensorName == nullptr || !kavro::ClientIdKnown(client)) {
        return KAVRO_Error_InvalidArguments;
    }
    return SendName(client, sensorName, "/%s/%s/sensor/%s/update", sensorId);
}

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

KAVRO_Error KAVRO_DeprovisionClient(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText topic;
    KAVRO_Error err = kavro::FormatClientTopic(client, &topic, "/%s/%s/delete");
    if (err != KAVRO_Error_Success) {
        return err;
    }
    // The network thread may see the message delivered before the publish
    // below has returned its id: deliveries it cannot match meanwhile are
    // noted, and looked up here once the id is known.
    {
        kavro::ClientLock lock(client);
        if (client->deprovisionHandovers++ == 0) {
            client->earlyDeliveriesCount = 0;
        }
    }
    // Ids are never 0; 0 here means the MQTT library refused the message
    // before giving it an id, and an earlier outstanding id stays the one
    // whose delivery completes the deprovisioning.
    int mid = 0;
    bool onMain = false;
    const int length = static_cast<int>(strlen(kEmptyBody));
    err = PublishToAgent(client, topic.get(), kEmptyBody, length, &mid, &onMain);
    bool delivered = false;
    {
        kavro::ClientLock lock(client);
        --client->deprovisionHandovers;
        for (int i = 0; mid != 0 && i < client->earlyDeliveriesCount; ++i) {
            delivered = delivered || client->earlyDeliveries[i] == mid;
        }
        if (mid != 0) {
            client->messageId = delivered ? 0 : mid;
        }
    }
    // Logged once the id is in place: the log callback is the device
    // program's and may take its time.
    LogSent(client, kEmptyBody, length, onMain);
    if (delivered) {
        CompleteDeprovisioning(client);
    }
    return err;
}

KAVRO_Error KAVRO_DeprovisionClientCallbackSet(KAVRO_Client* client, KAVRO_OnDeprovisionClient OnDeprovisionClient) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::TableUse use = [&] {
        kavro::ClientLock lock(client);
        client->OnDeprovisionClient = OnDeprovisionClient;
        return kavro::TableUse(client, client->mosq, kavro::TableUse::Locked{});
    }();
    MosquittoInterface* mainTable = use.get();
    // Installed outside the lock: libmosquitto holds its callback mutex while
    // PublishCallback runs, and PublishCallback takes the record's lock.
    // Without a main table the next connection installs the handler.
    if (mainTable != nullptr) {
        mainTable->mosquittoPublishCallbackSetFunction(mainTable,
                                                       OnDeprovisionClient != nullptr ? PublishCallback : nullptr);
    }
    return KAVRO_Error_Success;
}

void PublishCallback(struct mosquitto* /*mosq*/, void* callbackParam, int messageId) {
    auto* client = static_cast<KAVRO_Client*>(callbackParam);
    if (client == nullptr) {
        return;
    }
    {
        // Every message goes with QoS 2, so every delivery reaches this
        // handler; only the outstanding deprovisioning message acts, once.
        kavro::ClientLock lock(client);
        if (client->messageId == 0 || messageId != client->messageId) {
            // Perhaps the one whose id its sender does not know yet.
            if (client->deprovisionHandovers > 0 &&
                client->earlyDeliveriesCount < static_cast<int>(sizeof client->earlyDeliveries / sizeof(int))) {
                client->earlyDeliveries[client->earlyDeliveriesCount++] = messageId;
            }
            return;
        }
        client->messageId = 0;
    }
    CompleteDeprovisioning(client);
}
