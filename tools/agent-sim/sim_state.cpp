// SPDX-License-Identifier: MIT
#include "sim_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json_util.h"

namespace agent_sim {

// Keeps the simulator's record in memory and turns it into one JSON text for a file. The recording
// methods append to the lists of certificates and reports or adjust the counters, while ToJson
// reads all of these and Save writes its result. Recording does not touch the file, so a change
// appears there only after a later Save. The per-client map is keyed by common name for
// certificates, the same key under which the other counters are fetched.
void SimState::Issued(const IssuedCertificate& certificate, const std::string& kind) {
    issued_.push_back({certificate.commonName, certificate.serial, certificate.fingerprint, certificate.notAfter, kind,
                       time(nullptr), certificate.notAfterTime});
    if (kind == "renewal") {
        ++clients_[certificate.commonName].renewals;
    } else {
        // Indexing the map is the whole effect: it creates a zeroed entry for a new client, so the
        // client shows up under "clients" at once, and leaves an existing entry alone.
        clients_[certificate.commonName];
    }
}

void SimState::Report(const std::string& clientId, const std::string& topic, const std::string& body) {
    reports_.push_back({clientId, topic, body});
}

void SimState::SetConnected(bool connected) {
    // Only a change from disconnected to connected starts a session. The calls true, true, false,
    // true count two.
    if (connected && !connected_) {
        ++sessions_;
    }
    connected_ = connected;
}

// Builds the tree from the leaves up. When an object or array cannot be allocated, the result is
// "{}" and not a partial record.
std::string SimState::ToJson() const {
    Json root = NewObject();
    Json issued = NewArray();
    Json reports = NewArray();
    Json clients = NewObject();
    if (root == nullptr || issued == nullptr || reports == nullptr || clients == nullptr) {
        return "{}";
    }
    json_object_object_add(root.get(), "connected", json_object_new_boolean(connected_));
    AddInt64(root.get(), "sessions", sessions_);
    AddInt64(root.get(), "provisionRefusals", provisionRefusals_);
    for (const auto& record : issued_) {
        Json entry = NewObject();
        if (entry == nullptr) {
            return "{}";
        }
        AddString(entry.get(), "clientId", record.clientId);
        AddString(entry.get(), "serial", record.serial);
        AddString(entry.get(), "fingerprint", record.fingerprint);
        AddString(entry.get(), "notAfter", record.notAfter);
        AddString(entry.get(), "kind", record.kind);
        Append(issued.get(), std::move(entry));
    }
    for (const auto& record : reports_) {
        Json entry = NewObject();
        if (entry == nullptr) {
            return "{}";
        }
        AddString(entry.get(), "clientId", record.clientId);
        AddString(entry.get(), "topic", record.topic);
        AddString(entry.get(), "body", record.body);
        Append(reports.get(), std::move(entry));
    }
    // The map iterates in key order, so clients appear sorted by id whatever the order they
    // arrived in.
    for (const auto& [id, counters] : clients_) {
        Json entry = NewObject();
        if (entry == nullptr) {
            return "{}";
        }
        AddInt64(entry.get(), "renewals", counters.renewals);
        AddInt64(entry.get(), "clientChecks", counters.clientChecks);
        AddInt64(entry.get(), "authorityChecks", counters.authorityChecks);
        AddInt64(entry.get(), "requests", counters.requests);
        json_object_object_add(entry.get(), "deprovisioned", json_object_new_boolean(counters.deprovisioned));
        AddOwned(clients.get(), id.c_str(), std::move(entry));
    }
    // Ownership of the filled containers passes to the root here, so they must not be used
    // afterwards.
    AddOwned(root.get(), "issued", std::move(issued));
    AddOwned(root.get(), "reports", std::move(reports));
    AddOwned(root.get(), "clients", std::move(clients));
    // The flag against slash escaping keeps topics readable, as a/b and not a\/b. The returned
    // text is a copy, as json-c's own buffer goes away with the root.
    return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
}

bool SimState::Save(std::string* error) const {
    // A state without a path lives in memory only, and saving it counts as success.
    if (path_.empty()) {
        return true;
    }
    std::string text = ToJson() + "\n";
    // The temporary file lies beside the target, so the rename stays within one file system and
    // readers see either the old record or the new one.
    std::string temporary = path_ + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + temporary + ": " + strerror(errno);
        return false;
    }
    size_t written = 0;
    // A write may take fewer bytes than asked. With 5000 bytes and a first result of 4096, the
    // next call starts at offset 4096 with 904 left.
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = "cannot write " + temporary + ": " + strerror(errno);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Closing can still report a write error, so the rename happens only after a successful close.
    // On failure the previous record stays in place.
    if (close(fd) != 0 || rename(temporary.c_str(), path_.c_str()) != 0) {
        *error = "cannot replace " + path_ + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace agent_sim
