// SPDX-License-Identifier: MIT
#include "transport/delivery.h"

#include <algorithm>
#include <new>

#include "core/callback_scope.h"
#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"
#include "transport/outbox_feed.h"
#include "transport/table_lifetime.h"

namespace kavro {

KAVRO_Error HoldMessageLocked(KAVRO_Client* client, ClientLock&, unsigned* generation) {
    ConnectionState& main = client->state->main;
    switch (client->state->life.phase) {
        case Phase::ReplacingForRenewal:
        case Phase::RenewalWaiting:
        case Phase::ReplacingForSessionEnd: return KAVRO_Error_Busy;
        case Phase::Draining:
        case Phase::Ending: return KAVRO_Error_NoConnectionToServer;
        case Phase::Open:
        case Phase::SettingUp:
        case Phase::RenewalConnecting: break;
    }
    if (!LoopRuns(main.state)) {
        return KAVRO_Error_NoConnectionToServer;
    }
    if (main.held >= client->state->queueLimit) {
        return KAVRO_Error_Busy;
    }
    ++main.held;
    *generation = main.generation;
    return KAVRO_Error_Success;
}

namespace {

// One message of the table in place no longer held. A renewal waiting for
// the table to hold nothing is due once the last one it counted has gone
// (unless `renewalDue` says otherwise): its timer comes forward to now, and
// the checking thread, which keeps it, settles the renewal as it settles the
// bound. Call under ClientLock.
void LetGoLocked(KAVRO_Client* client, bool renewalDue) {
    ClientState& state = *client->state;
    --state.main.held;
    state.changed.notify_all();
    if (renewalDue && state.main.held == 0 && state.life.phase == Phase::RenewalWaiting) {
        state.checking.ArmRenewalTimer(std::chrono::steady_clock::now());
    }
}

}  // namespace

void ReleaseMessage(KAVRO_Client* client, unsigned generation) {
    ClientLock lock(client);
    ConnectionState& main = client->state->main;
    if (main.generation == generation && main.held > 0) {
        LetGoLocked(client, true);
    }
}

void AwaitHeldMessages(KAVRO_Client* client, std::chrono::milliseconds limit) {
    if (OnNetworkThread() || limit.count() <= 0) {
        return;
    }
    int held = 0;
    {
        ClientLock lock(client);
        ConnectionState& main = client->state->main;
        // Stored records in flight are waited for too: they would stay in the
        // outbox, but a confirmation now spares sending them twice.
        held = main.held + client->state->outbox.inFlightCount;
        if (main.state != LinkState::Connected || held == 0) {
            return;
        }
    }
    LogFormatted(client, KAVRO_LogLevel_Info, "Disconnect: waiting for the broker to confirm %d messages", held);
    ClientLock lock(client);
    ClientState& state = *client->state;
    state.changed.wait_for(lock.held(), limit, [&] {
        return (state.main.held == 0 && state.outbox.inFlightCount == 0) || state.main.state != LinkState::Connected ||
               state.life.phase != Phase::Draining;
    });
}

void DropHeldMessages(KAVRO_Client* client, unsigned generation) {
    int dropped = 0;
    {
        ClientLock lock(client);
        ConnectionState& main = client->state->main;
        if (main.generation == generation) {
            dropped = main.held;
            main.held = 0;
        }
    }
    LogDropped(client, dropped);
    int kept = ForgetStoredInFlight(client, generation);
    if (kept > 0) {
        LogFormatted(client, KAVRO_LogLevel_Info,
                     "Disconnect: %d stored records were not confirmed by the broker and stay in the outbox", kept);
    }
}

void LogDropped(KAVRO_Client* client, int dropped) {
    if (dropped > 0) {
        LogFormatted(client, KAVRO_LogLevel_Warning,
                     "Disconnect: %d accepted messages were not confirmed by the broker and are dropped", dropped);
    }
}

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

}  // namespace kavro

void PublishCallback(struct mosquitto* mosq, void* callbackParam, int messageId) {
    auto* client = static_cast<KAVRO_Client*>(callbackParam);
    if (client == nullptr) {
        return;
    }
    // A record of the outbox leaves it; nothing else of this handler
    // concerns it (it was never held in memory).
    if (kavro::ConfirmStored(client, mosq, messageId)) {
        return;
    }
    bool awaited = false;
    {
        // Every message goes with QoS 2, so every delivery reaches this
        // handler, once, when the broker has confirmed it.
        kavro::ClientLock lock(client);
        kavro::ClientState& state = *client->state;
        // A table that has been replaced may still finish a delivery; what it
        // held was dropped when it ended.
        bool current = client->mosq != nullptr && client->mosq->mosq == static_cast<void*>(mosq);
        if (current) {
            kavro::Count(state.counters.confirmed);
        }
        // Only the awaited message acts, once, and only while the device
        // program waits for the deprovisioning's completion.
        if (client->OnDeprovisionClient != nullptr) {
            // The awaited table is not retired (retiring forgets it), so its
            // MQTT client object is there to compare with.
            awaited = client->messageId != 0 && messageId == client->messageId && state.awaitedTable != nullptr &&
                      state.awaitedTable->mosq == static_cast<void*>(mosq);
            if (awaited) {
                client->messageId = 0;
                state.awaitedTable = nullptr;
            } else if (state.handovers > 0 && state.earlyDeliveries.size() < kavro::ClientState::kMaxEarlyDeliveries) {
                // Perhaps the one whose id its sender does not know yet.
                try {
                    state.earlyDeliveries.push_back(kavro::ClientState::Delivery{mosq, messageId});
                } catch (const std::bad_alloc&) {
                    // Unnoted, the delivery is missed as it would be past the bound.
                }
            }
        }
        // The awaited message completes the deprovisioning, which forgets a
        // waiting renewal (on this thread, below): that one is not settled.
        if (current && state.main.held > 0) {
            kavro::LetGoLocked(client, !awaited);
        }
    }
    if (awaited && client->state->handlers.awaitedDelivered != nullptr) {
        // The device program's OnDeprovisionClient runs below.
        kavro::CallbackScope scope(client, kavro::CallbackScope::Handler);
        client->state->handlers.awaitedDelivered(client);
    }
}
