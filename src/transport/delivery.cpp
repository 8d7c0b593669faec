#include "transport/delivery.h"

#include <algorithm>
#include <new>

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

bool EndAwaitedPublish(KAVRO_Client* client, int messageId) {
    ClientLock lock(client);
    ClientState& state = *client->state;
    --state.handovers;
    bool delivered = messageId != 0 && std::find(state.earlyDeliveries.begin(), state.earlyDeliveries.end(),
                                                 messageId) != state.earlyDeliveries.end();
    if (messageId != 0) {
        client->messageId = delivered ? 0 : messageId;
    }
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

void PublishCallback(struct mosquitto* /*mosq*/, void* callbackParam, int messageId) {
    auto* client = static_cast<KAVRO_Client*>(callbackParam);
    if (client == nullptr) {
        return;
    }
    {
        // Every message goes with QoS 2, so every delivery reaches this
        // handler; only the awaited message acts, once.
        kavro::ClientLock lock(client);
        kavro::ClientState& state = *client->state;
        if (client->messageId == 0 || messageId != client->messageId) {
            // Perhaps the one whose id its sender does not know yet.
            if (state.handovers > 0 && state.earlyDeliveries.size() < kavro::ClientState::kMaxEarlyDeliveries) {
                try {
                    state.earlyDeliveries.push_back(messageId);
                } catch (const std::bad_alloc&) {
                    // Unnoted, the delivery is missed as it would be past the bound.
                }
            }
            return;
        }
        client->messageId = 0;
    }
    if (client->state->handlers.awaitedDelivered != nullptr) {
        client->state->handlers.awaitedDelivered(client);
    }
}
