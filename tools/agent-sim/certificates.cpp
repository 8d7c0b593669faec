// SPDX-License-Identifier: MIT
// The certificate exchanges: provisioning, expiry checks and renewal.
#include <ctime>

#include "agent.h"
#include "json_util.h"
#include "request_util.h"

namespace agent_sim {

// Answers the certificate exchanges: a first certificate for a new device, the expiry check of a
// certificate, and a renewal. authority_ parses and signs, settings_ can force a refusal or
// another expiry date, and state_ records what was issued or checked. Provision has no client id
// to address, so it replies on a topic made from the request's hash, while the other two use Reply
// and ErrorReply on the client's own topics.
Agent::Result Agent::Provision(const std::string& payload) {
    Result result;
    result.changed = true;
    // The sender can compute the same hash from the request it sent and so knows where to listen.
    const std::string replyTopic = "/certBack/" + Sha256Hex(payload);
    // This comes before the request is looked at, so even a malformed one gets the configured
    // code.
    if (settings_.provisionErrorCode != 0) {
        log_("provisioning refused on purpose with code " + std::to_string(settings_.provisionErrorCode));
        result.publish.push_back(
            {replyTopic + "/error", ErrorBody(settings_.provisionErrorCode, "provisioning refused")});
        state_.ProvisionRefused();
        return result;
    }
    // A common name of our own: a device that takes its id from anywhere
    // but its certificate gets nowhere.
    const std::string commonName = "dev-" + RandomHex(6);
    IssuedCertificate issued;
    std::string reason;
    RequestProblem problem = authority_.Sign(payload, commonName, settings_.certificateDays, &issued, &reason);
    if (problem != kRequestOk) {
        log_("provisioning request refused: " + reason);
        result.publish.push_back({replyTopic + "/error", ErrorBody(problem, reason)});
        state_.ProvisionRefused();
        return result;
    }
    log_("provisioned " + commonName + " (serial " + issued.serial + ")");
    // Set only on success; a refused request leaves the client id empty because no name was
    // issued.
    result.clientId = commonName;
    result.publish.push_back({replyTopic, issued.pem});
    state_.Issued(issued, "provision");
    return result;
}

Agent::Result Agent::CheckExpireDate(const std::string& clientId, const std::string& payload) {
    const std::string tail = "checkExpireDate/";
    CertificateFacts facts;
    if (!authority_.Inspect(payload, &facts)) {
        return ErrorReply(clientId, tail + "error/inbox", kCertificateFormatError, "not a certificate");
    }
    ClientCounters& counters = state_.Counters(clientId);
    // The conditional picks the counter itself, not a copy, so the increment lands in the state
    // record. Payloads that fail to parse are not counted.
    ++(facts.isAuthority ? counters.authorityChecks : counters.clientChecks);
    const auto& perClient = facts.isAuthority ? settings_.authorityExpiryFor : settings_.clientExpiryFor;
    const auto& forAll = facts.isAuthority ? settings_.authorityExpiryDays : settings_.clientExpiryDays;
    time_t expiresAt = facts.notAfter;
    auto found = perClient.find(clientId);
    // The order is the one-time mark, the client's own setting, the setting for all, and last the
    // certificate's real expiry. erase tests and clears the mark in one step, and the authority
    // test stands before it so that an authority check does not use the mark up.
    if (!facts.isAuthority && settings_.expireNext.erase(clientId) > 0) {
        expiresAt = time(nullptr) + 86400;
    } else if (found != perClient.end()) {
        // Days may be fractional or negative: 0.5 gives 43200 seconds from now, and -1 gives a
        // certificate that expired yesterday.
        expiresAt = time(nullptr) + static_cast<time_t>(found->second * 86400.0);
    } else if (forAll) {
        expiresAt = time(nullptr) + static_cast<time_t>(*forAll * 86400.0);
    }

    // A null object makes `built` false, and the && chains below then never touch it.
    Json answer = NewObject();
    bool built =
        answer != nullptr && AddString(answer.get(), "providedExpiresAt", CompactUtc(expiresAt)) &&
        AddString(answer.get(), "certificateType", facts.isAuthority ? "certificate authority" : "client certificate");
    if (facts.isAuthority) {
        // A device that already holds the offered authority is not offered
        // it again; text that is no certificate is offered as it is.
        bool offer = !settings_.newAuthorityPem.empty();
        CertificateFacts offered;
        if (offer && authority_.Inspect(settings_.newAuthorityPem, &offered)) {
            // Comparing the DER bytes ignores differences in PEM layout, while a renewed authority
            // with the same key and subject still counts as new.
            offer = offered.der != facts.der;
        }
        if (offer) {
            built = built && AddString(answer.get(), "validity", "new one available") &&
                    AddString(answer.get(), "newCa", settings_.newAuthorityPem);
        } else {
            built = built && AddString(answer.get(), "validity", "no new one available");
        }
    }
    if (!built) {
        return ErrorReply(clientId, tail + "error/inbox", kInternalError, "cannot build the reply");
    }
    Result result = Reply(clientId, tail + "inbox", ToText(answer.get()));
    result.changed = true;
    return result;
}

Agent::Result Agent::RenewCertificate(const std::string& clientId, const std::string& payload) {
    const std::string tail = "renewCertificate/";
    IssuedCertificate issued;
    std::string reason;
    // The broker's access list is keyed by the common name: a renewed
    // certificate keeps the client id, whatever the request asks for.
    RequestProblem problem = authority_.Sign(payload, clientId, settings_.certificateDays, &issued, &reason);
    if (problem != kRequestOk) {
        // A refusal returns before Issued, so no certificate is recorded for it.
        return ErrorReply(clientId, tail + "error/inbox", problem, "renewal refused: " + reason);
    }
    log_("renewed " + clientId + " (serial " + issued.serial + ")");
    state_.Issued(issued, "renewal");
    Result result = Reply(clientId, tail + "inbox", issued.pem);
    result.changed = true;
    return result;
}

}  // namespace agent_sim
