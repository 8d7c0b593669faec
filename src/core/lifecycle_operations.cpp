// SPDX-License-Identifier: MIT
#include "core/lifecycle_operations.h"

#include "core/client_record.h"
#include "core/client_state.h"

namespace kavro {

// Each function here asks for one step of the client's phase, and the phase is tested and changed
// under a single hold of the client's lock. Those returning bool test the starting phase first, so
// false tells the caller to choose another path. The plain Begin steps and EndRenewalWaitLocked
// drop SetPhaseLocked's result, so their callers must already know the phase.
void BeginSettingUpLocked(KAVRO_Client* client) { (void)SetPhaseLocked(client, Phase::SettingUp); }

bool BeginDrainingLocked(KAVRO_Client* client) {
    return client->state->life.phase == Phase::Open && SetPhaseLocked(client, Phase::Draining);
}

void EndDrainingLocked(KAVRO_Client* client) {
    // If BeginEndingLocked has moved Draining to Ending, the test fails and Ending stays.
    if (client->state->life.phase == Phase::Draining) {
        (void)SetPhaseLocked(client, Phase::Open);
    }
}

bool BeginEndingLocked(KAVRO_Client* client) {
    const Phase phase = client->state->life.phase;
    // A renewal in RenewalWaiting or RenewalConnecting gives false here; the deletion reaches
    // Ending from those through the TakeOver functions.
    return (phase == Phase::Open || phase == Phase::Draining) && SetPhaseLocked(client, Phase::Ending);
}

bool BeginRenewalLocked(KAVRO_Client* client) {
    return client->state->life.phase == Phase::Open && SetPhaseLocked(client, Phase::ReplacingForRenewal);
}

void BeginRenewalWaitLocked(KAVRO_Client* client) { (void)SetPhaseLocked(client, Phase::RenewalWaiting); }

void EndRenewalWaitLocked(KAVRO_Client* client) { (void)SetPhaseLocked(client, Phase::ReplacingForRenewal); }

bool TakeOverRenewalWaitLocked(KAVRO_Client* client, Phase next) {
    return client->state->life.phase == Phase::RenewalWaiting && SetPhaseLocked(client, next);
}

bool AbandonRenewalWaitLocked(KAVRO_Client* client) {
    return client->state->life.phase == Phase::RenewalWaiting && SetPhaseLocked(client, Phase::Open);
}

void EndRenewalReplacement(KAVRO_Client* client) {
    ClientLock lock(client);
    if (client->state->life.phase != Phase::ReplacingForRenewal) {
        return;
    }
    // Read under the same lock as the step: Renewal leads to RenewalConnecting, Device to Open.
    const bool untold = client->state->main.firstReport == FirstReport::Renewal;
    (void)SetPhaseLocked(client, untold ? Phase::RenewalConnecting : Phase::Open);
}

bool EndRenewalReportLocked(KAVRO_Client* client) { return TakeOverRenewalReportLocked(client, Phase::Open); }

bool TakeOverRenewalReportLocked(KAVRO_Client* client, Phase next) {
    // The step comes before firstReport changes, so a refused step leaves the outcome with the
    // renewal.
    if (client->state->life.phase != Phase::RenewalConnecting || !SetPhaseLocked(client, next)) {
        return false;
    }
    // The connection's later outcomes are the device program's.
    client->state->main.firstReport = FirstReport::Device;
    return true;
}

void BeginSessionEndLocked(KAVRO_Client* client) { (void)SetPhaseLocked(client, Phase::ReplacingForSessionEnd); }

void EndPhase(KAVRO_Client* client, Phase phase) {
    ClientLock lock(client);
    if (client->state->life.phase == phase) {
        (void)SetPhaseLocked(client, Phase::Open);
    }
}

}  // namespace kavro
