// SPDX-License-Identifier: MIT
// stats: the client's counters after one connection attempt, as JSON.
#include <cstdio>

#include "commands.h"
#include "json.h"

namespace kavro_device {

namespace {

// Runs the stats command: it loads the provisioned device, starts a connection, waits for one
// connection event or the deadline, then takes a snapshot of the client's counters and prints it
// as JSON. Stats drives these steps, StatsObject turns the snapshot into an object, and the
// function below gives the link state its word, with "unknown" for a value outside the listed
// ones.
const char* LinkStateName(int32_t state) {
    switch (state) {
        case KAVRO_LinkState_Idle: return "idle";
        case KAVRO_LinkState_Connecting: return "connecting";
        case KAVRO_LinkState_Connected: return "connected";
        case KAVRO_LinkState_Lost: return "lost";
        case KAVRO_LinkState_Stopping: return "stopping";
    }
    return "unknown";
}

Json StatsObject(const KAVRO_Stats& s) {
    Json out = NewObject();
    // A borrowed pointer for the Put calls; `out` keeps the ownership and passes it to the caller.
    json_object* o = out.get();
    PutText(o, "linkState", LinkStateName(s.linkState));
    PutNumber(o, "connectionsMade", static_cast<int64_t>(s.connectionsMade));
    PutNumber(o, "connectionLosses", static_cast<int64_t>(s.connectionLosses));
    PutNumber(o, "failedAttempts", static_cast<int64_t>(s.failedAttempts));
    PutText(o, "lastFailureCode", KAVRO_ErrorName(static_cast<KAVRO_Error>(s.lastFailureCode)));
    PutNumber(o, "lastFailureTime", s.lastFailureTime);
    PutNumber(o, "accepted", static_cast<int64_t>(s.accepted));
    PutNumber(o, "confirmed", static_cast<int64_t>(s.confirmed));
    PutNumber(o, "refusedBusy", static_cast<int64_t>(s.refusedBusy));
    PutNumber(o, "heldInMemory", static_cast<int64_t>(s.heldInMemory));
    PutNumber(o, "outboxRecords", static_cast<int64_t>(s.outboxRecords));
    PutNumber(o, "outboxBytes", static_cast<int64_t>(s.outboxBytes));
    PutNumber(o, "oldestWaitingMs", static_cast<int64_t>(s.oldestWaitingMs));
    PutNumber(o, "syncs", static_cast<int64_t>(s.syncs));
    PutNumber(o, "outboxWriteErrors", static_cast<int64_t>(s.outboxWriteErrors));
    PutNumber(o, "corruptRecordsSkipped", static_cast<int64_t>(s.corruptRecordsSkipped));
    PutNumber(o, "resentAfterRestart", static_cast<int64_t>(s.resentAfterRestart));
    PutNumber(o, "certificateExpiry", s.certificateExpiry);
    PutNumber(o, "renewalsDone", static_cast<int64_t>(s.renewalsDone));
    PutNumber(o, "renewalsFailed", static_cast<int64_t>(s.renewalsFailed));
    return out;
}

}  // namespace

// The counters are the client's own, so the command connects first (an
// outbox left by an earlier run is opened and its delivery begins); a
// connection that does not come about within the time-out is what the
// counters then show, not a failure of the command.
int Stats(Session& session) {
    int status = session.LoadProvisioned();
    if (status != kProceed) {
        return status;
    }
    KAVRO_Client* client = session.device.Client();
    // Called directly and not through Session::Connect, which would end the command when no
    // connection comes about. An error returned at once by this call still ends it, with status 3.
    KAVRO_Error err = KAVRO_Connect(client);
    if (err != KAVRO_Error_Success) {
        return session.output.FailLibrary(Status::Failed, err, "KAVRO_Connect");
    }
    // Fixed once before the loop, so events of other kinds, which are dropped, do not prolong the
    // wait.
    Mailbox::Clock::time_point deadline = session.Deadline();
    for (Event event;;) {
        Mailbox::Wait wait = session.mailbox.Next(deadline, &event);
        if (wait == Mailbox::Wait::Interrupted) {
            return session.output.Interrupted(session.mailbox.Signal());
        }
        // The time-out is tested first, so `event` is read only when one has arrived. Its outcome
        // is not examined, since the counters are printed either way.
        if (wait == Mailbox::Wait::TimedOut || event.kind == Kind::Connect) {
            break;
        }
    }
    KAVRO_Stats stats{};
    err = KAVRO_GetStats(client, &stats, sizeof stats);
    if (err != KAVRO_Error_Success) {
        return session.output.FailLibrary(Status::Failed, err, "KAVRO_GetStats");
    }
    Json counters = StatsObject(stats);
    // Serialised before `counters` is moved into `fields`. The same JSON is thus the plain output,
    // while --json nests it under "stats".
    std::string text = Serialise(counters.get());
    Json fields = NewObject();
    PutJson(fields.get(), "stats", std::move(counters));
    return session.output.Done(std::move(fields), text);
}

}  // namespace kavro_device
