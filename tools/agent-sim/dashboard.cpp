// SPDX-License-Identifier: MIT
#include "dashboard.h"

#include <algorithm>
#include <set>

#include "control.h"
#include "json_util.h"

namespace agent_sim {
namespace {

// Keeps a live picture of the devices for a web page: messages the agent has handled and lines of
// the broker's log go in, and one JSON document comes out. The feeding methods take the mutex,
// make their change, raise the version and wake the waiters; a broker log line that tells of no
// connection changes nothing. A reader waits on the version and then takes a snapshot built afresh
// from the agent's state, the connection map and the journal. SetConnected and Record do not lock:
// their callers already hold the mutex, which one thread cannot take twice.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The word after `marker` in `line`, up to the first of `ends`.
std::string WordAfter(const std::string& line, const std::string& marker, const char* ends) {
    size_t start = line.find(marker);
    if (start == std::string::npos) {
        return "";
    }
    start += marker.size();
    // When none of the ends follows, the rest of the line is the word. With marker " as " and end
    // " ", the text "... as dev-1 (p2, c0)" gives "dev-1".
    size_t end = line.find_first_of(ends, start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Each history sample becomes a two-element array of time and text, e.g. [1700000000,"21.5"]. The
// first failure clears `ok`, which stops further additions through short-circuiting, and the
// caller then gets null rather than a partly filled metric.
Json MetricJson(const Metric& metric) {
    Json entry = NewObject();
    Json history = NewArray();
    if (entry == nullptr || history == nullptr) {
        return nullptr;
    }
    bool ok = AddString(entry.get(), "metricId", metric.id) && AddString(entry.get(), "name", metric.name) &&
              AddString(entry.get(), "valueUnit", metric.valueUnit) &&
              AddString(entry.get(), "valueType", metric.valueType) &&
              AddString(entry.get(), "valueAnnotation", metric.valueAnnotation) &&
              AddString(entry.get(), "value", metric.value) && AddInt64(entry.get(), "lastUpdated", metric.lastUpdated);
    for (const auto& sample : metric.history) {
        Json pair = NewArray();
        ok = ok && pair != nullptr && json_object_array_add(pair.get(), json_object_new_int64(sample.at)) == 0 &&
             json_object_array_add(pair.get(), json_object_new_string(sample.value.c_str())) == 0 &&
             Append(history.get(), std::move(pair));
    }
    ok = ok && AddOwned(entry.get(), "history", std::move(history));
    return ok ? std::move(entry) : nullptr;
}

}  // namespace

// The id must be closed by a slash: "/v1.0/dev-1/ping" has its next slash at index 11, so the 5
// characters from index 6 give "dev-1", while "/v1.0/dev-1" alone gives "".
std::string DeviceOfTopic(const std::string& topic) {
    const std::string prefix = "/v1.0/";
    if (topic.compare(0, prefix.size(), prefix) != 0) {
        return "";
    }
    size_t end = topic.find('/', prefix.size());
    return end == std::string::npos ? "" : topic.substr(prefix.size(), end - prefix.size());
}

// The agent runs under the same lock as the journal, so a snapshot cannot fall between a change of
// the agent and its stream entries. Nothing is sent here: the caller gets the agent's result with
// the messages still to publish.
Agent::Result Dashboard::Handle(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    Agent::Result result = agent_.OnMessage(topic, payload);
    if (topic == kControlTopic) {
        // The control replies are for the one who asked; what the commands
        // send to devices belongs in the stream.
        for (const auto& out : result.publish) {
            std::string device = DeviceOfTopic(out.topic);
            if (!device.empty()) {
                Record(device, "reply", out.topic, out.payload);
            }
        }
    } else if (!result.publish.empty() || result.changed) {
        // The agent's own client id takes precedence, because a topic outside "/v1.0/" names no
        // device; the id can stay empty when neither source has one.
        std::string device = result.clientId.empty() ? DeviceOfTopic(topic) : result.clientId;
        // A message on a device's own topic shows that the device is connected, even if its
        // connection line in the broker's log was not seen.
        if (!DeviceOfTopic(topic).empty()) {
            SetConnected(device, true);
        }
        Record(device, "request", topic, payload);
        for (const auto& out : result.publish) {
            Record(device, "reply", out.topic, out.payload);
        }
    }
    ++version_;
    changed_.notify_all();
    return result;
}

void Dashboard::BrokerLog(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // mosquitto's connection lines, e.g. "New client connected from
    // 127.0.0.1:40000 as dev-1 (p2, c0, k30, u'dev-1')." and "Client dev-1
    // closed its connection." or "Socket error on client dev-1, disconnecting."
    std::string connected = WordAfter(line, " as ", " ");
    if (line.find("New client connected from ") != std::string::npos && !connected.empty()) {
        SetConnected(connected, true);
    } else if (line.find("already connected") == std::string::npos &&
               (line.find(" disconnect") != std::string::npos ||
                line.find("closed its connection") != std::string::npos)) {
        // "Client dev-1 closed its connection." yields "dev-1" here. "Socket error on client
        // dev-1, disconnecting." has no capitalised "Client ", so the second marker finds the id,
        // and the comma among the ends keeps it off the name.
        std::string client = WordAfter(line, "Client ", " ,");
        if (client.empty()) {
            client = WordAfter(line, "on client ", " ,");
        }
        if (!client.empty()) {
            SetConnected(client, false);
        }
    } else {
        return;
    }
    ++version_;
    changed_.notify_all();
}

// Only devices still marked connected get a new last-seen time. One that left earlier keeps its
// own time, so the time is written before the mark is cleared.
void Dashboard::BrokerLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : connected_) {
        if (entry.second) {
            lastSeen_[entry.first] = NowMs() / 1000;
        }
        entry.second = false;
    }
    ++version_;
    changed_.notify_all();
}

void Dashboard::Changed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++version_;
    changed_.notify_all();
}

// The time is written on connecting and on disconnecting alike, so for a device that has left it
// tells when it left. The caller must hold the mutex.
void Dashboard::SetConnected(const std::string& clientId, bool connected) {
    // Only the devices: the provisioning connection ("myid") and the
    // simulator's own connections have no certificate of this agent.
    connected_[clientId] = connected;
    lastSeen_[clientId] = NowMs() / 1000;
}

// Sequence numbers start at 1 and are not reused when old entries drop out. The oldest entry goes
// right after the new one is added, so between calls the journal holds at most kStreamLength
// entries. The caller must hold the mutex.
void Dashboard::Record(const std::string& clientId, const char* direction, const std::string& topic,
                       const std::string& payload) {
    StreamEntry entry;
    entry.seq = ++nextSeq_;
    entry.atMs = NowMs();
    entry.clientId = clientId;
    entry.direction = direction;
    entry.topic = topic;
    entry.payload = payload.size() > kPayloadLimit ? payload.substr(0, kPayloadLimit) : payload;
    stream_.push_back(std::move(entry));
    if (stream_.size() > kStreamLength) {
        stream_.pop_front();
    }
}

uint64_t Dashboard::Version() {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

// The version is compared under the lock before sleeping, so a change made between two calls is
// not missed. With `seen` 7 and the version already 9 it returns true at once with `now` 9:
// several changes count as one wake-up. `now` is also written on a timeout or after Close, when
// the result is false.
bool Dashboard::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout, uint64_t* now) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || version_ != seen; });
    *now = version_;
    return !closed_ && version_ != seen;
}

// The flag is not reset, so waits that begin after this call also end at once with false.
void Dashboard::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// The lock is held for the whole build, so devices, metrics and stream belong to one moment. If
// any part cannot be built the answer is "{}", not a document with gaps.
std::string Dashboard::SnapshotJson() {
    std::lock_guard<std::mutex> lock(mutex_);
    const SimState& state = agent_.state();
    Json root = NewObject();
    Json devices = NewArray();
    Json stream = NewArray();
    if (root == nullptr || devices == nullptr || stream == nullptr) {
        return "{}";
    }
    bool ok = AddBool(root.get(), "brokerConnected", state.connected()) &&
              AddInt64(root.get(), "sessions", state.sessions()) && AddInt64(root.get(), "now", NowMs() / 1000);

    // Every device the agent issued a certificate to or heard from, in the
    // order of their first certificate, then the others by id.
    std::vector<std::string> order;
    // Guards against duplicates: a renewed device has several issued records, and it may also
    // appear among the clients, yet it is listed once at its first place.
    std::set<std::string> known;
    for (const auto& record : state.issued()) {
        if (known.insert(record.clientId).second) {
            order.push_back(record.clientId);
        }
    }
    for (const auto& entry : state.clients()) {
        if (known.insert(entry.first).second) {
            order.push_back(entry.first);
        }
    }
    for (const auto& id : order) {
        Json device = NewObject();
        Json sensors = NewArray();
        if (device == nullptr || sensors == nullptr) {
            return "{}";
        }
        int64_t provisionedAt = 0;
        int64_t notAfter = 0;
        int64_t renewals = 0;
        // The records are read in the order of the list. A provisioning at time 100 followed by
        // two renewals gives provisionedAt 100, renewals 2 and the expiry of the second renewal,
        // since each matching record overwrites notAfter.
        for (const auto& record : state.issued()) {
            if (record.clientId != id) {
                continue;
            }
            if (record.kind == "provision" && provisionedAt == 0) {
                provisionedAt = record.issuedAt;
            }
            renewals += record.kind == "renewal" ? 1 : 0;
            notAfter = record.notAfterTime;
        }
        auto counters = state.clients().find(id);
        bool deprovisioned = counters != state.clients().end() && counters->second.deprovisioned;
        // A device without an entry in the connection map is reported as not connected, with
        // lastSeen 0.
        auto link = connected_.find(id);
        ok = ok && AddString(device.get(), "clientId", id) && AddInt64(device.get(), "provisionedAt", provisionedAt) &&
             AddInt64(device.get(), "certificateNotAfter", notAfter) && AddInt64(device.get(), "renewals", renewals) &&
             AddBool(device.get(), "connected", link != connected_.end() && link->second) &&
             AddInt64(device.get(), "lastSeen", lastSeen_.count(id) != 0 ? lastSeen_.at(id) : 0) &&
             AddBool(device.get(), "deprovisioned", deprovisioned) &&
             AddInt64(device.get(), "requests", counters == state.clients().end() ? 0 : counters->second.requests);
        for (const auto& sensor : agent_.store().Client(id).sensors) {
            Json entry = NewObject();
            Json metrics = NewArray();
            ok = ok && entry != nullptr && metrics != nullptr && AddString(entry.get(), "sensorId", sensor.id) &&
                 AddString(entry.get(), "name", sensor.name);
            for (const auto& metric : sensor.metrics) {
                ok = ok && Append(metrics.get(), MetricJson(metric));
            }
            ok = ok && AddOwned(entry.get(), "metrics", std::move(metrics)) && Append(sensors.get(), std::move(entry));
        }
        ok = ok && AddOwned(device.get(), "sensors", std::move(sensors)) && Append(devices.get(), std::move(device));
    }
    // Newest first.
    for (auto it = stream_.rbegin(); it != stream_.rend(); ++it) {
        Json entry = NewObject();
        ok = ok && entry != nullptr && AddInt64(entry.get(), "seq", static_cast<int64_t>(it->seq)) &&
             AddInt64(entry.get(), "at", it->atMs) && AddString(entry.get(), "clientId", it->clientId) &&
             AddString(entry.get(), "direction", it->direction) && AddString(entry.get(), "topic", it->topic) &&
             AddString(entry.get(), "payload", it->payload) && Append(stream.get(), std::move(entry));
    }
    ok = ok && AddOwned(root.get(), "devices", std::move(devices)) && AddOwned(root.get(), "stream", std::move(stream));
    return ok ? ToText(root.get()) : "{}";
}

}  // namespace agent_sim
