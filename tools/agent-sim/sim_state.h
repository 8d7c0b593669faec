// SPDX-License-Identifier: MIT
// The record that tests read: what the simulator issued and saw. It is
// written to a JSON file, replaced atomically after each change.
#ifndef KAVRO_AGENT_SIM_STATE_H
#define KAVRO_AGENT_SIM_STATE_H

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "pki.h"

namespace agent_sim {

struct IssueRecord {
    std::string clientId;
    std::string serial;
    std::string fingerprint;
    std::string notAfter;
    std::string kind;  // "provision" or "renewal"
    time_t issuedAt = 0;
    time_t notAfterTime = 0;
};

struct ReportRecord {
    std::string clientId;
    std::string topic;
    std::string body;
};

struct ClientCounters {
    int renewals = 0;
    int clientChecks = 0;     // expiry checks of the client certificate
    int authorityChecks = 0;  // expiry checks of the authority certificate
    int requests = 0;
    bool deprovisioned = false;
};

class SimState {
public:
    explicit SimState(std::string path) : path_(std::move(path)) {}

    void Issued(const IssuedCertificate& certificate, const std::string& kind);
    void ProvisionRefused() { ++provisionRefusals_; }
    void Report(const std::string& clientId, const std::string& topic, const std::string& body);
    ClientCounters& Counters(const std::string& clientId) { return clients_[clientId]; }
    void SetConnected(bool connected);

    // The record as JSON text, and its file rewritten; false (with the
    // reason) when the file cannot be replaced.
    std::string ToJson() const;
    bool Save(std::string* error) const;

    bool connected() const { return connected_; }
    int sessions() const { return sessions_; }
    const std::vector<IssueRecord>& issued() const { return issued_; }
    const std::map<std::string, ClientCounters>& clients() const { return clients_; }

private:
    std::string path_;
    bool connected_ = false;
    int sessions_ = 0;
    int provisionRefusals_ = 0;
    std::vector<IssueRecord> issued_;
    std::vector<ReportRecord> reports_;
    std::map<std::string, ClientCounters> clients_;
};

}  // namespace agent_sim

#endif
