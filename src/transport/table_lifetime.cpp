// SPDX-License-Identifier: MIT
#include "transport/table_lifetime.h"

#include <new>
#include <utility>
#include <vector>

#include "core/client_state.h"

namespace kavro {

namespace {

thread_local bool onNetworkThread = false;
// Tables this thread holds (a callback that runs inside a publish may call
// back into the library; it must not wait for itself).
thread_local int usesOnThisThread = 0;

}  // namespace

bool OnNetworkThread() { return onNetworkThread; }
void MarkNetworkThread() { onNetworkThread = true; }

TableUse::TableUse(KAVRO_Client* client, MosquittoInterface* table, Locked) : client_(client), table_(table) {
    if (table_ != nullptr) {
        ++client_->state->tablesInUse;
        ++usesOnThisThread;
    }
}

TableUse::TableUse(KAVRO_Client* client, MosquittoInterface* KAVRO_ClientTag::*field)
    : TableUse(client, nullptr, Locked{}) {
    ClientLock lock(client);
    table_ = client->*field;
    if (table_ != nullptr) {
        ++client_->state->tablesInUse;
        ++usesOnThisThread;
    }
}

TableUse::TableUse(TableUse&& other) noexcept : client_(other.client_), table_(other.table_) { other.table_ = nullptr; }

TableUse::~TableUse() {
    if (table_ == nullptr) {
        return;
    }
    ClientLock lock(client_);
    --client_->state->tablesInUse;
    --usesOnThisThread;
    client_->state->changed.notify_all();
}

void RetireTableLocked(KAVRO_Client* client, MosquittoInterface* table) {
    if (table == nullptr) {
        return;
    }
    // The awaited id was that connection's; no later connection's delivery
    // may complete it.
    if (client->state->awaitedTable == table) {
        client->state->awaitedTable = nullptr;
        client->messageId = 0;
    }
    try {
        client->state->retiredTables.push_back(table);
    } catch (const std::bad_alloc&) {
        // Without room to keep it, the table stays allocated for good: a
        // small leak is better than freeing what a thread may still use.
    }
}

void ReapRetiredTables(KAVRO_Client* client) {
    if (client == nullptr || OnNetworkThread()) {
        return;
    }
    std::vector<MosquittoInterface*> tables;
    DestroyMosquittoClientFunction destroy = nullptr;
    {
        ClientLock lock(client);
        ClientState& state = *client->state;
        if (state.retiredTables.empty()) {
            return;
        }
        state.changed.wait(lock.held(), [&] { return state.tablesInUse <= usesOnThisThread; });
        if (usesOnThisThread > 0) {
            return;  // called from inside a publish; the next call reaps
        }
        tables.swap(state.retiredTables);
        destroy = client->destroyMosquittoClientFunction;
    }
    for (MosquittoInterface* table : tables) {
        if (destroy != nullptr) {
            destroy(table);
        }
    }
    // The room goes back, so that retiring a table needs no allocation (out
    // of memory, the push_back above would have to leak the table).
    tables.clear();
    ClientLock lock(client);
    if (client->state->retiredTables.empty()) {
        client->state->retiredTables.swap(tables);
    }
}

}  // namespace kavro
