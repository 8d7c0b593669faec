// SPDX-License-Identifier: MIT
// The two devices of a figure: the library's, provisioned and connected, and
// the bare anchor, connected and subscribed to its own tree in the same way.
#ifndef KAVRO_BENCH_DEVICE_PAIR_H
#define KAVRO_BENCH_DEVICE_PAIR_H

#include <memory>
#include <string>

#include "bare_client.h"
#include "device.h"
#include "stack_devices.h"

namespace bench {

class DevicePair {
public:
    // The bare device's client id, known before it connects.
    static std::string BareId(const std::string& name) { return "bench-" + name + "-bare"; }
    // Identities "bench-<name>-library" and BareId(name).
    bool Start(StackDevices& stack, const std::string& name, BareClient::Handler onBareMessage, std::string* error);

    Device& library() { return *device_; }
    BareClient& bare() { return bare_; }
    const std::string& bareId() const { return bareId_; }  // BareId(name)

private:
    std::unique_ptr<Device> device_;
    BareClient bare_;
    std::string bareId_;
};

}  // namespace bench

#endif
