// SPDX-License-Identifier: MIT
// The library's side of the transport figures: a device program over the
// public interface, whose callbacks count what arrived and when.
#ifndef KAVRO_BENCH_DEVICE_H
#define KAVRO_BENCH_DEVICE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "kavro_client.h"

namespace bench {

// How often something happened, the moment of the last time, and the error
// it came with; waited on from the benchmark's thread.
class Tally {
public:
    void Add(int err);
    int Count();
    // Waits until Count() >= `count`.
    bool WaitFor(int count, std::chrono::milliseconds timeout);
    std::chrono::steady_clock::time_point LastAt();
    int LastError();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    int lastError_ = 0;
    std::chrono::steady_clock::time_point lastAt_;
};

class Device {
public:
    explicit Device(const std::string& configFile);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    KAVRO_Client* client() const { return client_; }
    bool valid() const { return client_ != nullptr; }
    std::string Id() const;

    // KAVRO_ProvisionClient, and for a new device the certificate's arrival.
    bool Provision(std::chrono::milliseconds timeout, std::string* error);
    // KAVRO_Connect and the confirmed subscription.
    bool Connect(std::chrono::milliseconds timeout, std::string* error);

    Tally provisioned;
    Tally connected;
    Tally disconnected;
    Tally pushed;  // OnPushMetricValues
    Tally pinged;  // OnCheckConnection

private:
    KAVRO_Client* client_ = nullptr;
};

}  // namespace bench

#endif
