// SPDX-License-Identifier: MIT
#include "transport/outbox_feed.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"
#include "transport/mosquitto_interface.h"
#include "transport/table_lifetime.h"

namespace kavro {

namespace {

// The most records in flight at once: enough to keep the broker's QoS 2
// exchange busy (libmosquitto sends 20 at a time), few enough that a crash
// sends few twice. Never more than MqttQueueLimit.
constexpr size_t kWindow = 64;
// About how many payload bytes one read of the outbox brings.
constexpr size_t kReadBytes = 256 * 1024;

// The context is the client that OpenOutbox passes as options.logContext, so the outbox's own
// messages reach that client's log.
void LogOfOutbox(void* context, KAVRO_LogLevel level, const char* text) {
    LogMessage(static_cast<KAVRO_Client*>(context), level, text);
}

// Copies the shared pointer under ClientLock, so the caller can use the box after the lock is gone
// and the box lives at least as long as that copy. Null until OpenOutbox has put one in place.
std::shared_ptr<Outbox> BoxOf(KAVRO_Client* client) {
    ClientLock lock(client);
    return client->state->outbox.box;
}

// Whether the main connection takes records now: the table in place is
// connected and the phase admits requests. Call under ClientLock.
bool TakesRecordsLocked(KAVRO_Client* client) {
    const ClientState& state = *client->state;
    // The same three phases in which StoreMessage accepts a message. The difference is the link:
    // handing over needs Connected, while storing also works when LoopRuns holds for another
    // state.
    bool phaseAdmits = state.life.phase == Phase::Open || state.life.phase == Phase::SettingUp ||
                       state.life.phase == Phase::RenewalConnecting;
    return phaseAdmits && client->mosq != nullptr && state.main.state == LinkState::Connected;
}

// One pass: the room in the window, one read, each record handed over.
// False when nothing more can be handed now.
bool FeedOnce(KAVRO_Client* client, Outbox& box, std::vector<OutboxRecord>* records) {
    OutboxFeed& feed = client->state->outbox;
    size_t room = 0;
    uint64_t after = 0;
    {
        // Lock order: feed.lock first, then ClientLock, as in ConfirmStored, ForgetStoredInFlight
        // and EmptyOutbox. Taking them the other way round could deadlock.
        std::lock_guard<std::mutex> feedLock(feed.lock);
        ClientLock lock(client);
        if (!TakesRecordsLocked(client)) {
            return false;
        }
        // A new table knows nothing of what the last one had in flight: those
        // records are still in the outbox and go out again, oldest first.
        if (feed.generation != client->state->main.generation) {
            feed.generation = client->state->main.generation;
            feed.inFlight.clear();
            feed.lastHanded = 0;
            client->state->outbox.inFlightCount = 0;
            client->state->changed.notify_all();
        }
        // With a window of 64 and 60 records in flight the room is 4. The comparison comes first
        // because the sizes are unsigned and a plain subtraction could wrap.
        room = feed.window > feed.inFlight.size() ? feed.window - feed.inFlight.size() : 0;
        after = feed.lastHanded;
    }
    if (room == 0) {
        return false;
    }
    // Read with neither lock held, so confirmations and other requests go on meanwhile. The state
    // may therefore change under this batch, which is why it is checked again for each record
    // below.
    if (box.Read(after, room, kReadBytes, records) != KAVRO_Error_Success || records->empty()) {
        return false;  // a read that fails is logged by the outbox; the next event tries again
    }
    for (const OutboxRecord& record : *records) {
        // Held from before the publish until the message id is in inFlight. A confirmation can
        // arrive on the loop thread before the publish call has returned; ConfirmStored then waits
        // here instead of missing the id.
        std::lock_guard<std::mutex> feedLock(feed.lock);
        TableUse use = [&] {
            ClientLock lock(client);
            // The batch is stale once the table was replaced or lastHanded moved. If records after
            // 12 were read and EmptyOutbox then set lastHanded to 0, 0 differs from 12 and the
            // rest of the batch is dropped.
            bool same = TakesRecordsLocked(client) && feed.generation == client->state->main.generation &&
                        feed.lastHanded == after;
            // The table is claimed while ClientLock is held, but the lock ends with the lambda, so
            // the publish below runs without it.
            return TableUse(client, same ? client->mosq : nullptr, TableUse::Locked{});
        }();
        MosquittoInterface* table = use.get();
        if (table == nullptr) {
            return false;
        }
        int mid = 0;
        int result =
            table->mosquittoPublishFunction(table, &mid, record.topic.c_str(), static_cast<int>(record.payload.size()),
                                            record.payload.data(), 2, false);
        // "No connection": libmosquitto keeps the message and sends it after
        // reconnecting, as with any other request.
        if (result != MOSQ_ERR_SUCCESS && result != MOSQ_ERR_NO_CONN) {
            return false;  // left in the outbox; the next event tries again
        }
        // OpenOutbox reserved the whole window and room keeps the list within it, so this does not
        // allocate. An exception here would leave a published message whose confirmation matches
        // no record.
        feed.inFlight.push_back(OutboxFeed::InFlight{mid, record.sequence});
        feed.lastHanded = after = record.sequence;
        // Counts a record of an earlier run once, however often it goes out. With firstOwn 101,
        // records 98 to 100 count three; when lastHanded falls back to 0 and they are sent again,
        // none is above highestResent 100.
        if (record.sequence < feed.firstOwn && record.sequence > feed.highestResent) {
            feed.highestResent = record.sequence;
            Count(client->state->counters.resentAfterRestart);
        }
        ClientLock lock(client);
        // A copy of the list's size kept under ClientLock, so that it can be read without
        // feed.lock.
        client->state->outbox.inFlightCount = static_cast<int>(feed.inFlight.size());
    }
    // The batch may have been cut short by kReadBytes, so the caller runs another pass; the
    // feeding ends when the room is used up or a read brings nothing.
    return true;
}

}  // namespace

// Tells whether a folder is configured, not whether the outbox is open yet.
bool HasOutbox(KAVRO_Client* client) { return !client->state->outboxFolder.empty(); }

// Opens the box on the first call and keeps it for later ones; each call with a client id passes
// that id to the box, whose answer becomes the result. Without a configured folder it succeeds and
// does nothing.
KAVRO_Error OpenOutbox(KAVRO_Client* client) {
    if (!HasOutbox(client)) {
        return KAVRO_Error_Success;
    }
    std::string clientId;
    std::shared_ptr<Outbox> box;
    uint64_t recovered = 0;
    try {
        ClientLock lock(client);
        if (client->clientId != nullptr) {
            clientId = client->clientId;
        }
        box = client->state->outbox.box;
    } catch (const std::bad_alloc&) {
        return KAVRO_Error_NoMemory;
    }
    if (!box) {
        ClientState& state = *client->state;
        OutboxOptions options;
        options.folder = state.outboxFolder.c_str();
        options.syncMs = static_cast<uint32_t>(state.outboxSyncMs);
        options.limit = static_cast<uint64_t>(state.outboxLimit);
        options.log = LogOfOutbox;
        options.logContext = client;
        std::unique_ptr<Outbox> opened;
        KAVRO_Error err = Outbox::Open(options, &opened);
        if (err != KAVRO_Error_Success) {
            return err;
        }
        OutboxCounters found;
        opened->Counters(&found);
        try {
            // Making the shared pointer allocates. If that throws, the unique pointer still owns
            // the box and closes it on return.
            box = std::shared_ptr<Outbox>(std::move(opened));
        } catch (const std::bad_alloc&) {
            return KAVRO_Error_NoMemory;
        }
        ClientLock lock(client);
        OutboxFeed& feed = state.outbox;
        if (feed.box) {
            // Both callers must end up with one box, so the one opened here is dropped. recovered
            // stays 0, and only the call that installed its box logs the line below.
            box = feed.box;  // another KAVRO_Connect was first
        } else {
            // A queue limit of 20 gives a window of 20, 1000 gives 64, and 0 or less gives 1, so
            // that at least one record can always move.
            feed.window = std::min(kWindow, static_cast<size_t>(std::max(state.queueLimit, 1)));
            try {
                // Reserved before feed.box is set: a failure leaves the feed without a box, and
                // the next call starts over.
                feed.inFlight.reserve(feed.window);
            } catch (const std::bad_alloc&) {
                return KAVRO_Error_NoMemory;
            }
            feed.box = box;
            feed.freshSession = found.recoveredAtOpen > 0;
            if (feed.freshSession) {
                recovered = found.recoveredAtOpen;
            }
        }
    }
    if (recovered > 0) {
        LogFormatted(client, KAVRO_LogLevel_Info,
                     "Connect: the outbox holds %llu records of an earlier run; the first connection starts a fresh "
                     "session at the broker",
                     static_cast<unsigned long long>(recovered));
    }
    return clientId.empty() ? KAVRO_Error_Success : box->SetClientId(clientId.c_str());
}

// Success means that the message is in the outbox, not that it was sent. It is handed over at once
// if the connection takes records, otherwise by a later feeding. A length of 0 is accepted.
KAVRO_Error StoreMessage(KAVRO_Client* client, const char* topic, const char* message, int messageLength) {
    if (client == nullptr || topic == nullptr || message == nullptr || messageLength < 0) {
        return KAVRO_Error_InvalidArguments;
    }
    std::shared_ptr<Outbox> box;
    std::string clientId;
    KAVRO_Error admitted = KAVRO_Error_Success;
    try {
        ClientLock lock(client);
        const ClientState& state = *client->state;
        // The main connection's admission, without the bound on what the
        // MQTT library holds: the outbox has its own.
        switch (state.life.phase) {
            // Busy stands for the phases in which a table is being replaced or a renewal waits; an
            // ending client answers NoConnectionToServer instead.
            case Phase::ReplacingForRenewal:
            case Phase::RenewalWaiting:
            case Phase::ReplacingForSessionEnd: admitted = KAVRO_Error_Busy; break;
            case Phase::Draining:
            case Phase::Ending: admitted = KAVRO_Error_NoConnectionToServer; break;
            case Phase::Open:
            case Phase::SettingUp:
            case Phase::RenewalConnecting: break;
        }
        bool running = LoopRuns(state.main.state);
        if (admitted == KAVRO_Error_Success && (!running || client->mosq == nullptr || !state.outbox.box)) {
            admitted = KAVRO_Error_NoConnectionToServer;
        }
        if (admitted == KAVRO_Error_Success && client->clientId == nullptr) {
            admitted = KAVRO_Error_InvalidArguments;
        }
        if (admitted == KAVRO_Error_Success) {
            box = state.outbox.box;
            clientId = client->clientId;
        }
    } catch (const std::bad_alloc&) {
        return KAVRO_Error_NoMemory;
    }
    if (admitted != KAVRO_Error_Success) {
        if (admitted == KAVRO_Error_Busy) {
            Count(client->state->counters.refusedBusy);
        }
        return admitted;
    }
    uint64_t sequence = 0;
    // Runs on the copies taken above, without ClientLock. The 2 is the QoS that FeedOnce also
    // publishes with.
    KAVRO_Error err = box->Append(clientId.c_str(), topic, message, static_cast<size_t>(messageLength), 2, &sequence);
    if (err == KAVRO_Error_Busy) {
        Count(client->state->counters.refusedBusy);
    }
    if (err != KAVRO_Error_Success) {
        return err;
    }
    Count(client->state->counters.accepted);
    {
        OutboxFeed& feed = client->state->outbox;
        std::lock_guard<std::mutex> feedLock(feed.lock);
        // The minimum, because two threads can get here out of order: if 8 arrives before 7,
        // firstOwn must still end as 7.
        feed.firstOwn = std::min(feed.firstOwn, sequence);
    }
    LogFormatted(client, KAVRO_LogLevel_Debug, "SendMessage: %.*s", messageLength, message);
    FeedOutbox(client);
    return KAVRO_Error_Success;
}

// One thread feeds at a time, which keeps the records in order. A call that finds a feeding under
// way only sets again and returns; the feeding thread then makes another round on its behalf.
void FeedOutbox(KAVRO_Client* client) {
    std::shared_ptr<Outbox> box;
    {
        ClientLock lock(client);
        OutboxFeed& feed = client->state->outbox;
        if (!feed.box) {
            return;
        }
        if (feed.feeding) {
            feed.again = true;
            return;
        }
        feed.feeding = true;
        feed.again = false;
        box = feed.box;
    }
    std::vector<OutboxRecord> records;
    for (;;) {
        try {
            while (FeedOnce(client, *box, &records)) {
            }
        } catch (const std::bad_alloc&) {
            // What could not be handed over stays in the outbox; the next
            // confirmation or push tries again.
        }
        ClientLock lock(client);
        OutboxFeed& feed = client->state->outbox;
        // again is tested and feeding cleared under the same lock, so a call either sees feeding
        // still set and has its request noticed here, or starts a feeding itself. No request falls
        // in between.
        if (!feed.again) {
            feed.feeding = false;
            return;
        }
        feed.again = false;
    }
}

// Returns false when the id belongs to no stored record of the current table, so the caller can
// treat it as another message's confirmation.
bool ConfirmStored(KAVRO_Client* client, struct mosquitto* mosq, int messageId) {
    OutboxFeed& feed = client->state->outbox;
    std::shared_ptr<Outbox> box;
    uint64_t sequence = 0;
    {
        std::lock_guard<std::mutex> feedLock(feed.lock);
        ClientLock lock(client);
        // Compares the client object as well as the generation, since message ids mean something
        // only within one table: a late confirmation from a replaced one could carry the id of a
        // different record.
        bool current = client->mosq != nullptr && client->mosq->mosq == static_cast<void*>(mosq);
        if (!feed.box || !current || feed.generation != client->state->main.generation) {
            return false;
        }
        auto found = std::find_if(feed.inFlight.begin(), feed.inFlight.end(),
                                  [&](const OutboxFeed::InFlight& entry) { return entry.mid == messageId; });
        if (found == feed.inFlight.end()) {
            return false;
        }
        sequence = found->sequence;
        // Confirmations may come in any order. With id 5 for record 41 and id 6 for record 42, a
        // confirmation of 6 removes 42 and leaves 41 waiting.
        feed.inFlight.erase(found);
        feed.inFlightCount = static_cast<int>(feed.inFlight.size());
        client->state->changed.notify_all();
        box = feed.box;
    }
    box->Confirm(sequence);
    Count(client->state->counters.confirmed);
    // The entry just removed made room in the window, so the next record can go out.
    FeedOutbox(client);
    return true;
}

// Forgets the hand-overs, not the records: with lastHanded at 0 the next feeding reads again from
// the oldest one. Returns how many were forgotten, or 0 when the feed already belongs to another
// generation, whose entries must stay.
int ForgetStoredInFlight(KAVRO_Client* client, unsigned generation) {
    OutboxFeed& feed = client->state->outbox;
    std::lock_guard<std::mutex> feedLock(feed.lock);
    ClientLock lock(client);
    if (feed.generation != generation) {
        return 0;
    }
    int forgotten = static_cast<int>(feed.inFlight.size());
    feed.inFlight.clear();
    feed.lastHanded = 0;
    feed.inFlightCount = 0;
    client->state->changed.notify_all();
    return forgotten;
}

void OutboxTableLost(KAVRO_Client* client) {
    unsigned generation = 0;
    {
        ClientLock lock(client);
        const OutboxFeed& feed = client->state->outbox;
        if (!feed.box || !feed.cleanTable || feed.cleanGeneration != client->state->main.generation) {
            return;
        }
        // Only the number leaves this block. ForgetStoredInFlight takes feed.lock before
        // ClientLock, so ClientLock must be released first, and it compares the generation again
        // in case the table changed in between.
        generation = feed.cleanGeneration;
    }
    (void)ForgetStoredInFlight(client, generation);
}

void EmptyOutbox(KAVRO_Client* client) {
    std::shared_ptr<Outbox> box = BoxOf(client);
    if (!box) {
        return;
    }
    {
        OutboxFeed& feed = client->state->outbox;
        std::lock_guard<std::mutex> feedLock(feed.lock);
        ClientLock lock(client);
        // Cleared before the box is emptied, so a confirmation that still arrives finds no entry
        // and ConfirmStored returns false.
        feed.inFlight.clear();
        feed.lastHanded = 0;
        feed.inFlightCount = 0;
        client->state->changed.notify_all();
    }
    if (box->Empty() == KAVRO_Error_Success) {
        LogMessage(client, KAVRO_LogLevel_Info, "Deprovision: the outbox is emptied");
    }
}

// Without an open box the caller gets freshly initialized counters and no error.
void OutboxCountersOf(KAVRO_Client* client, OutboxCounters* out) {
    *out = OutboxCounters{};
    std::shared_ptr<Outbox> box = BoxOf(client);
    if (box) {
        box->Counters(out);
    }
}

}  // namespace kavro
