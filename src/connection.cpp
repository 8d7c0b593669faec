// The main connection: set-up, ending, and the handlers that turn the MQTT
// library's events into OnConnect, OnDisconnect and OnLog.
#include <errno.h>

#include "kavro_internal.h"

namespace {

void ReportConnect(KAVRO_Client* client, KAVRO_Error err) { kavro::ReportTo(client, &KAVRO_ClientTag::OnConnect, err); }

void ConnectCallback(struct mosquitto* mosq, void* obj, int result) {
    if (mosq == nullptr || obj == nullptr) {
        return;
    }
    auto* client = static_cast<KAVRO_Client*>(obj);
    if (result != 0) {
        ReportConnect(client, kavro::RefusalToError(result));
        return;
    }
    kavro::UniqueText topic =
        kavro::Locked(client, [&] { return kavro::Format("/%s/%s/#", KAVRO_API_VERSION, client->clientId); });
    if (!topic) {
        ReportConnect(client, KAVRO_Error_NoMemory);
        LogMessage(client, "ConnectCallback: No Memory");
        return;
    }
    int subscribed = MOSQ_ERR_NO_CONN;
    {
        kavro::TableUse table(client, &KAVRO_ClientTag::mosq);
        if (table.get() != nullptr) {
            subscribed = table.get()->mosquittoSubscribeFunction(table.get(), nullptr, topic.get(), 2);
        }
    }
    // Success is reported when the broker confirms the subscription; a
    // subscription refused at once would otherwise never be reported.
    if (subscribed != MOSQ_ERR_SUCCESS) {
        ReportConnect(client, kavro::SubscribeResultToError(subscribed));
    }
}

void SubscribeCallback(struct mosquitto*, void* obj, int, int qos_count, const int* grantedQos) {
    if (obj == nullptr) {
        return;
    }
    // A broker that refuses the filter grants 128 for it: without the
    // subscription no reply would ever arrive, so that is no success.
    KAVRO_Error err = KAVRO_Error_Success;
    for (int i = 0; grantedQos != nullptr && i < qos_count; ++i) {
        if (grantedQos[i] >= 128) {
            err = KAVRO_Error_ConnectionFailed;
        }
    }
    ReportConnect(static_cast<KAVRO_Client*>(obj), err);
}

void DisconnectCallback(struct mosquitto*, void* obj, int result) {
    if (obj == nullptr) {
        return;
    }
    kavro::ReportTo(static_cast<KAVRO_Client*>(obj), &KAVRO_ClientTag::OnDisconnect,
                    result == 0 ? KAVRO_Error_Success : KAVRO_Error_UnexpectedDisconnect);
}

void LogCallback(struct mosquitto*, void* obj, int, const char* str) {
    if (obj == nullptr || str == nullptr) {
        return;
    }
    LogMessage(static_cast<KAVRO_Client*>(obj), str);
}

}  // namespace

KAVRO_Error ConnectInternal(KAVRO_Client* client, MosquittoInterface* mosquitto) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::UniqueText clientId;
    bool provisioning = false;
    {
        kavro::ClientLock lock(client);
        if (client->clientId == nullptr) {
            return KAVRO_Error_ClientProvision;
        }
        if (client->polling) {
            return KAVRO_Error_Busy;
        }
        clientId = kavro::Format("%s", client->clientId);
        provisioning = client->mosqProvision != nullptr;
    }
    if (!clientId) {
        return KAVRO_Error_NoMemory;
    }

    if (provisioning) {
        ProvisionDisconnect(client);
        kavro::ClientLock lock(client);
        kavro::RetireTableLocked(client, client->mosqProvision);
        client->mosqProvision = nullptr;
    }

    errno = 0;
    MosquittoInterface* table = client->createMosquittoClientFunction(mosquitto, clientId.get(), 1, client);
    int reason = errno;
    KAVRO_OnDeprovisionClient onDeprovision = nullptr;
    {
        kavro::ClientLock lock(client);
        kavro::RetireTableLocked(client, client->mosq);
        client->mosq = table;
        onDeprovision = client->OnDeprovisionClient;
    }
    kavro::ReapRetiredTables(client);
    if (table == nullptr) {
        return reason == ENOMEM ? KAVRO_Error_NoMemory : KAVRO_Error_InvalidArguments;
    }

    (void)table->mosquittoReconnectDelaySetFunction(table, 1, 1, 0);
    table->mosquittoLogCallbackSetFunction(table, LogCallback);
    table->mosquittoConnectCallbackSetFunction(table, ConnectCallback);
    table->mosquittoDisconnectConnectCallbackSetFunction(table, DisconnectCallback);
    table->mosquittMessageCallbackSetFunction(table, MessageCallback);
    table->mosquittoSubscribeCallbackSetFunction(table, SubscribeCallback);
    // The deprovisioning completion belongs to the main table; a table made
    // here carries it on when the device program registered it earlier.
    if (onDeprovision != nullptr) {
        table->mosquittoPublishCallbackSetFunction(table, PublishCallback);
    }

    kavro::UniqueText certPath, keyPath;
    int port = 0, keepAlive = 0;
    kavro::UniqueText caFile, mqttHost;
    {
        kavro::ClientLock lock(client);
        certPath = kavro::Format("%s/%s", client->certFolder, KAVRO_CERT_FILE_NAME);
        keyPath = kavro::Format("%s/%s", client->certFolder, KAVRO_KEY_FILE_NAME);
        caFile = kavro::Format("%s", client->caFile);
        mqttHost = kavro::Format("%s", client->mqttHost);
        port = client->mqttPort;
        keepAlive = client->mqttKeepAlive;
    }
    if (!certPath || !keyPath || !caFile || !mqttHost) {
        return KAVRO_Error_NoMemory;
    }
    if (table->mosquittoTlsSetFunction(table, caFile.get(), nullptr, certPath.get(), keyPath.get(), nullptr) != 0) {
        return KAVRO_Error_TlsSetFailed;
    }
    certPath.reset();
    keyPath.reset();

    kavro::LogFormatted(client, "Connecting: host - %s, port - %d, keep_alive - %d", mqttHost.get(), port, keepAlive);

    KAVRO_Error err =
        kavro::ConnectResultToError(table->mosquittoConnectAsyncFunction(table, mqttHost.get(), port, keepAlive));
    if (err != KAVRO_Error_Success) {
        return err;
    }
    err = kavro::LoopStartResultToError(table->mosquittoLoopStartFunction(table));
    if (err == KAVRO_Error_Success) {
        kavro::ClientLock lock(client);
        client->polling = 1;
    }
    return err;
}

KAVRO_Error KAVRO_Connect(KAVRO_Client* client) { return ConnectInternal(client, nullptr); }

KAVRO_Error KAVRO_Disconnect(KAVRO_Client* client) {
    if (client == nullptr) {
        return KAVRO_Error_InvalidArguments;
    }
    kavro::TableUse table = [&] {
        kavro::ClientLock lock(client);
        MosquittoInterface* running = client->polling ? client->mosq : nullptr;
        client->polling = 0;
        return kavro::TableUse(client, running, kavro::TableUse::Locked{});
    }();
    MosquittoInterface* t = table.get();
    if (t == nullptr) {
        return KAVRO_Error_Success;
    }
    int result = t->mosquittoDisconnectFunction(t);
    if (result == MOSQ_ERR_INVAL) {
        return KAVRO_Error_InvalidArguments;
    }
    if (result == MOSQ_ERR_NOT_SUPPORTED) {
        return KAVRO_Error_NoThreadSupport;
    }
    // A graceful stop waits for the network thread to deliver the disconnect
    // and end; after a failed disconnect (no connection, between two
    // reconnection attempts) there is nothing to deliver. On the network
    // thread itself the table's loop stop only asks the loop to end.
    (void)t->mosquittoLoopStopFunction(t, result != MOSQ_ERR_SUCCESS);
    return KAVRO_Error_Success;
}
