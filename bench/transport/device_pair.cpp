// SPDX-License-Identifier: MIT
#include "device_pair.h"

namespace bench {

// Makes both devices' files, provisions and connects the library's device, and then connects the
// bare client to the same broker. The first failure ends it with false, and device_ may still be
// null then, so library() needs a successful Start. The name must be new to the stack, since
// LibraryConfig refuses a folder that exists.
bool DevicePair::Start(StackDevices& stack, const std::string& name, BareClient::Handler onBareMessage,
                       std::string* error) {
    Identity libraryId = stack.Issue("bench-" + name + "-library");
    Identity bareId = stack.Issue(BareId(name));
    std::string config = stack.LibraryConfig(name, &libraryId);
    if (libraryId.certFile.empty() || bareId.certFile.empty() || config.empty()) {
        *error = "cannot make the devices' files";
        return false;
    }
    device_ = std::make_unique<Device>(config);
    if (!device_->valid() || !device_->Provision(std::chrono::seconds(30), error) ||
        !device_->Connect(std::chrono::seconds(30), error)) {
        return false;
    }
    bareId_ = bareId.commonName;
    bare_.OnMessage(std::move(onBareMessage));
    BareClient::Options options;
    options.clientId = bareId_;
    options.host = stack.Host();
    options.port = stack.MainPort();
    options.caFile = stack.CaFile();
    options.certFile = bareId.certFile;
    options.keyFile = bareId.keyFile;
    options.subscriptions = {"/v1.0/" + bareId_ + "/#"};
    return bare_.Connect(options, std::chrono::seconds(30), error);
}

}  // namespace bench
