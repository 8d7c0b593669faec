// SPDX-License-Identifier: MIT
#include "device.h"

namespace bench {

// Turns the library's callbacks into counts that the benchmark's thread can wait on. Device
// creates the client with itself as the callback parameter, and each callback passes its error
// code to one Tally of that Device. Provision and Connect note the count, make the call, then wait
// for the count to rise and check the last error. A mutex in each Tally guards its count, error
// and time together.
void Tally::Add(int err) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    lastError_ = err;
    lastAt_ = now;
    changed_.notify_all();
}

int Tally::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool Tally::WaitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so a count reached earlier returns at once, and a
    // spurious wakeup goes back to waiting for the time left.
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
}

std::chrono::steady_clock::time_point Tally::LastAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAt_;
}

int Tally::LastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

namespace {

// The parameter is the `this` that the constructor gave to KAVRO_NewClient, so a Device must keep
// its address while its client lives.
Device* Of(void* parameter) { return static_cast<Device*>(parameter); }

void OnProvisionClient(KAVRO_Client*, void* parameter, KAVRO_Error err) { Of(parameter)->provisioned.Add(err); }
void OnConnect(KAVRO_Client*, void* parameter, KAVRO_Error err) { Of(parameter)->connected.Add(err); }
void OnDisconnect(KAVRO_Client*, void* parameter, KAVRO_Error err) { Of(parameter)->disconnected.Add(err); }
// The string argument is ignored: pushes are counted together, whatever it holds.
void OnPushMetricValues(KAVRO_Client*, void* parameter, const char*, KAVRO_ApiError err) {
    Of(parameter)->pushed.Add(err);
}
void OnCheckConnection(KAVRO_Client*, void* parameter, KAVRO_ApiError err) { Of(parameter)->pinged.Add(err); }

}  // namespace

Device::Device(const std::string& configFile) {
    KAVRO_Error err = KAVRO_Error_Unknown;
    client_ = KAVRO_NewClient(configFile.c_str(), this, &err);
    // On failure client_ stays null and valid() returns false; no callbacks are set.
    if (client_ == nullptr) {
        return;
    }
    KAVRO_ProvisionClientCallbackSet(client_, OnProvisionClient);
    KAVRO_ConnectCallbackSet(client_, OnConnect);
    KAVRO_DisconnectCallbackSet(client_, OnDisconnect);
    KAVRO_PushMetricValuesCallbackSet(client_, OnPushMetricValues);
    KAVRO_CheckConnectionCallbackSet(client_, OnCheckConnection);
}

Device::~Device() {
    if (client_ != nullptr) {
        // Runs before the Tally members are destroyed, so they still exist while the client is
        // being deleted.
        KAVRO_DeleteClient(client_);
    }
}

std::string Device::Id() const {
    const char* id = client_ != nullptr ? KAVRO_GetClientId(client_) : nullptr;
    return id != nullptr ? id : "";
}

bool Device::Provision(std::chrono::milliseconds timeout, std::string* error) {
    // Taken before the call, because the callback may run before WaitFor is reached. With 2
    // earlier results, the wait is for a third, so an old one cannot pass for this one.
    int before = provisioned.Count();
    KAVRO_Error err = KAVRO_ProvisionClient(client_);
    // An identity that is already there counts as success, without waiting for a callback.
    if (err == KAVRO_Error_AlreadyProvisioned) {
        return true;
    }
    if (err != KAVRO_Error_Success) {
        *error = "KAVRO_ProvisionClient gave " + std::to_string(err);
        return false;
    }
    if (!provisioned.WaitFor(before + 1, timeout) || provisioned.LastError() != KAVRO_Error_Success) {
        *error = "OnProvisionClient: " + std::to_string(provisioned.LastError());
        return false;
    }
    return true;
}

bool Device::Connect(std::chrono::milliseconds timeout, std::string* error) {
    // Counted before the call as in Provision, so a second Connect on the same Device waits for
    // its own callback.
    int before = connected.Count();
    KAVRO_Error err = KAVRO_Connect(client_);
    if (err != KAVRO_Error_Success) {
        *error = "KAVRO_Connect gave " + std::to_string(err);
        return false;
    }
    if (!connected.WaitFor(before + 1, timeout) || connected.LastError() != KAVRO_Error_Success) {
        *error = "OnConnect: " + std::to_string(connected.LastError());
        return false;
    }
    return true;
}

}  // namespace bench
