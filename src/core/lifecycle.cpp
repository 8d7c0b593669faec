// SPDX-License-Identifier: MIT
#include "core/lifecycle.h"

#include "core/client_record.h"
#include "core/client_state.h"
#include "core/log.h"

namespace kavro {

namespace {

// Keeps a client's lifecycle phase as a state machine: a table lists the permitted steps, and
// SetPhaseLocked refuses a change that the table lacks. An accepted change goes into a fixed ring
// with the id of its thread, sets or clears the phase's owner and wakes the waiters on the
// client's state. That thread can then collect its steps with TakeOwnStepsLocked, in a form that
// WriteStep logs, while PhaseTraceLocked turns the ring into text. The functions ending in Locked
// take no lock themselves, so the caller must hold the client's. CallInside counts calls under
// that lock and admits none once the phase is Ending.
struct PhaseStep {
    Phase from, to;
    const char* reason;
};

// Every step the lifecycle takes; any other is refused. A change ends by
// going back to Open before the next begins, except where one takes over
// another's wait.
const PhaseStep kPhaseSteps[] = {
    {Phase::Open, Phase::SettingUp, "KAVRO_Connect sets up the main connection"},
    {Phase::SettingUp, Phase::Open, "the main connection is set up (or refused)"},
    {Phase::Open, Phase::Draining, "KAVRO_Disconnect waits for what is held and closes"},
    {Phase::RenewalWaiting, Phase::Draining,
     "KAVRO_Disconnect takes over a renewal's wait; the renewal's files go in place when it closes"},
    {Phase::Draining, Phase::Open, "the main connection is closed"},
    {Phase::Open, Phase::ReplacingForRenewal, "a renewal's new files replace the main connection"},
    {Phase::ReplacingForRenewal, Phase::Open, "the renewal's replacement is done or failed"},
    {Phase::ReplacingForRenewal, Phase::RenewalWaiting,
     "the renewal's files are written and wait for the broker to confirm what is held"},
    {Phase::RenewalWaiting, Phase::ReplacingForRenewal,
     "the last confirmation or the bound: the waiting files replace the main connection"},
    {Phase::RenewalWaiting, Phase::Open, "a deprovisioning forgets the waiting renewal"},
    {Phase::ReplacingForRenewal, Phase::RenewalConnecting,
     "the renewal's new connection runs: its first outcome is the renewal's"},
    {Phase::RenewalConnecting, Phase::Open,
     "the renewal's outcome is told: its new connection's first, or done when a deprovisioning forgets it"},
    {Phase::RenewalConnecting, Phase::ReplacingForRenewal,
     "another renewal replaces the connection before the first one's outcome, which is told done"},
    {Phase::RenewalConnecting, Phase::Draining,
     "KAVRO_Disconnect closes the renewal's new connection before its outcome, which is told done"},
    {Phase::Open, Phase::ReplacingForSessionEnd, "a deprovisioning replaces the main connection by a clean session"},
    {Phase::ReplacingForSessionEnd, Phase::Open, "the clean session's connection is set up (or refused)"},
    {Phase::Open, Phase::Ending, "KAVRO_DeleteClient"},
    {Phase::Draining, Phase::Ending, "KAVRO_DeleteClient ends a disconnection's wait"},
    {Phase::RenewalWaiting, Phase::Ending,
     "KAVRO_DeleteClient takes over a renewal's wait; the renewal's files go in place"},
    {Phase::RenewalConnecting, Phase::Ending, "KAVRO_DeleteClient before the renewal's outcome, which is told done"},
};

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Open: return "Open";
        case Phase::SettingUp: return "SettingUp";
        case Phase::Draining: return "Draining";
        case Phase::ReplacingForRenewal: return "ReplacingForRenewal";
        case Phase::RenewalWaiting: return "RenewalWaiting";
        case Phase::RenewalConnecting: return "RenewalConnecting";
        case Phase::ReplacingForSessionEnd: return "ReplacingForSessionEnd";
        case Phase::Ending: return "Ending";
    }
    // Reached only by a value outside the enumerators, so callers still get a printable string.
    return "?";
}

// Null means the step is forbidden. No row leads from a phase to itself, so repeating the current
// phase is refused too.
const char* PhaseStepReason(Phase from, Phase to) {
    for (const PhaseStep& step : kPhaseSteps) {
        if (step.from == from && step.to == to) {
            return step.reason;
        }
    }
    return nullptr;
}

bool SetPhaseLocked(KAVRO_Client* client, Phase next) {
    Lifecycle& life = client->state->life;
    // Checked before anything changes: a refused step leaves the trace, the owner and the waiters
    // untouched. No row starts from Ending, so that phase is final.
    if (PhaseStepReason(life.phase, next) == nullptr) {
        return false;
    }
    // steps counts every accepted step and is not reduced to the ring's size; the remainder picks
    // the slot, so once the ring is full the oldest step is overwritten.
    Lifecycle::Step& slot = life.trace[life.steps % Lifecycle::kTraceLength];
    if (slot.by != std::thread::id()) {
        --life.unwritten;  // the ring went round before its thread let go
    }
    slot = {life.phase, next, std::this_thread::get_id()};
    ++life.unwritten;
    ++life.steps;
    life.phase = next;
    // In these phases no thread is the owner: the default id equals that of no running thread, so
    // OwnsPhaseLocked is false for every caller.
    const bool ownerless = next == Phase::Open || next == Phase::Ending || next == Phase::RenewalWaiting ||
                           next == Phase::RenewalConnecting;
    life.owner = ownerless ? std::thread::id() : std::this_thread::get_id();
    // Also ends a disconnection's wait when the deletion takes over.
    client->state->changed.notify_all();
    return true;
}

std::string PhaseTraceLocked(KAVRO_Client* client) {
    const Lifecycle& life = client->state->life;
    size_t count = life.steps < Lifecycle::kTraceLength ? life.steps : Lifecycle::kTraceLength;
    std::string text;
    try {
        for (size_t i = life.steps - count; i < life.steps; ++i) {
            // The first test also keeps i - 1 from wrapping when i is 0. Open to SettingUp and
            // back reads "Open -> SettingUp -> Open", each shared phase written once.
            const Lifecycle::Step& step = life.trace[i % Lifecycle::kTraceLength];
            // Steps follow on from one another; a gap shows as a new chain.
            if (i == life.steps - count || life.trace[(i - 1) % Lifecycle::kTraceLength].to != step.from) {
                text += text.empty() ? "" : ", ";
                text += PhaseName(step.from);
            }
            text += " -> ";
            text += PhaseName(step.to);
        }
        // Before the first step there is no chain, so the current phase stands alone.
        if (text.empty()) {
            text = PhaseName(life.phase);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory gives an empty text instead of an exception or a half-built chain.
        text.clear();
    }
    return text;
}

// Copies the caller's steps, oldest first. `out` needs room for kTraceLength entries, as the whole
// ring may belong to one thread.
size_t TakeOwnStepsLocked(KAVRO_Client* client, Lifecycle::Step* out) {
    Lifecycle& life = client->state->life;
    size_t count = 0;
    if (life.unwritten == 0) {
        return 0;
    }
    const std::thread::id self = std::this_thread::get_id();
    size_t inRing = life.steps < Lifecycle::kTraceLength ? life.steps : Lifecycle::kTraceLength;
    for (size_t i = life.steps - inRing; i < life.steps; ++i) {
        Lifecycle::Step& step = life.trace[i % Lifecycle::kTraceLength];
        if (step.by == self) {
            out[count++] = step;
            // Marks the slot as taken: a second call skips it, and SetPhaseLocked does not lower
            // unwritten again when it reuses the slot.
            step.by = std::thread::id();
            --life.unwritten;
        }
    }
    return count;
}

void WriteStep(KAVRO_Client* client, const Lifecycle::Step& step) {
    LogFormatted(client, KAVRO_LogLevel_Debug, "Lifecycle: %s -> %s (%s)", PhaseName(step.from), PhaseName(step.to),
                 PhaseStepReason(step.from, step.to));
}

bool OwnsPhaseLocked(KAVRO_Client* client) { return client->state->life.owner == std::this_thread::get_id(); }

CallInside::CallInside(KAVRO_Client* client) : client_(client) {
    ClientLock lock(client_);
    // The test and the count share one hold of the lock, so no step to Ending can fall between
    // them.
    admitted_ = client_->state->life.phase != Phase::Ending;
    if (admitted_) {
        ++client_->state->life.callsInside;
    }
}

CallInside::~CallInside() {
    // A refused call was never counted, so lowering the count here would take away another call's
    // entry.
    if (!admitted_) {
        return;
    }
    ClientLock lock(client_);
    --client_->state->life.callsInside;
    client_->state->changed.notify_all();
}

}  // namespace kavro
