// SPDX-License-Identifier: MIT
// Control commands: how a test steers the running simulator. The command
// line of "kavro-agent-sim control" becomes one JSON message on the control
// topic; the daemon carries it out and answers on the reply topic.
#ifndef KAVRO_AGENT_SIM_CONTROL_H
#define KAVRO_AGENT_SIM_CONTROL_H

#include <string>
#include <vector>

#include "agent.h"

namespace agent_sim {

// Carries out one control message (daemon side).
Agent::Result HandleControl(Agent& agent, const std::string& payload);

// The control message for `arguments` (command word first), with `id` as
// the token of its reply; false and the reason for a malformed command.
bool BuildControlCommand(const std::vector<std::string>& arguments, const std::string& id, std::string* message,
                         std::string* error);

// The text of --help for the control commands.
const char* ControlCommandsHelp();

}  // namespace agent_sim

#endif
