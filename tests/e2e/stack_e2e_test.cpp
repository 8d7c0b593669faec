// SPDX-License-Identifier: MIT
// The broker, its access list and the agent simulator on their own, seen by
// plain MQTT clients: what the library's end-to-end suites stand on.
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "e2e_support.h"
#include "openssl_owned.h"

extern char** environ;

namespace {

using kavro_e2e::MqttProbe;
using kavro_e2e::Stack;
using kavro_e2e::StackTest;
using kavro_test::ReadFile;
using kavro_test::WriteFile;

using kavro_e2e::Json;
using Key = kavro_test::Owned<EVP_PKEY>;
using Certificate = kavro_test::Owned<X509>;
using Bio = kavro_test::Owned<BIO>;

// The returned string is a copy, so it outlives the BIO whose buffer `data` points into.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The length has to be passed along because a memory BIO's contents are not NUL-terminated.
    return std::string(data, static_cast<size_t>(length));
}

// For "EC" the call takes the curve name as its last argument. A failed generation yields a null
// key.
Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The null cipher leaves the PEM unencrypted, so the key file made from it can be loaded without a
// passphrase.
std::string KeyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio.get());
}

// A PEM certificate request for `key`, as a device makes it (without a
// common name when `commonName` is empty).
std::string RequestPem(EVP_PKEY* key, const std::string& commonName) {
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
    // This is the request's own name object: the entries added below change the request directly,
    // and the pointer must not be freed here.
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    // The three trailing numbers mean: take the length from the terminating NUL, append at the
    // end, and start a new name component.
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("QuillmountCorp"), -1,
                               -1, 0);
    if (!commonName.empty()) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0);
    }
    X509_REQ_set_pubkey(request.get(), key);
    // Signing comes last because the signature covers the subject and the public key; a change
    // after it would leave a request that does not verify. It also proves possession of the
    // private key.
    X509_REQ_sign(request.get(), key, EVP_sha256());
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(bio.get(), request.get());
    return BioText(bio.get());
}

// Gives null when the text holds no PEM certificate, for instance an error reply in JSON, so
// callers test the result before using it.
Certificate ParseCertificate(const std::string& pem) {
    // The BIO reads straight from `pem` without copying, which is fine as the string outlives it
    // in this function.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Takes the first common name of the subject and gives "" when there is none. Provision uses the
// result as the client id, so an empty id there also means a certificate without a name.
std::string CommonName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    // The search begins after the given position, so -1 covers the subject from its first entry.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return "";
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

// Whether `certificate` verifies against the authority in `caFile`.
bool VerifiesAgainst(X509* certificate, const std::string& caFile) {
    Certificate authority = ParseCertificate(ReadFile(caFile));
    // The store holds a single trusted certificate, so the verdict depends on that authority and
    // not on the system's trust list.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    // The chain stops at the first failure, so an unreadable authority gives false before its null
    // pointer is used. X509_verify_cert can also return negative values on errors, hence the
    // comparison with 1.
    return authority != nullptr && X509_STORE_add_cert(store.get(), authority.get()) == 1 &&
           X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) == 1 &&
           X509_verify_cert(context.get()) == 1;
}

// Gives 64 lower-case hex digits for the 32-byte digest. The simulator names its provisioning
// reply topics by this text, so letter case and leading zeros matter: byte 0x0a must become "0a",
// not "a" or "0A".
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    // Two digits and the terminating NUL that snprintf writes.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// Hashes the binary encoding rather than the PEM text, so line breaks or text around the PEM block
// do not influence the fingerprint. The certificate must not be null.
std::string DerFingerprint(X509* certificate) {
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, and the caller has to
    // release it with OPENSSL_free once the bytes are copied.
    int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return Sha256Hex(bytes);
}

// Malformed text gives null, and so does the JSON literal null. The returned Json owns the tree;
// values looked up inside it are borrowed and live no longer than it does.
Json Parse(const std::string& text) { return Json(json_tokener_parse(text.c_str())); }

// A value of another type counts as absent too: {"value":21.5} gives "<absent>" while
// {"value":"21.5"} gives "21.5". Comparisons through this function therefore also check that the
// field is a string. A null object gives "<absent>" as well.
std::string Text(json_object* object, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(object, key, &value) && json_object_is_type(value, json_type_string)
               ? json_object_get_string(value)
               : "<absent>";
}

int ErrorCode(const std::string& payload) {
    Json reply = Parse(payload);
    json_object* code = nullptr;
    if (reply == nullptr || !json_object_object_get_ex(reply.get(), "errorcode", &code) ||
        !json_object_is_type(code, json_type_int)) {
        return -1;
    }
    json_object* message = nullptr;
    return json_object_object_get_ex(reply.get(), "errorMessage", &message) ? json_object_get_int(code) : -2;
}

// The compact UTC form the agent uses for expiry times.
std::string CompactUtc(time_t when) {
    struct tm broken {};
    // gmtime_r keeps the text in UTC whatever the time zone of the machine; 1700000000 becomes
    // "20231114T221320Z".
    gmtime_r(&when, &broken);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &broken);
    return text;
}

// The inverse of CompactUtc. Text that does not match, such as "<absent>", gives 0, which is
// decades away from the times the tests expect and so fails their tolerance.
time_t FromCompactUtc(const std::string& text) {
    struct tm broken {};
    if (strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &broken) == nullptr) {
        return 0;
    }
    // timegm reads the fields as UTC; mktime would shift the result by the local offset.
    return timegm(&broken);
}

// A provisioned device: the simulator's certificate for a key of its own.
struct Device {
    // Stays empty when provisioning failed, which is what the tests check before they go on.
    std::string clientId;
    std::string certFile;
    std::string keyFile;
    // The same text as in certFile, kept in memory for sending as the body of an expiry check.
    std::string certPem;
};

// Provisions a device over the provisioning listener, as a device would.
Device Provision(Stack& stack, const std::string& name) {
    Device device;
    // The private key never leaves the test: the request carries the public half, and the key
    // itself is written to keyFile at the end.
    Key key = NewKey();
    // The common name is a placeholder, since the simulator puts one of its own into the
    // certificate.
    std::string request = RequestPem(key.get(), "IOT-Client");
    MqttProbe probe("myid");
    // No certificate is passed, as the device has none before this exchange. EXPECT is used
    // throughout because ASSERT needs a function that returns void.
    EXPECT_EQ(probe.Connect(stack.Host(), stack.ProvisionPort(), stack.CaFile()), 0);
    // The subscription must precede the request, or the reply could pass before anyone listens. 2
    // is the granted quality of service; a refusal would be 128.
    EXPECT_EQ(probe.Subscribe("/certBack/#"), 2);
    EXPECT_TRUE(probe.Publish("/createConnector", request));
    // The reply topic is derived from the exact bytes sent, which is how a client that has no id
    // of its own finds its answer.
    auto reply = probe.WaitForMessage("/certBack/" + Sha256Hex(request));
    if (!reply) {
        ADD_FAILURE() << "no provisioning reply\n" << stack.Diagnostics();
        return device;
    }
    Certificate certificate = ParseCertificate(reply->payload);
    if (certificate == nullptr) {
        ADD_FAILURE() << "the provisioning reply is not a certificate: " << reply->payload;
        return device;
    }
    // From here on the identity is the one the simulator chose, not the "IOT-Client" that was
    // asked for.
    device.clientId = CommonName(certificate.get());
    device.certPem = reply->payload;
    // `name` is used for the file names alone. Two devices in one test need different names so
    // that they do not share their files.
    device.certFile = stack.Temp() / (name + ".crt");
    device.keyFile = stack.Temp() / (name + ".key");
    WriteFile(device.certFile, reply->payload);
    WriteFile(device.keyFile, KeyPem(key.get()));
    return device;
}

// A device connected on the main listener and subscribed to its own tree.
class DeviceProbe {
public:
    // Connects under the client id from the certificate and subscribes before the first Ask, so an
    // early reply is not lost. Failures are recorded as expectations, since a constructor cannot
    // return a result.
    DeviceProbe(Stack& stack, const Device& device)
        : prefix_("/v1.0/" + device.clientId + "/"), probe_(device.clientId) {
        EXPECT_EQ(probe_.Connect(stack.Host(), stack.MainPort(), stack.CaFile(), device.certFile, device.keyFile), 0);
        EXPECT_EQ(probe_.Subscribe(prefix_ + "#"), 2);
    }

    // Publishes `body` on prefix + `request` and gives the payload that
    // arrives on prefix + `replyTopic` ("<none>" when nothing comes).
    std::string Ask(const std::string& request, const std::string& body, const std::string& replyTopic) {
        EXPECT_TRUE(probe_.Publish(prefix_ + request, body));
        auto reply = probe_.WaitForMessage(prefix_ + replyTopic);
        return reply ? reply->payload : "<none>";
    }

    // For what Ask does not cover: publishing without a reply, waiting for unasked messages and
    // looking through those received.
    MqttProbe& probe() { return probe_; }
    const std::string& prefix() const { return prefix_; }

private:
    // Begins and ends with a slash, so relative topics such as "sensor/create" are appended as
    // they are.
    std::string prefix_;
    MqttProbe probe_;
};

// The stack's PKI (kavro-agent-sim make-pki): keys for their owner only, the
// renewed authority the same key and subject as the authority, the broker's
// certificate for the address the devices dial.
TEST_F(StackTest, ThePkiKeepsItsKeysToItsOwnerAndRenewsTheAuthorityUnderItsKey) {
    const std::string pki = stack.Dir() + "/pki";
    // An exact comparison of the permission bits, so a mode stricter than 0700 would fail as well.
    EXPECT_EQ(kavro_test::FileMode(pki), 0700);
    for (const char* key : {"/ca.key", "/other-ca.key", "/broker.key", "/sim.key"}) {
        EXPECT_EQ(kavro_test::FileMode(pki + key), 0600) << key;
    }
    Certificate authority = ParseCertificate(ReadFile(stack.CaFile()));
    Certificate renewed = ParseCertificate(ReadFile(stack.RenewedCaFile()));
    Certificate other = ParseCertificate(ReadFile(stack.OtherCaFile()));
    Certificate broker = ParseCertificate(ReadFile(pki + "/broker.crt"));
    // The checks below use raw pointers, so the test must stop here if one of the four files did
    // not parse.
    ASSERT_TRUE(authority && renewed && other && broker);
    // Same subject and same key together let certificates issued under the old authority verify
    // against the renewed one; the provisioning test relies on this.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(authority.get()), X509_get_subject_name(renewed.get())), 0);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(authority.get()), X509_get0_pubkey(renewed.get())), 1);
    // 1 means the first time is the later one; an invalid time would give -2.
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(renewed.get()), X509_get0_notAfter(authority.get())), 1);
    // Different keys give 0, and keys of different types give a negative value, so the check
    // accepts anything but 1.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(authority.get()), X509_get0_pubkey(other.get())), 1);
    // 1 stands for a certificate whose extensions mark it as an authority; other non-zero results
    // cover weaker cases such as a self-signed version 1 certificate.
    EXPECT_EQ(X509_check_ca(authority.get()), 1);
    EXPECT_EQ(X509_check_ip_asc(broker.get(), "127.0.0.1", 0), 1);
    // Compares names and key identifiers and does not check the signature itself.
    EXPECT_EQ(X509_check_issued(authority.get(), broker.get()), X509_V_OK);
}

TEST_F(StackTest, ProvisioningSignsTheRequestUnderACommonNameOfTheSimulatorsChoice) {
    Key key = NewKey();
    std::string request = RequestPem(key.get(), "IOT-Client");
    MqttProbe probe("myid");
    ASSERT_EQ(probe.Connect(stack.Host(), stack.ProvisionPort(), stack.CaFile()), 0);
    ASSERT_EQ(probe.Subscribe("/certBack/#"), 2);
    ASSERT_TRUE(probe.Publish("/createConnector", request));

    auto reply = probe.WaitForMessage("/certBack/" + Sha256Hex(request));
    ASSERT_TRUE(reply) << stack.Diagnostics();
    Certificate certificate = ParseCertificate(reply->payload);
    ASSERT_NE(certificate, nullptr) << reply->payload;
    std::string clientId = CommonName(certificate.get());
    // The requested name must not survive, as it is the same for each device and could not tell
    // them apart.
    EXPECT_NE(clientId, "IOT-Client");
    EXPECT_EQ(clientId.rfind("dev-", 0), 0u) << clientId;
    EXPECT_TRUE(VerifiesAgainst(certificate.get(), stack.CaFile()));
    // Works although the renewed authority did not issue this certificate, because both
    // authorities share subject and key.
    EXPECT_TRUE(VerifiesAgainst(certificate.get(), stack.RenewedCaFile()));
    EXPECT_FALSE(VerifiesAgainst(certificate.get(), stack.OtherCaFile()));
    // The certificate must carry the key from the request, or the device's private key would not
    // fit it.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()), 1);

    // The same request again is a new device.
    ASSERT_TRUE(probe.Publish("/createConnector", request));
    // Identical bytes give the same hash and so the same reply topic. The comparison of common
    // names below also shows that this is a new reply and not the first one again.
    auto second = probe.WaitForMessage("/certBack/" + Sha256Hex(request));
    ASSERT_TRUE(second);
    Certificate secondCertificate = ParseCertificate(second->payload);
    ASSERT_NE(secondCertificate, nullptr);
    EXPECT_NE(CommonName(secondCertificate.get()), clientId);

    kavro_e2e::SimState state = stack.Settled();
    // ASSERT, because the next lines index the list.
    ASSERT_EQ(state.IssuedFor(clientId).size(), 1u);
    EXPECT_EQ(state.IssuedFor(clientId)[0].kind, "provision");
    EXPECT_EQ(state.IssuedFor(clientId)[0].fingerprint, DerFingerprint(certificate.get()));
    // One certificate for each of the two publications above, although the payload was the same.
    EXPECT_EQ(state.issued.size(), 2u);
}

TEST_F(StackTest, ProvisioningRefusesWhatIsNoCertificateRequest) {
    MqttProbe probe("myid");
    ASSERT_EQ(probe.Connect(stack.Host(), stack.ProvisionPort(), stack.CaFile()), 0);
    ASSERT_EQ(probe.Subscribe("/certBack/#"), 2);
    Key key = NewKey();
    std::string request = RequestPem(key.get(), "IOT-Client");
    std::string tampered = request;
    // The choice between 'A' and 'B' guarantees a change whatever character stood there. Only one
    // character differs, so the length and the PEM frame stay as they were.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    // `code` is the errorcode expected in the reply. The first three payloads cannot be accepted
    // as a request and share 20; the last is a properly signed request that merely lacks the name,
    // and gets 22.
    struct Case {
        const char* what;
        std::string payload;
        int code;
    } cases[] = {
        {"text", "not a request", 20},
        {"damaged request", tampered, 20},
        {"certificate instead of a request", ReadFile(stack.CaFile()), 20},
        {"request without common name", RequestPem(key.get(), ""), 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(probe.Publish("/createConnector", c.payload));
        // Refusals arrive one level below the topic a certificate would use, still within the
        // "/certBack/#" subscription.
        auto reply = probe.WaitForMessage("/certBack/" + Sha256Hex(c.payload) + "/error");
        ASSERT_TRUE(reply) << stack.Diagnostics();
        EXPECT_EQ(ErrorCode(reply->payload), c.code) << reply->payload;
    }

    // And on demand, a refusal with a code of the test's choice.
    ASSERT_TRUE(stack.SetProvisionError(21)) << stack.LastOutput();
    ASSERT_TRUE(probe.Publish("/createConnector", request));
    auto refused = probe.WaitForMessage("/certBack/" + Sha256Hex(request) + "/error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(ErrorCode(refused->payload), 21);
    // 0 ends the forced refusals. The same request is then signed, which shows that 21 came from
    // the setting and not from the payload.
    ASSERT_TRUE(stack.SetProvisionError(0));
    ASSERT_TRUE(probe.Publish("/createConnector", request));
    EXPECT_TRUE(probe.WaitForMessage("/certBack/" + Sha256Hex(request)));
    // Four refused cases and the one forced refusal; the request signed last does not count.
    EXPECT_EQ(stack.Settled().provisionRefusals, 5);
}

TEST_F(StackTest, DeviceGetsTheRepliesOfItsRequestsOnItsOwnTopics) {
    Device device = Provision(stack, "device");
    ASSERT_FALSE(device.clientId.empty());
    DeviceProbe d(stack, device);

    // The reply to a creation comes on "sensor/inbox", without the "create" level, whereas an
    // update is answered below its own topic.
    std::string created = d.Ask("sensor/create", R"({"name":"Boiler"})", "sensor/inbox");
    Json sensor = Parse(created);
    ASSERT_NE(sensor, nullptr) << created;
    EXPECT_EQ(Text(sensor.get(), "name"), "Boiler");
    std::string sensorId = Text(sensor.get(), "sensorId");
    // The id becomes part of the topics below, so going on with "<absent>" would only produce
    // misleading failures.
    ASSERT_NE(sensorId, "<absent>");
    std::string s = "sensor/" + sensorId + "/";

    // Defines one metric by unit and one by type and annotation. The matchingId values are the
    // sender's own labels: the reply pairs each with the metricId the simulator assigned.
    std::string metrics =
        d.Ask("sensor/" + sensorId + "/metric",
              R"({"metrics":[{"valueUnit":"SI.Temperature.CELSIUS","matchingId":"t1","name":"Temperature"},)"
              R"({"valueType":"string","valueAnnotation":"state","matchingId":"m2","name":"Mode"}]})",
              s + "metric/inbox");
    Json pairs = Parse(metrics);
    ASSERT_TRUE(pairs != nullptr && json_object_is_type(pairs.get(), json_type_array)) << metrics;
    ASSERT_EQ(json_object_array_length(pairs.get()), 2u) << metrics;
    // Besides the pairing, this fixes the order of the reply, which follows the order of the
    // definitions and lets the ids be taken by index.
    EXPECT_EQ(Text(json_object_array_get_idx(pairs.get(), 0), "matchingId"), "t1");
    EXPECT_EQ(Text(json_object_array_get_idx(pairs.get(), 1), "matchingId"), "m2");
    std::string temperature = Text(json_object_array_get_idx(pairs.get(), 0), "metricId");
    std::string mode = Text(json_object_array_get_idx(pairs.get(), 1), "metricId");
    ASSERT_NE(temperature, mode);

    // The raw string literals are split around the two ids. One timestamp, in seconds, applies to
    // both values.
    std::string pushBody = R"({"metrics":[{"metricId":")" + temperature + R"(","value":21.5},{"metricId":")" + mode +
                           R"(","value":"eco"}],"timestamp":1700000000})";
    // Values are pushed to the sensor's topic itself, and "{}" on info/inbox is the plain
    // acknowledgement.
    EXPECT_EQ(d.Ask("sensor/" + sensorId, pushBody, s + "info/inbox"), "{}");

    Json described = Parse(
        d.Ask(s + "metric/" + temperature + "/inventory", "{}", s + "metric/" + temperature + "/inventory/inbox"));
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(Text(described.get(), "metricId"), temperature);
    EXPECT_EQ(Text(described.get(), "valueUnit"), "SI.Temperature.CELSIUS");
    // The number 21.5 comes back as the string "21.5"; a JSON number here would read as
    // "<absent>".
    EXPECT_EQ(Text(described.get(), "value"), "21.5");
    EXPECT_EQ(Text(described.get(), "name"), "Temperature");
    json_object* lastUpdated = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(described.get(), "lastUpdated", &lastUpdated));
    // The time given with the push is kept, not the time at which it arrived.
    EXPECT_EQ(json_object_get_int64(lastUpdated), 1700000000);

    // Changes the annotation alone. The checks that follow make sure that type and value survive a
    // partial update.
    EXPECT_EQ(d.Ask(s + "metric/update", R"({"metrics":[{"metricId":")" + mode + R"(","valueAnnotation":"modus"}]})",
                    s + "metric/update/info/inbox"),
              "{}");
    Json custom = Parse(d.Ask(s + "metric/" + mode + "/inventory", "{}", s + "metric/" + mode + "/inventory/inbox"));
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(Text(custom.get(), "valueType"), "string");
    EXPECT_EQ(Text(custom.get(), "valueAnnotation"), "modus");
    EXPECT_EQ(Text(custom.get(), "value"), "eco");
    // A metric defined by type has no valueUnit field at all, rather than an empty one.
    EXPECT_EQ(Text(custom.get(), "valueUnit"), "<absent>");

    EXPECT_EQ(d.Ask(s + "update", R"({"name":"Heater"})", s + "update/info/inbox"), "{}");
    std::string inventory = d.Ask("inventory", "{}", "inventory/inbox");
    Json list = Parse(inventory);
    ASSERT_TRUE(list != nullptr && json_object_is_type(list.get(), json_type_array)) << inventory;
    ASSERT_EQ(json_object_array_length(list.get()), 1u);
    json_object* listed = json_object_array_get_idx(list.get(), 0);
    // The listing shows the name from the update, not the "Boiler" given at creation.
    EXPECT_EQ(Text(listed, "name"), "Heater");
    EXPECT_EQ(Text(listed, "sensorId"), sensorId);
    // The value listed for a sensor that the device created without naming a service. It has
    // nothing to do with the "device" passed to Provision.
    EXPECT_EQ(Text(listed, "monitoringService"), "device");
    json_object* listedMetrics = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(listed, "metrics", &listedMetrics));
    ASSERT_EQ(json_object_array_length(listedMetrics), 2u);
    EXPECT_EQ(Text(json_object_array_get_idx(listedMetrics, 0), "metricId"), temperature);

    EXPECT_EQ(d.Ask("ping", R"({"request":"CheckProvisioning"})", "ping/info/inbox"), "{}");

    EXPECT_EQ(
        d.Ask(s + "metric/delete", R"({"metrics":[{"metricId":")" + mode + R"("}]})", s + "metric/delete/info/inbox"),
        "{}");
    // 16 and not 15: the metric is gone while its sensor still exists. The reply moves to the
    // error branch of the same inventory topic.
    EXPECT_EQ(
        ErrorCode(d.Ask(s + "metric/" + mode + "/inventory", "{}", s + "metric/" + mode + "/inventory/error/inbox")),
        16);
    EXPECT_EQ(d.Ask(s + "delete", "{}", s + "delete/info/inbox"), "{}");
    // An inventory without sensors is an empty array, not an error and not "{}".
    EXPECT_EQ(d.Ask("inventory", "{}", "inventory/inbox"), "[]");
}

TEST_F(StackTest, UnknownIdsAndMalformedBodiesGetTheErrorReplyOnTheRequestsErrorTopic) {
    Device device = Provision(stack, "device");
    ASSERT_FALSE(device.clientId.empty());
    DeviceProbe d(stack, device);
    Json sensor = Parse(d.Ask("sensor/create", R"({"name":"Boiler"})", "sensor/inbox"));
    ASSERT_NE(sensor, nullptr);
    std::string known = Text(sensor.get(), "sensorId");
    std::string metrics =
        d.Ask("sensor/" + known + "/metric",
              R"({"metrics":[{"valueType":"integer","valueAnnotation":"","matchingId":"a","name":"A"}]})",
              "sensor/" + known + "/metric/inbox");
    Json pairs = Parse(metrics);
    // The null test has to come first, since the length is taken from the parsed object.
    ASSERT_TRUE(pairs != nullptr && json_object_array_length(pairs.get()) == 1) << metrics;
    std::string metric = Text(json_object_array_get_idx(pairs.get(), 0), "metricId");

    // Both bodies are well formed and name a real metric or a known unit, so in the "nope" sensor
    // cases the sensor id is the reason for the refusal.
    const std::string values = R"({"metrics":[{"metricId":")" + metric + R"(","value":1}]})";
    const std::string definition = R"({"metrics":[{"valueUnit":"SI.Mass.KILOGRAM","matchingId":"a","name":"A"}]})";
    // The error topic is spelled out per case because it cannot always be derived: creation errors
    // arrive on "sensor/error/inbox", without "create". By the table, 15 is an unknown sensor and
    // 16 an unknown metric, whether named in the topic or in the body. The remaining codes depend
    // on the body: 4 for text that is not JSON, 5 for an array where an object belongs, 6 for a
    // missing field, and 12 to 14 for unusable metric definitions.
    struct Case {
        std::string request;
        std::string body;
        std::string errorTopic;
        int code;
    } cases[] = {
        {"sensor/nope/update", R"({"name":"x"})", "sensor/nope/update/error/inbox", 15},
        {"sensor/nope/delete", "{}", "sensor/nope/delete/error/inbox", 15},
        {"sensor/nope", values, "sensor/nope/error/inbox", 15},
        {"sensor/nope/metric", definition, "sensor/nope/metric/error/inbox", 15},
        {"sensor/nope/metric/update", values, "sensor/nope/metric/update/error/inbox", 15},
        {"sensor/nope/metric/delete", values, "sensor/nope/metric/delete/error/inbox", 15},
        {"sensor/nope/metric/" + metric + "/inventory", "{}", "sensor/nope/metric/" + metric + "/inventory/error/inbox",
         15},
        {"sensor/" + known + "/metric/nope/inventory", "{}", "sensor/" + known + "/metric/nope/inventory/error/inbox",
         16},
        {"sensor/" + known, R"({"metrics":[{"metricId":"nope","value":1}]})", "sensor/" + known + "/error/inbox", 16},
        {"sensor/" + known + "/metric/update", R"({"metrics":[{"metricId":"nope","name":"x"}]})",
         "sensor/" + known + "/metric/update/error/inbox", 16},
        {"sensor/" + known + "/metric/delete", R"({"metrics":[{"metricId":"nope"}]})",
         "sensor/" + known + "/metric/delete/error/inbox", 16},
        {"sensor/create", "not json", "sensor/error/inbox", 4},
        {"sensor/create", "[]", "sensor/error/inbox", 5},
        {"sensor/create", "{}", "sensor/error/inbox", 6},
        {"sensor/" + known + "/metric", R"({"metrics":[{"valueUnit":"SI.Length.METRE","matchingId":"a","name":"A"}]})",
         "sensor/" + known + "/metric/error/inbox", 12},
        {"sensor/" + known + "/metric",
         R"({"metrics":[{"valueType":"None","valueAnnotation":"","matchingId":"a","name":"A"}]})",
         "sensor/" + known + "/metric/error/inbox", 13},
        {"sensor/" + known + "/metric", R"({"metrics":[{"matchingId":"a","name":"A"}]})",
         "sensor/" + known + "/metric/error/inbox", 14},
        {"ping", "{}", "ping/error/inbox", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " " + c.body);
        EXPECT_EQ(ErrorCode(d.Ask(c.request, c.body, c.errorTopic)), c.code);
    }
    // A refused request changes nothing: the metric still holds no value.
    Json described = Parse(d.Ask("sensor/" + known + "/metric/" + metric + "/inventory", "{}",
                                 "sensor/" + known + "/metric/" + metric + "/inventory/inbox"));
    ASSERT_NE(described, nullptr);
    // A metric without a value reports an empty string, which Text keeps apart from a missing
    // field. Several refused bodies carried the value 1 for this very metric id, so a leak would
    // show here.
    EXPECT_EQ(Text(described.get(), "value"), "");
}

TEST_F(StackTest, ErrorReportsAreRecordedAndNotAnswered) {
    Device device = Provision(stack, "device");
    ASSERT_FALSE(device.clientId.empty());
    DeviceProbe d(stack, device);
    // The three reports cover the levels of device, sensor and metric. The ids s1 and m1 were
    // never created, and reports about them are recorded all the same.
    ASSERT_TRUE(d.probe().Publish(d.prefix() + "error", R"({"errocode":-5,"errorMessage":"disk full"})"));
    ASSERT_TRUE(d.probe().Publish(d.prefix() + "sensor/s1/error", R"({"errorcode":3,"errorMessage":"probe"})"));
    ASSERT_TRUE(d.probe().Publish(d.prefix() + "sensor/s1/metric/m1/error", R"({"errorcode":4,"errorMessage":"m"})"));
    // Handled in order: once the ping is answered, the reports are in.
    EXPECT_EQ(d.Ask("ping", R"({"request":"CheckProvisioning"})", "ping/info/inbox"), "{}");

    kavro_e2e::SimState state = stack.Settled();
    ASSERT_EQ(state.reports.size(), 3u);
    EXPECT_EQ(state.reports[0].topic, d.prefix() + "error");
    // The body is compared as raw text, odd key included: a report is stored as it was sent, not
    // parsed and written anew.
    EXPECT_EQ(state.reports[0].body, R"({"errocode":-5,"errorMessage":"disk full"})");
    EXPECT_EQ(state.reports[2].topic, d.prefix() + "sensor/s1/metric/m1/error");
    EXPECT_EQ(state.reports[2].clientId, device.clientId);
    // The probe is subscribed to its whole tree, so an answer to any of the reports would be among
    // these messages.
    for (const auto& message : d.probe().Messages()) {
        EXPECT_EQ(message.topic.find("/error/inbox"), std::string::npos) << message.topic;
    }
}

TEST_F(StackTest, ExpiryChecksReportTheConfiguredExpiryAndTheAuthorityOnOffer) {
    Device device = Provision(stack, "device");
    ASSERT_FALSE(device.clientId.empty());
    DeviceProbe d(stack, device);
    Certificate certificate = ParseCertificate(device.certPem);
    ASSERT_NE(certificate, nullptr);
    struct tm notAfter {};
    // The fields are in UTC, so timegm is the matching conversion before the time is formatted the
    // way the agent does it.
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &notAfter), 1);
    const std::string realExpiry = CompactUtc(timegm(&notAfter));

    Json reply = Parse(d.Ask("checkExpireDate", device.certPem, "checkExpireDate/inbox"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Text(reply.get(), "providedExpiresAt"), realExpiry);
    EXPECT_EQ(Text(reply.get(), "certificateType"), "client certificate");

    ASSERT_TRUE(stack.SetClientExpiry(10)) << stack.LastOutput();
    // Taken before the request, so that the time the exchange needs falls inside the tolerance
    // below.
    time_t asked = time(nullptr);
    reply = Parse(d.Ask("checkExpireDate", device.certPem, "checkExpireDate/inbox"));
    ASSERT_NE(reply, nullptr);
    std::string expiresAt = Text(reply.get(), "providedExpiresAt");
    // Eight date digits, 'T', six time digits and 'Z' make 16 characters. The size is asserted
    // first because the next line indexes the string.
    ASSERT_EQ(expiresAt.size(), 16u) << expiresAt;
    EXPECT_EQ(expiresAt[8], 'T');
    // Ten days are 864000 seconds, counted from the moment of the answer; 120 seconds allow for a
    // slow run.
    EXPECT_NEAR(static_cast<double>(FromCompactUtc(expiresAt) - asked), 10 * 86400.0, 120.0) << expiresAt;

    // For another client only: this one sees the real expiry again.
    ASSERT_TRUE(stack.SetClientExpiry(3, "dev-someone-else"));
    // Both resets are made, one for this client and one for the default set above, while the entry
    // for the other client stays in place and must have no effect here.
    ASSERT_TRUE(stack.ResetClientExpiry(device.clientId));
    ASSERT_TRUE(stack.ResetClientExpiry());
    reply = Parse(d.Ask("checkExpireDate", device.certPem, "checkExpireDate/inbox"));
    EXPECT_EQ(Text(reply.get(), "providedExpiresAt"), realExpiry);

    const std::string authority = ReadFile(stack.CaFile());
    // The topic is the same as for a client certificate; the simulator tells the two apart by the
    // certificate in the body.
    reply = Parse(d.Ask("checkExpireDate", authority, "checkExpireDate/inbox"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Text(reply.get(), "certificateType"), "certificate authority");
    EXPECT_NE(Text(reply.get(), "validity"), "new one available");
    EXPECT_EQ(Text(reply.get(), "newCa"), "<absent>");

    ASSERT_TRUE(stack.OfferNewCa(stack.RenewedCaFile())) << stack.Diagnostics();
    // Minus one day puts the reported expiry in the past, about -86400 seconds from now, for this
    // client.
    ASSERT_TRUE(stack.SetAuthorityExpiry(-1, device.clientId));
    asked = time(nullptr);
    reply = Parse(d.Ask("checkExpireDate", authority, "checkExpireDate/inbox"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Text(reply.get(), "validity"), "new one available");
    // The whole PEM text travels in the reply and must equal the file byte for byte.
    EXPECT_EQ(Text(reply.get(), "newCa"), ReadFile(stack.RenewedCaFile()));
    EXPECT_NEAR(static_cast<double>(FromCompactUtc(Text(reply.get(), "providedExpiresAt")) - asked), -86400.0, 120.0);
    // A device that holds the offered authority is not offered it again.
    reply = Parse(d.Ask("checkExpireDate", ReadFile(stack.RenewedCaFile()), "checkExpireDate/inbox"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Text(reply.get(), "newCa"), "<absent>");

    EXPECT_EQ(ErrorCode(d.Ask("checkExpireDate", "no certificate", "checkExpireDate/error/inbox")), 20);
    kavro_e2e::ClientCounters counters = stack.Settled().Client(device.clientId);
    // The real expiry, the ten-day expiry and the check after the resets.
    EXPECT_EQ(counters.clientChecks, 3);
    // Before the offer, with the offer, and with the renewed authority in hand. The body that was
    // no certificate counts in neither number.
    EXPECT_EQ(counters.authorityChecks, 3);
}

// The web page's "next expiry check: due" and "fail the next request":
// each holds for one answer of one device, then the agent is itself again.
TEST_F(StackTest, ExpireNextAndFailNextChangeOneAnswerOfOneDevice) {
    Device device = Provision(stack, "device");
    Device other = Provision(stack, "other");
    ASSERT_FALSE(device.clientId.empty());
    ASSERT_FALSE(other.clientId.empty());
    DeviceProbe d(stack, device);
    // A second connected device, to show that a failure armed for the first does not hit it.
    DeviceProbe o(stack, other);
    Certificate certificate = ParseCertificate(device.certPem);
    ASSERT_NE(certificate, nullptr);
    struct tm notAfter {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &notAfter), 1);
    const std::string realExpiry = CompactUtc(timegm(&notAfter));

    ASSERT_TRUE(stack.Control({"expire-next", device.clientId})) << stack.LastOutput();
    // The authority's check is not the one meant.
    Json reply = Parse(d.Ask("checkExpireDate", ReadFile(stack.CaFile()), "checkExpireDate/inbox"));
    // This check runs while expire-next is armed and must not use it up; the client certificate
    // check after it still gets the changed answer.
    EXPECT_EQ(Text(reply.get(), "certificateType"), "certificate authority");
    time_t asked = time(nullptr);
    reply = Parse(d.Ask("checkExpireDate", device.certPem, "checkExpireDate/inbox"));
    // The changed answer lies one day ahead, 86400 seconds. The check after that reports the real
    // expiry again.
    EXPECT_NEAR(static_cast<double>(FromCompactUtc(Text(reply.get(), "providedExpiresAt")) - asked), 86400.0, 120.0);
    reply = Parse(d.Ask("checkExpireDate", device.certPem, "checkExpireDate/inbox"));
    EXPECT_EQ(Text(reply.get(), "providedExpiresAt"), realExpiry);

    ASSERT_TRUE(stack.Control({"fail-next", device.clientId, "9"})) << stack.LastOutput();
    // Another device, and what gets no answer, leave the failure waiting.
    EXPECT_EQ(o.Ask("ping", R"({"request":"CheckProvisioning"})", "ping/info/inbox"), "{}");
    // The report is sent between arming and the creation, so a simulator that spent the failure on
    // it would let the creation succeed.
    EXPECT_TRUE(d.probe().Publish(d.prefix() + "error", R"({"errorCode":1,"errorMessage":"x"})"));
    EXPECT_EQ(ErrorCode(d.Ask("sensor/create", R"({"name":"Boiler"})", "sensor/error/inbox")), 9);
    // By now d has sent five messages: three expiry checks, the report and the refused creation.
    // Four of them count as requests, and the ping belongs to the other client.
    EXPECT_EQ(stack.Settled().Client(device.clientId).requests, 4);
    Json created = Parse(d.Ask("sensor/create", R"({"name":"Boiler"})", "sensor/inbox"));
    std::string sensorId = Text(created.get(), "sensorId");
    EXPECT_EQ(sensorId.rfind("sensor-", 0), 0u) << sensorId;
    // The refused creation made no sensor.
    Json inventory = Parse(d.Ask("inventory", "{}", "inventory/inbox"));
    ASSERT_NE(inventory, nullptr);
    // Two creations were sent and one was refused, so a single sensor is listed.
    EXPECT_EQ(json_object_array_length(inventory.get()), 1u);

    ASSERT_TRUE(stack.Control({"fail-next", device.clientId, "15"}));
    // The sensor exists, so this 15 comes from the armed failure alone, and it arrives on the
    // error topic that belongs to the update.
    EXPECT_EQ(ErrorCode(d.Ask("sensor/" + sensorId + "/update", R"({"name":"x"})",
                              "sensor/" + sensorId + "/update/error/inbox")),
              15);
    // A missing code, a negative code and a missing client id: the command itself must fail
    // instead of arming something unintended.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"fail-next", device.clientId}, {"fail-next", device.clientId, "-1"}, {"expire-next"}}) {
        EXPECT_FALSE(stack.Control(bad)) << bad[0];
    }
}

TEST_F(StackTest, RenewalIssuesACertificateForTheNewKeyUnderTheClientId) {
    Device device = Provision(stack, "device");
    ASSERT_FALSE(device.clientId.empty());
    Key newKey = NewKey();
    std::string renewed;
    {
        // The block ends this connection before the renewed credentials connect under the same
        // client id. An MQTT broker drops the older of two connections that share an id.
        DeviceProbe d(stack, device);
        // The request again carries the placeholder name and is sent over the connection made with
        // the old certificate; the client id in the result comes from the simulator.
        renewed = d.Ask("renewCertificate", RequestPem(newKey.get(), "IOT-Client"), "renewCertificate/inbox");
        EXPECT_EQ(ErrorCode(d.Ask("renewCertificate", "garbage", "renewCertificate/error/inbox")), 20);
    }
    Certificate certificate = ParseCertificate(renewed);
    ASSERT_NE(certificate, nullptr) << renewed;
    EXPECT_EQ(CommonName(certificate.get()), device.clientId);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), newKey.get()), 1);
    EXPECT_TRUE(VerifiesAgainst(certificate.get(), stack.CaFile()));

    kavro_e2e::SimState state = stack.Settled();
    // The "garbage" request was refused and is not counted.
    EXPECT_EQ(state.Client(device.clientId).renewals, 1);
    // Entries are in the order of issue: index 0 is the certificate from provisioning, index 1 the
    // renewed one.
    ASSERT_EQ(state.IssuedFor(device.clientId).size(), 2u);
    EXPECT_EQ(state.IssuedFor(device.clientId)[1].kind, "renewal");
    EXPECT_EQ(state.IssuedFor(device.clientId)[1].fingerprint, DerFingerprint(certificate.get()));
    EXPECT_NE(state.IssuedFor(device.clientId)[1].serial, state.IssuedFor(device.clientId)[0].serial);

    // The renewed credentials open the device's own tree on the main listener.
    Device again = device;
    again.certFile = stack.Temp() / "renewed.crt";
    again.keyFile = stack.Temp() / "renewed.key";
    WriteFile(again.certFile, renewed);
    WriteFile(again.keyFile, KeyPem(newKey.get()));
    DeviceProbe d(stack, again);
    EXPECT_EQ(d.Ask("ping", R"({"request":"CheckProvisioning"})", "ping/info/inbox"), "{}");
}

TEST_F(StackTest, SensorJobCommandsReachTheDeviceAndTheStore) {
    Device device = Provision(stack, "device");
    ASSERT_FALSE(device.clientId.empty());
    DeviceProbe d(stack, device);
    const std::string job =
        R"({"name":"CPU","sensorId":"cpu-1","frequency":30,"monitoringService":"cpu","metrics":[{"metricId":"load"}]})";
    ASSERT_TRUE(stack.JobCreate(device.clientId, job)) << stack.LastOutput();
    auto created = d.probe().WaitForMessage(d.prefix() + "sensor/job/create");
    ASSERT_TRUE(created);
    // The payload is compared as text, so the job must be handed on unchanged, without new spacing
    // or reordered fields.
    EXPECT_EQ(created->payload, job);

    std::string inventory = d.Ask("inventory", "{}", "inventory/inbox");
    Json list = Parse(inventory);
    // The device has created nothing itself, so the one entry shows that the command alone put the
    // job's sensor into the store.
    ASSERT_TRUE(list != nullptr && json_object_array_length(list.get()) == 1) << inventory;
    json_object* listed = json_object_array_get_idx(list.get(), 0);
    EXPECT_EQ(Text(listed, "sensorId"), "cpu-1");
    EXPECT_EQ(Text(listed, "monitoringService"), "cpu");
    Json described =
        Parse(d.Ask("sensor/cpu-1/metric/load/inventory", "{}", "sensor/cpu-1/metric/load/inventory/inbox"));
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(Text(described.get(), "metricId"), "load");

    ASSERT_TRUE(stack.JobDelete(device.clientId, "cpu-1"));
    auto deleted = d.probe().WaitForMessage(d.prefix() + "sensor/cpu-1/job/delete");
    ASSERT_TRUE(deleted);
    // Checks that the message has a body and leaves its content open.
    EXPECT_FALSE(deleted->payload.empty());
    EXPECT_EQ(d.Ask("inventory", "{}", "inventory/inbox"), "[]");

    // Deprovisioning forgets the device's sensors.
    Json made = Parse(d.Ask("sensor/create", R"({"name":"x"})", "sensor/inbox"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Text(made.get(), "name"), "x");
    // Nothing on this topic is awaited. The inventory request that follows is handled after it and
    // so sees the result; it is still answered for a deprovisioned device.
    ASSERT_TRUE(d.probe().Publish(d.prefix() + "delete", "{}"));
    EXPECT_EQ(d.Ask("inventory", "{}", "inventory/inbox"), "[]");
    EXPECT_TRUE(stack.Settled().Client(device.clientId).deprovisioned);
}

TEST_F(StackTest, ADeviceReachesNoOtherDevicesTopics) {
    Device a = Provision(stack, "a");
    Device b = Provision(stack, "b");
    ASSERT_FALSE(a.clientId.empty());
    ASSERT_FALSE(b.clientId.empty());
    DeviceProbe d(stack, a);
    const std::string other = "/v1.0/" + b.clientId + "/";
    // The broker may either refuse the subscription with 128 or grant it and hold the messages
    // back. Both are accepted here, because the check of the received messages decides.
    int granted = d.probe().Subscribe(other + "#");
    EXPECT_TRUE(granted == 128 || granted == 2) << granted;

    // Neither what the agent sends to b nor a's publications in b's tree
    // get through; the later messages on a's own tree show that the earlier
    // ones had their turn.
    ASSERT_TRUE(stack.PublishAsAgent(other + "sensor/job/create", R"({"name":"n","sensorId":"s","metrics":[]})"));
    // Publish reports success even though the message must go nowhere, so this line proves nothing
    // by itself; the request count of b does.
    ASSERT_TRUE(d.probe().Publish(other + "sensor/create", R"({"name":"intruder"})"));
    ASSERT_TRUE(stack.PublishAsAgent(d.prefix() + "marker", "{}"));
    ASSERT_TRUE(d.probe().WaitForMessage(d.prefix() + "marker"));
    EXPECT_EQ(d.Ask("ping", R"({"request":"CheckProvisioning"})", "ping/info/inbox"), "{}");
    for (const auto& message : d.probe().Messages()) {
        // rfind with position 0 matches only at the start, so this fails for a topic inside b's
        // tree.
        EXPECT_NE(message.topic.rfind(other, 0), 0u) << message.topic;
    }
    // b never connected, so a count above 0 would mean that a's publication had been taken as a
    // request from b.
    EXPECT_EQ(stack.Settled().Client(b.clientId).requests, 0);

    // Nor can a device take the simulator's control topic.
    ASSERT_TRUE(d.probe().Publish("/kavro-sim/control", R"({"id":"x","command":"provision-error","code":25})"));
    // The answered ping shows that the simulator had its turn after the control message. Had the
    // command been obeyed, provisioning the next device would be refused with code 25 and its
    // client id would be empty.
    EXPECT_EQ(d.Ask("ping", R"({"request":"CheckProvisioning"})", "ping/info/inbox"), "{}");
    Device c = Provision(stack, "c");
    EXPECT_FALSE(c.clientId.empty());
}

TEST_F(StackTest, TheProvisioningListenerCarriesOnlyTheProvisioningTopics) {
    Device a = Provision(stack, "a");
    ASSERT_FALSE(a.clientId.empty());
    const std::string tree = "/v1.0/" + a.clientId + "/";

    MqttProbe anonymous("myid");
    ASSERT_EQ(anonymous.Connect(stack.Host(), stack.ProvisionPort(), stack.CaFile()), 0);
    int granted = anonymous.Subscribe("#");
    EXPECT_TRUE(granted == 128 || granted == 2) << granted;
    // Subscribed separately, since the wide subscription above may have been refused; the error
    // reply and the marker below need this one.
    ASSERT_EQ(anonymous.Subscribe("/certBack/#"), 2);
    ASSERT_TRUE(stack.PublishAsAgent(tree + "sensor/inbox", R"({"name":"n","sensorId":"s"})"));
    ASSERT_TRUE(stack.PublishAsAgent("/kavro-sim/elsewhere", "{}"));
    ASSERT_TRUE(anonymous.Publish(tree + "sensor/create", R"({"name":"intruder"})"));
    // A deliberately bad request with a known answer: once the refusal arrives, the intruding
    // creation sent before it has had its turn.
    ASSERT_TRUE(anonymous.Publish("/createConnector", "not a request"));
    ASSERT_TRUE(anonymous.WaitForMessage("/certBack/" + Sha256Hex("not a request") + "/error"));
    // Does the same for the agent's side: the marker follows the two messages that must not
    // arrive.
    ASSERT_TRUE(stack.PublishAsAgent("/certBack/marker", "{}"));
    ASSERT_TRUE(anonymous.WaitForMessage("/certBack/marker"));
    for (const auto& message : anonymous.Messages()) {
        EXPECT_EQ(message.topic.rfind("/certBack/", 0), 0u) << message.topic;
    }
    // Neither the intruding creation nor the provisioning traffic may be booked on this device.
    EXPECT_EQ(stack.Settled().Client(a.clientId).requests, 0);

    // A user name does not buy a device's tree (the broker refuses it), and
    // the main listener wants a certificate.
    MqttProbe named("named");
    named.SetUsername(a.clientId);
    // In MQTT 3.1.1 a connect result of 5 means "not authorized".
    EXPECT_EQ(named.Connect(stack.Host(), stack.ProvisionPort(), stack.CaFile()), 5);
    MqttProbe withoutCertificate("nocert");
    // Any failure will do, as the attempt may end in the TLS handshake or in a refusal by the
    // broker.
    EXPECT_NE(withoutCertificate.Connect(stack.Host(), stack.MainPort(), stack.CaFile()), 0);
}

// The parameter is the signal name handed to KillBroker. KILL cannot be caught and ends the broker
// without cleanup, while TERM lets it shut down in order.
class BrokerRestart : public StackTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BrokerRestart, TheBrokerComesBackOnTheSamePortsAndTheSimulatorWithIt) {
    Device device = Provision(stack, "device");
    ASSERT_FALSE(device.clientId.empty());
    // Remembered before the broker goes down, to dial the closed port and to compare after the
    // restart.
    const int mainPort = stack.MainPort();
    {
        // Lives in its own block so that this probe is gone before another one connects with the
        // same client id.
        DeviceProbe d(stack, device);
        ASSERT_TRUE(stack.KillBroker(GetParam())) << stack.Diagnostics();
        EXPECT_TRUE(d.probe().WaitForDisconnect());
        MqttProbe refused("refused");
        // Uses valid credentials, so the failure can only come from the broker being down.
        EXPECT_NE(refused.Connect(stack.Host(), mainPort, stack.CaFile(), device.certFile, device.keyFile), 0);
    }
    // Read while the broker is down; a higher count after the restart shows that the simulator
    // opened a new session.
    int sessions = stack.Settled().sessions;
    ASSERT_TRUE(stack.StartBroker()) << stack.Diagnostics();
    EXPECT_EQ(stack.MainPort(), mainPort);
    EXPECT_GT(stack.Settled().sessions, sessions);
    DeviceProbe d(stack, device);
    // The device's certificate from before the restart still opens its tree, and the next line
    // covers the provisioning listener.
    EXPECT_EQ(d.Ask("ping", R"({"request":"CheckProvisioning"})", "ping/info/inbox"), "{}");
    EXPECT_FALSE(Provision(stack, "second").clientId.empty());
}

// Runs the restart test twice, once for each signal.
INSTANTIATE_TEST_SUITE_P(Signals, BrokerRestart, ::testing::Values("KILL", "TERM"));

// The stack outlives no test: a test process that dies without stopping it
// takes the broker and the simulator with it.
TEST(StackWatchdog, StopsEverythingWhenItsOwnerDies) {
    kavro_test::TempDir temp;
    const std::string dir = temp / "stack";
    pid_t owner = 0;
    // Kept in writable arrays because the argument vector takes char*, which string literals do
    // not convert to.
    char sleepPath[] = "/bin/sleep";
    char duration[] = "300";
    char* sleepArgs[] = {sleepPath, duration, nullptr};
    // The sleep plays the owner, so the test can kill it without dying itself. Its 300 seconds
    // bound how long it lingers if the test is cut short.
    ASSERT_EQ(posix_spawn(&owner, sleepPath, nullptr, nullptr, sleepArgs, environ), 0);
    // The script receives the owner's process id as an argument. The output goes to a file that is
    // shown if the start fails.
    std::string command = std::string(KAVRO_STACK_SCRIPT) + " start " + dir + " " + KAVRO_AGENT_SIM_BINARY + " " +
                          std::to_string(owner) + " --broker " + kavro_e2e::BrokerName() + " >" + temp / "start.out" +
                          " 2>&1";
    int started = system(command.c_str());
    // The process ids are read while the stack is still up, since the files may be gone after the
    // stop. A missing or empty number gives 0.
    const pid_t broker = atoi(ReadFile(dir + "/" + kavro_e2e::BrokerName() + ".pid").c_str());
    const pid_t sim = atoi(ReadFile(dir + "/sim.pid").c_str());
    // Ends the owner before the assertions, so that an early return cannot leave it running.
    kill(owner, SIGKILL);
    // A killed child that nobody has waited for remains as a zombie, and its process id would
    // still look alive to a check with signal 0.
    waitpid(owner, nullptr, 0);
    ASSERT_EQ(started, 0) << ReadFile(temp / "start.out");
    // Also protects the check below: with an id of 0, kill addresses the test's own process group
    // and succeeds, so the broker would never appear gone.
    ASSERT_GT(broker, 0);
    ASSERT_GT(sim, 0);

    // Signal 0 delivers nothing and just reports whether the process can be signalled.
    auto bothGone = [&] { return kill(broker, 0) != 0 && kill(sim, 0) != 0; };
    EXPECT_TRUE(kavro_e2e::WaitUntil(bothGone, std::chrono::seconds(15)))
        << "broker " << broker << " or simulator " << sim << " outlived its owner";
    // Whatever happened, nothing stays behind.
    system((std::string(KAVRO_STACK_SCRIPT) + " stop " + dir + " >/dev/null 2>&1").c_str());
}

TEST(AgentSimulator, HelpDocumentsTheInterface) {
    kavro_test::TempDir temp;
    std::string command = std::string(KAVRO_AGENT_SIM_BINARY) + " --help >" + temp / "help.txt";
    // 0 means that the shell ran and the program exited with success, so asking for help is not
    // treated as an error.
    ASSERT_EQ(system(command.c_str()), 0);
    std::string help = ReadFile(temp / "help.txt");
    // Options, subcommands and topics are searched as plain text anywhere in the output, so
    // wording and layout stay free. Renaming one of them means changing this list too.
    for (const char* word : {"--port", "--cafile", "--ca-key", "--new-ca", "--client-expiry-days", "--state", "control",
                             "job-create", "job-delete", "set-client-expiry", "set-ca-expiry", "offer-ca",
                             "provision-error", "/createConnector", "checkExpireDate", "renewCertificate"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    command = std::string(KAVRO_AGENT_SIM_BINARY) + " --bogus >/dev/null 2>&1";
    // An unknown option must be rejected with a non-zero status instead of being ignored.
    EXPECT_NE(system(command.c_str()), 0);
}

}  // namespace
