// SPDX-License-Identifier: MIT
// The web page: what the devices did and the simulator's actions, served on
// loopback only. Reading is open to the machine; every action needs the
// token of the stack.
#ifndef KAVRO_AGENT_SIM_WEB_SERVER_H
#define KAVRO_AGENT_SIM_WEB_SERVER_H

#include <memory>
#include <string>
#include <thread>

#include "dashboard.h"
#include "network.h"

namespace agent_sim {

struct WebSettings {
    int port = 0;
    std::string token;      // what an action must bring in X-Kavro-Token
    std::string webRoot;    // the page's files
    std::string stackTool;  // kavro-dev-stack, for the broker's actions ("": none)
    std::string stackDir;
    // The simulator's own listener: each action is a control command sent
    // there, carried out by the daemon as one from "kavro-agent-sim control".
    Endpoint control;
};

class WebServer {
public:
    WebServer(Dashboard& dashboard, WebSettings settings);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds 127.0.0.1:port and serves on a thread of its own; false and
    // the reason when the page's files or the port cannot be had.
    bool Start(std::string* error);
    // Whether the plotting library is beside the page (else the page
    // shows the values as tables).
    bool Plotting() const;
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

// Whether `given` is `expected`, in a time that does not depend on where
// they differ.
bool SameToken(const std::string& given, const std::string& expected);

}  // namespace agent_sim

#endif
