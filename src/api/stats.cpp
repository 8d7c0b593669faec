// SPDX-License-Identifier: MIT
// KAVRO_GetStats: the client's counters, copied into the caller's record up to
// the size the caller knows.
#include <string.h>

#include <algorithm>

#include "core/client_record.h"
#include "core/client_state.h"
#include "transport/outbox_feed.h"

namespace {

uint64_t Read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

KAVRO_Error KAVRO_GetStats(KAVRO_Client* client, KAVRO_Stats* stats, size_t size) {
    if (client == nullptr || stats == nullptr || size < sizeof stats->size) {
        return KAVRO_Error_InvalidArguments;
    }
    KAVRO_Stats now;
    memset(&now, 0, sizeof now);
    const kavro::Counters& counters = client->state->counters;
    {
        // The connection's state and what it holds change under the client's
        // lock; no callback runs under it, so taking it here is safe anywhere.
        kavro::ClientLock lock(client);
        now.linkState = static_cast<int32_t>(client->state->main.state);
        now.heldInMemory = static_cast<uint64_t>(std::max(client->state->main.held, 0)) +
                           static_cast<uint64_t>(std::max(client->state->outbox.inFlightCount, 0));
    }
    kavro::OutboxCounters outbox;
    kavro::OutboxCountersOf(client, &outbox);
    now.outboxRecords = outbox.recordsWaiting;
    now.outboxBytes = outbox.bytesOnDisk;
    now.oldestWaitingMs = outbox.oldestWaitingAgeMs;
    now.syncs = outbox.syncs;
    now.outboxWriteErrors = outbox.writeErrors;
    now.corruptRecordsSkipped = outbox.corruptSkipped;
    now.connectionsMade = Read(counters.connectionsMade);
    now.connectionLosses = Read(counters.connectionLosses);
    now.failedAttempts = Read(counters.failedAttempts);
    now.lastFailureCode = counters.lastFailureCode.load(std::memory_order_relaxed);
    now.lastFailureTime = counters.lastFailureTime.load(std::memory_order_relaxed);
    now.accepted = Read(counters.accepted);
    now.confirmed = Read(counters.confirmed);
    now.refusedBusy = Read(counters.refusedBusy);
    now.resentAfterRestart = Read(counters.resentAfterRestart);
    now.certificateExpiry = counters.certificateExpiry.load(std::memory_order_relaxed);
    now.renewalsDone = Read(counters.renewalsDone);
    now.renewalsFailed = Read(counters.renewalsFailed);

    size_t filled = std::min(size, sizeof now);
    now.size = static_cast<uint32_t>(filled);
    memcpy(stats, &now, filled);
    return KAVRO_Error_Success;
}
