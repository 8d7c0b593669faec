// SPDX-License-Identifier: MIT
// The fixture of the renewal suites: a connected client "abc" over the
// recording table with a complete certificate folder (a test authority, a key
// and a certificate issued for it), its callbacks writing one event each (the
// renewal callback's is "Renew <code>"), and the agent's replies.
#ifndef KAVRO_TEST_RENEWAL_FIXTURE_H
#define KAVRO_TEST_RENEWAL_FIXTURE_H

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "credentials/certificate_store.h"
#include "credentials/open_ssl_connector.h"
#include "flows/expiry_monitor.h"
#include "flows/renewal.h"
#include "test_pki.h"
#include "test_support.h"

namespace kavro_test {

// Runs certificate renewal against a client whose broker and agent are played by the test. SetUp
// writes the credentials, connects and fires the broker's answers by hand; a test then delivers
// inbox messages and reads the outcome from events, log lines, files and client fields.
// RequestRenewal returns the request that the client published, and IssueFor turns it into a
// certificate from the same authority. The authority, key and certificate are shared by the whole
// suite and must stay unchanged, while the files and the connection are made for each test. Client
// fields are read under the client's lock, since another thread may be replacing the connection.
constexpr time_t kDay = 86400;
// Holds the client id, so it has to agree with the "abc" given to SetClientId in SetUp.
inline const std::string P = "/v1.0/abc/";

inline std::string LocalText(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    // Eight digits, T, six digits and Z make 16 characters, which fit with the terminator.
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &local);
    return text;
}
// A full day is more than any time zone offset, so the moment has passed whichever zone the text
// is read in.
inline std::string Due() { return LocalText(time(nullptr) - kDay); }
inline std::string NotDue() { return LocalText(time(nullptr) + 365 * kDay); }

// A JSON object of text members, in order.
inline std::string Json(const std::vector<std::pair<std::string, std::string>>& members) {
    json_object* object = json_object_new_object();
    for (const auto& [key, value] : members) {
        // The object takes ownership of the new string, so the single put below frees the members
        // too.
        json_object_object_add(object, key.c_str(), json_object_new_string(value.c_str()));
    }
    // The text belongs to the object and has to be copied before the put releases it.
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    json_object_put(object);
    return text;
}

inline std::string ClientDue() {
    return Json({{"providedExpiresAt", Due()}, {"certificateType", "client certificate"}});
}
// The PEM text travels as a JSON string, its line breaks escaped by the serializer.
inline std::string AuthorityDue(const std::string& newCa) {
    return Json({{"providedExpiresAt", Due()},
                 {"certificateType", "certificate authority"},
                 {"validity", "new one available"},
                 {"newCa", newCa}});
}

// The subject entry `nid` of a PEM certificate request.
inline std::string RequestSubject(const std::string& pem, int nid) {
    // The BIO reads the string's own memory without copying it, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    if (!request) {
        return "(no request)";
    }
    char text[256] = {};
    // A negative result means the subject has no such entry. A longer entry is cut to 255
    // characters.
    if (X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request.get()), nid, text, sizeof text) < 0) {
        return "(none)";
    }
    return text;
}

inline bool Matches(const std::string& certificate, const std::string& key) {
    // Only a result of 1 counts as a match; any other value gives false.
    return CertificateMatchesPrivateKey(certificate.c_str(), static_cast<int>(certificate.size()), key.c_str(),
                                        static_cast<int>(key.size())) == 1;
}

class Renewal : public ClientTest {
protected:
    // Runs once for the suite. The certificate needs both the key and the authority, so it is made
    // last.
    static void SetUpTestSuite() {
        authority_ = new TestAuthority(kavro_test::MakeAuthority());
        key_ = new std::string(kavro_test::MakePrivateKeyPem());
        certificate_ = new std::string(kavro_test::IssueCertificate(*key_, {{"CN", "abc"}}, authority_));
    }
    static void TearDownTestSuite() {
        delete authority_;
        delete key_;
        delete certificate_;
    }

    void SetUp() override {
        ClientTest::SetUp();
        // Fails if the folder already exists, so each test has to start from a fresh directory.
        ASSERT_EQ(mkdir((dir / "certs").c_str(), 0700), 0);
        WriteFile(CaPath(), authority_->certPem);
        WriteFile(KeyPath(), *key_);
        ASSERT_EQ(chmod(KeyPath().c_str(), 0600), 0);
        WriteFile(CertPath(), *certificate_);
        SetClientId("abc");
        KAVRO_ConnectCallbackSet(client, OnConnect);
        KAVRO_DisconnectCallbackSet(client, OnDisconnect);
        // The connection can be looked up only after this call, and by the id set above.
        ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
        main_ = mqtt.LastWithId("abc");
        ASSERT_NE(main_, nullptr);
        // Code 0 means the broker accepted the connection; the subscription is confirmed after
        // that.
        main_->FireConnect(0);
        main_->FireSubscribe(1);
        {
            // The field is written directly, hence the lock; the block ends it before the events
            // are cleared.
            kavro::ClientLock lock(client);
            client->OnCertificateRenew = OnRenew;
        }
        // Drops what connecting produced, so a test sees only its own events and log lines.
        events.Clear();
        logs.Clear();
    }

    std::string CaPath() { return dir / "ca.crt"; }
    std::string KeyPath() { return dir / "certs/priv_key.key"; }
    std::string CertPath() { return dir / "certs/cert.crt"; }
    std::string NewKeyPath() { return dir / "certs/priv_key.key.renew"; }
    std::string NewCertPath() { return dir / "certs/cert.crt.renew"; }

    static void Record(KAVRO_Client* c, void* parameter, const std::string& event) {
        auto* self = static_cast<Renewal*>(parameter);
        std::string notes;
        if (c != self->client) {
            notes += " [wrong client]";
        }
        if (kavro_test::HeldThroughout(c->state->mutex)) {
            notes += " [called under the client's lock]";
        }
        self->events.Add(event + notes);
    }
    static void OnConnect(KAVRO_Client* c, void* p, KAVRO_Error err) {
        Record(c, p, "OnConnect " + std::to_string(err));
    }
    static void OnDisconnect(KAVRO_Client* c, void* p, KAVRO_Error err) {
        Record(c, p, "OnDisconnect " + std::to_string(err));
    }
    static void OnRenew(KAVRO_Client* c, void* p, KAVRO_Error err) { Record(c, p, "Renew " + std::to_string(err)); }

    // Waits (bounded) until no change of the connection is under way: a
    // replacement that the checking thread runs has finished.
    bool Settled() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // The replacement is over: Open, or its new connection's first
            // outcome is still the renewal's to hear.
            if (kavro::Locked(client, [&] {
                    kavro::Phase phase = client->state->life.phase;
                    return phase == kavro::Phase::Open || phase == kavro::Phase::RenewalConnecting;
                })) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    // How long a renewal waits for the broker's confirmations (the test's seam).
    void SetRenewalWaitLimit(std::chrono::milliseconds limit) {
        kavro::ClientLock lock(client);
        client->state->renewalWaitLimit = limit;
    }

    // The current main connection, as the network thread would deliver.
    FakeConnection* Main() { return mqtt.LastWithId("abc"); }
    void Deliver(const std::string& topic, const std::string& payload) {
        // A failed assertion leaves only Deliver, not the calling test.
        ASSERT_TRUE(Main()->FireMessage(topic, payload));
    }

    std::vector<std::string> RenewLogLines() {
        std::vector<std::string> lines;
        for (const auto& line : Logs()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (line.rfind("Failed to renew", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // The expected value for RenewLogLines: exactly one line, so a second failure line breaks the
    // comparison too.
    static std::vector<std::string> Failure(int code) {
        return {"Failed to renew the Certificate: error - " + std::to_string(code)};
    }

    std::string PendingKey() {
        return kavro::Locked(client, [&] { return std::string(client->newKeyContent ? client->newKeyContent : ""); });
    }
    // The device program's callbacks are the ones in place.
    void ExpectDeviceCallbacks() {
        kavro::ClientLock lock(client);
        EXPECT_EQ(client->OnConnect, OnConnect);
        EXPECT_EQ(client->OnDisconnect, OnDisconnect);
    }
    void ExpectOldCredentials() {
        EXPECT_EQ(ReadFile(KeyPath()), *key_);
        EXPECT_EQ(ReadFile(CertPath()), *certificate_);
        EXPECT_FALSE(FileExists(NewKeyPath()));
        EXPECT_FALSE(FileExists(NewCertPath()));
    }

    // Asks to deprovision, with "deprovisioned" as the completion's event;
    // returns the id of the request, which awaits the broker's confirmation.
    int Deprovision() {
        EXPECT_EQ(
            KAVRO_DeprovisionClientCallbackSet(client, [](KAVRO_Client* c, void* p) { Record(c, p, "deprovisioned"); }),
            KAVRO_Error_Success);
        EXPECT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
        return kavro::Locked(client, [&] { return client->messageId; });
    }

    // Asks for a renewal; returns the request that went out, which the broker
    // has confirmed (the connection holds nothing).
    std::string RequestRenewal() {
        size_t before = Main()->Publishes().size();
        Deliver(P + "checkExpireDate/inbox", ClientDue());
        auto publishes = Main()->Publishes();
        // Exactly one new message is expected: with 3 before, there must be 4 now, and the last is
        // the request.
        if (publishes.size() != before + 1) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // added by hand and an empty request returned.
            ADD_FAILURE() << "no renewal request went out";
            return "";
        }
        EXPECT_TRUE(Main()->FirePublish(publishes.back().mid));
        return publishes.back().payload;
    }
    // The certificate is issued for the key inside the request, so it pairs with the client's new
    // key and not with key_.
    std::string IssueFor(const std::string& request) {
        return kavro_test::IssueCertificate(request, {{"CN", "abc"}}, authority_);
    }

    static inline TestAuthority* authority_ = nullptr;
    static inline std::string* key_ = nullptr;
    static inline std::string* certificate_ = nullptr;
    // The connection found in SetUp. It is not updated later, whereas Main() looks again and can
    // return its replacement.
    FakeConnection* main_ = nullptr;
};

}  // namespace kavro_test

#endif
