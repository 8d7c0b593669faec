// SPDX-License-Identifier: MIT
// A device program against a broker that goes away and comes back on the
// same ports: the losses it is told of, the connection it gets back, and a
// provisioning that starts while nobody listens.
#include "e2e_device.h"
#include "e2e_support.h"
#include "tcp_proxy.h"

namespace {

using kavro_e2e::Call;
using kavro_e2e::Device;
using kavro_e2e::StackTest;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// The device tries again every second: it is back a few seconds after the
// broker at the latest.
constexpr std::chrono::seconds kBackTimeout(5);

TEST_F(StackTest, TheDeviceIsToldOfEachLossAndComesBackAfterTheBroker) {
    Device device(stack.WriteDeviceConfig("device"));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_TRUE(device.Provision());
    ASSERT_TRUE(device.Connect());

    size_t losses = 0;
    for (const char* signal : {"KILL", "TERM"}) {
        SCOPED_TRACE(std::string("broker stopped with SIG") + signal);
        ASSERT_TRUE(stack.KillBroker(signal)) << stack.Diagnostics();
        std::optional<Call> lost = device.Next("OnDisconnect");
        ASSERT_TRUE(lost) << device.History();
        EXPECT_EQ(lost->err, KAVRO_Error_UnexpectedDisconnect);
        ++losses;

        // Every attempt fails while the broker is away; none of them is
        // another loss, and the first is told.
        std::optional<Call> away = device.Next("OnConnect", kBackTimeout);
        ASSERT_TRUE(away) << device.History();
        EXPECT_EQ(away->err, KAVRO_Error_ServerUnavailable);
        ASSERT_TRUE(stack.StartBroker()) << stack.Diagnostics();
        ASSERT_TRUE(device.Connected(kBackTimeout));
        EXPECT_EQ(device.CountOf("OnDisconnect"), losses) << device.History();

        std::optional<Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->err, KAVRO_ApiError_NoError);
        std::optional<Call> created = device.Answer(KAVRO_CreateSensor(device.client(), signal), "OnCreateSensor");
        ASSERT_TRUE(created);
        EXPECT_EQ((*created)["name"], signal);
    }

    // A disconnection asked for is no loss, and the device stays away.
    ASSERT_EQ(KAVRO_Disconnect(device.client()), KAVRO_Error_Success);
    std::optional<Call> closed = device.Next("OnDisconnect");
    ASSERT_TRUE(closed) << device.History();
    EXPECT_EQ(closed->err, KAVRO_Error_Success);
    device.Delete();
    EXPECT_EQ(device.CountOf("OnConnect"), 5u) << device.History();
    EXPECT_EQ(device.CountOf("OnDisconnect"), 3u) << device.History();
}

TEST_F(StackTest, ProvisioningStartedWhileThePortRefusesCompletesOnceItAccepts) {
    // A provisioning port that comes up while the broker and the agent
    // behind it are ready: refused, then reset on arrival, then carried.
    kavro_e2e::TcpProxy late(stack.ProvisionPort());
    ASSERT_NE(late.port(), 0);
    kavro_e2e::DeviceConfig settings;
    settings.provisionPort = late.port();
    Device device(stack.WriteDeviceConfig("device", settings));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_EQ(KAVRO_ProvisionClient(device.client()), KAVRO_Error_Success);

    // The first attempt went out while nothing listened, and is told. The
    // device tries again after it, and after attempts that the port resets;
    // the broker is still unavailable, which it has been told already.
    std::optional<Call> refused = device.Next("OnProvisionClient", kBackTimeout);
    ASSERT_TRUE(refused) << device.History();
    EXPECT_EQ(refused->err, KAVRO_Error_ServerUnavailable);
    ASSERT_TRUE(late.Listen());
    EXPECT_TRUE(kavro_e2e::WaitUntil([&] { return late.resets() >= 2; }, kBackTimeout));
    EXPECT_EQ(device.CountOf("OnProvisionClient"), 1u) << device.History();

    late.Forward();
    std::optional<Call> provisioned = device.Next("OnProvisionClient", kBackTimeout);
    ASSERT_TRUE(provisioned) << device.History() << stack.Diagnostics();
    EXPECT_EQ(provisioned->err, KAVRO_Error_Success);
    EXPECT_FALSE(device.Id().empty());
    ASSERT_TRUE(device.Connect());
    std::optional<Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->err, KAVRO_ApiError_NoError);
    EXPECT_EQ(device.CountOf("OnProvisionClient"), 2u) << device.History();
}

}  // namespace
