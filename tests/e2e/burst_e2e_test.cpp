// SPDX-License-Identifier: MIT
// A kept session given back all at once: while the device is away the agent
// sends it about 900 QoS 2 commands, and the broker resends the whole session
// the moment the device is back (aedes writes it in one go, and the PUBRELs
// of the first ones come while TLS still holds decrypted records of the
// rest). Every command and then the reply to a ping must reach the device
// program, round after round.
#include <map>
#include <memory>
#include <string>

#include "e2e_device.h"
#include "e2e_support.h"
#include "tcp_proxy.h"

namespace {

using kavro_e2e::BackOnline;
using kavro_e2e::Call;
using kavro_e2e::Device;
using kavro_e2e::DeviceConfig;
using kavro_e2e::MqttProbe;
using kavro_e2e::StackTest;
using kavro_e2e::TcpProxy;

constexpr int kRounds = 4;
constexpr int kQueued = 900;  // below both brokers' bound of 1000 for a client away
constexpr std::chrono::seconds kBackTimeout(10);
constexpr std::chrono::seconds kBurstTimeout(60);

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

TEST_F(StackTest, AKeptSessionResentAtOnceReachesTheProgramWholeAndThePingAfterIt) {
    if (!kavro_e2e::BrokerIsAedes()) {
        GTEST_SKIP() << "mosquitto resends a kept session 20 messages at a time (max_inflight_messages), never at once";
    }
    TcpProxy proxy(stack.MainPort());
    ASSERT_TRUE(proxy.Listen());
    proxy.Forward();
    DeviceConfig settings;
    settings.port = proxy.port();
    Device device(stack.WriteDeviceConfig("device", settings));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_TRUE(device.Provision());
    ASSERT_TRUE(device.Connect());
    const std::string tree = "/v1.0/" + device.Id() + "/sensor/";

    // The agent's side, on the simulator's listener with its certificate.
    MqttProbe agent("burst-agent");
    ASSERT_EQ(agent.Connect(stack.Host(), stack.SimPort(), stack.CaFile(), stack.SimCertFile(), stack.SimKeyFile()), 0);

    std::map<std::string, int> arrivals;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        proxy.Forward(false);
        proxy.Cut();
        ASSERT_TRUE(device.Next("OnDisconnect", kBackTimeout)) << device.History();
        for (int n = 0; n < kQueued; ++n) {
            const std::string sensor = "r" + std::to_string(round) + "-" + std::to_string(n);
            ASSERT_TRUE(agent.Publish(tree + sensor + "/job/delete", "{}")) << sensor;
        }
        proxy.Forward();
        ASSERT_TRUE(BackOnline(device));
        std::optional<Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
        ASSERT_TRUE(pong) << stack.Diagnostics();
        EXPECT_EQ(pong->err, KAVRO_ApiError_NoError);
        ASSERT_TRUE(device.WaitForCount("OnDeleteSensorJob", static_cast<size_t>(kQueued) * (round + 1), kBurstTimeout))
            << device.CountOf("OnDeleteSensorJob") << " commands arrived\n"
            << stack.Diagnostics();
        for (std::optional<Call> job; (job = device.Next("OnDeleteSensorJob", std::chrono::milliseconds(0)));) {
            ++arrivals[(*job)["sensorId"]];
        }
    }

    // Each command once, none missing.
    std::string faults;
    size_t wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < kQueued; ++n) {
            const std::string sensor = "r" + std::to_string(round) + "-" + std::to_string(n);
            auto found = arrivals.find(sensor);
            const int count = found == arrivals.end() ? 0 : found->second;
            if (count != 1 && wrong++ < 20) {
                faults += " " + sensor + " arrived " + std::to_string(count) + " times;";
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << faults;
    EXPECT_EQ(arrivals.size(), static_cast<size_t>(kRounds * kQueued));
}

}  // namespace
