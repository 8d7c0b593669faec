// SPDX-License-Identifier: MIT
#include "e2e_support.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>

// Drives a broker and simulator stack for tests and watches it from outside. Stack forwards its
// work to a DevStack, handing it lastOutput_ to fill for failure messages, and reads results back
// by parsing the simulator's state file into a SimState. SharedStackTest holds one Stack for a
// whole suite. MqttProbe runs libmosquitto on a thread of its own: callbacks record what arrived
// under mutex_ and signal changed_, where the calling test waits for its answer. A probe has to
// connect before it subscribes or publishes, and its thread has to end before the client is
// destroyed.
extern char** environ;

namespace kavro_e2e {

namespace {

// A missing key reads as 0, so callers can't tell it from a stored zero.
int Int(json_object* object, const char* key) {
    json_object* value = Member(object, key);
    return value != nullptr ? json_object_get_int(value) : 0;
}

bool Bool(json_object* object, const char* key) {
    json_object* value = Member(object, key);
    return value != nullptr && json_object_get_boolean(value);
}

std::string Number(double value) {
    std::ostringstream out;
    // 17 significant digits are enough for a double to survive the trip through text; the default
    // of 6 would round a finely chosen expiry. 0.5 still prints as "0.5".
    out.precision(17);
    out << value;
    return out.str();
}

}  // namespace

ClientCounters SimState::Client(const std::string& clientId) const {
    // Looks up with find because operator[] would insert an entry and can't be used on a const
    // map.
    auto found = clients.find(clientId);
    return found == clients.end() ? ClientCounters() : found->second;
}

std::vector<IssuedCertificate> SimState::IssuedFor(const std::string& clientId) const {
    std::vector<IssuedCertificate> out;
    for (const auto& certificate : issued) {
        if (certificate.clientId == clientId) {
            out.push_back(certificate);
        }
    }
    return out;
}

// temp_ is declared before stack_, so its path exists when stack_ is built, and the folder is
// destroyed only after stack_.
Stack::Stack() : stack_(temp_.path(), KAVRO_AGENT_SIM_BINARY) {}

Stack::~Stack() {
    // Covers a test that returned early without calling Stop; a stack that isn't running is left
    // alone, so no failure is added for it.
    if (Started()) {
        EXPECT_TRUE(Stop()) << Diagnostics();
    }
}

bool Stack::Start(const StackOptions& options) { return stack_.Start(options, &lastOutput_); }

bool Stack::Stop() { return stack_.Stop(&lastOutput_); }

// Takes `config` by value, so the defaults filled in here don't reach the caller's copy. The same
// name gives the same folder, and a second call writes client.conf there again.
std::string Stack::WriteDeviceConfig(const std::string& name, DeviceConfig config) {
    std::string deviceDir = temp_ / name;
    mkdir(deviceDir.c_str(), 0700);
    if (config.host.empty()) {
        config.host = Host();
    }
    if (config.port == 0) {
        config.port = MainPort();
    }
    if (config.provisionPort == 0) {
        config.provisionPort = ProvisionPort();
    }
    if (config.caFile.empty()) {
        // Only the default gets a private copy of the authority file. A path given by the caller
        // is written as it stands, so a library that replaces that file changes the caller's own.
        config.caFile = deviceDir + "/ca.crt";
        kavro_test::WriteFile(config.caFile, kavro_test::ReadFile(CaFile()));
    }
    if (config.certFolder.empty()) {
        // Only the path is set here; the folder itself is not created.
        config.certFolder = deviceDir + "/certs";
    }
    std::ostringstream text;
    text << "MqttHost " << config.host << "\n"
         << "MqttPort " << config.port << "\n"
         << "MqttProvisionPort " << config.provisionPort << "\n";
    if (config.keepAlive > 0) {
        text << "MqttKeepAlive " << config.keepAlive << "\n";
    }
    text << "CaFile " << config.caFile << "\n"
         << "CertFolder " << config.certFolder << "\n";
    if (!config.clientName.empty()) {
        text << "ClientName " << config.clientName << "\n";
    }
    for (const std::string& line : config.moreLines) {
        text << line << "\n";
    }
    std::string path = deviceDir + "/client.conf";
    kavro_test::WriteFile(path, text.str());
    return path;
}

bool Stack::KillBroker(const std::string& signal) { return stack_.KillBroker(signal, &lastOutput_); }
bool Stack::StartBroker() { return stack_.StartBroker(&lastOutput_); }
// The start is attempted only when the kill succeeded.
bool Stack::RestartBroker(const std::string& signal) { return KillBroker(signal) && StartBroker(); }

bool Stack::Control(const std::vector<std::string>& arguments, std::string* output) {
    // The text is kept and handed to `output` on failure too, so a test can examine a refused
    // command.
    bool ok = stack_.Control(arguments, &lastOutput_);
    if (output != nullptr) {
        *output = lastOutput_;
    }
    return ok;
}

bool Stack::JobCreate(const std::string& clientId, const std::string& sensorJson) {
    return Control({"job-create", clientId, sensorJson});
}
bool Stack::JobDelete(const std::string& clientId, const std::string& sensorId) {
    return Control({"job-delete", clientId, sensorId});
}
bool Stack::SetClientExpiry(double days, const std::string& clientId) {
    // An empty id is left out of the command instead of being passed as an empty argument; the
    // other expiry commands do the same.
    return clientId.empty() ? Control({"set-client-expiry", Number(days)})
                            : Control({"set-client-expiry", Number(days), clientId});
}
bool Stack::SetAuthorityExpiry(double days, const std::string& clientId) {
    return clientId.empty() ? Control({"set-ca-expiry", Number(days)})
                            : Control({"set-ca-expiry", Number(days), clientId});
}
bool Stack::ResetClientExpiry(const std::string& clientId) {
    return clientId.empty() ? Control({"set-client-expiry", "real"}) : Control({"set-client-expiry", "real", clientId});
}
bool Stack::ResetAuthorityExpiry(const std::string& clientId) {
    return clientId.empty() ? Control({"set-ca-expiry", "real"}) : Control({"set-ca-expiry", "real", clientId});
}
bool Stack::OfferNewCa(const std::string& pemFile) { return Control({"offer-ca", pemFile}); }
bool Stack::WithdrawNewCa() { return Control({"offer-ca", "none"}); }
bool Stack::SetProvisionError(int code) {
    // Code 0 is sent as the word "none", other codes as decimal text: 7 becomes "7".
    return Control({"provision-error", code == 0 ? std::string("none") : std::to_string(code)});
}
bool Stack::PublishAsAgent(const std::string& topic, const std::string& payload) {
    return Control({"publish", topic, payload});
}

SimState Stack::State() const {
    SimState state;
    bool exists = false;
    std::string text = kavro_test::ReadFile(StateFile(), &exists);
    Json root = exists ? ParseJson(text) : nullptr;
    // A file that is absent or doesn't parse gives the default state with `valid` false, so
    // callers can tell "no record" from a record full of zeros.
    if (root == nullptr) {
        return state;
    }
    state.valid = true;
    state.connected = Bool(root.get(), "connected");
    state.sessions = Int(root.get(), "sessions");
    state.provisionRefusals = Int(root.get(), "provisionRefusals");
    json_object* issued = Member(root.get(), "issued");
    for (size_t i = 0; issued != nullptr && i < json_object_array_length(issued); ++i) {
        json_object* entry = json_object_array_get_idx(issued, i);
        // The values are positional and must follow the field order of IssuedCertificate. All of
        // them are strings, so a swapped pair would still compile.
        state.issued.push_back({Text(entry, "clientId"), Text(entry, "serial"), Text(entry, "fingerprint"),
                                Text(entry, "notAfter"), Text(entry, "kind")});
    }
    json_object* reports = Member(root.get(), "reports");
    for (size_t i = 0; reports != nullptr && i < json_object_array_length(reports); ++i) {
        json_object* entry = json_object_array_get_idx(reports, i);
        state.reports.push_back({Text(entry, "clientId"), Text(entry, "topic"), Text(entry, "body")});
    }
    json_object* clients = Member(root.get(), "clients");
    // The foreach macro below works on the object's table directly, so another JSON type must not
    // reach it.
    if (clients != nullptr && json_object_is_type(clients, json_type_object)) {
        json_object_object_foreach(clients, id, entry) {
            ClientCounters counters;
            counters.renewals = Int(entry, "renewals");
            counters.clientChecks = Int(entry, "clientChecks");
            counters.authorityChecks = Int(entry, "authorityChecks");
            counters.requests = Int(entry, "requests");
            counters.deprovisioned = Bool(entry, "deprovisioned");
            state.clients[id] = counters;
        }
    }
    return state;
}

SimState Stack::Settled() {
    (void)Control({"state"});  // a broker that is away leaves the file as it is
    return State();
}

bool Stack::WaitForState(const std::function<bool(const SimState&)>& predicate,
                         std::chrono::milliseconds timeout) const {
    // The file is read and parsed anew at each poll. The predicate may be given a state with
    // `valid` false, for instance before the file exists.
    return WaitUntil([&] { return predicate(State()); }, timeout);
}

Stack* SharedStackTest::stack_ = nullptr;
bool SharedStackTest::started_ = false;

void SharedStackTest::SetUpTestSuite() {
    stack_ = new Stack;
    // The result is only stored here; SetUp asserts it, so each test of the suite fails with the
    // diagnostics when the stack didn't start.
    started_ = stack_->Start();
}

void SharedStackTest::TearDownTestSuite() {
    EXPECT_TRUE(stack_->Stop()) << stack_->Diagnostics();
    delete stack_;
    stack_ = nullptr;
}

void SharedStackTest::SetUp() { ASSERT_TRUE(started_) << stack_->Diagnostics(); }

std::string SharedStackTest::Config(const std::string& suffix, DeviceConfig config) {
    return stack().WriteDeviceConfig(FolderName(suffix), config);
}

std::string SharedStackTest::CertFolder(const std::string& suffix) {
    // Repeats the default folder that WriteDeviceConfig chooses, so the two must change together.
    // It doesn't match a device whose config named its own certFolder.
    return stack().Temp() / (FolderName(suffix) + "/certs");
}

std::string SharedStackTest::FolderName(const std::string& suffix) {
    // current_test_info() is null outside a running test, so this can't be used from the
    // suite-level set-up. Test "Renews" with suffix "a" gives "Renews-a".
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + suffix;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // The steady clock keeps the wait unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so even a zero timeout tests the condition once. With 50 ms
        // the checks fall at about 0, 20, 40 and 60 ms, the last one just past the deadline.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Stack::Diagnostics() const { return "last command output:\n" + lastOutput_ + "\n" + stack_.Diagnostics(); }

MqttProbe::MqttProbe(std::string clientId, bool cleanSession) : clientId_(std::move(clientId)) {
    // `this` comes back as `self` in the callbacks, so the probe must stay at one address; copying
    // is deleted. If creation fails, mosq_ stays null and the later calls report failure or do
    // nothing.
    mosq_ = mosquitto_new(clientId_.c_str(), cleanSession, this);
    if (mosq_ != nullptr) {
        // Our own thread runs the network loop: without this, libmosquitto
        // writes a publish straight from the calling thread, on the TLS
        // session that the loop thread is reading at the same moment.
        mosquitto_threaded_set(mosq_, true);
        mosquitto_connect_with_flags_callback_set(mosq_, OnConnect);
        mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
        mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
        mosquitto_publish_callback_set(mosq_, OnPublish);
        mosquitto_message_callback_set(mosq_, OnMessage);
    }
}

MqttProbe::~MqttProbe() {
    // Joins the loop thread first, because that thread uses mosq_ until it ends.
    Disconnect();
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

void MqttProbe::OnConnect(mosquitto*, void* self, int rc, int flags) {
    auto* probe = static_cast<MqttProbe*>(self);
    std::lock_guard<std::mutex> lock(probe->mutex_);
    probe->connack_ = rc;
    // Bit 0 of the CONNACK flags is MQTT's "session present".
    probe->sessionPresent_ = (flags & 1) != 0;
    probe->connected_ = rc == 0;
    probe->changed_.notify_all();
}

void MqttProbe::OnDisconnect(mosquitto*, void* self, int) {
    auto* probe = static_cast<MqttProbe*>(self);
    std::lock_guard<std::mutex> lock(probe->mutex_);
    probe->connected_ = false;
    // Set whichever side ended the connection, as the reason code is ignored. It also wakes
    // waiters whose answer can no longer come.
    probe->lost_ = true;
    probe->changed_.notify_all();
}

void MqttProbe::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* probe = static_cast<MqttProbe*>(self);
    std::lock_guard<std::mutex> lock(probe->mutex_);
    // Subscribe sends one filter per request, so the first granted entry is the whole answer. 128
    // is MQTT's failure code, used here for an empty list as well.
    probe->subacks_[mid] = count > 0 ? granted[0] : 128;
    probe->changed_.notify_all();
}

void MqttProbe::OnPublish(mosquitto*, void* self, int mid) {
    auto* probe = static_cast<MqttProbe*>(self);
    std::lock_guard<std::mutex> lock(probe->mutex_);
    // libmosquitto calls this once a message is sent at QoS 0, or once its acknowledgement is
    // complete at QoS 1 and 2. The id is stored because this can happen before Publish starts to
    // wait.
    probe->published_.push_back(mid);
    probe->changed_.notify_all();
}

void MqttProbe::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* probe = static_cast<MqttProbe*>(self);
    // The library frees the message after the callback, so topic and payload are copied. The
    // payload is taken by length, since it may hold zero bytes and has no terminator.
    Message copy;
    copy.topic = message->topic != nullptr ? message->topic : "";
    if (message->payload != nullptr && message->payloadlen > 0) {
        copy.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    }
    std::lock_guard<std::mutex> lock(probe->mutex_);
    probe->messages_.push_back(std::move(copy));
    // takenFlags_ runs parallel to messages_, one entry for each message, so both must grow under
    // the same lock.
    probe->takenFlags_.push_back(false);
    probe->changed_.notify_all();
}

// mutex_ is released before mosquitto_loop runs, because the callbacks called from it lock the
// same non-recursive mutex. Each round waits up to 50 ms for traffic, which bounds how soon stop_
// is noticed.
void MqttProbe::Loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
        }
        // No reconnection: a probe reports a lost connection and ends.
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
            lost_ = true;
            changed_.notify_all();
            return;
        }
    }
}

void MqttProbe::SetUsername(const std::string& username) {
    if (mosq_ != nullptr) {
        mosquitto_username_pw_set(mosq_, username.c_str(), nullptr);
    }
}

int MqttProbe::Connect(const std::string& host, int port, const std::string& caFile, const std::string& certFile,
                       const std::string& keyFile, std::chrono::milliseconds timeout) {
    // A joinable thread means an earlier Connect has not been followed by Disconnect; assigning
    // over it would terminate the process.
    if (mosq_ == nullptr || loop_.joinable()) {
        return -1;
    }
    // An empty path becomes a null pointer, which tells libmosquitto that there is no client
    // certificate; an empty string would be taken as a file name.
    if (mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, certFile.empty() ? nullptr : certFile.c_str(),
                          keyFile.empty() ? nullptr : keyFile.c_str(), nullptr) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    if (mosquitto_connect(mosq_, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    stop_ = false;
    loop_ = std::thread(&MqttProbe::Loop, this);
    std::unique_lock<std::mutex> lock(mutex_);
    // mosquitto_connect doesn't wait for the CONNACK; the loop thread receives it. A refusal such
    // as 5 is returned as 5, while a timeout or a loss before the answer leaves -1. The thread is
    // still to be joined in these cases, which Disconnect does.
    changed_.wait_for(lock, timeout, [&] { return connack_ >= 0 || lost_; });
    return connack_;
}

bool MqttProbe::SessionPresent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionPresent_;
}

int MqttProbe::Subscribe(const std::string& filter, int qos) {
    int mid = 0;
    if (mosq_ == nullptr || mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The SUBACK may arrive before the lock is taken; its entry in subacks_ is then found at once.
    // A lost connection also ends the wait, hence the second look for the entry.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subacks_.count(mid) > 0 || lost_; }) ||
        subacks_.count(mid) == 0) {
        return -1;
    }
    return subacks_[mid];
}

bool MqttProbe::Publish(const std::string& topic, const std::string& payload, int qos) {
    int mid = 0;
    if (mosq_ == nullptr || mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                              payload.data(), qos, false) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [&] {
        for (int id : published_) {
            if (id == mid) {
                return true;
            }
        }
        return false;
    };
    // done() is asked again because the wait also ends on a loss. A message acknowledged before
    // the connection went still counts as published.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done() || lost_; }) && done();
}

std::optional<MqttProbe::Message> MqttProbe::WaitForMessage(const std::string& topic,
                                                            std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Message> found;
    // This predicate has an effect: it marks the message as taken. The wait stops at its first
    // true, so one call takes at most one message. With topics a, b, a, two waits for "a" give the
    // first and the third, while Messages() still lists all three.
    auto take = [&] {
        for (size_t i = 0; i < messages_.size(); ++i) {
            if (!takenFlags_[i] && messages_[i].topic == topic) {
                takenFlags_[i] = true;
                found = messages_[i];
                return true;
            }
        }
        return false;
    };
    changed_.wait_for(lock, timeout, take);
    return found;
}

std::vector<MqttProbe::Message> MqttProbe::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool MqttProbe::WaitForDisconnect(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // lost_ stays set once the connection is gone, so a loss that came before the call returns
    // true at once.
    return changed_.wait_for(lock, timeout, [&] { return lost_; });
}

void MqttProbe::StopLoop() {
    {
        // The lock ends before the join: Loop needs mutex_ to read stop_, and joining while
        // holding it would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (loop_.joinable()) {
        loop_.join();
    }
}

void MqttProbe::Disconnect() {
    // Without a loop thread there is nothing to end, which makes a second call, such as the
    // destructor's, harmless.
    if (mosq_ == nullptr || !loop_.joinable()) {
        return;
    }
    bool lost = false;
    {
        // Copies the flag and lets go of the lock, since WaitForDisconnect takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        lost = lost_;
    }
    if (!lost) {
        mosquitto_disconnect(mosq_);
        // Lets the loop send the DISCONNECT before it stops.
        WaitForDisconnect(std::chrono::seconds(2));
    }
    StopLoop();
}

long NumberedReport(const std::string& body) {
    // The owner releases the whole tree on every return; `code` and `text` are borrowed from it
    // and must not be released themselves.
    std::unique_ptr<json_object, decltype(&json_object_put)> parsed(json_tokener_parse(body.c_str()), json_object_put);
    json_object* code = nullptr;
    json_object* text = nullptr;
    // The keys must match the report's spelling exactly, "errocode" included. {"errocode": 7,
    // "errorMessage": "numbered"} gives 7; a body that doesn't parse, lacks a key or has another
    // text gives -1.
    if (parsed == nullptr || !json_object_object_get_ex(parsed.get(), "errocode", &code) ||
        !json_object_object_get_ex(parsed.get(), "errorMessage", &text) ||
        std::string(json_object_get_string(text)) != "numbered") {
        return -1;
    }
    return json_object_get_int64(code);
}

}  // namespace kavro_e2e
