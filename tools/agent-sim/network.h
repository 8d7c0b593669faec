// SPDX-License-Identifier: MIT
// The simulator's MQTT connections: the daemon's, which survives broker
// restarts, and the short-lived one of a control command.
#ifndef KAVRO_AGENT_SIM_NETWORK_H
#define KAVRO_AGENT_SIM_NETWORK_H

#include <csignal>
#include <string>

#include "agent.h"
#include "dashboard.h"

namespace agent_sim {

struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string clientId = "kavro-agent-sim";
};

// Serves the agent until `*stop` is set. Returns the process exit code.
int RunDaemon(const Endpoint& endpoint, Dashboard& dashboard, const volatile sig_atomic_t* stop);

// Publishes `message` on the control topic and waits up to `timeoutSeconds`
// for the answer on `replyTopic`. Returns 0 (answered), or 2 with `error`.
int SendControl(const Endpoint& endpoint, const std::string& message, const std::string& replyTopic, int timeoutSeconds,
                std::string* reply, std::string* error);

}  // namespace agent_sim

#endif
