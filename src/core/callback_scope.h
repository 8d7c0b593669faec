// SPDX-License-Identifier: MIT
// Which thread is running library code for a client right now. A device
// program callback runs below library code that goes on using the client once
// the callback returns; a handler of a connection runs on that connection's
// network thread. Both mark the calling thread for their scope, so that a call
// made from inside can tell: KAVRO_DeleteClient refuses, the log and the
// provisioning report do not re-enter themselves.
#ifndef KAVRO_CORE_CALLBACK_SCOPE_H
#define KAVRO_CORE_CALLBACK_SCOPE_H

#include "kavro_client.h"

namespace kavro {

class CallbackScope {
public:
    // Handler: a connection's handler or a device program callback; Log: an
    // OnLog call; ProvisionReport: an OnProvisionClient call.
    enum Kind { Handler, Log, ProvisionReport };
    CallbackScope(KAVRO_Client* client, Kind kind);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Whether the calling thread is inside any scope, of any client.
    static bool Active();
    // Whether it is inside a scope of `kind` for `client`.
    static bool Inside(KAVRO_Client* client, Kind kind);

private:
    KAVRO_Client* client_;
    Kind kind_;
    CallbackScope* outer_;
};

}  // namespace kavro

#endif
