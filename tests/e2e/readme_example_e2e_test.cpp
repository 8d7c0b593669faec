// SPDX-License-Identifier: MIT
// The README's example program, built from the README as it stands: it runs
// through against the stack, and every failure prints its code's name and
// text and ends with a status other than 0, within its time limit.

#include <string>

#include "e2e_support.h"

namespace kavro_e2e {
namespace {

class ReadmeExample : public StackTest {
protected:
    Finished Run(const std::string& config) {
        return RunProgram({KAVRO_README_EXAMPLE, config}, stack.Temp().path(), false);
    }
};

TEST_F(ReadmeExample, RunsThroughAgainstTheStack) {
    Finished ran = Run(stack.WriteDeviceConfig("device"));
    EXPECT_EQ(ran.exitStatus, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out.rfind("\"Boiler\" is sensor ", 0), 0u) << ran.out;
}

TEST_F(ReadmeExample, EveryFailureIsNamedAndEndsWithStatusOne) {
    DeviceConfig down;
    down.host = "127.0.0.1";
    down.port = 1;  // nothing listens on tcpmux's port: refused at once
    down.provisionPort = 1;
    DeviceConfig noAuthority;
    noAuthority.caFile = stack.Temp() / "no-such-ca.crt";
    const struct {
        const char* mistake;
        std::string config;
        std::string said;
    } cases[] = {
        {"the broker is down", stack.WriteDeviceConfig("down", down),
         "provisioning failed: KAVRO_Error_ServerUnavailable (11): "},
        {"CaFile names no file", stack.WriteDeviceConfig("no-authority", noAuthority),
         "KAVRO_ProvisionClient: KAVRO_Error_TlsSetFailed (21): "},
        {"no configuration file", stack.Temp() / "missing.conf",
         "cannot use the configuration: KAVRO_Error_ConfigReadFailed (3): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mistake);
        Finished ran = Run(c.config);
        EXPECT_EQ(ran.exitStatus, 1) << ran.out << ran.err;
        EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
    }
}

}  // namespace
}  // namespace kavro_e2e
