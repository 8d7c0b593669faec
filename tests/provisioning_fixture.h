// SPDX-License-Identifier: MIT
// The fixture of the provisioning suites: a client over the recording table
// whose OnProvisionClient reports are collected, the certificate folder's
// files, and readers of what went out on the wire.
#ifndef KAVRO_TEST_PROVISIONING_FIXTURE_H
#define KAVRO_TEST_PROVISIONING_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "credentials/certificate_store.h"
#include "test_pki.h"
#include "test_support.h"

namespace kavro_test {

// Lower-case hex SHA-256 of the bytes, computed here rather than by the library.
inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// Hands ProcessCertBack a certificate reply that matches no pending request
// ("/certBack/0123"): it takes the exchange lock and only logs.
inline void HandleStaleReply(KAVRO_Client* client) {
    static char topic[] = "/certBack/0123";
    static char payload[] = "stale";
    mosquitto_message message{};
    message.topic = topic;
    message.payload = payload;
    message.payloadlen = static_cast<int>(sizeof payload - 1);
    ProcessCertBack(client, &message);
}

class ProvisioningTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_EQ(KAVRO_ProvisionClientCallbackSet(client, OnProvisionClient), KAVRO_Error_Success);
    }

    static std::string Event(int err) { return "OnProvisionClient " + std::to_string(err); }
    static std::string Unsupported(const std::string& topic) {
        return "ProvisionMessageCallback: Recieved message on unsupported topic: [" + topic + "]";
    }

    static void OnProvisionClient(KAVRO_Client*, void* parameter, KAVRO_Error err) {
        auto* test = static_cast<ProvisioningTest*>(parameter);
        test->events.Add(Event(err) + (test->inCall ? " during the call" : ""));
        if (test->onProvision) {
            test->onProvision(err);
        }
    }

    // One authority for the whole run: its key is slow to make.
    static const TestAuthority& Authority() {
        static const TestAuthority authority = MakeAuthority();
        return authority;
    }
    void WriteAuthority() { WriteFile(dir / "ca.crt", Authority().certPem); }

    // A certificate from the authority for the PEM key; commonName null leaves
    // the subject without CN.
    static std::string CertificateFor(const std::string& keyPem, const char* commonName) {
        Subject subject{{"O", "Kavro Test Devices"}};
        if (commonName != nullptr) {
            subject.emplace_back("CN", commonName);
        }
        return IssueCertificate(keyPem, subject, &Authority());
    }

    // A key and a certificate for it in the folder; commonName null leaves the
    // subject without CN.
    void WriteCredentials(const char* commonName) {
        mkdir((dir / "certs").c_str(), 0700);
        std::string key = MakePrivateKeyPem();
        WriteFile(dir / "certs/priv_key.key", key);
        WriteFile(dir / "certs/cert.crt", CertificateFor(key, commonName));
    }

    std::string KeyOnDisk() { return ReadFile(dir / "certs/priv_key.key"); }
    std::string CertificateForKeyOnDisk(const char* commonName) { return CertificateFor(KeyOnDisk(), commonName); }

    // A new device's provisioning up to the running connection.
    FakeConnection* Start() {
        WriteAuthority();
        EXPECT_EQ(ProvisionClientInternal(client, nullptr), KAVRO_Error_Success);
        FakeConnection* c = mqtt.LastWithId("myid");
        EXPECT_NE(c, nullptr);
        return c;
    }

    static std::vector<Op> OpsOf(FakeConnection* c) {
        std::vector<Op> ops;
        for (const auto& call : c->Calls()) {
            ops.push_back(call.op);
        }
        return ops;
    }

    // The last request published on the connection.
    static Call LastRequest(FakeConnection* c) {
        auto publishes = c->Publishes();
        EXPECT_FALSE(publishes.empty());
        if (publishes.empty()) {
            return Call{};
        }
        EXPECT_EQ(publishes.back().topic, "/createConnector");
        return publishes.back();
    }

    std::string PendingDigest() {
        return kavro::Locked(client,
                             [&] { return std::string(client->provisionDigest ? client->provisionDigest : ""); });
    }

    // Puts a made-up request in place of the pending one (no key is made) and
    // returns its digest.
    std::string SetPending() {
        std::string request = "request " + std::to_string(++pendingCount);
        std::string digest = Sha256Hex(request);
        kavro::ClientLock lock(client);
        free(client->provisionDigest);
        free(client->provisionCert);
        client->provisionDigest = strdup(digest.c_str());
        client->provisionCert = strdup(request.c_str());
        client->provisionCertLen = static_cast<int>(request.size());
        return digest;
    }

    // The request's subject as "O=..., CN=...", entries in their order.
    static std::string RequestSubject(const std::string& pem) {
        std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(ReadRequest(pem), X509_REQ_free);
        if (!request) {
            return "(no request)";
        }
        X509_NAME* name = X509_REQ_get_subject_name(request.get());
        std::string subject;
        for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
            X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
            const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
            subject += std::string(i ? ", " : "") + OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) + "=" +
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                   static_cast<size_t>(ASN1_STRING_length(data)));
        }
        return subject;
    }

    // Whether the request carries the public half of the PEM private key.
    static bool RequestIsForKey(const std::string& requestPem, const std::string& keyPem) {
        std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(ReadRequest(requestPem), X509_REQ_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                      BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
        return request && key && EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key.get()) == 1;
    }

    // Whether the certificate on disk belongs to the key on disk.
    bool StoredPairMatches() {
        std::string certificate = ReadFile(dir / "certs/cert.crt");
        std::string key = KeyOnDisk();
        std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
            BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())), BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())),
                                                         BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> x509(
            certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
        return x509 && pkey && X509_check_private_key(x509.get(), pkey.get()) == 1;
    }

    // The pending request's text.
    std::string PendingRequest() {
        return kavro::Locked(client, [&] {
            return client->provisionCert ? std::string(client->provisionCert, client->provisionCertLen) : std::string();
        });
    }

    std::atomic<bool> inCall{false};
    // Runs inside OnProvisionClient after the report is recorded.
    std::function<void(KAVRO_Error)> onProvision;
    int pendingCount = 0;

private:
    static X509_REQ* ReadRequest(const std::string& pem) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
        return bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }
};

}  // namespace kavro_test

#endif
