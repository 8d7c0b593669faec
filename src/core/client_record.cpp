// SPDX-License-Identifier: MIT
#include "core/client_record.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <new>
#include <unordered_set>

#include "core/client_state.h"
#include "core/log.h"
#include "core/owners.h"

namespace kavro {

namespace {

// A wall clock set back (a device that boots with a wrong time and is
// corrected later) must not stretch the checking thread's daily wait.
// More tables than a reap ever finds retired: one per connection replaced.
constexpr size_t kRetiredTablesRoom = 8;

struct LiveClients {
    std::mutex mutex;
    std::unordered_set<const void*> clients;
};

// Never destroyed: a network thread that outlives main() may still ask.
// Built in place, since the first KAVRO_NewClient of a process may meet an
// allocation failure, which must be a code and not an exception.
LiveClients& TheLiveClients() {
    alignas(LiveClients) static unsigned char storage[sizeof(LiveClients)];
    static LiveClients* live = new (storage) LiveClients;
    return *live;
}

bool AddLiveClient(KAVRO_Client* client) {
    LiveClients& live = TheLiveClients();
    try {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.clients.insert(client);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void RemoveLiveClient(KAVRO_Client* client) {
    LiveClients& live = TheLiveClients();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.clients.erase(client);
}

}  // namespace

bool IsLiveClient(const void* pointer) {
    LiveClients& live = TheLiveClients();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.clients.count(pointer) != 0;
}

KAVRO_Client* NewClientRecord(KAVRO_Error* err) {
    auto* client = static_cast<KAVRO_Client*>(calloc(1, sizeof(KAVRO_Client)));
    if (client == nullptr) {
        *err = KAVRO_Error_NoMemory;
        return nullptr;
    }
    // The state's members may allocate as they are built; std::nothrow covers
    // only the object's own memory.
    // Room for the tables retired between two reaps is taken now: retiring
    // one must not need memory.
    try {
        client->state = new ClientState();
        client->state->retiredTables.reserve(kRetiredTablesRoom);
    } catch (const std::bad_alloc&) {
        delete client->state;
        client->state = nullptr;
    }
    if (client->state == nullptr) {
        free(client);
        *err = KAVRO_Error_NoMemory;
        return nullptr;
    }
    if (!AddLiveClient(client)) {
        ReleaseClientRecord(client);
        *err = KAVRO_Error_NoMemory;
        return nullptr;
    }
    *err = KAVRO_Error_Success;
    return client;
}

void ReleaseClientRecord(KAVRO_Client* client) {
    if (client == nullptr) {
        return;
    }
    RemoveLiveClient(client);
    for (char* text : {client->clientId, client->mqttHost, client->caFile, client->certFolder, client->clientName,
                       client->provisionDigest, client->provisionCert}) {
        free(text);
    }
    SecretDeleter{}(client->newKeyContent);
    delete client->state;
    free(client);
}

ClientLock::ClientLock(KAVRO_Client* client) : client_(client), lock_(client->state->mutex) {}

ClientLock::~ClientLock() {
    if (!lock_.owns_lock()) {
        return;
    }
    Lifecycle::Step steps[Lifecycle::kTraceLength];
    const size_t count = TakeOwnStepsLocked(client_, steps);
    lock_.unlock();
    for (size_t i = 0; i < count; ++i) {
        WriteStep(client_, steps[i]);
    }
}

void SetClientIdLocked(KAVRO_Client* client, char* commonName) {
    if (client->clientId != nullptr && commonName != nullptr && strcmp(client->clientId, commonName) == 0) {
        free(commonName);
        return;
    }
    free(client->clientId);
    client->clientId = commonName;
}

void TellRenewal(KAVRO_Client* client, KAVRO_Error err) {
    if (client == nullptr) {
        return;
    }
    ReportTo(client, &KAVRO_ClientTag::OnCertificateRenew, err);
    if (err != KAVRO_Error_Success) {
        Count(client->state->counters.renewalsFailed);
        LogFormatted(client, KAVRO_LogLevel_Error, "Failed to renew the Certificate: error - %d", err);
    }
}

}  // namespace kavro
