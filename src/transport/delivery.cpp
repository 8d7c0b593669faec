#include "transport/delivery.h"

#include <algorithm>
#include <new>

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "transport/table_lifetime.h"

namespace kavro {

void BeginAwaitedPublish(KAVRO_Client* client) {
    ClientLock lock(client);
    if (client->state->handovers++ == 0) {
        client->state->earlyDeliveries.clear();
    }
}

bool EndAwaitedPublish(KAVRO_Client* client, int messageId, bool accepted, MosquittoInterface* table) {
    ClientLock lock(client);
    ClientState& state = *client->state;
    --state.handovers;
    // Still the main table, so not retired: its MQTT client object is there.
    if (!accepted || messageId == 0 || table == nullptr || client->mosq != table) {
        return false;
    }
    const ClientState::Delivery awaited{table->mosq, messageId};
    bool delivered =
        std::find(state.earlyDeliveries.begin(), state.earlyDeliveries.end(), awaited) != state.earlyDeliveries.end();
    client->messageId = delivered ? 0 : messageId;
    state.awaitedTable = delivered ? nullptr : table;
    return delivered;
}

void SetPublishHandler(KAVRO_Client* client, bool on) {
    TableUse use(client, &KAVRO_ClientTag::mosq);
    MosquittoInterface* table = use.get();
    if (table != nullptr) {
        table->mosquittoPublishCallbackSetFunction(table, on ? PublishCallback : nullptr);
    }
}

}  // namespace kavro

void PublishCallback(struct mosquitto* mosq, void* callbackParam, int messageId) {
    auto* client = static_cast<KAVRO_Client*>(callbackParam);
    if (client == nullptr) {
        return;
    }
    {
        // Every message goes with QoS 2, so every delivery reaches this
        // handler; only the awaited message acts, once.
        kavro::ClientLock lock(client);
        kavro::ClientState& state = *client->state;
        // The awaited table is not retired (retiring forgets it), so its
        // MQTT client object is there to compare with.
        const bool awaited = client->messageId != 0 && messageId == client->messageId &&
                             state.awaitedTable != nullptr && state.awaitedTable->mosq == static_cast<void*>(mosq);
        if (!awaited) {
            // Perhaps the one whose id its sender does not know yet.
            if (state.handovers > 0 && state.earlyDeliveries.size() < kavro::ClientState::kMaxEarlyDeliveries) {
                try {
                    state.earlyDeliveries.push_back(kavro::ClientState::Delivery{mosq, messageId});
                } catch (const std::bad_alloc&) {
                    // Unnoted, the delivery is missed as it would be past the bound.
                }
            }
            return;
        }
        client->messageId = 0;
        state.awaitedTable = nullptr;
    }
    if (client->state->handlers.awaitedDelivered != nullptr) {
        // The device program's OnDeprovisionClient runs below.
        kavro::CallbackScope scope(client, kavro::CallbackScope::Handler);
        client->state->handlers.awaitedDelivered(client);
    }
}
