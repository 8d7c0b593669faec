// SPDX-License-Identifier: MIT
#include "bench_stack.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_pki.h"

namespace bench {
namespace {

// These names go into the certificates and also into the broker's ACL as user names. The main
// listener takes the user name from the certificate, so both uses must have the same spelling.
const char kSimCommonName[] = "kavro-agent-sim";
const char kWatcherCommonName[] = "bench-watcher";
const char kControlTopic[] = "/kavro-sim/control";

// Replaces the content of an existing file. The mode counts only when the file is created, and the
// umask still applies to it. A short write is a failure, not something to resume.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) {
        // close stands first in the condition so that the descriptor is released even after a
        // failed write; its own failure also makes the result false.
        ok = close(fd) == 0 && ok;
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + strerror(errno);
    }
    return ok;
}

// Gives the last `lines` lines, indented for a report, and an empty string when the file cannot be
// opened. With lines = 2 and a file of a, b, c, reading c makes three kept lines, so a is dropped.
std::string Tail(const std::string& path, size_t lines) {
    std::ifstream in(path);
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        kept.push_back(line);
        if (kept.size() > lines) {
            kept.erase(kept.begin());
        }
    }
    std::string out;
    for (const auto& line : kept) {
        out += "    " + line + "\n";
    }
    return out;
}

// A loopback port that nothing listens on now (the kernel's pick).
int FreePort() {
    // The port in the zeroed address is 0, which makes bind choose one; getsockname then reads it
    // back. The socket is closed before returning, so another process can take the port before the
    // broker does; the caller has to allow for that. Returns 0 on failure.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Proves only that a TCP connection is accepted; no TLS handshake is tried.
bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// Goes into the broker's `user` setting. A mosquitto started as root switches to that user, and
// naming the current one keeps the private temporary directory readable to it.
std::string UserName() {
    struct passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

// --- the watcher ---

bool Watcher::Start(const std::string& host, int port, const std::string& caFile, const Identity& identity,
                    std::string* error) {
    id_ = identity.commonName;
    // Installed before Connect, because messages can arrive as soon as the network thread runs.
    // Handle uses members of this object, so the client must be stopped before they go away.
    client_.OnMessage([this](const mosquitto_message& message) { Handle(message); });
    BareClient::Options options;
    options.clientId = id_;
    options.host = host;
    options.port = port;
    options.caFile = caFile;
    options.certFile = identity.certFile;
    options.keyFile = identity.keyFile;
    // Three kinds of traffic, told apart again in Handle: the pushes of every device for the one
    // bench sensor, the answers to control commands, and the answers to this client's own pings. A
    // filter added here needs a branch there, since the last branch takes whatever is left for a
    // push.
    options.subscriptions = {std::string("/v1.0/+/sensor/") + kSensorId, std::string(kControlTopic) + "/reply/#",
                             "/v1.0/" + id_ + "/ping/info/inbox"};
    // At QoS 0 the broker delivers to the watcher without acknowledgements, whatever QoS the
    // device published with.
    options.subscriptionQos = 0;
    return client_.Connect(options, std::chrono::seconds(10), error);
}

// Runs on the watcher's network thread. It shares replies_, pings_ and the push counters with the
// calling threads through mutex_, and wakes them all through changed_, since each waits for a
// different condition.
void Watcher::Handle(const mosquitto_message& message) {
    std::string topic = message.topic;
    std::string payload(static_cast<const char*>(message.payload), static_cast<size_t>(message.payloadlen));
    // Taken before the lock, so that waiting for another thread to release it does not add to the
    // measured arrival time.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string replyPrefix = std::string(kControlTopic) + "/reply/";
    if (topic.compare(0, replyPrefix.size(), replyPrefix) == 0) {
        // Filed under the command's id: a topic ending in "/reply/bench-3" is stored as "bench-3",
        // the key Control waits for.
        replies_[topic.substr(replyPrefix.size())] = payload;
    } else if (topic == "/v1.0/" + id_ + "/ping/info/inbox") {
        ++pings_;
    } else {
        // "/v1.0/<client>/sensor/s-1"
        size_t start = strlen("/v1.0/");
        // For "/v1.0/abc/sensor/s-1" start is 6 and the next slash is at 9, so three characters
        // are taken: "abc".
        std::string client = topic.substr(start, topic.find('/', start) - start);
        lastPayload_[client] = payload;
        // seen_ rises only for the expected client and stops at expected_. With expected_ = 3, the
        // third push sets lastAt_, and a fourth neither counts nor moves the time.
        if (client == expectedClient_ && seen_ < expected_ && ++seen_ == expected_) {
            lastAt_ = now;
        }
    }
    changed_.notify_all();
}

// Sends one command to the simulator and blocks until the answer with the same id arrives, for 10
// seconds at most. Must not be called from the network thread, which is the one that delivers the
// answer.
bool Watcher::Control(const std::string& command, const std::string& client, const std::string& sensorJson,
                      std::string* error) {
    std::string id;
    {
        // Held only while the id is made. The wait further down takes the lock again and releases
        // it while sleeping, so Handle can store the reply.
        std::lock_guard<std::mutex> lock(mutex_);
        id = "bench-" + std::to_string(++nextControl_);
    }
    json_object* message = json_object_new_object();
    json_object_object_add(message, "command", json_object_new_string(command.c_str()));
    json_object_object_add(message, "id", json_object_new_string(id.c_str()));
    json_object_object_add(message, "client", json_object_new_string(client.c_str()));
    // The sensor travels as a JSON string with its quotes escaped, not as a nested object.
    json_object_object_add(message, "sensor", json_object_new_string(sensorJson.c_str()));
    // Copied before the put below, because the text returned by json-c belongs to the object and
    // is freed with it.
    std::string text = json_object_to_json_string(message);
    json_object_put(message);
    int rc = client_.Publish(kControlTopic, text, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("control publish: ") + mosquitto_strerror(rc);
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // An answer that comes after the time-out stays in replies_ under its own id. The next command
    // has a new id, so it cannot take the old answer for its own.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.count(id) > 0; })) {
        *error = "no answer to the control command " + command;
        return false;
    }
    std::string reply = replies_[id];
    replies_.erase(id);
    // A plain text search, so both spacings that a JSON writer may produce after the colon are
    // accepted.
    if (reply.find("\"ok\":true") == std::string::npos && reply.find("\"ok\": true") == std::string::npos) {
        *error = "the simulator refused " + command + ": " + reply;
        return false;
    }
    return true;
}

// Counts answers rather than matching them to requests: a late answer to an earlier ping also
// satisfies the wait. That is enough to show that the simulator is serving.
bool Watcher::Ping(std::chrono::milliseconds timeout) {
    int before = 0;
    {
        // Read before publishing; an answer that arrived between the publish and a later reading
        // would be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        before = pings_;
    }
    if (client_.Publish("/v1.0/" + id_ + "/ping", "{\"request\":\"CheckProvisioning\"}") != MOSQ_ERR_SUCCESS) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pings_ > before; });
}

// Call it before the first push of a measurement: pushes that arrived earlier are not counted.
// Only one client is counted at a time, and count has to be at least 1 for lastAt_ to be set.
void Watcher::Expect(const std::string& clientId, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    expectedClient_ = clientId;
    expected_ = count;
    seen_ = 0;
}

// Gives the arrival time of the last expected push, not the time at which this thread woke up. On
// a time-out *last is left unchanged.
bool Watcher::WaitForAll(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* last) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return seen_ >= expected_; })) {
        return false;
    }
    *last = lastAt_;
    return true;
}

// Returns a copy made under the lock, as the network thread may replace the stored payload at any
// time. A client with no push so far gives an empty string.
std::string Watcher::LastPayload(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPayload_[clientId];
}

// --- the stack ---

BenchStack::BenchStack(std::string simBinary) : simBinary_(std::move(simBinary)) {}

BenchStack::~BenchStack() { Stop(); }

// Each stage needs the one before: the directory holds the PKI, the broker's config names the PKI
// files, and the simulator and the watcher need a listening broker. A failed start leaves the
// directory and its logs in place until Stop, so Diagnostics can still read them.
bool BenchStack::Start(std::string* error) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavro-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer rather
    // than the string's c_str().
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        *error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    dir_ = buffer.data();
    if (!MakePki(error)) {
        return false;
    }
    bool started = false;
    // The chosen ports are free only at the moment of the check. If one is taken before mosquitto
    // binds it, the next attempt picks a new pair and rewrites the config to match.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        mainPort_ = FreePort();
        provisionPort_ = FreePort();
        started = mainPort_ > 0 && provisionPort_ > 0 && mainPort_ != provisionPort_ && WriteBrokerConfig(error) &&
                  LaunchBroker(error);
    }
    if (!started) {
        return false;
    }
    std::vector<std::string> simArgs = {simBinary_,  "run",
                                        "--host",    Host(),
                                        "--port",    std::to_string(mainPort_),
                                        "--cafile",  caFile_,
                                        "--cert",    sim_.certFile,
                                        "--key",     sim_.keyFile,
                                        "--ca-cert", caFile_,
                                        "--ca-key",  dir_ + "/pki/ca.key",
                                        "--quiet"};
    if (!simProcess_.Start(simArgs, dir_ + "/sim.log", error) ||
        !watcher_.Start(Host(), mainPort_, caFile_, watcherIdentity_, error)) {
        return false;
    }
    // Serving once it answers a ping (it may not have subscribed yet when
    // the first one passes).
    for (int attempt = 0; attempt < 40; ++attempt) {
        // At most 40 waits of 500 ms, about 20 seconds. Each round publishes a new ping, because
        // one sent before the simulator subscribed never reaches it.
        if (watcher_.Ping(std::chrono::milliseconds(500))) {
            return true;
        }
        // A simulator that has exited will not answer, so the remaining rounds are skipped.
        if (!simProcess_.Running()) {
            break;
        }
    }
    *error = "the simulator does not answer";
    return false;
}

// The clients go before the broker they are connected to, and the directory goes last because the
// processes keep their logs in it. Also run by the destructor, so it may follow an explicit Stop:
// the cleared dir_ then skips the removal.
void BenchStack::Stop() {
    watcher_.Stop();
    simProcess_.Stop();
    broker_.Stop();
    if (!dir_.empty()) {
        // The error_code form of remove_all reports a failed removal here instead of throwing,
        // which matters in a call from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

// Makes the authority, the broker's pair and one device key, then issues the two fixed identities.
// The directories come first, as both WriteFile and Issue write into them.
bool BenchStack::MakePki(std::string* error) {
    std::string pki = dir_ + "/pki";
    if (mkdir(pki.c_str(), 0700) != 0 || mkdir((dir_ + "/ids").c_str(), 0700) != 0 ||
        mkdir((dir_ + "/devices").c_str(), 0700) != 0) {
        *error = std::string("mkdir: ") + strerror(errno);
        return false;
    }
    kavro_test::TestAuthority authority = kavro_test::MakeAuthority({{"O", "Kavro Bench"}, {"CN", "Bench Authority"}});
    caKeyPem_ = authority.keyPem;
    caCertPem_ = authority.certPem;
    std::string brokerKey = kavro_test::MakePrivateKeyPem();
    // The host name that the clients check is the address they dial.
    std::string brokerCert = kavro_test::IssueCertificate(brokerKey, {{"CN", "127.0.0.1"}}, &authority);
    // One key serves every identity that Issue makes; only the certificates differ. Adding a
    // device therefore costs a signature and no key generation.
    deviceKeyPem_ = kavro_test::MakePrivateKeyPem();
    caFile_ = pki + "/ca.crt";
    deviceKeyFile_ = pki + "/device.key";
    if (caCertPem_.empty() || brokerCert.empty() || deviceKeyPem_.empty() ||
        !WriteFile(caFile_, caCertPem_, 0644, error) || !WriteFile(pki + "/ca.key", caKeyPem_, 0600, error) ||
        !WriteFile(pki + "/broker.key", brokerKey, 0600, error) ||
        !WriteFile(pki + "/broker.crt", brokerCert, 0644, error) ||
        !WriteFile(deviceKeyFile_, deviceKeyPem_, 0600, error)) {
        // WriteFile fills in the error itself. If it is still empty, a key or certificate came out
        // empty; this relies on the caller passing in an empty string.
        if (error->empty()) {
            *error = "cannot make the test PKI";
        }
        return false;
    }
    // Only possible now: Issue signs with caKeyPem_ and caCertPem_ for the key in deviceKeyPem_,
    // all set above.
    sim_ = Issue(kSimCommonName);
    watcherIdentity_ = Issue(kWatcherCommonName);
    if (sim_.certFile.empty() || watcherIdentity_.certFile.empty()) {
        *error = "cannot issue the simulator's certificates";
        return false;
    }
    return true;
}

// The common name is also the file name under ids/, so it must be valid as one, and issuing the
// same name again overwrites the earlier certificate.
Identity BenchStack::Issue(const std::string& commonName) {
    kavro_test::TestAuthority authority{caKeyPem_, caCertPem_};
    std::string cert =
        kavro_test::IssueCertificate(deviceKeyPem_, {{"O", "Kavro Bench"}, {"CN", commonName}}, &authority);
    Identity identity{commonName, dir_ + "/ids/" + commonName + ".crt", deviceKeyFile_};
    std::string error;
    if (cert.empty() || !WriteFile(identity.certFile, cert, 0644, &error)) {
        // An empty certFile is the only sign of failure; callers have to test it before using the
        // identity.
        identity.certFile.clear();
    }
    return identity;
}

// Lays out a directory of its own for one device and returns the path of its config, or an empty
// string on failure. The name must be new in this stack, because mkdir fails on an existing
// folder. A null identity leaves the certs folder empty, which gives a client that has no
// certificate yet.
std::string BenchStack::LibraryConfig(const std::string& name, const Identity* identity) {
    std::string folder = dir_ + "/devices/" + name;
    std::string certs = folder + "/certs";
    std::string error;
    if (mkdir(folder.c_str(), 0700) != 0 || mkdir(certs.c_str(), 0700) != 0) {
        return "";
    }
    if (identity != nullptr) {
        // The certificate comes from the identity's file but the key from deviceKeyPem_, so the
        // two match only for an identity made by Issue of this stack.
        std::ifstream in(identity->certFile);
        std::ostringstream cert;
        cert << in.rdbuf();
        if (!WriteFile(certs + "/priv_key.key", deviceKeyPem_, 0600, &error) ||
            !WriteFile(certs + "/cert.crt", cert.str(), 0644, &error)) {
            return "";
        }
    }
    // A copy of the authority certificate: renewal may replace the file.
    std::string config = "MqttHost " + Host() + "\nMqttPort " + std::to_string(mainPort_) + "\nMqttProvisionPort " +
                         std::to_string(provisionPort_) + "\nMqttKeepAlive 60\nCaFile " + folder +
                         "/ca.crt\nCertFolder " + certs + "\n";
    std::string path = folder + "/client.conf";
    if (!WriteFile(folder + "/ca.crt", caCertPem_, 0644, &error) || !WriteFile(path, config, 0644, &error)) {
        return "";
    }
    return path;
}

// Uses the control channel, so the stack must have started. The sensor has the id kSensorId that
// the watcher's push filter names; pushes for another id would not be seen by it.
bool BenchStack::AddSensor(const std::string& clientId, std::string* error) {
    std::string sensor = std::string("{\"name\":\"Bench\",\"sensorId\":\"") + kSensorId +
                         "\",\"metrics\":[{\"metricId\":\"" + kMetricId +
                         "\",\"name\":\"count\",\"valueType\":\"integer\"}]}";
    return watcher_.Control("job-create", clientId, sensor, error);
}

// In the ACL, topic lines ahead of the first user line apply to anonymous clients, so their order
// matters. In the pattern line %u stands for the user name: a device whose certificate says
// "dev-1" gets /v1.0/dev-1/# and nothing of its neighbours.
bool BenchStack::WriteBrokerConfig(std::string* error) {
    // Anonymous clients (the provisioning listener) may only ask for a
    // certificate; every device is confined to its own tree by the common
    // name of its certificate; the simulator and the watcher see everything.
    std::string acl = std::string("topic write /createConnector\ntopic read /certBack/#\n\n") +
                      "pattern readwrite /v1.0/%u/#\n\nuser " + kSimCommonName + "\ntopic readwrite #\n\nuser " +
                      kWatcherCommonName + "\ntopic readwrite #\n";
    // Shared by both listeners, which differ in whether they require a client certificate and take
    // the user name from it.
    std::string tls =
        "cafile " + caFile_ + "\ncertfile " + dir_ + "/pki/broker.crt\nkeyfile " + dir_ + "/pki/broker.key\n";
    // TCP_NODELAY as the library needs its broker to run. No limit on
    // queued messages: the watcher must see every push, and a queue limit
    // would drop them under load rather than slow anybody down.
    std::string config = "per_listener_settings false\nallow_anonymous true\npassword_file " + dir_ +
                         "/passwd\nacl_file " + dir_ + "/acl\npersistence false\nuser " + UserName() +
                         "\nset_tcp_nodelay true\nmax_queued_messages 0\nlog_dest file " + dir_ +
                         "/mosquitto.log\nlog_type error\nlog_type warning\nlog_type notice\n"
                         "connection_messages false\n\n" +
                         "listener " + std::to_string(provisionPort_) + " 127.0.0.1\n" + tls +
                         "require_certificate false\n\n" + "listener " + std::to_string(mainPort_) + " 127.0.0.1\n" +
                         tls + "require_certificate true\nuse_identity_as_username true\n";
    // All three are written before the launch, since mosquitto.conf refers to the other two by
    // path.
    return WriteFile(dir_ + "/passwd", "", 0600, error) && WriteFile(dir_ + "/acl", acl, 0644, error) &&
           WriteFile(dir_ + "/mosquitto.conf", config, 0644, error);
}

// Starts mosquitto with the config already on disk and returns once both ports accept connections,
// waiting about 10 seconds at most (100 rounds of 100 ms).
bool BenchStack::LaunchBroker(std::string* error) {
    if (!broker_.Start({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out", error)) {
        return false;
    }
    for (int i = 0; i < 100; ++i) {
        // Checked before the ports: if mosquitto has exited, another program that holds a port
        // could otherwise pass for the broker.
        if (!broker_.Running()) {
            break;
        }
        if (Listening(mainPort_) && Listening(provisionPort_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Leaves no half-started broker behind for the next attempt, which would rewrite the same
    // config and log to the same files.
    broker_.Stop(SIGKILL);
    *error = "mosquitto did not start:\n" + Diagnostics();
    return false;
}

// Ends the broker alone; the directory, config, simulator and watcher stay, so an outage can be
// staged. The signal decides whether the broker may shut down in order or is cut off.
void BenchStack::StopBroker(int signal) { broker_.Stop(signal); }

// Reuses the config on disk and so the same ports, which lets clients that are retrying find the
// broker again.
bool BenchStack::StartBroker(std::string* error) { return LaunchBroker(error); }

// Reads the logs in dir_, so it has to be called before Stop removes them. A log that does not
// exist adds no lines.
std::string BenchStack::Diagnostics() const {
    return "  mosquitto:\n" + Tail(dir_ + "/mosquitto.log", 10) + Tail(dir_ + "/mosquitto.out", 5) + "  simulator:\n" +
           Tail(dir_ + "/sim.log", 10);
}

}  // namespace bench
