// SPDX-License-Identifier: MIT
// The client's lifecycle: one phase per client for the changes of its main
// connection that exclude one another (setting it up, a disconnection, a
// replacement for a renewal or for a session's end, the deletion), changed
// only by SetPhaseLocked, which refuses any step that kPhaseSteps does not
// list and keeps the last few steps for the log. The steps the library
// takes are named in core/lifecycle_operations.h. See src/README.md,
// "The lifecycle".
#ifndef KAVRO_CORE_LIFECYCLE_H
#define KAVRO_CORE_LIFECYCLE_H

#include <array>
#include <string>
#include <thread>

#include "kavro_client.h"

namespace kavro {

// Open: no exclusive change under way (the connection may be idle, up, lost
// or reconnecting). SettingUp: KAVRO_Connect sets up the main table.
// Draining: KAVRO_Disconnect waits for the broker's confirmations and closes.
// ReplacingForRenewal: a renewal writes its new files and replaces the main
// connection with them. RenewalWaiting: the new files are written and wait,
// without an owner, for the main connection to hold nothing (or for the
// bound). RenewalConnecting: the renewal's files are in place and its new
// connection runs, without an owner, until its first outcome tells the
// renewal's (requests are taken as in Open). ReplacingForSessionEnd: a
// deprovisioning replaces it by a clean session. Ending: KAVRO_DeleteClient
// has begun.
enum class Phase {
    Open,
    SettingUp,
    Draining,
    ReplacingForRenewal,
    RenewalWaiting,
    RenewalConnecting,
    ReplacingForSessionEnd,
    Ending
};
constexpr int kPhaseCount = 8;

const char* PhaseName(Phase phase);
// Why `from` may go to `to`, or null when the table refuses the step.
const char* PhaseStepReason(Phase from, Phase to);

struct Lifecycle {
    Phase phase = Phase::Open;
    // The thread that runs the phase's operation (none in Open, Ending,
    // RenewalWaiting and RenewalConnecting): a call of its own from inside that operation (a log
    // line's callback) must not wait for itself.
    std::thread::id owner;
    // Exported calls that may wait (connect, disconnect) and are inside now:
    // the deletion waits for them to leave. Every step and every leave
    // signals the client's condition (ClientState::changed).
    int callsInside = 0;
    // The last steps, oldest first once the ring has gone round. Each step
    // is also a debug line, written by the thread that took it once it lets
    // the client's lock go (ClientLock): that thread is one the deletion waits
    // for, so the client is still there; another thread, whose release could
    // come after the deletion, never writes it.
    struct Step {
        Phase from, to;
        // The thread that took the step, until it has written it (then none).
        std::thread::id by;
    };
    static constexpr size_t kTraceLength = 8;
    std::array<Step, kTraceLength> trace{};
    size_t steps = 0;
    // Steps in the ring not written yet.
    int unwritten = 0;
};

// Takes the step to `next` when the table lists it, with the calling thread
// as the new phase's owner (none for Open, Ending, RenewalWaiting and
// RenewalConnecting);
// false, with nothing changed, otherwise. The only way the phase or its
// owner changes. Call under ClientLock.
bool SetPhaseLocked(KAVRO_Client* client, Phase next);
// The last steps as "Open -> Draining -> Open" (a gap between two steps
// starts a new chain after ", "). Call under ClientLock.
std::string PhaseTraceLocked(KAVRO_Client* client);
// Moves the steps that the calling thread took and has not written yet into
// `out` (oldest first) and marks them written; their number. Under ClientLock.
size_t TakeOwnStepsLocked(KAVRO_Client* client, Lifecycle::Step* out);
// Writes a step as a debug line ("Lifecycle: Open -> SettingUp (why)"). No
// lock held.
void WriteStep(KAVRO_Client* client, const Lifecycle::Step& step);
// Whether the calling thread runs the current phase's operation. Under ClientLock.
bool OwnsPhaseLocked(KAVRO_Client* client);

// An exported call that may wait, counted while it is inside the library, so
// that KAVRO_DeleteClient waits for it to leave; refused (admitted() false)
// once the deletion has begun.
class CallInside {
public:
    explicit CallInside(KAVRO_Client* client);
    ~CallInside();
    CallInside(const CallInside&) = delete;
    CallInside& operator=(const CallInside&) = delete;
    bool admitted() const { return admitted_; }

private:
    KAVRO_Client* client_;
    bool admitted_ = false;
};

}  // namespace kavro

#endif
