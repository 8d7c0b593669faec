// SPDX-License-Identifier: MIT
#include "protocol/publish.h"

#include <string.h>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"
#include "core/string_utils.h"
#include "transport/delivery.h"
#include "transport/mqtt_results.h"
#include "transport/table_lifetime.h"

namespace kavro {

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

KAVRO_Error PublishToAgent(KAVRO_Client* client, const char* topic, const char* message, int message_len,
                           int* messageId, bool* onMain, MosquittoInterface** used) {
    if (client == nullptr || topic == nullptr || message == nullptr || message_len < 0) {
        return KAVRO_Error_InvalidArguments;
    }
    bool& viaMain = *onMain;
    viaMain = false;
    KAVRO_Error room = KAVRO_Error_Success;
    unsigned generation = 0;
    TableUse use = [&] {
        ClientLock lock(client);
        // Anything but the certificate request sent on the provisioning
        // connection would be dropped by its listener, unseen.
        viaMain = strcmp(topic, KAVRO_CREATE_CONNECTOR_TOPIC) != 0;

        // Room is taken before the publish, whose completion may come before
        // it returns; a message past the limit is never handed over.
        if (viaMain && client->mosq != nullptr &&
            (room = HoldMessageLocked(client, lock, &generation)) != KAVRO_Error_Success) {
            return TableUse(client, nullptr, TableUse::Locked{});
        }
        return TableUse(client, viaMain ? client->mosq : client->mosqProvision, TableUse::Locked{});
    }();
    MosquittoInterface* table = use.get();
    if (used != nullptr) {
        *used = table;
    }
    if (table == nullptr) {
        viaMain = false;
        if (room == KAVRO_Error_Busy) {
            Count(client->state->counters.refusedBusy);
        }
        return room != KAVRO_Error_Success ? room : KAVRO_Error_NoConnectionToServer;
    }
    // Exactly-once delivery and never retained, for every message.
    int result = table->mosquittoPublishFunction(table, messageId, topic, message_len, message, 2, false);
    if (viaMain) {
        // Offline, libmosquitto keeps a QoS 2 message, answers "no
        // connection", and sends it after reconnecting: it is accepted, held
        // like any other until the broker confirms it.
        if (result == MOSQ_ERR_NO_CONN) {
            result = MOSQ_ERR_SUCCESS;
        }
        if (result != MOSQ_ERR_SUCCESS) {
            ReleaseMessage(client, generation);
        } else {
            Count(client->state->counters.accepted);
        }
    }
    return MosquittoResultToError(result);
}

void LogSent(KAVRO_Client* client, const char* message, int message_len, bool onMain) {
    if (onMain) {
        LogFormatted(client, KAVRO_LogLevel_Debug, "SendMessage: %.*s", message_len, message);
    }
}

}  // namespace kavro

KAVRO_Error SendMessageToAgent(KAVRO_Client* client, const char* topic, const char* message, int message_len,
                               int* messageId) {
    bool onMain = false;
    KAVRO_Error err = kavro::PublishToAgent(client, topic, message, message_len, messageId, &onMain);
    kavro::LogSent(client, message, message_len, onMain);
    return err;
}

// Exported beside the interface, and still under 1.0.0's version (core/export.h).
KAVRO_INTERNAL_VERSIONS(SendMessageToAgent);
