// SPDX-License-Identifier: MIT
// End-to-end support: the development stack (a real mosquitto broker and the
// agent simulator on free loopback ports, dev_stack.h) in a temporary folder,
// device configuration files for it, the simulator's control commands and
// state record, and a plain MQTT probe.
#ifndef KAVRO_E2E_SUPPORT_H
#define KAVRO_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_stack.h"
#include "kavro_json.h"
#include "test_support.h"

struct mosquitto;
struct mosquitto_message;
struct json_object;

namespace kavro_e2e {

// Parsed JSON with its owner (the tools' helpers), for reading the
// simulator's and the tools' output.
using kavro_tools::Json;
using kavro_tools::Member;
using kavro_tools::Text;
// Null when `text` does not start with a JSON document (a line's end may
// follow it).
inline Json ParseJson(const std::string& text) { return kavro_tools::ParseJsonPrefix(text); }

// One certificate that the simulator issued.
struct IssuedCertificate {
    std::string clientId;     // the common name it chose (or kept, at renewal)
    std::string serial;       // upper-case hex
    std::string fingerprint;  // lower-case hex SHA-256 of the DER form
    std::string notAfter;     // YYYYMMDDTHHMMSSZ
    std::string kind;         // "provision" or "renewal"
};

// An error report that a device sent (never answered).
struct ErrorReport {
    std::string clientId;
    std::string topic;
    std::string body;
};

// The number that a numbered push of the tests carries (a client error
// report whose code is the number and whose text is "numbered"), -1 for any
// other body, a corrupt one included.
long NumberedReport(const std::string& body);

struct ClientCounters {
    int renewals = 0;
    int clientChecks = 0;     // expiry checks of a client certificate
    int authorityChecks = 0;  // expiry checks of an authority certificate
    int requests = 0;         // answered requests
    bool deprovisioned = false;
};

// The simulator's state record (its --state file).
struct SimState {
    bool valid = false;  // the file could be read
    bool connected = false;
    int sessions = 0;  // subscribed connections to the broker so far
    int provisionRefusals = 0;
    std::vector<IssuedCertificate> issued;
    std::vector<ErrorReport> reports;
    std::map<std::string, ClientCounters> clients;

    // Zero-valued counters for a client the simulator has not seen.
    ClientCounters Client(const std::string& clientId) const;
    // The certificates issued for `clientId`, in order.
    std::vector<IssuedCertificate> IssuedFor(const std::string& clientId) const;
};

// Settings of a device configuration file; empty fields take the stack's
// values (CaFile: a copy of the authority certificate in the device folder,
// so that a test may let the library replace it).
struct DeviceConfig {
    std::string host;                    // "127.0.0.1"
    int port = 0;                        // the main port
    int provisionPort = 0;               // the provisioning port
    int keepAlive = 0;                   // 0 leaves "MqttKeepAlive" out
    std::string caFile;                  // path written as "CaFile"
    std::string certFolder;              // path written as "CertFolder"
    std::string clientName;              // written as "ClientName" when set
    std::vector<std::string> moreLines;  // further lines, written as they stand
};

// A broker and the simulator in a temporary folder, stopped on every path.
class Stack {
public:
    Stack();
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Makes the PKI, starts the broker and the simulator and waits until
    // both serve. False (see Diagnostics()) when anything fails.
    bool Start(const StackOptions& options = StackOptions());
    // Stops everything; false when the simulator did not end cleanly (a
    // sanitizer report, for instance). The destructor stops too.
    bool Stop();
    bool Started() const { return stack_.Started(); }

    // A fresh folder for the test's own files, removed after the stack.
    const kavro_test::TempDir& Temp() const { return temp_; }
    const std::string& Dir() const { return stack_.Dir(); }

    std::string Host() const { return Env("KAVRO_HOST"); }
    int ProvisionPort() const { return std::stoi(Env("KAVRO_PROVISION_PORT")); }
    int MainPort() const { return std::stoi(Env("KAVRO_MAIN_PORT")); }
    int SimPort() const { return std::stoi(Env("KAVRO_SIM_PORT")); }
    std::string CaFile() const { return Env("KAVRO_CA_FILE"); }
    std::string CaKeyFile() const { return Env("KAVRO_CA_KEY"); }
    // The authority renewed: same key and subject, later expiry.
    std::string RenewedCaFile() const { return Env("KAVRO_CA_RENEWED"); }
    // An authority that signed nothing of this stack.
    std::string OtherCaFile() const { return Env("KAVRO_OTHER_CA"); }
    std::string SimCertFile() const { return Env("KAVRO_SIM_CERT"); }
    std::string SimKeyFile() const { return Env("KAVRO_SIM_KEY"); }
    std::string SimCommonName() const { return Env("KAVRO_SIM_CN"); }
    std::string StateFile() const { return Env("KAVRO_SIM_STATE"); }
    // A value of DIR/stack.env ("" when absent).
    std::string Env(const std::string& key) const { return stack_.Env(key); }

    // Writes a configuration file for a device; gives its path. Fields
    // left empty in `config` are filled as DeviceConfig says, with the
    // folder Temp()/<name>/certs.
    std::string WriteDeviceConfig(const std::string& name, DeviceConfig config = DeviceConfig());

    // The broker: stop with "KILL" or "TERM"; start again on the same ports
    // (returns once the simulator has subscribed again).
    bool KillBroker(const std::string& signal = "KILL");
    bool StartBroker();
    bool RestartBroker(const std::string& signal = "KILL");

    // Control commands; each returns once the simulator has carried it out.
    bool JobCreate(const std::string& clientId, const std::string& sensorJson);
    bool JobDelete(const std::string& clientId, const std::string& sensorId);
    // Expiry that checkExpireDate reports, in days from now, for `clientId`
    // or (empty) for every client; the Reset forms report the real notAfter.
    bool SetClientExpiry(double days, const std::string& clientId = "");
    bool SetAuthorityExpiry(double days, const std::string& clientId = "");
    bool ResetClientExpiry(const std::string& clientId = "");
    bool ResetAuthorityExpiry(const std::string& clientId = "");
    // Offers the PEM file as "newCa" to authority checks; Withdraw stops.
    bool OfferNewCa(const std::string& pemFile);
    bool WithdrawNewCa();
    // Refuses provisioning requests with the agent's `code`; 0 signs again.
    bool SetProvisionError(int code);
    // Publishes as the agent (anywhere: malformed replies, stray messages).
    bool PublishAsAgent(const std::string& topic, const std::string& payload);
    // Any control command (see kavro-agent-sim --help); `output` gets its answer.
    bool Control(const std::vector<std::string>& arguments, std::string* output = nullptr);

    // The state record as the file holds it now, and a bounded wait for it.
    SimState State() const;
    // The record once the simulator has handled everything sent before: it
    // writes the record just after it has answered, so a device that got its
    // answer may be a moment ahead of the file. A control round trip (which the
    // simulator handles after all earlier messages) settles it.
    SimState Settled();
    bool WaitForState(const std::function<bool(const SimState&)>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The output of the last command, and the ends of the logs, for
    // failure messages.
    const std::string& LastOutput() const { return lastOutput_; }
    std::string Diagnostics() const;

private:
    kavro_test::TempDir temp_;
    DevStack stack_;
    std::string lastOutput_;
};

// A test with a started stack (SetUp fails the test when it cannot start).
class StackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stack.Start()) << stack.Diagnostics(); }
    void TearDown() override { EXPECT_TRUE(stack.Stop()) << stack.Diagnostics(); }

    Stack stack;
};

// A test whose suite shares one stack; each test uses devices of its own,
// in folders named after the test ("<test>-<suffix>").
class SharedStackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    Stack& stack() { return *stack_; }
    // A configuration in a folder of this test's own.
    std::string Config(const std::string& suffix, DeviceConfig config = DeviceConfig());
    std::string CertFolder(const std::string& suffix);

private:
    static std::string FolderName(const std::string& suffix);

    static Stack* stack_;
    static bool started_;
};

// Polls `condition` until it holds or `timeout` passes: for what another
// process changes (its files, its life), which gives nothing to wait on.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A plain MQTT client over libmosquitto, with its own network thread, for
// looking at the broker and the simulator from outside the library.
class MqttProbe {
public:
    struct Message {
        std::string topic;
        std::string payload;
    };

    // `cleanSession` false asks the broker to keep (or give back) the
    // session of `clientId`.
    explicit MqttProbe(std::string clientId, bool cleanSession = true);
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // A user name (no password) for the next Connect.
    void SetUsername(const std::string& username);
    // TLS against `caFile`, with a client certificate when `certFile` is
    // given. Waits for the broker's answer: gives the CONNACK code (0
    // accepted), or -1 when no connection came about.
    int Connect(const std::string& host, int port, const std::string& caFile, const std::string& certFile = "",
                const std::string& keyFile = "", std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the broker's CONNACK said that it kept a session for the id.
    bool SessionPresent() const;
    // Waits for the SUBACK: the granted QoS, 128 for a refusal, -1 without answer.
    int Subscribe(const std::string& filter, int qos = 2);
    // Publishes and waits until the broker has taken the message.
    bool Publish(const std::string& topic, const std::string& payload, int qos = 2);
    // The first message on `topic` (the oldest not yet taken by a wait).
    std::optional<Message> WaitForMessage(const std::string& topic,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything received so far, in order.
    std::vector<Message> Messages() const;
    // Waits until the broker has closed the connection.
    bool WaitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Disconnect();

private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    void Loop();
    void StopLoop();

    std::string clientId_;
    mosquitto* mosq_ = nullptr;
    std::thread loop_;
    bool stop_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;
    bool sessionPresent_ = false;
    bool connected_ = false;
    bool lost_ = false;
    std::map<int, int> subacks_;
    std::vector<int> published_;
    std::vector<Message> messages_;
    std::vector<bool> takenFlags_;
};

}  // namespace kavro_e2e

#endif
