// SPDX-License-Identifier: MIT
// One run of the tool: the options, the client, the output, and the waits
// for the library's callbacks, each bounded by the time-out.
#ifndef KAVRO_DEVICE_SESSION_H
#define KAVRO_DEVICE_SESSION_H

#include <functional>
#include <string>

#include "device.h"
#include "device_files.h"
#include "mailbox.h"
#include "options.h"
#include "output.h"

namespace kavro_device {

// A step's result that means "go on"; any other value is the exit status
// of the command, its output already written.
constexpr int kProceed = -1;

class Session {
public:
    Session(const Options& options, Mailbox& mailbox);

    const Options& options;
    Mailbox& mailbox;
    Output output;
    Device device;
    DeviceFiles files;
    bool connected = false;  // Connect has succeeded

    // Reads the configuration and creates the client.
    int Create();
    // Create, then the client id from the stored certificate (a device that
    // is not provisioned ends the command with Status::NotProvisioned).
    int LoadProvisioned();
    // LoadProvisioned, then the main connection, up and subscribed (once).
    int Connect();
    // Connect, then `send` on the connected client; a code other than
    // success ends the command, naming `call`.
    int Send(const char* call, const std::function<KAVRO_Error(KAVRO_Client*)>& send);
    // Waits for the outcome of provisioning that KAVRO_ProvisionClient has
    // sent out.
    int AwaitProvisioning();

    // Waits for the first event of `kind` that `accept` takes (any when
    // `accept` is empty); others are dropped. kProceed with `event` set, or
    // the exit status of a time-out or an interruption, naming `what`.
    int Await(Kind kind, const std::string& what, Event* event,
              const std::function<bool(const Event&)>& accept = nullptr);
    // Await, then the agent's verdict: kProceed for success, else the exit
    // status of the error reply.
    int AwaitReply(Kind kind, const std::string& what, Event* event,
                   const std::function<bool(const Event&)>& accept = nullptr);

    // The exit status of a wait that ended without an event.
    int FailWait(Mailbox::Wait wait, const std::string& what);
    Mailbox::Clock::time_point Deadline() const;
    // "10 s", "2.5 s"
    std::string TimeoutText() const;
};

}  // namespace kavro_device

#endif
