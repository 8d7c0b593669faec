// SPDX-License-Identifier: MIT
// The process-wide checking thread: one thread serves every client's daily
// expiry checks and renewal timers (a gateway runs a thousand clients; a
// thread each would be a thousand threads that sleep for a day). It starts
// with the first client whose checks run and ends with the last one's stop,
// so a process that makes no client, or forks before making one, has none.
//
// One client's work runs at a time: a check that blocks or takes long (a
// device program's callback of its own, a log callback that waits) delays the
// other clients' checks and timers until it returns. A client's stop waits
// only for that client's work, never for another's.
//
// Each client has at most one time in the queue, the earlier of its next
// check and its renewal's timer (ClientState::CheckingThread), set under the
// client's lock; the work itself is the client's `checksDue` handler.
#ifndef KAVRO_CORE_CHECKER_H
#define KAVRO_CORE_CHECKER_H

#include <chrono>
#include <thread>

#include "kavro_client.h"

namespace kavro {

using CheckerClock = std::chrono::steady_clock;

// Joins the checking thread, starting it with the first client: false when
// it cannot be started.
bool JoinChecker();
// Leaves it: the last one ends the thread, joined at once when it is idle;
// while it still runs a client's work (the last stop came from inside that
// work, or the work of a client that stopped from inside it goes on), it
// ends by itself when that work returns.
void LeaveChecker();

// Puts the client's time in the queue, in place of an earlier one: the
// earlier of its next check and its renewal's timer. Call under ClientLock
// while the client's checks run (the lock of the checking thread is taken
// inside the client's; never the other way round).
void ScheduleChecksLocked(KAVRO_Client* client);
// Sets the renewal's timer to `due` (and the client's time with it while its
// checks run). Call under ClientLock.
void ArmRenewalTimerLocked(KAVRO_Client* client, CheckerClock::time_point due);
// Takes the client out of the queue and waits for its work under way to end,
// unless the calling thread is that work (a callback of its own). Not under
// ClientLock: the work takes it.
void ForgetChecks(KAVRO_Client* client);
// The calling thread is the checking thread running `client`'s work.
bool InChecksOf(KAVRO_Client* client);
// The checking thread's id; none while no thread runs.
std::thread::id CheckerThreadId();

}  // namespace kavro

#endif
