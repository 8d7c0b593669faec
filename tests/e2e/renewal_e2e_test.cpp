// SPDX-License-Identifier: MIT
// Certificate renewal against the broker and the agent simulator: a forced
// check of a certificate that the agent reports as due replaces it on disk,
// the broker then knows the device by the new one, and the device carries on.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <sstream>

#include "credentials/open_ssl_connector.h"
#include "e2e_support.h"
#include "openssl_owned.h"

namespace {

using kavro_e2e::MqttProbe;
using kavro_e2e::Stack;
using kavro_test::Events;
using kavro_test::ReadFile;
using kavro_test::WriteFile;

using Certificate = kavro_test::Owned<X509>;
using Key = kavro_test::Owned<EVP_PKEY>;
using Bio = kavro_test::Owned<BIO>;
using Crl = kavro_test::Owned<X509_CRL>;
using Time = kavro_test::Owned<ASN1_TIME>;
using Serial = kavro_test::Owned<ASN1_INTEGER>;

// Key generation and TLS under ThreadSanitizer take their time.
constexpr std::chrono::seconds kSlow(30);

// Gives an empty owner when the BIO cannot be made or the text holds no readable certificate, so
// callers test for null. The BIO reads from the string's own memory without copying it; it ends
// with this function, while `pem` is still there.
Certificate ParseCertificate(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Lower-case hex SHA-256 of the DER form, as the simulator records it.
std::string Fingerprint(const std::string& pem) {
    Certificate certificate = ParseCertificate(pem);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The text returned on failure is not hex, so it can equal no real fingerprint: a comparison
    // with a recorded one fails and shows why.
    if (certificate == nullptr || X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
        return "<no certificate>";
    }
    std::string out;
    // Two digits and the terminating zero. The zero-padded format keeps both digits of a small
    // byte: 0x0a becomes "0a", and a 32-byte digest gives 64 characters.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// Asks the library's own check; every result other than 1, errors included, counts as no match.
bool KeyMatchesCertificate(const std::string& certificatePem, const std::string& keyPem) {
    return CertificateMatchesPrivateKey(certificatePem.c_str(), static_cast<int>(certificatePem.size()), keyPem.c_str(),
                                        static_cast<int>(keyPem.size())) == 1;
}

// How often the broker log shows `clientId` connecting: each line is a
// session of the device on the main listener.
size_t BrokerSessions(const Stack& stack, const std::string& clientId) {
    std::string log = ReadFile(stack.Env("KAVRO_BROKER_LOG"));
    // The text on both sides of the id makes the match exact: with id "dev1", a line that says "
    // as dev10 (" is not counted, because "(" has to follow the id and a space.
    const std::string needle = " as " + clientId + " (";
    size_t count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// At least `count`, not exactly: callers take the number of sessions before an action and wait
// here for one more, polling because the broker writes its log in its own time. False after 30
// seconds without it.
bool WaitForBrokerSessions(const Stack& stack, const std::string& clientId, size_t count) {
    return kavro_e2e::WaitUntil([&] { return BrokerSessions(stack, clientId) >= count; }, kSlow);
}

// A revocation list of the stack's authority that names `revokedPem`.
std::string RevocationList(const Stack& stack, const std::string& revokedPem) {
    // The list has to carry the authority's subject as its issuer and be signed with the
    // authority's key, so both files are read. Any failure in here ends in an empty string, which
    // the caller tests for.
    Certificate authority = ParseCertificate(ReadFile(stack.CaFile()));
    std::string keyPem = ReadFile(stack.CaKeyFile());
    Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    Certificate revoked = ParseCertificate(revokedPem);
    Crl crl(X509_CRL_new());
    const time_t now = time(nullptr);
    // The list is valid from an hour ago until a day from now, a window of 25 hours, so a clock
    // slightly behind this one does not find it not yet valid. The hour is given in seconds, the
    // day in the days argument.
    Time lastUpdate(ASN1_TIME_adj(nullptr, now, 0, -3600));
    Time nextUpdate(ASN1_TIME_adj(nullptr, now, 1, 0));
    // Everything is tested before the next step, which reads the serial number out of `revoked`
    // and would dereference null.
    if (authority == nullptr || key == nullptr || revoked == nullptr || crl == nullptr || lastUpdate == nullptr ||
        nextUpdate == nullptr) {
        return "";
    }
    Serial serial(ASN1_INTEGER_dup(X509_get0_serialNumber(revoked.get())));
    X509_REVOKED* entry = serial != nullptr ? X509_REVOKED_new() : nullptr;
    // Adding the entry comes last in this chain because it hands ownership to the list. If it or
    // an earlier step fails, the entry is still ours and is freed here; freeing null does nothing.
    // After success the list frees it.
    if (entry == nullptr || X509_REVOKED_set_serialNumber(entry, serial.get()) != 1 ||
        X509_REVOKED_set_revocationDate(entry, lastUpdate.get()) != 1 || X509_CRL_add0_revoked(crl.get(), entry) != 1) {
        X509_REVOKED_free(entry);
        return "";
    }
    Bio out(BIO_new(BIO_s_mem()));
    // Version numbers in the encoding start at zero, so 1 stands for version 2. Signing follows
    // every change to the list, since the signature covers its contents. It returns the
    // signature's length, hence the test for <= 0 where the other calls return 1.
    if (X509_CRL_set_version(crl.get(), 1) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(authority.get())) != 1 ||
        X509_CRL_set1_lastUpdate(crl.get(), lastUpdate.get()) != 1 ||
        X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()) != 1 || X509_CRL_sort(crl.get()) != 1 ||
        X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0 || out == nullptr ||
        PEM_write_bio_X509_CRL(out.get(), crl.get()) != 1) {
        return "";
    }
    // `data` points into memory that `out` owns; the returned string is a copy made before `out`
    // is released.
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// Makes the broker's main listener refuse `revokedPem` from its next start on.
bool RevokeOnMainListener(Stack& stack, const std::string& revokedPem) {
    std::string crl = RevocationList(stack, revokedPem);
    if (crl.empty()) {
        return false;
    }
    const std::string crlFile = stack.Temp() / "revoked.crl";
    WriteFile(crlFile, crl);
    const std::string configFile = stack.Env("KAVRO_BROKER_CONF");
    std::istringstream lines(ReadFile(configFile));
    std::ostringstream config;
    // The space at the end keeps a longer port from matching: for port 1883 the line "listener
    // 18831 " is left alone.
    const std::string mainListener = "listener " + std::to_string(stack.MainPort()) + " ";
    bool placed = false;
    // Copies the configuration line by line and puts the `crlfile` line directly under the main
    // listener's, so that the setting belongs to that listener and not to one further down.
    for (std::string line; std::getline(lines, line);) {
        config << line << "\n";
        if (line.rfind(mainListener, 0) == 0) {
            config << "crlfile " << crlFile << "\n";
            placed = true;
        }
    }
    // The file is written back even when the listener was not found; its lines are then unchanged
    // and the false result tells the caller that nothing was revoked.
    WriteFile(configFile, config.str());
    return placed;
}

// A device program: its client over a configuration of the stack, with every
// callback it needs writing into `events` as "name:code".
class Device {
public:
    // The paths are put together from `name`, not read from the configuration, so they must agree
    // with where WriteDeviceConfig places the files for that name.
    Device(Stack& stack, const std::string& name)
        : folder_(stack.Temp() / name), caFile_(folder_ + "/ca.crt"), certFolder_(folder_ + "/certs") {
        KAVRO_Error err = KAVRO_Error_Success;
        // `this` is what the client hands back to each callback as `self`, so the object must stay
        // at its address for as long as the client lives.
        client_ = KAVRO_NewClient(stack.WriteDeviceConfig(name).c_str(), this, &err);
        // A constructor has no result to return, so a failure is recorded here and the null client
        // makes Start() return false.
        EXPECT_NE(client_, nullptr) << "KAVRO_NewClient: " << err;
        if (client_ != nullptr) {
            KAVRO_LogCallbackSet(client_, OnLog);
            KAVRO_ProvisionClientCallbackSet(client_, OnProvision);
            KAVRO_ConnectCallbackSet(client_, OnConnect);
            KAVRO_DisconnectCallbackSet(client_, OnDisconnect);
            KAVRO_CheckConnectionCallbackSet(client_, OnCheckConnection);
        }
    }
    // The client is deleted in the destructor's body, while the event lists that its callbacks
    // write into still exist; members are destroyed only after it.
    ~Device() {
        if (client_ != nullptr) {
            EXPECT_EQ(KAVRO_DeleteClient(client_), KAVRO_Error_Success);
        }
    }
    // A copy would delete the same client a second time, and the callbacks would go on writing
    // into the first object.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Provisions and connects; false (with the failure recorded) when
    // either does not succeed.
    bool Start() {
        if (client_ == nullptr) {
            return false;
        }
        // The return value covers only the start of provisioning; the outcome comes through the
        // callback, as "provision:0" when it succeeds. Another code does not end the wait early:
        // it runs out after 30 seconds and the dump shows the code. Connecting works the same way.
        EXPECT_EQ(KAVRO_ProvisionClient(client_), KAVRO_Error_Success);
        if (!events.WaitForEvent("provision:0", kSlow)) {
            ADD_FAILURE() << "no provisioning: " << Dump();
            return false;
        }
        // Asked for only after provisioning has succeeded. A null id becomes an empty string,
        // since a std::string must not be built from null, and an empty id makes Start() return
        // false.
        clientId_ = KAVRO_GetClientId(client_) != nullptr ? KAVRO_GetClientId(client_) : "";
        EXPECT_EQ(KAVRO_Connect(client_), KAVRO_Error_Success);
        if (!events.WaitForEvent("connect:0", kSlow)) {
            ADD_FAILURE() << "no connection: " << Dump();
            return false;
        }
        return !clientId_.empty();
    }

    // A ping answered by the agent.
    bool Ping() {
        // The count before the call tells this answer from earlier ones: with one "ping:-1"
        // already in the list, the wait ends at the second. An answer with another code is not
        // counted, and the result is then false. Needs a client, so call it after Start() has
        // succeeded.
        size_t before = events.CountOf("ping:-1");
        EXPECT_EQ(KAVRO_CheckConnection(client_), KAVRO_Error_Success);
        return events.WaitFor(
            [&](const std::vector<std::string>& seen) {
                return static_cast<size_t>(std::count(seen.begin(), seen.end(), "ping:-1")) > before;
            },
            kSlow);
    }

    // Waits for the renewal callback's success report.
    bool WaitForRenewed() { return renewals.WaitForEvent("renew:0", kSlow); }

    // Streamed after a failed expectation, and GoogleTest evaluates that part only on failure, so
    // the text shows the lists as they are at that moment.
    std::string Dump() const {
        std::string out = "events:";
        for (const auto& event : events.Snapshot()) {
            out += " " + event;
        }
        out += "\nrenewal reports:";
        for (const auto& report : renewals.Snapshot()) {
            out += " " + report;
        }
        out += "\nlog:\n";
        for (const auto& line : logs.Snapshot()) {
            out += "  " + line + "\n";
        }
        return out;
    }

    KAVRO_Client* client() const { return client_; }
    const std::string& clientId() const { return clientId_; }
    const std::string& caFile() const { return caFile_; }
    std::string CertPath() const { return certFolder_ + "/cert.crt"; }
    std::string KeyPath() const { return certFolder_ + "/priv_key.key"; }
    const std::string& certFolder() const { return certFolder_; }

    // Public because the tests pass it to each expiration check themselves; the constructor does
    // not register it.
    static void OnRenew(KAVRO_Client*, void* self, KAVRO_Error err) {
        static_cast<Device*>(self)->renewals.Add("renew:" + std::to_string(err));
    }

    // Events of the device program and reports of a renewal are kept apart, so a test can demand
    // that the first list stays empty while the second receives its report.
    Events events;
    Events renewals;
    Events logs;

private:
    // The log callback takes its text before the context pointer; the other callbacks take the
    // context second.
    static void OnLog(KAVRO_Client*, const char* log, void* self) { static_cast<Device*>(self)->logs.Add(log); }
    static void OnProvision(KAVRO_Client*, void* self, KAVRO_Error err) {
        static_cast<Device*>(self)->events.Add("provision:" + std::to_string(err));
    }
    static void OnConnect(KAVRO_Client*, void* self, KAVRO_Error err) {
        static_cast<Device*>(self)->events.Add("connect:" + std::to_string(err));
    }
    static void OnDisconnect(KAVRO_Client*, void* self, KAVRO_Error err) {
        static_cast<Device*>(self)->events.Add("disconnect:" + std::to_string(err));
    }
    static void OnCheckConnection(KAVRO_Client*, void* self, KAVRO_ApiError err) {
        static_cast<Device*>(self)->events.Add("ping:" + std::to_string(err));
    }

    // Must stay declared before the two paths below: members are initialised in the order of
    // declaration, and both are built from this one.
    std::string folder_;
    std::string caFile_;
    std::string certFolder_;
    std::string clientId_;
    // Null when creation failed; Start() and the destructor test for it.
    KAVRO_Client* client_ = nullptr;
};

// One stack serves all tests of the suite, so what a test changes in it remains for the next. Each
// test therefore uses a device name of its own and looks at counts for its own client id.
class RenewalE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KAVRO_LibInit();
        stack_ = new Stack();
        started_ = stack_->Start();
    }
    // Runs after the last test, when the devices, which are local to the tests, have already
    // deleted their clients; only then is the library cleaned up.
    static void TearDownTestSuite() {
        EXPECT_TRUE(stack_->Stop()) << stack_->Diagnostics();
        delete stack_;
        stack_ = nullptr;
        KAVRO_LibCleanup();
    }
    // A stack that did not start fails each test here, with its diagnostics, before the test body
    // runs.
    void SetUp() override { ASSERT_TRUE(started_) << stack_->Diagnostics(); }

    Stack& stack() { return *stack_; }

    static Stack* stack_;
    static bool started_;
};

Stack* RenewalE2e::stack_ = nullptr;
bool RenewalE2e::started_ = false;

// Three stages: the renewal and the files it leaves, the old certificate still being accepted, and
// then its revocation, after which only the new pair can bring the device back.
TEST_F(RenewalE2e, AForcedCheckRenewsAClientCertificateDueInTenDays) {
    Device device(stack(), "client-renewal");
    ASSERT_TRUE(device.Start()) << stack().Diagnostics();
    const std::string clientId = device.clientId();
    // Both files are read now because the renewal replaces them under the same names.
    const std::string oldCert = ReadFile(device.CertPath());
    const std::string oldKey = ReadFile(device.KeyPath());
    // The baseline for the wait further down. It must be at least 1, as the device is connected: a
    // 0 would mean that the search does not fit the log.
    const size_t sessions = BrokerSessions(stack(), clientId);
    ASSERT_GE(sessions, 1u) << stack().Diagnostics();
    // Drops "provision:0" and "connect:0" from the start, so that whatever is in the list later
    // came after this point.
    device.events.Clear();

    ASSERT_TRUE(stack().SetClientExpiry(10, clientId)) << stack().LastOutput();
    ASSERT_EQ(CheckClientCertificateExpirationDate(device.client(), Device::OnRenew), KAVRO_Error_Success);
    ASSERT_TRUE(device.WaitForRenewed()) << device.Dump() << stack().Diagnostics();

    // The pair on disk is the one the agent issued last for this client.
    kavro_e2e::SimState state = stack().Settled();
    EXPECT_EQ(state.Client(clientId).clientChecks, 1);
    EXPECT_EQ(state.Client(clientId).renewals, 1);
    std::vector<kavro_e2e::IssuedCertificate> issued = state.IssuedFor(clientId);
    // The first entry is the certificate from provisioning, the second the renewed one. The
    // assertion also guards the index used below.
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[1].kind, "renewal");
    const std::string newCert = ReadFile(device.CertPath());
    const std::string newKey = ReadFile(device.KeyPath());
    EXPECT_NE(newCert, oldCert);
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(Fingerprint(newCert), issued[1].fingerprint);
    EXPECT_TRUE(KeyMatchesCertificate(newCert, newKey));
    // Readable and writable by the owner alone; the replaced key file must keep this mode.
    EXPECT_EQ(kavro_test::FileMode(device.KeyPath()), 0600);
    EXPECT_FALSE(kavro_test::FileExists(device.certFolder() + "/cert.crt.renew"));
    EXPECT_FALSE(kavro_test::FileExists(device.certFolder() + "/priv_key.key.renew"));

    // The reconnection went to the renewal callback alone; the device program
    // saw neither the disconnection nor the connection.
    EXPECT_TRUE(WaitForBrokerSessions(stack(), clientId, sessions + 1)) << stack().Diagnostics();
    // Means something only after the wait above: the broker has logged the new session by now, so
    // an empty list shows that the reconnection was not passed on, not that it is still to come.
    EXPECT_EQ(device.events.Snapshot(), std::vector<std::string>()) << device.Dump();
    // The broker hands the device's own check and renewal request back to it
    // (its subscription covers its whole tree): neither is a report. Once the
    // ping has been answered, everything sent before it has been heard.
    EXPECT_TRUE(device.Ping()) << device.Dump();
    EXPECT_EQ(device.renewals.Snapshot(), std::vector<std::string>{"renew:0"}) << device.Dump();
    // "PRIVATE KEY" is part of the header line of a private key in PEM form, so a logged key would
    // be found by it.
    for (const auto& line : device.logs.Snapshot()) {
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << "a log line carries the key";
    }

    // The old certificate still opens the main listener until the broker is
    // told otherwise; once it is, the device comes back with what it holds
    // now, through its own callbacks, which the renewal has put back.
    const std::string oldCertFile = stack().Temp() / "old.crt";
    const std::string oldKeyFile = stack().Temp() / "old.key";
    // The probe takes its credentials as files, and the device's folder now holds the new pair.
    WriteFile(oldCertFile, oldCert);
    WriteFile(oldKeyFile, oldKey);
    {
        // The inner block ends the probe's life before the broker is reconfigured and restarted.
        MqttProbe stale("stale-credentials");
        EXPECT_EQ(stale.Connect(stack().Host(), stack().MainPort(), stack().CaFile(), oldCertFile, oldKeyFile), 0);
    }
    // The list must be in the configuration before the restart, because the broker takes it up
    // when it starts.
    ASSERT_TRUE(RevokeOnMainListener(stack(), oldCert));
    ASSERT_TRUE(stack().RestartBroker("TERM")) << stack().Diagnostics();
    // Since the list was cleared only the ping has added to it, so this "connect:0" can come only
    // from the return after the restart.
    EXPECT_TRUE(device.events.WaitForEvent("connect:0", kSlow)) << device.Dump() << stack().Diagnostics();
    EXPECT_GE(device.events.CountOf("disconnect:" + std::to_string(KAVRO_Error_UnexpectedDisconnect)), 1u)
        << device.Dump();
    EXPECT_TRUE(device.Ping()) << device.Dump();
    // Same files and same listener as the probe that got in before. The device is already back, so
    // the broker is known to be up, and the refusal is down to the revocation.
    MqttProbe refused("revoked-credentials");
    EXPECT_NE(refused.Connect(stack().Host(), stack().MainPort(), stack().CaFile(), oldCertFile, oldKeyFile), 0);
    EXPECT_GE(stack().Settled().Client(clientId).requests, 2);
}

TEST_F(RenewalE2e, AForcedAuthorityCheckInstallsTheOfferedAuthorityAndReconnects) {
    Device device(stack(), "authority-renewal");
    ASSERT_TRUE(device.Start()) << stack().Diagnostics();
    const std::string clientId = device.clientId();
    // The device starts with the stack's authority and the one to be offered differs from it;
    // without both, the comparison after the check would prove nothing.
    ASSERT_EQ(ReadFile(device.caFile()), ReadFile(stack().CaFile()));
    const std::string renewedCa = ReadFile(stack().RenewedCaFile());
    ASSERT_NE(renewedCa, ReadFile(stack().CaFile()));
    const size_t sessions = BrokerSessions(stack(), clientId);
    const std::string clientCert = ReadFile(device.CertPath());
    device.events.Clear();

    ASSERT_TRUE(stack().OfferNewCa(stack().RenewedCaFile())) << stack().LastOutput();
    ASSERT_TRUE(stack().SetAuthorityExpiry(3, clientId)) << stack().LastOutput();
    ASSERT_EQ(CheckCAExpirationDate(device.client(), Device::OnRenew), KAVRO_Error_Success);
    ASSERT_TRUE(device.WaitForRenewed()) << device.Dump() << stack().Diagnostics();

    EXPECT_EQ(stack().Settled().Client(clientId).authorityChecks, 1);
    EXPECT_EQ(ReadFile(device.caFile()), renewedCa);
    EXPECT_FALSE(kavro_test::FileExists(device.caFile() + ".renew"));
    // Renewing the authority leaves the client's own certificate as it was.
    EXPECT_EQ(ReadFile(device.CertPath()), clientCert);
    EXPECT_TRUE(WaitForBrokerSessions(stack(), clientId, sessions + 1)) << stack().Diagnostics();
    EXPECT_EQ(device.events.Snapshot(), std::vector<std::string>()) << device.Dump();
    EXPECT_TRUE(device.Ping()) << device.Dump();
    EXPECT_EQ(device.renewals.Snapshot(), std::vector<std::string>{"renew:0"}) << device.Dump();

    // The next check sends the new file: the agent, finding the authority it
    // offers already in place, offers nothing, and no reconnection follows.
    device.renewals.Clear();
    // The earlier report was cleared first; otherwise the wait below would be met at once by the
    // old "renew:0".
    ASSERT_EQ(CheckCAExpirationDate(device.client(), Device::OnRenew), KAVRO_Error_Success);
    // Success is reported here although no file is replaced: code 0 says that the check ended
    // well, not that something was renewed.
    ASSERT_TRUE(device.WaitForRenewed()) << device.Dump();
    EXPECT_EQ(stack().Settled().Client(clientId).authorityChecks, 2);
    EXPECT_EQ(ReadFile(device.caFile()), renewedCa);
    // Exactly one more than at the start, not at least: with 1 session then, the first check made
    // it 2 and this one must leave it at 2.
    EXPECT_EQ(BrokerSessions(stack(), clientId), sessions + 1) << stack().Diagnostics();
    EXPECT_TRUE(device.Ping()) << device.Dump();
    EXPECT_EQ(device.renewals.Snapshot(), std::vector<std::string>{"renew:0"}) << device.Dump();
    // The events have not been cleared since before the first check, so this covers both.
    EXPECT_EQ(device.events.CountOf("connect:0"), 0u) << device.Dump();
    // Puts the shared stack back, so that a later test is not offered this authority.
    ASSERT_TRUE(stack().WithdrawNewCa());
    ASSERT_TRUE(stack().ResetAuthorityExpiry(clientId));
}

}  // namespace
