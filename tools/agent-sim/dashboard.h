// SPDX-License-Identifier: MIT
// What the web page shows, between the daemon's thread (which alone changes
// the agent) and the web server's threads: one lock over the agent and the
// journal of messages, and a version that changes with them.
#ifndef KAVRO_AGENT_SIM_DASHBOARD_H
#define KAVRO_AGENT_SIM_DASHBOARD_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent.h"

namespace agent_sim {

// One message of the stream, as the simulator saw or sent it.
struct StreamEntry {
    uint64_t seq = 0;
    int64_t atMs = 0;       // wall clock, milliseconds since the epoch
    std::string clientId;   // "" while unknown (a refused provisioning)
    std::string direction;  // "request" (from a device) or "reply" (to it)
    std::string topic;
    std::string payload;  // cut at kPayloadLimit bytes
};

class Dashboard {
public:
    static constexpr size_t kStreamLength = 300;
    static constexpr size_t kPayloadLimit = 16384;

    explicit Dashboard(Agent& agent) : agent_(agent) {}

    // Daemon side, each under the lock. A message from the broker and what
    // the agent sent for it; the device's connection seen in the broker's
    // log; the broker itself lost (every device with it).
    Agent::Result Handle(const std::string& topic, const std::string& payload);
    void BrokerLog(const std::string& line);
    void BrokerLost();
    void Changed();

    // Runs `work` under the lock (the daemon's other uses of the agent).
    template <typename Work>
    auto Locked(Work work) {
        std::lock_guard<std::mutex> lock(mutex_);
        return work(agent_);
    }

    // Web side: the page's data as JSON, and a wait for a version newer
    // than `seen` (false when the wait ended without one).
    std::string SnapshotJson();
    bool WaitForChange(uint64_t seen, std::chrono::milliseconds timeout, uint64_t* now);
    uint64_t Version();
    // Ends every wait for good (the server stops).
    void Close();

private:
    void Record(const std::string& clientId, const char* direction, const std::string& topic,
                const std::string& payload);
    void SetConnected(const std::string& clientId, bool connected);

    Agent& agent_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t version_ = 0;
    bool closed_ = false;
    uint64_t nextSeq_ = 0;
    std::deque<StreamEntry> stream_;
    std::map<std::string, bool> connected_;
    // When each device was last connected, in epoch seconds: a device that
    // connects for each command is mostly seen "not connected".
    std::map<std::string, int64_t> lastSeen_;
};

// The client id in a device topic "/v1.0/<id>/...", or "".
std::string DeviceOfTopic(const std::string& topic);

}  // namespace agent_sim

#endif
