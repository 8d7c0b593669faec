// SPDX-License-Identifier: MIT
// The agent's side for the transport benchmarks: the development stack that
// the demo and the tests use (kavro-dev-stack, its broker quiet and without
// a limit on queued messages), device identities signed by its authority,
// and an independent subscriber that times deliveries.
#ifndef KAVRO_BENCH_STACK_DEVICES_H
#define KAVRO_BENCH_STACK_DEVICES_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bare_client.h"
#include "dev_stack.h"

namespace bench {

// A device identity signed by the test authority. Every identity shares one
// key: only the certificate's common name (the client id) tells them apart.
struct Identity {
    std::string commonName;
    std::string certFile;
    std::string keyFile;
};

// The sensor that the simulator keeps for every device that pushes, with its
// one integer metric.
constexpr const char* kSensorId = "s-1";
constexpr const char* kMetricId = "m-1";

// A subscriber of its own, with the agent's rights: it sees every push
// ("/v1.0/+/sensor/s-1", at QoS 0 so that it never holds the broker back) and
// sends the simulator's control commands.
class Watcher {
public:
    bool Start(const std::string& host, int port, const std::string& caFile, const Identity& identity,
               std::string* error);
    void Stop() { client_.Disconnect(); }

    // Sends a control command (a JSON object without "id") and waits for the
    // simulator's answer.
    bool Control(const std::string& command, const std::string& client, const std::string& sensorJson,
                 std::string* error);
    // Whether the simulator answers a ping within `timeout`.
    bool Ping(std::chrono::milliseconds timeout);

    // Counts the pushes of `clientId` from now on, until `count`.
    void Expect(const std::string& clientId, int count);
    // Waits until the expected count has arrived; gives the moment the last did.
    bool WaitForAll(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* last);
    // The payload of the last push seen from `clientId`.
    std::string LastPayload(const std::string& clientId);

private:
    void Handle(const mosquitto_message& message);

    BareClient client_;
    std::string id_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string expectedClient_;
    int expected_ = 0;
    int seen_ = 0;
    std::chrono::steady_clock::time_point lastAt_;
    std::map<std::string, std::string> lastPayload_;
    std::map<std::string, std::string> replies_;
    int pings_ = 0;
    int nextControl_ = 0;
};

class StackDevices {
public:
    explicit StackDevices(std::string simBinary);
    ~StackDevices();
    StackDevices(const StackDevices&) = delete;
    StackDevices& operator=(const StackDevices&) = delete;

    bool Start(std::string* error);
    void Stop();

    // The run's folder: the stack, the identities and the devices' folders.
    const std::string& Dir() const { return dir_; }
    std::string Host() const { return stack_->Host(); }
    int MainPort() const { return stack_->MainPort(); }
    int ProvisionPort() const { return stack_->ProvisionPort(); }
    std::string CaFile() const { return stack_->CaFile(); }
    Watcher& watcher() { return watcher_; }

    // An identity with the agent's rights (the simulator's certificate),
    // connecting as `commonName`.
    Identity AgentIdentity(const std::string& commonName) const {
        return {commonName, stack_->Env("KAVRO_SIM_CERT"), stack_->Env("KAVRO_SIM_KEY")};
    }
    // Signs a certificate for `commonName`; "" in certFile on failure.
    Identity Issue(const std::string& commonName);
    // A configuration file for the library in a folder of its own. With an
    // identity, its certificate folder already holds the key and the
    // certificate (KAVRO_ProvisionClient then finds it provisioned); without,
    // the folder is empty. "" on failure.
    std::string LibraryConfig(const std::string& name, const Identity* identity);
    // Gives `clientId` the sensor s-1 with metric m-1 at the simulator.
    bool AddSensor(const std::string& clientId, std::string* error);

    // The broker alone, for an outage (SIGKILL or SIGTERM), and back on the
    // same ports once the simulator is there again.
    void StopBroker(int signal);
    bool StartBroker(std::string* error);

    // The ends of the broker's and the simulator's logs.
    std::string Diagnostics() const;

private:
    std::string simBinary_;
    std::string dir_;
    std::unique_ptr<kavro_e2e::DevStack> stack_;
    std::string caKeyPem_;
    std::string caCertPem_;
    std::string deviceKeyFile_;
    std::string deviceKeyPem_;
    Watcher watcher_;
};

}  // namespace bench

#endif
