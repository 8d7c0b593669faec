// SPDX-License-Identifier: MIT
// The provisioning exchange over the recording table: the already-provisioned
// path, the connection's parameters, the request, the replies, and the end of
// the connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "provisioning_fixture.h"

namespace {

using kavro_test::Call;
using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::ProvisioningTest;

// The stored pair decides the outcome: with the authority file, a key and its certificate in
// place, the call returns at once, takes the client id from the certificate's CN and opens no
// connection.
TEST_F(ProvisioningTest, AlreadyProvisionedReadsTheClientIdWithoutConnecting) {
    WriteAuthority();
    WriteCredentials("device-17");
    // OnProvisionClient appends " during the call" while this flag is set. Raising it just before
    // the call and lowering it right after shows that the report arrives before
    // KAVRO_ProvisionClient returns; a later one would lack the suffix.
    inCall = true;
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    inCall = false;
    EXPECT_TRUE(mqtt.Connections().empty());
    ASSERT_NE(KAVRO_GetClientId(client), nullptr);
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 34 during the call"}));

    // Without a callback the same result comes silently; the id is read again.
    KAVRO_ProvisionClientCallbackSet(client, nullptr);
    // The first call's report must go, or the count below would be 1 whatever the second call
    // does.
    events.Clear();
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_TRUE(Logs().empty());
}

// The pair is complete but its subject holds just O, so no client id can be read. The error comes
// back as the return value alone: the callback is registered in SetUp, yet records nothing, and no
// connection is tried in its place.
TEST_F(ProvisioningTest, AlreadyProvisionedWithACertificateWithoutCommonName) {
    WriteAuthority();
    WriteCredentials(nullptr);
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_GetClientId);
    EXPECT_EQ(KAVRO_GetClientId(client), nullptr);
    EXPECT_TRUE(mqtt.Connections().empty());
    EXPECT_EQ(events.Count(), 0u);
}

// A typo in CaFile is no new device: the stored pair stays (identity_test
// walks every state of the folder).
TEST_F(ProvisioningTest, AMissingAuthorityFileKeepsTheStoredPair) {
    // The certificate is issued from the authority held in memory, so key and certificate match
    // although ca.crt was not written to the folder.
    WriteCredentials("device-17");
    // Generating a new key would change this text, so comparing it afterwards shows that
    // provisioning did not start over.
    const std::string oldKey = KeyOnDisk();
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_TlsSetFailed);
    EXPECT_TRUE(mqtt.Connections().empty());
    EXPECT_EQ(KeyOnDisk(), oldKey);
    EXPECT_TRUE(StoredPairMatches());
    EXPECT_EQ(KAVRO_GetClientId(client), nullptr);
}

// Follows one exchange from start to end: connection set-up, request, reply, and the state left
// behind. The stages depend on each other, since the digest of the published request names the
// topic on which the reply is accepted.
TEST_F(ProvisioningTest, NewDeviceGetsItsCertificate) {
    FakeConnection* c = Start();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cleanSession, 1);
    EXPECT_EQ(c->userData, client);
    EXPECT_FALSE(c->tableGivenByCaller);
    // The order matters: libmosquitto needs its TLS settings before the connection is made, and
    // the handlers must be in place before the network loop can deliver anything, so LoopStart
    // comes last.
    EXPECT_EQ(OpsOf(c), (std::vector<Op>{Op::ReconnectDelaySet, Op::ConnectCallbackSet, Op::MessageCallbackSet,
                                         Op::TlsSet, Op::ConnectAsync, Op::LoopStart}));
    // Equal minimum and maximum with no backoff give a constant pause of one second between
    // reconnection attempts.
    Call delay = c->CallsOf(Op::ReconnectDelaySet).at(0);
    EXPECT_EQ(delay.reconnectDelay, 1u);
    EXPECT_EQ(delay.reconnectDelayMax, 1u);
    EXPECT_EQ(delay.exponentialBackoff, 0);
    // Just the authority file is given. A new device has no certificate to present yet, so TLS
    // here verifies the broker and does not identify the client.
    Call tls = c->CallsOf(Op::TlsSet).at(0);
    EXPECT_EQ(tls.caFile, dir / "ca.crt");
    EXPECT_EQ(tls.caPath, std::nullopt);
    EXPECT_EQ(tls.certFile, std::nullopt);
    EXPECT_EQ(tls.keyFile, std::nullopt);
    EXPECT_FALSE(tls.pwCallback);
    // A keep-alive of 0 turns the MQTT keep-alive mechanism off for this connection.
    Call connect = c->CallsOf(Op::ConnectAsync).at(0);
    EXPECT_EQ(connect.host, "localhost");
    EXPECT_EQ(connect.port, 8884);
    EXPECT_EQ(connect.keepAlive, 0);
    EXPECT_TRUE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Provisioning); }));
    // The folder and the private key are open to their owner alone; looser modes would let other
    // accounts read the key.
    EXPECT_EQ(kavro_test::FileMode(dir / "certs"), 0700);
    EXPECT_EQ(kavro_test::FileMode(dir / "certs/priv_key.key"), 0600);

    // Connected: the reply topics, then the request, exactly its bytes.
    ASSERT_TRUE(c->FireConnect(0));
    // The "#" matches any number of further levels, so one subscription covers both
    // "/certBack/<digest>" and "/certBack/<digest>/error". QoS 2 asks for delivery exactly once.
    auto subscriptions = c->CallsOf(Op::Subscribe);
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].topic, "/certBack/#");
    EXPECT_EQ(subscriptions[0].qos, 2);
    Call request = LastRequest(c);
    EXPECT_EQ(request.qos, 2);
    EXPECT_EQ(request.retain, 0);
    // The length must count the PEM text without the C string's terminator: one byte more would
    // put a NUL into the payload, which the next check looks for.
    EXPECT_EQ(request.payloadLen, static_cast<int>(request.payload.size()));
    EXPECT_EQ(request.payload.find('\0'), std::string::npos);
    // rfind with position 0 can match just at the start, so this is a "begins with" test.
    EXPECT_EQ(request.payload.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    EXPECT_EQ(RequestSubject(request.payload), "O=QuillmountCorp, CN=IOT-Client");
    EXPECT_TRUE(RequestIsForKey(request.payload, KeyOnDisk()));
    // The digest is recomputed from the bytes on the wire. The other side can derive the same 64
    // hex digits from what it received and so name the reply topic without any further identifier.
    const std::string digest = kavro_test::Sha256Hex(request.payload);
    EXPECT_EQ(PendingDigest(), digest);
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_TRUE(Logs().empty());

    // Issued for the key on disk, because a reply for another key is refused; its CN, "device-17",
    // becomes the client id.
    const std::string certificate = CertificateForKeyOnDisk("device-17");
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, certificate));
    EXPECT_EQ(kavro_test::ReadFile(dir / "certs/cert.crt"), certificate);
    ASSERT_NE(KAVRO_GetClientId(client), nullptr);
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    // PendingDigest turns a null digest into "", so this means that no request is pending. The
    // text and its length are cleared together with it.
    EXPECT_EQ(PendingDigest(), "");
    EXPECT_EQ(client->provisionCert, nullptr);
    EXPECT_EQ(client->provisionCertLen, 0);
    EXPECT_TRUE(Logs().empty());

    // After the reply: a reconnection subscribes and sends nothing, a second
    // reply is not taken, and the device now counts as provisioned.
    events.Clear();
    // Subscribing again is needed because a clean session keeps no subscriptions over a
    // reconnection. With no request pending, the publish count stays at 1.
    ASSERT_TRUE(c->FireConnect(0));
    EXPECT_EQ(c->CountOf(Op::Subscribe), 2u);
    EXPECT_EQ(c->Publishes().size(), 1u);
    // This certificate fits the key and the topic was right a moment ago, so the finished exchange
    // is what refuses it. If it were taken, the id would turn into "other".
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, CertificateForKeyOnDisk("other")));
    EXPECT_EQ(kavro_test::ReadFile(dir / "certs/cert.crt"), certificate);
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
    EXPECT_EQ(Logs(), (std::vector<std::string>{Unsupported("/certBack/" + digest)}));
    EXPECT_EQ(events.Count(), 0u);
    // The reply has left a matching pair on disk, so this call takes the already-provisioned path
    // and the connection count stays at 1.
    inCall = true;
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_AlreadyProvisioned);
    inCall = false;
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 34 during the call"}));
    EXPECT_EQ(mqtt.Connections().size(), 1u);
}

// Adds a ClientName line to the default configuration; apart from that the fixture is unchanged,
// so a different CN in the request comes from that line.
class NamedClientProvisioning : public ProvisioningTest {
protected:
    std::string Config() override { return kavro_test::DefaultConfig(dir) + "ClientName boiler-room\n"; }
};

TEST_F(NamedClientProvisioning, TheConfiguredNameIsTheRequestsCommonName) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    EXPECT_EQ(RequestSubject(LastRequest(c).payload), "O=QuillmountCorp, CN=boiler-room");
}

// The certificate sent is one that would be accepted, so the topic alone decides. Each refusal
// must leave the pending request usable, which the genuine reply at the end proves.
TEST_F(ProvisioningTest, RepliesThatAreNotForThePendingRequestChangeNothing) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string digest = PendingDigest();
    const std::string certificate = CertificateForKeyOnDisk("device-17");
    // Each topic differs from the right one in one respect: another digest of full length, 63
    // digits instead of 64, extra levels, a trailing slash that adds an empty level, other letter
    // case, a doubled slash that moves the digest one level on, or a missing level. In the last
    // one the leading slash is gone, so "certBack" is the first level, whereas "/certBack/..." has
    // an empty first level and "certBack" second.
    const std::string others[] = {
        "/certBack/" + std::string(64, '0'),
        "/certBack/" + digest.substr(0, 63),
        "/certBack/" + digest + "/x",
        "/certBack/" + digest + "/error/x",
        "/certBack/" + digest + "/",
        "/certback/" + digest,
        "/certBack//" + digest,
        "/certBack",
        "/" + digest,
        "certBack/" + digest,
    };
    for (const auto& topic : others) {
        ASSERT_TRUE(c->FireMessage(topic, certificate));
        EXPECT_EQ(Logs(), (std::vector<std::string>{Unsupported(topic)}));
        // Cleared in each round so that the comparison above sees the line of one topic alone.
        logs.Clear();
    }
    // An empty payload is dropped before anything is looked at.
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, ""));
    // This topic would be logged as unsupported if it were looked at; the silence shows that the
    // empty payload is tested first.
    ASSERT_TRUE(c->FireMessage("/certBack/x/y/z", ""));
    // The handler is called directly here to pass it a null message, and then a null connection
    // handle as well; both must be ignored without a log line.
    c->messageHandler()(c->Handle(), client, nullptr);
    c->messageHandler()(nullptr, client, nullptr);
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_FALSE(kavro_test::FileExists(dir / "certs/cert.crt"));
    EXPECT_EQ(KAVRO_GetClientId(client), nullptr);
    EXPECT_EQ(PendingDigest(), digest);

    // The genuine reply still completes the exchange; the first level is not examined.
    ASSERT_TRUE(c->FireMessage("anything/certBack/" + digest, certificate));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    EXPECT_EQ(kavro_test::ReadFile(dir / "certs/cert.crt"), certificate);
}

// A refusal that can be read finishes the exchange: the pending request is dropped, the key file
// stays as it was and no certificate is written.
TEST_F(ProvisioningTest, ErrorRepliesEndTheExchange) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string key = KeyOnDisk();
    // The server's errorcode is translated, not passed on: 21 is reported as 39, 1 as 38 and 7 as
    // -1. The last payload has no errorMessage and still counts as readable, so the code alone is
    // enough.
    const struct {
        std::string payload;
        std::vector<std::string> events;
    } cases[] = {
        {R"({"errorcode":21,"errorMessage":"bad request"})", {"OnProvisionClient 39"}},
        {R"({"errorcode":1,"errorMessage":"no back end"})", {"OnProvisionClient 38"}},
        {R"({"errorcode":7})", {"OnProvisionClient -1"}},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.payload);
        // The previous round's refusal ended its request, so each round needs a fresh one.
        // SetPending installs made-up text with its digest and leaves the key file alone, which
        // keeps the comparison with key valid.
        const std::string digest = SetPending();
        const std::string topic = "/certBack/" + digest + "/error";
        ASSERT_TRUE(c->FireMessage(topic, r.payload));
        EXPECT_EQ(events.Snapshot(), r.events);
        EXPECT_EQ(Logs(), std::vector<std::string>{"ProvisionMessageCallback: Failed to provision client"});
        EXPECT_EQ(PendingDigest(), "") << "an error reply ends the exchange";
        EXPECT_EQ(KeyOnDisk(), key) << "the key stays for a new attempt";
        EXPECT_FALSE(kavro_test::FileExists(dir / "certs/cert.crt"));
        // Once ended, a second error reply is not taken and a reconnection sends nothing.
        size_t published = c->Publishes().size();
        logs.Clear();
        // The topic was valid until the first reply consumed the request. Now the same message is
        // logged as unsupported, and the reconnection finds nothing to publish.
        ASSERT_TRUE(c->FireMessage(topic, r.payload));
        ASSERT_TRUE(c->FireConnect(0));
        EXPECT_EQ(Logs(), (std::vector<std::string>{Unsupported(topic)}));
        EXPECT_EQ(c->Publishes().size(), published);
        EXPECT_EQ(events.Snapshot(), r.events);
        logs.Clear();
        events.Clear();
    }
}

// A refusal that cannot be read is told once as a wrong reply and ends
// nothing: the request stays pending, is sent again on reconnection, and a
// certificate can still complete it.
TEST_F(ProvisioningTest, AnUnreadableErrorReplyIsToldAndTheRequestStaysPending) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string digest = PendingDigest();
    const std::string topic = "/certBack/" + digest + "/error";
    // Two ways of being unreadable: no JSON at all, and JSON without an errorcode. An errorMessage
    // does not make up for the missing code.
    for (const std::string& payload : {std::string("not json"), std::string(R"({"errorMessage":"no code"})")}) {
        SCOPED_TRACE(payload);
        ASSERT_TRUE(c->FireMessage(topic, payload));
        EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 15"}));
        // Two lines in this order: the parser quotes topic and payload, then the message handler
        // tells what becomes of the request.
        EXPECT_EQ(Logs(), (std::vector<std::string>{
                              "Failed to parse API error: topic - " + topic + ", errMessage - " + payload,
                              "ProvisionMessageCallback: the refusal cannot be read; the request stays pending"}));
        EXPECT_EQ(PendingDigest(), digest);
        // Taken anew in each round because each reconnection adds a publication: the count goes
        // from 1 to 2 in the first round and from 2 to 3 in the second.
        const size_t published = c->Publishes().size();
        ASSERT_TRUE(c->FireConnect(0));
        ASSERT_EQ(c->Publishes().size(), published + 1) << "sent again on reconnection";
        // The same bytes are sent again, so the digest, and with it the reply topic, stays valid
        // whichever copy is answered.
        EXPECT_EQ(kavro_test::Sha256Hex(LastRequest(c).payload), digest);
        logs.Clear();
        events.Clear();
    }
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, CertificateForKeyOnDisk("device-17")));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
}

// A reply that is no certificate for the key on disk must not replace
// anything: the device would count as provisioned and never connect.
TEST_F(ProvisioningTest, ACertificateForAnotherKeyChangesNothing) {
    WriteAuthority();
    ASSERT_EQ(mkdir((dir / "certs").c_str(), 0700), 0);
    // A certificate without a key beside it is not a stored pair, so Start still makes a new key
    // and opens a connection.
    kavro_test::WriteFile(dir / "certs/cert.crt", "the certificate of an earlier key\n");
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    // It was set aside before the new key was written beside it.
    EXPECT_FALSE(kavro_test::FileExists(dir / "certs/cert.crt"));
    // The content is compared to show that the file was moved, not replaced by something else.
    EXPECT_EQ(kavro_test::ReadFile(dir / "certs/cert.crt.stale"), "the certificate of an earlier key\n");
    const std::string digest = PendingDigest();
    const std::string key = KeyOnDisk();
    // A proper certificate with a good name but another key, plain text, a PEM header followed by
    // NUL bytes, and a PEM block of the wrong kind. The third needs its explicit length, since a
    // std::string built from the bare literal would stop at the first NUL: 27 characters of header
    // and 4 more make 31, and 32 takes in the literal's own terminator.
    const std::string strangers[] = {
        CertificateFor(kavro_test::MakePrivateKeyPem(), "device-17"),
        "not a certificate at all",
        std::string("-----BEGIN CERTIFICATE-----\n\0\0\n", 32),
        key,
    };
    // The four payloads fail in different ways but must give the same log line and the same
    // report, and leave certificate, key, digest and client id as they were.
    for (const auto& payload : strangers) {
        ASSERT_TRUE(c->FireMessage("/certBack/" + digest, payload));
        EXPECT_EQ(Logs(), (std::vector<std::string>{"ProcessCertBack: certificate does not match the private key"}));
        EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 17"}));
        EXPECT_FALSE(kavro_test::FileExists(dir / "certs/cert.crt"));
        EXPECT_EQ(KeyOnDisk(), key);
        EXPECT_EQ(PendingDigest(), digest) << "the request stays pending";
        EXPECT_EQ(KAVRO_GetClientId(client), nullptr);
        logs.Clear();
        events.Clear();
    }

    // The reply still pending is republished on reconnection and completes.
    ASSERT_TRUE(c->FireConnect(0));
    // An equal digest means the original request went out again, not one for a new key, so a
    // certificate for the key on disk still completes the exchange.
    EXPECT_EQ(kavro_test::Sha256Hex(LastRequest(c).payload), digest);
    const std::string certificate = CertificateForKeyOnDisk("device-17");
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, certificate));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    EXPECT_EQ(kavro_test::ReadFile(dir / "certs/cert.crt"), certificate);
}

// No issuer writes an empty common name (its minimum length is 1): one is
// made here, signed by the key itself, which is all the key match looks at.
std::string SelfSignedWithEmptyCommonName(const std::string& keyPem) {
    // The BIO reads keyPem's memory without copying it, so the string has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // An empty string stands for failure throughout this helper; the calling test checks for it
    // before sending the result.
    if (!key || !cert) {
        return "";
    }
    // The name belongs to the certificate: adding the entry edits the subject in place, and
    // nothing here may free it. The chain below therefore adds the entry before copying the name
    // as issuer, and signs last because the signature covers name, key and validity. X509_sign
    // returns the signature's length, hence the test for more than 0.
    X509_NAME* name = X509_get_subject_name(cert.get());
    const unsigned char nothing[] = "";
    // A plain string type (no MBSTRING flag) is stored as given, past the
    // table's minimum length.
    bool ok = X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, nothing, 0, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
              X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!ok || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
        return "";
    }
    // The pointer leads into the BIO's own buffer, so the text is copied into the string before
    // the BIO is freed on return.
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// A certificate whose common name cannot be one topic level is refused
// before anything is written ("a/+/#" would subscribe to /v1.0/a/+/#/#, an
// empty one to /v1.0//#), and the request stays for a genuine reply.
TEST_F(ProvisioningTest, ACertificateWhoseNameCannotBeAClientIdIsRefused) {
    // The request goes out once and stays pending through all the cases, so the same digest serves
    // for each refused certificate and for the accepted one.
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string digest = PendingDigest();
    const std::string wildcard = "The common name holds \"/\", \"+\", \"#\" or a NUL and cannot be a topic level";
    std::string bmp;
    {
        // PKIX's mask writes a name that is not ASCII as a BMPString.
        ASSERT_EQ(ASN1_STRING_set_default_mask_asc("pkix"), 1);
        // The bytes c3 a4 are one non-ASCII letter in UTF-8. The "t" after them is no hex digit,
        // so the escape ends where it should.
        bmp = CertificateForKeyOnDisk("Ger\xc3\xa4t");
        // The mask is global to the process. Left at "pkix", it would also shape the names in
        // certificates issued later, in the table below and in other tests.
        ASN1_STRING_set_default_mask_asc("utf8only");
    }
    // Each certificate is for the key on disk, so it passes the key match and is refused for its
    // name. The third field is the text expected in brackets at the end of the log line.
    const struct {
        const char* what;
        std::string certificate;
        std::string reason;
    } cases[] = {
        {"wildcards", CertificateForKeyOnDisk("a/+/#"), wildcard},
        {"a separator", CertificateForKeyOnDisk("site/boiler"), wildcard},
        {"a hash", CertificateForKeyOnDisk("boiler#2"), wildcard},
        {"an empty name", SelfSignedWithEmptyCommonName(KeyOnDisk()), "The common name is empty"},
        {"a BMPString", bmp, "The common name is in a string type that cannot be a client id"},
        {"no common name", CertificateForKeyOnDisk(nullptr), "No CommonName subject included in certificate"},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.what);
        // An empty payload is dropped without a report, so a certificate that could not be built
        // would otherwise look like a fault in the name check.
        ASSERT_FALSE(r.certificate.empty());
        ASSERT_TRUE(c->FireMessage("/certBack/" + digest, r.certificate));
        // The reported number is the same for each kind of bad name; the reason is found in the
        // log line alone.
        EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 31"}));
        EXPECT_EQ(Logs(), (std::vector<std::string>{"ProcessCertBack: ReadCertificateCN failed (" + r.reason + ")"}));
        EXPECT_FALSE(kavro_test::FileExists(dir / "certs/cert.crt")) << "nothing is written";
        EXPECT_EQ(PendingDigest(), digest) << "the request stays pending";
        EXPECT_EQ(KAVRO_GetClientId(client), nullptr);
        logs.Clear();
        events.Clear();
    }
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, CertificateForKeyOnDisk("device-17")));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
}

// The certificate set aside for the new key goes once a certificate of that
// key is stored; until then it stays (a failed exchange may need it looked at).
TEST_F(ProvisioningTest, TheSetAsideCertificateGoesOnceTheNewPairIsStored) {
    WriteAuthority();
    ASSERT_EQ(mkdir((dir / "certs").c_str(), 0700), 0);
    kavro_test::WriteFile(dir / "certs/cert.crt", "the certificate of an earlier key\n");
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string digest = PendingDigest();
    // Right topic and right name but another key: the reply is refused, so no new pair exists and
    // the old certificate must remain.
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, CertificateFor(kavro_test::MakePrivateKeyPem(), "device-17")));
    EXPECT_TRUE(kavro_test::FileExists(dir / "certs/cert.crt.stale")) << "kept while no pair is stored";
    ASSERT_TRUE(c->FireMessage("/certBack/" + digest, CertificateForKeyOnDisk("device-17")));
    EXPECT_FALSE(kavro_test::FileExists(dir / "certs/cert.crt.stale"));
    // Reads both files back and checks the certificate against the key, so the old file is gone
    // just when a usable pair has taken its place.
    EXPECT_TRUE(StoredPairMatches());
}

TEST_F(ProvisioningTest, ACertificateThatCannotBeStored) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    // The certificate fits key and naming rules, so storing it is the one step left that can fail.
    const std::string certificate = CertificateForKeyOnDisk("device-17");
    // A folder in the certificate's place makes the write fail.
    ASSERT_EQ(mkdir((dir / "certs/cert.crt").c_str(), 0700), 0);
    ASSERT_TRUE(c->FireMessage("/certBack/" + PendingDigest(), certificate));
    // The number is the same as for a certificate of another key; the log line tells the two
    // causes apart.
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 17"}));
    // Just the last line is compared, which leaves room for lines logged by the write itself. The
    // check for an empty list comes first because back() needs an element.
    auto lines = Logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ProcessCertBack: WriteCertificateFile failed");
    // The client id is not taken over from a certificate that did not reach the disk.
    EXPECT_EQ(KAVRO_GetClientId(client), nullptr);
}

TEST_F(ProvisioningTest, BrokerRefusalsAndSendingFailuresReachTheCallback) {
    FakeConnection* c = Start();
    // Results 1 to 5 are the refusal codes of MQTT 3.1.1; the first three have errors of their
    // own, the rest share Unknown.
    const struct {
        int result;
        int err;
    } refusals[] = {{1, KAVRO_Error_WrongProtocol},     {2, KAVRO_Error_WrongIdentifier},
                    {3, KAVRO_Error_ServerUnavailable}, {4, KAVRO_Error_Unknown},
                    {5, KAVRO_Error_Unknown},           {-1, KAVRO_Error_Unknown}};
    // Told once per cause while the request is pending (4, 5 and -1 all
    // read as Unknown); every refusal is logged.
    int told = KAVRO_Error_Success;
    // told carries the last reported error from round to round. The six refusals thus give four
    // reports, for 1, 2, 3 and 4, while 5 and -1 repeat Unknown and add just their log lines.
    for (const auto& r : refusals) {
        events.Clear();
        logs.Clear();
        ASSERT_TRUE(c->FireConnect(r.result));
        std::vector<std::string> expected;
        if (r.err != told) {
            expected.push_back(Event(r.err));
        }
        told = r.err;
        EXPECT_EQ(events.Snapshot(), expected) << r.result;
        ASSERT_EQ(Logs().size(), 1u) << r.result;
        EXPECT_EQ(Logs()[0].rfind("ProvisionClient: attempt failed: the broker refused the connection (", 0), 0u)
            << Logs()[0];
    }
    // Subscribing and publishing wait for an accepted connection, so six refusals leave both
    // counts at 0.
    EXPECT_EQ(c->CountOf(Op::Subscribe), 0u);
    EXPECT_EQ(c->CountOf(Op::Publish), 0u);

    // Neighbouring rows have different errors, and the first differs from the Unknown told last
    // above. Keep it so when adding rows: each round expects one report, and the loop above shows
    // that a repeated cause can be silent.
    const struct {
        Op op;
        int result;
        int err;
    } failures[] = {{Op::Subscribe, MOSQ_ERR_NOMEM, KAVRO_Error_NoMemory},
                    {Op::Subscribe, MOSQ_ERR_PROTOCOL, KAVRO_Error_Unknown},
                    {Op::Subscribe, MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments},
                    {Op::Subscribe, MOSQ_ERR_NO_CONN, KAVRO_Error_NoConnectionToServer},
                    {Op::Subscribe, MOSQ_ERR_OVERSIZE_PACKET, KAVRO_Error_Unknown},
                    {Op::Publish, MOSQ_ERR_NO_CONN, KAVRO_Error_NoConnectionToServer},
                    {Op::Publish, MOSQ_ERR_PAYLOAD_SIZE, KAVRO_Error_PayloadSize}};
    for (const auto& f : failures) {
        SCOPED_TRACE(std::string(kavro_test::OpName(f.op)) + " " + std::to_string(f.result));
        size_t published = c->Publishes().size();
        events.Clear();
        // Both results are reset before the one under test is set, so that the previous round's
        // failure does not carry over.
        c->SetResult(Op::Subscribe, 0);
        c->SetResult(Op::Publish, 0);
        c->SetResult(f.op, f.result);
        ASSERT_TRUE(c->FireConnect(0));
        EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{Event(f.err)}));
        // A failed subscription stops the attempt before the request is sent, so the count stays.
        // A failed publish is still a recorded call and adds 1.
        EXPECT_EQ(c->Publishes().size(), published + (f.op == Op::Publish ? 1 : 0));
    }
    EXPECT_NE(PendingDigest(), "") << "a failed attempt to send keeps the request";
}

// Null arguments are refused with InvalidArguments where a result is checked; the other calls
// simply have to return.
TEST_F(ProvisioningTest, CallsWithoutARecordOrMessage) {
    EXPECT_EQ(KAVRO_ProvisionClient(nullptr), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(ProvisionClientInternal(nullptr, nullptr), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(ProvisionClient(nullptr, nullptr), KAVRO_Error_InvalidArguments);
    FreeProvisionData(nullptr);
    ProvisionDisconnect(nullptr);
    ProvisionCallback(nullptr, nullptr, KAVRO_Error_Success);
    ProvisionMessageCallback(nullptr, nullptr, nullptr);
    ProcessCertBack(nullptr, nullptr);
    ProcessCertBackError(nullptr, nullptr);
    ProcessCertBack(client, nullptr);
    ProcessCertBackError(client, nullptr);
    // Nothing pending: a reply is not taken and nothing is reported.
    struct mosquitto_message message {};
    // Arrays rather than literals, because the message's topic and payload are pointers to
    // non-const data. The length of 1 leaves out the terminator and keeps the payload from being
    // dropped as empty.
    char topic[] = "/certBack/abc";
    char payload[] = "x";
    message.topic = topic;
    message.payload = payload;
    message.payloadlen = 1;
    ProcessCertBack(client, &message);
    // Exactly one line, from the last call: the two calls with a null message before it logged
    // nothing.
    EXPECT_EQ(Logs(), (std::vector<std::string>{Unsupported(topic)}));
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_TRUE(mqtt.Connections().empty());
}

}  // namespace
