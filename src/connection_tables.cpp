// Lifetime of the connection tables. A table leaves the record when a new
// connection replaces it or the client ends, but another thread may still be
// publishing on it, and its network thread may be the very thread that
// replaced it (renewal reconnects from inside a message handler). So a table
// that leaves the record is retired, and destroyed only once no thread uses a
// table and the caller is not a network thread.
#include <stdlib.h>

#include "kavro_internal.h"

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
        ++client_->tablesInUse;
        ++usesOnThisThread;
    }
}

TableUse::TableUse(KAVRO_Client* client, MosquittoInterface* KAVRO_ClientTag::*field) : client_(client) {
    ClientLock lock(client);
    table_ = client->*field;
    if (table_ != nullptr) {
        ++client_->tablesInUse;
        ++usesOnThisThread;
    }
}

TableUse::TableUse(TableUse&& other) noexcept : client_(other.client_), table_(other.table_) { other.table_ = nullptr; }

TableUse::~TableUse() {
    if (table_ == nullptr) {
        return;
    }
    ClientLock lock(client_);
    --client_->tablesInUse;
    --usesOnThisThread;
    pthread_cond_broadcast(&client_->tablesIdle);
}

void RetireTableLocked(KAVRO_Client* client, MosquittoInterface* table) {
    if (table == nullptr) {
        return;
    }
    auto* grown = static_cast<MosquittoInterface**>(realloc(
        client->retiredTables, sizeof(MosquittoInterface*) * static_cast<size_t>(client->retiredTablesCount + 1)));
    if (grown == nullptr) {
        // Without room to keep it, the table stays allocated for good: a
        // small leak is better than freeing what a thread may still use.
        return;
    }
    client->retiredTables = grown;
    client->retiredTables[client->retiredTablesCount++] = table;
}

void ReapRetiredTables(KAVRO_Client* client) {
    if (client == nullptr || OnNetworkThread()) {
        return;
    }
    MosquittoInterface** tables = nullptr;
    int count = 0;
    DestroyMosquittoClientFunction destroy = nullptr;
    {
        ClientLock lock(client);
        if (client->retiredTablesCount == 0) {
            return;
        }
        while (client->tablesInUse > usesOnThisThread) {
            pthread_cond_wait(&client->tablesIdle, &client->clientMutex);
        }
        if (usesOnThisThread > 0) {
            return;  // called from inside a publish; the next call reaps
        }
        tables = client->retiredTables;
        count = client->retiredTablesCount;
        client->retiredTables = nullptr;
        client->retiredTablesCount = 0;
        destroy = client->destroyMosquittoClientFunction;
    }
    for (int i = 0; i < count; ++i) {
        if (destroy != nullptr) {
            destroy(tables[i]);
        }
    }
    free(tables);
}

}  // namespace kavro
