// SPDX-License-Identifier: MIT
// The steps of the lifecycle that the library takes, one named operation
// each: every change of the phase outside the tests goes through one of
// these, so what moves the phase, and why, reads in one file. Each takes the
// step through SetPhaseLocked (core/lifecycle.h) and changes nothing else.
// See src/README.md, "The lifecycle".
#ifndef KAVRO_CORE_LIFECYCLE_OPERATIONS_H
#define KAVRO_CORE_LIFECYCLE_OPERATIONS_H

#include "core/lifecycle.h"
#include "kavro_client.h"

namespace kavro {

// All of these are called under ClientLock, except EndPhase, which takes it.

// Open -> SettingUp: KAVRO_Connect sets up the main connection. The caller
// has found the client in Open.
void BeginSettingUpLocked(KAVRO_Client* client);

// Open -> Draining: KAVRO_Disconnect waits for what is held and closes.
// False, with nothing changed, unless the client is in Open.
bool BeginDrainingLocked(KAVRO_Client* client);
// Draining -> Open: the main connection is closed. Nothing when a deletion
// took the disconnection over meanwhile.
void EndDrainingLocked(KAVRO_Client* client);

// Open or Draining -> Ending: KAVRO_DeleteClient (a disconnection's wait
// ends with it). False, with nothing changed, from any other phase.
bool BeginEndingLocked(KAVRO_Client* client);

// Open -> ReplacingForRenewal: a renewal's new files replace the main
// connection, one renewal at a time. False, with nothing changed, unless
// the client is in Open.
bool BeginRenewalLocked(KAVRO_Client* client);
// ReplacingForRenewal -> RenewalWaiting: the new files are written and wait,
// without an owner, for the broker to confirm what is held.
void BeginRenewalWaitLocked(KAVRO_Client* client);
// RenewalWaiting -> ReplacingForRenewal: the last confirmation or the bound;
// the calling thread puts the waiting files in place and owns the
// replacement. The caller has found the client in RenewalWaiting.
void EndRenewalWaitLocked(KAVRO_Client* client);
// RenewalWaiting -> Draining (KAVRO_Disconnect) or Ending
// (KAVRO_DeleteClient): the caller takes the renewal's wait over. False,
// with nothing changed, unless a renewal waits.
bool TakeOverRenewalWaitLocked(KAVRO_Client* client, Phase next);
// RenewalWaiting -> Open: a deprovisioning forgets the waiting renewal.
// False, with nothing changed, unless a renewal waits.
bool AbandonRenewalWaitLocked(KAVRO_Client* client);
// The end of a renewal's replacement, by its owner: ReplacingForRenewal ->
// RenewalConnecting while the new connection's first outcome is still the
// renewal's to hear, -> Open otherwise (the replacement failed, or the
// outcome came first). Nothing unless the client is in ReplacingForRenewal.
// Takes ClientLock.
void EndRenewalReplacement(KAVRO_Client* client);
// RenewalConnecting -> Open: the renewal's outcome is told (the new
// connection's first, or "done" when a deprovisioning forgets it); the
// connection's later outcomes are the device program's. False, with nothing
// changed, unless the client is in RenewalConnecting.
bool EndRenewalReportLocked(KAVRO_Client* client);
// RenewalConnecting -> Draining (KAVRO_Disconnect), Ending
// (KAVRO_DeleteClient) or ReplacingForRenewal (another renewal): the caller
// closes the renewal's connection before its outcome and tells the renewal
// done (its files are in place). False, with nothing changed, unless the
// client is in RenewalConnecting.
bool TakeOverRenewalReportLocked(KAVRO_Client* client, Phase next);

// Open -> ReplacingForSessionEnd: a deprovisioning replaces the main
// connection by a clean session. The caller has found the client in Open.
void BeginSessionEndLocked(KAVRO_Client* client);

// Back to Open from `phase` (a set-up, a replacement), if the client is
// still in it. Takes ClientLock.
void EndPhase(KAVRO_Client* client, Phase phase);

}  // namespace kavro

#endif
