// SPDX-License-Identifier: MIT
// A device program against the deployment mistakes it is most likely to make:
// a port where nothing listens, a host that does not resolve, the wrong
// authority, a certificate from elsewhere, a broker that no longer takes the
// device's certificate. Each failure reaches the device program once per
// cause, the log names the cause in words, and the attempts go on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_device.h"
#include "e2e_support.h"
#include "test_pki.h"

namespace {

using kavro_e2e::Call;
using kavro_e2e::Device;
using kavro_e2e::DeviceConfig;
using kavro_e2e::Stack;
using kavro_e2e::StackTest;
using kavro_test::ReadFile;
using kavro_test::WriteFile;

[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// A failure is told within this long of the first attempt.
constexpr std::chrono::seconds kToldTimeout(5);
// Attempts go on every second: three more lines come well within this.
constexpr std::chrono::seconds kRetriesTimeout(10);

// A label longer than a DNS name may hold: the resolver refuses it without
// sending a query, so the test sends nothing off this machine.
const std::string kUnresolvableHost = std::string(64, 'n') + ".invalid";

// A loopback port that nothing listens on.
int FreePort() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (probe >= 0) {
        close(probe);
    }
    return port;
}

// A loopback peer that accepts every connection and closes it at once,
// before anything is said: no TLS ever answers.
class ClosingPeer {
public:
    ClosingPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "the closing peer cannot listen";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ClosingPeer() {
        if (thread_.joinable()) {
            (void)!write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ClosingPeer(const ClosingPeer&) = delete;
    ClosingPeer& operator=(const ClosingPeer&) = delete;
    int port() const { return port_; }

private:
    void Serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                close(connection);
            }
        }
    }
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

std::vector<std::string> LinesWith(const std::vector<std::string>& logs, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : logs) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// A body line of a PEM key: what a log line that leaked the key would hold.
std::string KeyMaterial(const std::string& keyPem) {
    size_t start = keyPem.find('\n');
    return start == std::string::npos ? keyPem : keyPem.substr(start + 1, 48);
}

class FailureReport : public kavro_e2e::SharedStackTest {
protected:
    // A folder with a key and a certificate that the stack's authority
    // issued, as a provisioning leaves it.
    std::string ProvisionedFolder(const std::string& name) {
        Device device(Config(name));
        EXPECT_TRUE(device.Provision());
        return CertFolder(name);
    }

    // A folder with a key and a certificate of an authority that the broker
    // does not know.
    std::string ForeignFolder(const std::string& name) {
        const std::string folder = CertFolder(name);
        mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0700);
        mkdir(folder.c_str(), 0700);
        kavro_test::TestAuthority elsewhere = kavro_test::MakeAuthority({{"CN", "Somebody Else's Authority"}});
        const std::string key = kavro_test::MakePrivateKeyPem();
        WriteFile(folder + "/priv_key.key", key);
        chmod((folder + "/priv_key.key").c_str(), 0600);
        WriteFile(folder + "/cert.crt",
                  kavro_test::IssueCertificate(key, {{"O", "Kavro Test"}, {"CN", "foreign-device"}}, &elsewhere));
        return folder;
    }
};

// Waits for the first report of `callback`, then for three more failed
// attempts in the log; checks that the report came once, with `expected`, and
// that the lines name the cause and hold no key material.
void ExpectToldOnce(Device& device, const std::string& callback, KAVRO_Error expected, const std::string& linePrefix,
                    const std::vector<std::string>& words, const std::string& keyFile) {
    std::optional<Call> told = device.Next(callback, kToldTimeout);
    ASSERT_TRUE(told) << "no " << callback << " within " << kToldTimeout.count() << " s\n" << device.History();
    EXPECT_EQ(told->err, expected) << device.History();

    const size_t before = LinesWith(device.Logs(), linePrefix).size();
    ASSERT_GE(before, 1u) << device.History();
    auto threeMore = [&] { return LinesWith(device.Logs(), linePrefix).size() >= before + 3; };
    EXPECT_TRUE(kavro_e2e::WaitUntil(threeMore, kRetriesTimeout)) << device.History();
    EXPECT_EQ(device.CountOf(callback), 1u) << device.History();

    std::vector<std::string> lines = LinesWith(device.Logs(), linePrefix);
    ASSERT_FALSE(lines.empty());
    for (const auto& word : words) {
        EXPECT_NE(lines.back().find(word), std::string::npos) << "\"" << word << "\" not in: " << lines.back();
    }
    const std::string key = ReadFile(keyFile);
    for (const auto& line : device.Logs()) {
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
        if (!key.empty()) {
            EXPECT_EQ(line.find(KeyMaterial(key)), std::string::npos) << line;
        }
    }
}

struct MainCase {
    const char* name;
    KAVRO_Error expected;
    std::vector<std::string> words;  // the cause, as the log line gives it
};

TEST_F(FailureReport, EachFailedMainConnectionIsToldOncePerCause) {
    if (kavro_e2e::BrokerIsAedes()) {
        // Beside other work, aedes (Node) now and then closes a new
        // connection before it answers the device's TLS hello: the
        // ClientHello's write meets a broken pipe, or the connection ends
        // before any server hello was read. Such an attempt is rightly told
        // as no broker, the next refused one as TLS again, so the cause is
        // told more than once.
        GTEST_SKIP() << "aedes under load closes some connections before answering TLS, a second cause";
    }
    const MainCase cases[] = {
        {"nothing listening on the main port", KAVRO_Error_ServerUnavailable, {"Connection refused"}},
        {"a host that does not resolve", KAVRO_Error_ServerUnavailable, {kUnresolvableHost}},
        {"another authority than the broker's", KAVRO_Error_TlsConnection, {"TLS with", "certificate verify failed"}},
        {"a device certificate of another authority", KAVRO_Error_TlsConnection, {"TLS"}},
        // Nothing that speaks TLS answered: the broker is not there.
        {"a peer that accepts and closes", KAVRO_Error_ServerUnavailable, {"the connection closed before"}},
    };
    const std::string provisioned = ProvisionedFolder("provisioned");
    ClosingPeer closing;
    for (const MainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        DeviceConfig settings;
        settings.certFolder = provisioned;
        if (name == "nothing listening on the main port") {
            settings.port = FreePort();
        } else if (name == "a host that does not resolve") {
            settings.host = kUnresolvableHost;
        } else if (name == "another authority than the broker's") {
            settings.caFile = stack().OtherCaFile();
        } else if (name == "a peer that accepts and closes") {
            settings.port = closing.port();
        } else {
            settings.certFolder = ForeignFolder("foreign");
        }
        Device device(Config(std::to_string(&c - cases), settings));
        ASSERT_NE(device.client(), nullptr) << device.CreateResult();
        ASSERT_EQ(KAVRO_ProvisionClient(device.client()), KAVRO_Error_AlreadyProvisioned);
        ASSERT_EQ(KAVRO_Connect(device.client()), KAVRO_Error_Success);
        ExpectToldOnce(device, "OnConnect", c.expected, "Connect: attempt failed", c.words,
                       settings.certFolder + "/priv_key.key");
    }
}

TEST_F(FailureReport, EachFailedProvisioningIsToldOncePerCauseAndStaysPending) {
    const MainCase cases[] = {
        {"nothing listening on the provisioning port", KAVRO_Error_ServerUnavailable, {"Connection refused"}},
        {"a host that does not resolve", KAVRO_Error_ServerUnavailable, {kUnresolvableHost}},
        {"another authority than the broker's", KAVRO_Error_TlsConnection, {"TLS with", "certificate verify failed"}},
        {"a peer that accepts and closes", KAVRO_Error_ServerUnavailable, {"the connection closed before"}},
    };
    ClosingPeer closing;
    for (const MainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        DeviceConfig settings;
        if (name == "nothing listening on the provisioning port") {
            settings.provisionPort = FreePort();
        } else if (name == "a peer that accepts and closes") {
            settings.provisionPort = closing.port();
        } else if (name == "a host that does not resolve") {
            settings.host = kUnresolvableHost;
        } else {
            settings.caFile = stack().OtherCaFile();
        }
        const std::string suffix = std::to_string(&c - cases);
        Device device(Config(suffix, settings));
        ASSERT_NE(device.client(), nullptr) << device.CreateResult();
        ASSERT_EQ(KAVRO_ProvisionClient(device.client()), KAVRO_Error_Success);
        ExpectToldOnce(device, "OnProvisionClient", c.expected, "ProvisionClient: attempt failed", c.words,
                       CertFolder(suffix) + "/priv_key.key");
        EXPECT_TRUE(device.Id().empty());
    }
}

// Before KAVRO_Connect only the provisioning connection exists, and its
// listener carries nothing but the certificate exchange.
TEST_F(FailureReport, ARequestWithoutTheMainConnectionIsRefusedNotReportedSent) {
    Device device(Config("device"));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_TRUE(device.Provision());
    const std::string id = device.Id();
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(KAVRO_CreateSensor(device.client(), "early"), KAVRO_Error_NoConnectionToServer);
    EXPECT_EQ(KAVRO_CheckConnection(device.client()), KAVRO_Error_NoConnectionToServer);

    ASSERT_TRUE(device.Connect());
    std::optional<Call> created = device.Answer(KAVRO_CreateSensor(device.client(), "on time"), "OnCreateSensor");
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)["name"], "on time");
    // Only the request sent on the main connection reached the agent.
    EXPECT_EQ(stack().Settled().Client(id).requests, 1);
    EXPECT_EQ(device.CountOf("OnCreateSensor"), 1u);
}

// Points the broker's main listener at another authority for the devices'
// certificates (the stack's own listener keeps its authority), or back.
bool TrustOnTheMainListener(Stack& stack, const std::string& caFile) {
    const std::string path = stack.Env("KAVRO_BROKER_CONF");
    std::string conf = ReadFile(path);
    size_t listener = conf.find("listener " + std::to_string(stack.MainPort()) + " ");
    size_t line = listener == std::string::npos ? listener : conf.find("\ncafile ", listener);
    if (line == std::string::npos) {
        return false;
    }
    size_t end = conf.find('\n', line + 1);
    conf.replace(line + 1, end - line - 1, "cafile " + caFile);
    WriteFile(path, conf);
    return true;
}

// After a loss the first failed attempt is told again; a broker that comes
// back without taking the device's certificate is a new cause.
TEST_F(StackTest, TheBrokerBackWithoutTheDevicesCertificateIsANewCause) {
    Stack& own = stack;
    Device device(own.WriteDeviceConfig("device"));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    ASSERT_TRUE(device.Provision());
    ASSERT_TRUE(device.Connect());

    ASSERT_TRUE(own.KillBroker()) << own.Diagnostics();
    std::optional<Call> lost = device.Next("OnDisconnect");
    ASSERT_TRUE(lost) << device.History();
    EXPECT_EQ(lost->err, KAVRO_Error_UnexpectedDisconnect);
    std::optional<Call> away = device.Next("OnConnect", kToldTimeout);
    ASSERT_TRUE(away) << device.History();
    EXPECT_EQ(away->err, KAVRO_Error_ServerUnavailable);

    ASSERT_TRUE(TrustOnTheMainListener(own, own.OtherCaFile()));
    ASSERT_TRUE(own.StartBroker()) << own.Diagnostics();
    std::optional<Call> refused = device.Next("OnConnect", kToldTimeout);
    ASSERT_TRUE(refused) << device.History();
    EXPECT_EQ(refused->err, KAVRO_Error_TlsConnection) << device.History();
    const size_t failures = LinesWith(device.Logs(), "Connect: attempt failed").size();
    EXPECT_TRUE(kavro_e2e::WaitUntil(
        [&] { return LinesWith(device.Logs(), "Connect: attempt failed").size() >= failures + 2; }, kRetriesTimeout))
        << device.History();
    // Beside other work aedes (Node) now and then closes a new connection
    // before it answers the device's TLS hello: that attempt met nothing that
    // speaks TLS, a second cause, and the next refused one is TLS again. Which
    // attempts it cuts is Node's timing, not the test's; what holds under
    // either broker is that each change of cause is told once.
    const bool aedes = kavro_e2e::BrokerIsAedes();
    if (!aedes) {
        EXPECT_EQ(device.CountOf("OnConnect"), 3u) << device.History();
    }

    // Taken again: one success, and the next loss is told afresh.
    ASSERT_TRUE(own.KillBroker()) << own.Diagnostics();
    ASSERT_TRUE(TrustOnTheMainListener(own, own.CaFile()));
    ASSERT_TRUE(own.StartBroker()) << own.Diagnostics();
    std::optional<Call> back = device.Next("OnConnect", kToldTimeout);
    ASSERT_TRUE(back) << device.History();
    int told = refused->err;
    // The broker's short absence may be seen (told once), and under aedes the
    // alternation above may still be on its way.
    while (back->err == KAVRO_Error_ServerUnavailable || (aedes && back->err == KAVRO_Error_TlsConnection)) {
        EXPECT_NE(back->err, told) << "a cause told twice in a row\n" << device.History();
        told = back->err;
        back = device.Next("OnConnect", kToldTimeout);
        ASSERT_TRUE(back) << device.History();
    }
    EXPECT_EQ(back->err, KAVRO_Error_Success) << device.History();
    ASSERT_TRUE(own.KillBroker()) << own.Diagnostics();
    std::optional<Call> awayAgain = device.Next("OnConnect", kToldTimeout);
    ASSERT_TRUE(awayAgain) << device.History();
    EXPECT_EQ(awayAgain->err, KAVRO_Error_ServerUnavailable);
}

}  // namespace
