// SPDX-License-Identifier: MIT
#include "core/client_state.h"

#include "core/client_record.h"

namespace kavro {

namespace {

ConnectionState& Of(KAVRO_Client* client, Link link) {
    return link == Link::Main ? client->state->main : client->state->provisioning;
}

// The public record reports the state by its number.
static_assert(static_cast<int>(LinkState::Idle) == KAVRO_LinkState_Idle &&
                  static_cast<int>(LinkState::Connecting) == KAVRO_LinkState_Connecting &&
                  static_cast<int>(LinkState::Connected) == KAVRO_LinkState_Connected &&
                  static_cast<int>(LinkState::Lost) == KAVRO_LinkState_Lost &&
                  static_cast<int>(LinkState::Stopping) == KAVRO_LinkState_Stopping,
              "LinkState and KAVRO_LinkState agree");

// The steps a connection can take; staying where it is is always allowed.
bool Allowed(LinkState from, LinkState to) {
    if (from == to) {
        return true;
    }
    switch (to) {
        // A new loop may start while the old one is still being stopped (a
        // connect from inside OnDisconnect).
        case LinkState::Connecting: return from == LinkState::Idle || from == LinkState::Stopping;
        case LinkState::Connected: return from == LinkState::Connecting || from == LinkState::Lost;
        case LinkState::Lost: return from == LinkState::Connected;
        case LinkState::Stopping: return LoopRuns(from);
        // A loop that could not start.
        case LinkState::Idle: return from == LinkState::Stopping || from == LinkState::Connecting;
    }
    return false;
}

}  // namespace

bool SetLinkStateLocked(KAVRO_Client* client, Link link, LinkState next) {
    ConnectionState& connection = Of(client, link);
    if (!Allowed(connection.state, next)) {
        return false;
    }
    LinkState previous = connection.state;
    connection.state = next;
    if (link == Link::Main) {
        client->state->changed.notify_all();
        Counters& counters = client->state->counters;
        if (next == LinkState::Connected && previous != LinkState::Connected) {
            Count(counters.connectionsMade);
        } else if (next == LinkState::Lost && previous == LinkState::Connected) {
            Count(counters.connectionLosses);
        }
    }
    return true;
}

LinkState LinkStateLocked(KAVRO_Client* client, Link link) { return Of(client, link).state; }

bool LoopRuns(LinkState state) {
    return state == LinkState::Connecting || state == LinkState::Connected || state == LinkState::Lost;
}

bool LoopRunsLocked(KAVRO_Client* client, Link link) { return LoopRuns(Of(client, link).state); }

}  // namespace kavro
