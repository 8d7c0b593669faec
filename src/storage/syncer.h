// SPDX-License-Identifier: MIT
// The process-wide syncer: one thread serves the deadlines of every open
// outbox (a gateway runs a thousand clients; a thread each would be a
// thousand threads that sleep). It starts with the first outbox that needs
// it and is stopped and joined when the last one leaves.
#ifndef KAVRO_STORAGE_SYNCER_H
#define KAVRO_STORAGE_SYNCER_H

#include <chrono>

namespace kavro {

class SyncerClient {
public:
    // Runs on the syncer thread at (or after) the deadline asked for, never
    // under the syncer's lock, never for a client that has left.
    virtual void OnDeadline() = 0;

protected:
    ~SyncerClient() = default;
};

using SyncerClock = std::chrono::steady_clock;

// Joins the syncer: false when its thread cannot be started.
bool JoinSyncer(SyncerClient* client);
// Asks for OnDeadline at `deadline` or earlier (an earlier request stands).
void ScheduleSync(SyncerClient* client, SyncerClock::time_point deadline);
// Leaves: waits for a running OnDeadline of `client` to end, forgets its
// deadline; the last client stops and joins the thread. Never call it from
// OnDeadline.
void LeaveSyncer(SyncerClient* client);

}  // namespace kavro

#endif
