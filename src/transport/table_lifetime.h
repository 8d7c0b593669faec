// SPDX-License-Identifier: MIT
// Lifetime of the connection tables. A table leaves the record when a new
// connection replaces it or the client ends, but another thread may still be
// publishing on it, and its network thread may be the very thread that
// replaced it (renewal reconnects from inside a message handler). So a table
// that leaves the record is retired, and destroyed only once no thread uses a
// table and the caller is not a network thread.
#ifndef KAVRO_TRANSPORT_TABLE_LIFETIME_H
#define KAVRO_TRANSPORT_TABLE_LIFETIME_H

#include "core/client_record.h"
#include "transport/mosquitto_interface.h"

namespace kavro {

// A connection table of the record held for use outside the client's lock:
// while any TableUse exists, no table taken out of the record is destroyed.
// Pick the table under the lock in the constructor; get() may be null.
class TableUse {
public:
    // The table in `field` (mosq or mosqProvision).
    TableUse(KAVRO_Client* client, MosquittoInterface* KAVRO_ClientTag::*field);
    // `table` of a record whose ClientLock the caller holds.
    struct Locked {};
    TableUse(KAVRO_Client* client, MosquittoInterface* table, Locked);
    TableUse(TableUse&& other) noexcept;
    TableUse(const TableUse&) = delete;
    TableUse& operator=(const TableUse&) = delete;
    TableUse& operator=(TableUse&&) = delete;
    ~TableUse();
    MosquittoInterface* get() const { return table_; }

private:
    KAVRO_Client* client_;
    MosquittoInterface* table_;
};

// Keeps `table` (may be null) for destruction once no thread uses a table.
// Call under ClientLock, after the record no longer points to it.
void RetireTableLocked(KAVRO_Client* client, MosquittoInterface* table);

// Destroys the retired tables once no other thread uses a table. Does nothing
// on a network thread of the library, where the table being destroyed could be
// the one whose loop is running this very code; a later call (at the latest
// KAVRO_DeleteClient) releases them. Must not be called under ClientLock.
void ReapRetiredTables(KAVRO_Client* client);

// Whether the calling thread is a network thread of a default connection
// table (set by the table's loop).
bool OnNetworkThread();
void MarkNetworkThread();

}  // namespace kavro

#endif
