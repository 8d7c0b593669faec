// SPDX-License-Identifier: MIT
// A device program's calls at awkward moments against the real broker and
// agent: the deprovisioning asked for while the broker is away.
#include "e2e_device.h"
#include "e2e_support.h"

namespace {

using kavro_e2e::Call;
using kavro_e2e::Device;
using kavro_e2e::StackTest;
using kavro_test::FileExists;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

constexpr std::chrono::seconds kBackTimeout(5);

// The credentials go only when the agent has been told: the traffic after the
// reconnection, whose messages may bear the number that the refused request
// was given, never completes the deprovisioning on its own.
TEST_F(StackTest, ADeprovisioningAskedForWhileTheBrokerIsAwayIsNeverCompletedByOtherTraffic) {
    Device device(stack.WriteDeviceConfig("device"));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_TRUE(device.Provision());
    ASSERT_TRUE(device.Connect());
    const std::string id = device.Id();
    const std::string folder = stack.Temp() / "device/certs";

    ASSERT_TRUE(stack.KillBroker()) << stack.Diagnostics();
    ASSERT_TRUE(device.Next("OnDisconnect")) << device.History();
    const KAVRO_Error asked = KAVRO_DeprovisionClient(device.client());
    ASSERT_TRUE(stack.StartBroker()) << stack.Diagnostics();
    ASSERT_TRUE(device.Connected(kBackTimeout));
    for (int ping = 0; ping < 4; ++ping) {
        std::optional<Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
        ASSERT_TRUE(pong);
    }

    const bool agentTold = stack.Settled().Client(id).deprovisioned;
    SCOPED_TRACE("KAVRO_DeprovisionClient gave " + std::to_string(asked) +
                 (agentTold ? "; the agent deprovisioned the device" : "; the agent still has the device"));
    // Deleted credentials with the device still known to the agent leave a
    // device that can never come back.
    if (!agentTold) {
        EXPECT_EQ(device.CountOf("OnDeprovisionClient"), 0u) << device.History();
        EXPECT_TRUE(FileExists(folder + "/priv_key.key"));
        EXPECT_TRUE(FileExists(folder + "/cert.crt"));
    }
}

}  // namespace
