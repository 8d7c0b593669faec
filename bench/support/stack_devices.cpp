// SPDX-License-Identifier: MIT
#include "stack_devices.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_pki.h"

namespace bench {
namespace {

// Runs a private broker and simulator for the benchmarks, issues device identities and library
// configurations for it, and watches what the devices push. StackDevices::Start must come first:
// it makes the temporary folder, starts the stack, reads its authority and connects the Watcher,
// and Issue, LibraryConfig and AddSensor build on the results. Inside the Watcher, Handle records
// each message under mutex_ and wakes changed_, while Control, Ping and WaitForAll wait there for
// the state they need. Stop, also run by the destructor, takes it all down and removes the folder.
const char kControlTopic[] = "/kavro-sim/control";

bool WriteFile(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) {
        // close comes first in the condition: after a failed write a short circuit would otherwise
        // skip it and leak the descriptor.
        ok = close(fd) == 0 && ok;
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + strerror(errno);
    }
    return ok;
}

// Gives "" for a file that cannot be opened, the same as for an empty one; Start tests for that.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

// --- the watcher ---

bool Watcher::Start(const std::string& host, int port, const std::string& caFile, const Identity& identity,
                    std::string* error) {
    // Handle compares topics with id_, so it and the handler are set before Connect, after which
    // messages can arrive.
    id_ = identity.commonName;
    client_.OnMessage([this](const mosquitto_message& message) { Handle(message); });
    BareClient::Options options;
    options.clientId = id_;
    options.host = host;
    options.port = port;
    options.caFile = caFile;
    options.certFile = identity.certFile;
    options.keyFile = identity.keyFile;
    // The three filters match the three branches of Handle; a topic added here needs a branch
    // there, since whatever is neither a reply nor a ping answer is taken as a push.
    options.subscriptions = {std::string("/v1.0/+/sensor/") + kSensorId, std::string(kControlTopic) + "/reply/#",
                             "/v1.0/" + id_ + "/ping/info/inbox"};
    options.subscriptionQos = 0;
    return client_.Connect(options, std::chrono::seconds(10), error);
}

void Watcher::Handle(const mosquitto_message& message) {
    std::string topic = message.topic;
    std::string payload(static_cast<const char*>(message.payload), static_cast<size_t>(message.payloadlen));
    // Taken before the lock, so that waiting for mutex_ does not make a push look later than it
    // was.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string replyPrefix = std::string(kControlTopic) + "/reply/";
    if (topic.compare(0, replyPrefix.size(), replyPrefix) == 0) {
        replies_[topic.substr(replyPrefix.size())] = payload;
    } else if (topic == "/v1.0/" + id_ + "/ping/info/inbox") {
        ++pings_;
    } else {
        // "/v1.0/<client>/sensor/s-1"
        size_t start = strlen("/v1.0/");
        // For "/v1.0/dev-7/sensor/s-1" start is 6 and the next slash is at 11, so the client is
        // "dev-7".
        std::string client = topic.substr(start, topic.find('/', start) - start);
        lastPayload_[client] = payload;
        // Only the push that completes the count sets lastAt_. With 3 expected the third does so;
        // a fourth finds seen_ at 3 and changes nothing but lastPayload_.
        if (client == expectedClient_ && seen_ < expected_ && ++seen_ == expected_) {
            lastAt_ = now;
        }
    }
    changed_.notify_all();
}

// Sends the command under a fresh id and waits up to 10 s for Handle to file an answer under that
// id. Ids do not repeat within a Watcher, so an answer that comes after its wait timed out cannot
// be taken for a later command's.
bool Watcher::Control(const std::string& command, const std::string& client, const std::string& sensorJson,
                      std::string* error) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = "bench-" + std::to_string(++nextControl_);
    }
    json_object* message = json_object_new_object();
    json_object_object_add(message, "command", json_object_new_string(command.c_str()));
    json_object_object_add(message, "id", json_object_new_string(id.c_str()));
    json_object_object_add(message, "client", json_object_new_string(client.c_str()));
    json_object_object_add(message, "sensor", json_object_new_string(sensorJson.c_str()));
    // The text belongs to the json-c object, so it is copied before json_object_put frees the
    // object.
    std::string text = json_object_to_json_string(message);
    json_object_put(message);
    int rc = client_.Publish(kControlTopic, text, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("control publish: ") + mosquitto_strerror(rc);
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait tests the map itself, so an answer that came between the publish and this lock
    // still counts.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.count(id) > 0; })) {
        *error = "no answer to the control command " + command;
        return false;
    }
    std::string reply = replies_[id];
    replies_.erase(id);
    if (reply.find("\"ok\":true") == std::string::npos && reply.find("\"ok\": true") == std::string::npos) {
        *error = "the simulator refused " + command + ": " + reply;
        return false;
    }
    return true;
}

// Compares the count of answers with the one taken before the publish; taken afterwards, it could
// already include a quick answer, and the wait would run out.
bool Watcher::Ping(std::chrono::milliseconds timeout) {
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = pings_;
    }
    if (client_.Publish("/v1.0/" + id_ + "/ping", "{\"request\":\"CheckProvisioning\"}") != MOSQ_ERR_SUCCESS) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pings_ > before; });
}

// Call it before the device starts to push: the count restarts at 0 and earlier pushes are
// forgotten. lastAt_ keeps its old value until the new count is complete.
void Watcher::Expect(const std::string& clientId, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    expectedClient_ = clientId;
    expected_ = count;
    seen_ = 0;
}

bool Watcher::WaitForAll(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* last) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return seen_ >= expected_; })) {
        return false;
    }
    *last = lastAt_;
    return true;
}

std::string Watcher::LastPayload(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPayload_[clientId];
}

// --- the stack ---

StackDevices::StackDevices(std::string simBinary) : simBinary_(std::move(simBinary)) {}

StackDevices::~StackDevices() { Stop(); }

bool StackDevices::Start(std::string* error) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavro-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        *error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    dir_ = buffer.data();
    if (mkdir((dir_ + "/ids").c_str(), 0700) != 0 || mkdir((dir_ + "/devices").c_str(), 0700) != 0) {
        *error = std::string("mkdir: ") + strerror(errno);
        return false;
    }
    // The broker as the benchmarks need it: no line per packet in its log,
    // and no limit on queued messages (the watcher must see every push, and
    // a limit would drop them under load rather than slow anybody down).
    stack_ = std::make_unique<kavro_e2e::DevStack>(dir_, simBinary_);
    kavro_e2e::StackOptions options;
    options.quiet = true;
    options.maxQueuedMessages = 0;
    std::string output;
    if (!stack_->Start(options, &output)) {
        *error = "the development stack did not start: " + output;
        return false;
    }
    caKeyPem_ = ReadWhole(stack_->Env("KAVRO_CA_KEY"));
    caCertPem_ = ReadWhole(CaFile());
    // Every identity shares one key: only the common name tells them apart.
    deviceKeyPem_ = kavro_test::MakePrivateKeyPem();
    deviceKeyFile_ = dir_ + "/ids/device.key";
    if (caKeyPem_.empty() || caCertPem_.empty() || deviceKeyPem_.empty() ||
        !WriteFile(deviceKeyFile_, deviceKeyPem_, 0600, error)) {
        if (error->empty()) {
            *error = "cannot read the stack's authority or make the devices' key";
        }
        return false;
    }
    // The watcher has the simulator's rights: its certificate.
    Identity watcherIdentity{"bench-watcher", stack_->Env("KAVRO_SIM_CERT"), stack_->Env("KAVRO_SIM_KEY")};
    return watcher_.Start(Host(), MainPort(), CaFile(), watcherIdentity, error);
}

// The order matters: the watcher leaves while the broker still runs, and the stack is gone before
// its folder is deleted. Clearing stack_ and dir_ lets a second call, such as the destructor's,
// pass over both steps.
void StackDevices::Stop() {
    watcher_.Stop();
    if (stack_ != nullptr) {
        stack_->Stop();
        stack_.reset();
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

// The name becomes part of a path, the .crt file under ids, so it must be fit for a file name, and
// issuing it again overwrites the certificate. IdleMemoryChild rebuilds this path and that of
// device.key on its own; keep them in step.
Identity StackDevices::Issue(const std::string& commonName) {
    kavro_test::TestAuthority authority{caKeyPem_, caCertPem_};
    std::string cert =
        kavro_test::IssueCertificate(deviceKeyPem_, {{"O", "Kavro Bench"}, {"CN", commonName}}, &authority);
    Identity identity{commonName, dir_ + "/ids/" + commonName + ".crt", deviceKeyFile_};
    std::string error;
    if (cert.empty() || !WriteFile(identity.certFile, cert, 0644, &error)) {
        identity.certFile.clear();
    }
    return identity;
}

std::string StackDevices::LibraryConfig(const std::string& name, const Identity* identity) {
    std::string folder = dir_ + "/devices/" + name;
    std::string certs = folder + "/certs";
    std::string error;
    // mkdir fails on a folder that exists, so each name works once per run.
    if (mkdir(folder.c_str(), 0700) != 0 || mkdir(certs.c_str(), 0700) != 0) {
        return "";
    }
    if (identity != nullptr) {
        std::ifstream in(identity->certFile);
        std::ostringstream cert;
        cert << in.rdbuf();
        if (!WriteFile(certs + "/priv_key.key", deviceKeyPem_, 0600, &error) ||
            !WriteFile(certs + "/cert.crt", cert.str(), 0644, &error)) {
            return "";
        }
    }
    // A copy of the authority certificate: renewal may replace the file.
    std::string config = "MqttHost " + Host() + "\nMqttPort " + std::to_string(MainPort()) + "\nMqttProvisionPort " +
                         std::to_string(ProvisionPort()) + "\nMqttKeepAlive 60\nCaFile " + folder +
                         "/ca.crt\nCertFolder " + certs + "\n";
    std::string path = folder + "/client.conf";
    if (!WriteFile(folder + "/ca.crt", caCertPem_, 0644, &error) || !WriteFile(path, config, 0644, &error)) {
        return "";
    }
    return path;
}

bool StackDevices::AddSensor(const std::string& clientId, std::string* error) {
    std::string sensor = std::string("{\"name\":\"Bench\",\"sensorId\":\"") + kSensorId +
                         "\",\"metrics\":[{\"metricId\":\"" + kMetricId +
                         "\",\"name\":\"count\",\"valueType\":\"integer\"}]}";
    return watcher_.Control("job-create", clientId, sensor, error);
}

void StackDevices::StopBroker(int signal) {
    std::string output;
    stack_->KillBroker(signal == SIGKILL ? "KILL" : "TERM", &output);
}

bool StackDevices::StartBroker(std::string* error) {
    std::string output;
    if (!stack_->StartBroker(&output)) {
        *error = "the broker did not start again: " + output;
        return false;
    }
    return true;
}

// Works without a stack, before Start or after Stop, where Host and the ports would dereference
// null.
std::string StackDevices::Diagnostics() const { return stack_ != nullptr ? stack_->Diagnostics() : std::string(); }

}  // namespace bench
