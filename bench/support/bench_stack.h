// SPDX-License-Identifier: MIT
// The agent's side for the transport benchmarks, started by the benchmark
// itself: a test PKI made at run time, a mosquitto broker on two free
// loopback ports (provisioning: TLS; main: TLS with client certificates, each
// device confined to its own tree) with TCP_NODELAY on, the agent simulator
// as the echo agent, and an independent subscriber that times deliveries.
#ifndef KAVRO_BENCH_STACK_H
#define KAVRO_BENCH_STACK_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "bare_client.h"
#include "process.h"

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

class BenchStack {
public:
    explicit BenchStack(std::string simBinary);
    ~BenchStack();
    BenchStack(const BenchStack&) = delete;
    BenchStack& operator=(const BenchStack&) = delete;

    bool Start(std::string* error);
    void Stop();

    const std::string& Dir() const { return dir_; }
    std::string Host() const { return "127.0.0.1"; }
    int MainPort() const { return mainPort_; }
    int ProvisionPort() const { return provisionPort_; }
    const std::string& CaFile() const { return caFile_; }
    Watcher& watcher() { return watcher_; }

    // Signs a certificate for `commonName`; "" in certFile on failure.
    Identity Issue(const std::string& commonName);
    // A configuration file for the library in a folder of its own. With an
    // identity, its certificate folder already holds the key and the
    // certificate (KAVRO_ProvisionClient then finds it provisioned); without,
    // the folder is empty. "" on failure.
    std::string LibraryConfig(const std::string& name, const Identity* identity);
    // Gives `clientId` the sensor s-1 with metric m-1 at the simulator.
    bool AddSensor(const std::string& clientId, std::string* error);

    // The broker alone, for an outage.
    void StopBroker(int signal);
    bool StartBroker(std::string* error);

    // The ends of the broker's and the simulator's logs.
    std::string Diagnostics() const;

private:
    bool MakePki(std::string* error);
    bool WriteBrokerConfig(std::string* error);
    bool LaunchBroker(std::string* error);

    std::string simBinary_;
    std::string dir_;
    std::string caFile_;
    std::string caKeyPem_;
    std::string caCertPem_;
    std::string deviceKeyFile_;
    std::string deviceKeyPem_;
    Identity sim_;
    Identity watcherIdentity_;
    int mainPort_ = 0;
    int provisionPort_ = 0;
    Process broker_;
    Process simProcess_;
    Watcher watcher_;
};

}  // namespace bench

#endif
