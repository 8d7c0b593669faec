// SPDX-License-Identifier: MIT
// A device program over the public interface against the real broker and the
// agent simulator: provisioning, the main connection, every request with its
// answer through the callbacks, the agent's commands, deprovisioning, and
// what the broker's authority and access list keep out.
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "e2e_device.h"
#include "e2e_support.h"

namespace {

using kavro_e2e::Call;
using kavro_e2e::Device;
using kavro_e2e::DeviceConfig;
using kavro_e2e::MqttProbe;
using kavro_e2e::Stack;
using kavro_test::FileExists;
using kavro_test::FileMode;
using kavro_test::ReadFile;

// Takes device programs through provisioning, requests and deprovisioning, and checks the outcome
// from two sides: the callbacks the device gets, and what the simulator or the broker's log
// recorded. Config and CertFolder with the same suffix belong to one device. A request's return
// code goes to Answer with the name of the callback expected, and ids from one answer feed the
// next requests, so the order of steps matters. Simulator records are filtered by client id or
// compared with an earlier count. The environment is registered here, before main runs the tests,
// and GoogleTest owns it.
[[maybe_unused]] const auto* const libraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new kavro_e2e::LibraryEnvironment);

// Answers to requests carry the agent's KAVRO_ApiError codes, while return values and the
// connection and provisioning callbacks carry KAVRO_Error. The tests compare each with its own
// kind of success.
constexpr int kNoError = KAVRO_ApiError_NoError;

// Lower-case hex SHA-256 of the DER form of a PEM certificate ("" when it is
// none): how the simulator names what it issued.
std::string Fingerprint(const std::string& pem) {
    // The memory BIO reads straight from `pem` without copying it, so the string has to outlive
    // it, as it does here.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    if (certificate == nullptr) {
        return "";
    }
    unsigned char* der = nullptr;
    // With a null `der`, i2d_X509 allocates the buffer itself and returns its length; that is why
    // it is released with OPENSSL_free below.
    int length = i2d_X509(certificate.get(), &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < digestLength; ++i) {
        // Two digits and the terminator fill `pair`. The zero padding matters: a byte 0x0a must
        // give "0a", so that the 32 bytes of the digest always make 64 characters.
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

struct SchemaFree {
    void operator()(KAVRO_MetricSchemaContainer* c) const { KAVRO_DestroyMetricSchemaContainer(c); }
};
using Schema = std::unique_ptr<KAVRO_MetricSchemaContainer, SchemaFree>;
struct ValuesFree {
    void operator()(KAVRO_MetricValueContainer* c) const { KAVRO_DestroyMetricValueContainer(c); }
};
using Values = std::unique_ptr<KAVRO_MetricValueContainer, ValuesFree>;

using kavro_e2e::Json;

// A member of a JSON text in its JSON form ("<absent>" when missing).
std::string Member(const std::string& text, const char* key) {
    Json object(json_tokener_parse(text.c_str()));
    json_object* value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object.get(), key, &value)) {
        return "<absent>";
    }
    // The plain JSON form keeps the type visible: a string comes back with its quotes, as "\"disk
    // full\"", and a number without, as -5. `value` belongs to `object`, and the text is copied
    // into the result before `object` is released.
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

class DeviceTest : public kavro_e2e::SharedStackTest {
protected:
    kavro_e2e::SimState Settled() { return stack().Settled(); }

    // A provisioned and connected device.
    std::unique_ptr<Device> ConnectedDevice(const std::string& suffix) {
        // ASSERT macros cannot be used in a function that returns a value, so failures are only
        // recorded here. The pointer is never null, but the device may be unconnected: callers
        // check HasFailure() before they go on, and can still print its History().
        auto device = std::make_unique<Device>(Config(suffix));
        EXPECT_NE(device->client(), nullptr) << device->CreateResult();
        if (device->client() != nullptr) {
            EXPECT_TRUE(device->Provision());
            EXPECT_TRUE(device->Connect());
        }
        return device;
    }
};

// One device does everything in a single test because each step needs the one before: the sensor
// id addresses the metrics, the metric ids address the values, and the deletions at the end need
// something to delete.
TEST_F(DeviceTest, ADeviceGoesThroughItsWholeLifeThroughItsCallbacks) {
    if (kavro_e2e::BrokerIsAedes()) {
        // aedes 0.51.3 handles a packet that comes in a later read than the
        // CONNECT at once: the ping sent right after the deprovisioning's
        // clean connection opened (MQTT lets a client send before the
        // CONNACK) gets its PUBREC ahead of the CONNACK, which MQTT forbids,
        // and libmosquitto ends the connection with a protocol error.
        GTEST_SKIP() << "aedes answers a PUBLISH sent before its CONNACK ahead of the CONNACK";
    }
    DeviceConfig settings;
    settings.clientName = "kitchen-boiler";
    const std::string folder = CertFolder("device");
    Device device(Config("device", settings));
    ASSERT_NE(device.client(), nullptr) << device.CreateResult();
    KAVRO_Client* c = device.client();
    EXPECT_EQ(device.Id(), "");

    // Provisioning: the id is the common name that the agent chose for the
    // certificate it issued, not the configured client name.
    ASSERT_TRUE(device.Provision());
    const std::string id = device.Id();
    EXPECT_NE(id, "kitchen-boiler");
    std::vector<kavro_e2e::IssuedCertificate> issued = Settled().IssuedFor(id);
    ASSERT_EQ(issued.size(), 1u) << "client id " << id;
    EXPECT_EQ(issued[0].kind, "provision");
    // Ties the file on disk to the very certificate that the simulator says it issued for this id,
    // not just to some valid certificate.
    EXPECT_EQ(issued[0].fingerprint, Fingerprint(ReadFile(folder + "/cert.crt")));
    // The folder and the key in it must be open to their owner only, since the private key is the
    // device's identity.
    EXPECT_EQ(FileMode(folder), 0700);
    EXPECT_EQ(FileMode(folder + "/priv_key.key"), 0600);

    ASSERT_TRUE(device.Connect());

    // A sensor, renamed.
    std::optional<Call> answer = device.Answer(KAVRO_CreateSensor(c, "Boiler"), "OnCreateSensor");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ((*answer)["name"], "Boiler");
    // Copied out because `answer` is overwritten by the next request, while this id addresses the
    // sensor until it is deleted.
    const std::string sensor = (*answer)["sensorId"];
    ASSERT_NE(sensor, "<absent>");
    answer = device.Answer(KAVRO_UpdateSensor(c, sensor.c_str(), "Boiler room"), "OnModifySensor");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ((*answer)["sensorId"], sensor);

    // Metrics: a standard one, and a custom one of each value type.
    struct MetricCase {
        const char* matchingId;
        const char* name;
        KAVRO_ValueUnit unit;  // a standard metric when set
        KAVRO_ValueType type;
        const char* annotation;
    } metrics[] = {
        {"t", "Temperature", KAVRO_ValueUnit_SICelsius, KAVRO_ValueType_NoType, nullptr},
        {"n", "Starts", KAVRO_ValueUnit_NoUnit, KAVRO_ValueType_Integer, "count"},
        {"r", "Load", KAVRO_ValueUnit_NoUnit, KAVRO_ValueType_Double, "ratio"},
        {"b", "Burner", KAVRO_ValueUnit_NoUnit, KAVRO_ValueType_Bool, "on"},
        {"s", "Mode", KAVRO_ValueUnit_NoUnit, KAVRO_ValueType_String, "state"},
    };
    Schema schema(KAVRO_CreateMetricSchemaContainer());
    ASSERT_NE(schema, nullptr);
    for (const auto& m : metrics) {
        // The unit decides which call defines the metric: "t" has one and becomes a standard
        // metric, its type and annotation unused; "n" has none and becomes a custom integer metric
        // annotated "count".
        ASSERT_EQ(m.unit != KAVRO_ValueUnit_NoUnit
                      ? KAVRO_AddStandardMetricSchema(schema.get(), m.matchingId, m.name, m.unit)
                      : KAVRO_AddCustomMetricSchema(schema.get(), m.matchingId, m.name, m.type, m.annotation),
                  KAVRO_Error_Success);
    }
    answer = device.Answer(KAVRO_CreateMetrics(c, sensor.c_str(), schema.get()), "OnCreateMetrics");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ((*answer)["sensorId"], sensor);
    EXPECT_EQ((*answer)["count"], "5");
    // Maps the matching id chosen by the device to the metric id in the agent's answer. Later
    // calls address a metric by the latter, so a missing one ends the test here.
    std::map<std::string, std::string> ids;
    for (const auto& m : metrics) {
        ids[m.matchingId] = (*answer)[m.matchingId];
        ASSERT_NE(ids[m.matchingId], "<absent>") << answer->Describe();
    }

    Schema changes(KAVRO_CreateMetricSchemaContainer());
    // A null argument leaves that property alone: "t" changes only its name and "s" only its
    // annotation. The loop over the definitions further down checks that "s" is still called
    // "Mode".
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(changes.get(), ids["t"].c_str(), "Water temperature", nullptr),
              KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(changes.get(), ids["s"].c_str(), nullptr, "operating mode"),
              KAVRO_Error_Success);
    answer = device.Answer(KAVRO_UpdateMetrics(c, sensor.c_str(), changes.get()), "OnUpdateMetrics");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ((*answer)["sensorId"], sensor);

    // Values of every type: first stamped by the agent on arrival, then with
    // the device's own time stamp. The descriptions show what arrived.
    struct ValueCase {
        const char* matchingId;
        // Each value type has its own function in the interface. Wrapping them in one signature
        // lets a single loop add any of them once the metric ids are known.
        std::function<KAVRO_Error(KAVRO_MetricValueContainer*, const char*)> add;
        const char* text;
    };
    const std::vector<ValueCase> unstamped = {
        {"t", [](auto* v, const char* m) { return KAVRO_AddDoubleMetricValue(v, 61.5, m); }, "61.5"},
        {"n", [](auto* v, const char* m) { return KAVRO_AddIntegerMetricValue(v, 42, m); }, "42"},
        {"r", [](auto* v, const char* m) { return KAVRO_AddDoubleMetricValue(v, 0.25, m); }, "0.25"},
        {"b", [](auto* v, const char* m) { return KAVRO_AddBoolMetricValue(v, 1, m); }, "true"},
        {"s", [](auto* v, const char* m) { return KAVRO_AddStringMetricValue(v, "eco", m); }, "eco"},
    };
    // Every value differs from the first round, so an old one left in place would show. 5000000000
    // does not fit in 32 bits, the ratio is negative, the boolean is false and the string has
    // quotes that must survive JSON escaping.
    const std::vector<ValueCase> stamped = {
        {"t", [](auto* v, const char* m) { return KAVRO_AddDoubleMetricValue(v, 62.5, m); }, "62.5"},
        {"n", [](auto* v, const char* m) { return KAVRO_AddIntegerMetricValue(v, 5000000000LL, m); }, "5000000000"},
        {"r", [](auto* v, const char* m) { return KAVRO_AddDoubleMetricValue(v, -0.5, m); }, "-0.5"},
        {"b", [](auto* v, const char* m) { return KAVRO_AddBoolMetricValue(v, 0, m); }, "false"},
        {"s", [](auto* v, const char* m) { return KAVRO_AddStringMetricValue(v, "boost \"max\"", m); },
         "boost \"max\""},
    };
    // A fixed moment in the past, which the arrival time cannot equal by chance. It is also older
    // than the stamps of the first round, so the agent must take the device's time even when that
    // sets lastUpdated back.
    const uint64_t deviceTime = 1700000000;
    for (bool withTimestamp : {false, true}) {
        SCOPED_TRACE(withTimestamp ? "with the device's time stamp" : "without a time stamp");
        Values values(KAVRO_CreateMetricValueContainer());
        ASSERT_NE(values, nullptr);
        for (const auto& v : withTimestamp ? stamped : unstamped) {
            ASSERT_EQ(v.add(values.get(), ids[v.matchingId].c_str()), KAVRO_Error_Success);
        }
        if (withTimestamp) {
            ASSERT_EQ(KAVRO_AddEpochTimeStamp(values.get(), deviceTime), KAVRO_Error_Success);
        }
        // Taken before the push and again after its answer, this brackets the agent's own stamp.
        // Both bounds are inclusive because the clock counts whole seconds: with 100 before and
        // 101 after, 100 and 101 both pass.
        const uint64_t before = static_cast<uint64_t>(time(nullptr));
        answer = device.Answer(KAVRO_PushMetricValues(c, sensor.c_str(), values.get()), "OnPushMetricValues");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->err, kNoError);
        EXPECT_EQ((*answer)["sensorId"], sensor);
        const uint64_t after = static_cast<uint64_t>(time(nullptr));

        for (const auto& v : withTimestamp ? stamped : unstamped) {
            SCOPED_TRACE(v.matchingId);
            // Asks for one metric at a time, so each value is checked as the agent stored it and
            // not as the device sent it.
            answer =
                device.Answer(KAVRO_DescribeMetric(c, sensor.c_str(), ids[v.matchingId].c_str()), "OnDescribeMetric");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->err, kNoError);
            EXPECT_EQ((*answer)["sensorId"], sensor);
            EXPECT_EQ((*answer)["id"], ids[v.matchingId]);
            EXPECT_EQ((*answer)["value"], v.text);
            uint64_t lastUpdated = std::stoull((*answer)["lastUpdated"]);
            if (withTimestamp) {
                EXPECT_EQ(lastUpdated, deviceTime);
            } else {
                EXPECT_GE(lastUpdated, before);
                EXPECT_LE(lastUpdated, after);
            }
        }
    }

    // The definitions as the agent keeps them, the changes included.
    for (const auto& m : metrics) {
        SCOPED_TRACE(m.matchingId);
        answer = device.Answer(KAVRO_DescribeMetric(c, sensor.c_str(), ids[m.matchingId].c_str()), "OnDescribeMetric");
        ASSERT_TRUE(answer);
        const bool renamed = std::string(m.matchingId) == "t";
        const bool annotated = std::string(m.matchingId) == "s";
        EXPECT_EQ((*answer)["name"], renamed ? "Water temperature" : m.name);
        if (m.unit != KAVRO_ValueUnit_NoUnit) {
            EXPECT_EQ((*answer)["valueUnit"], std::to_string(m.unit));
        } else {
            EXPECT_EQ((*answer)["valueType"], std::to_string(m.type));
            EXPECT_EQ((*answer)["valueAnnotation"], annotated ? "operating mode" : m.annotation);
        }
    }

    answer = device.Answer(KAVRO_ListSensors(c), "OnListSensors");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ((*answer)["count"], "1");
    EXPECT_EQ((*answer)[sensor + ".name"], "Boiler room");
    EXPECT_EQ((*answer)[sensor + ".sensorType"], std::to_string(KAVRO_SensorType_Standard));
    EXPECT_EQ((*answer)[sensor + ".monitoringService"], "device");
    // The comparison includes the order: the agent has to list the metrics as they were defined,
    // t, n, r, b, s.
    EXPECT_EQ((*answer)[sensor + ".metrics"],
              ids["t"] + "," + ids["n"] + "," + ids["r"] + "," + ids["b"] + "," + ids["s"]);

    answer = device.Answer(KAVRO_CheckConnection(c), "OnCheckConnection");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);

    // Error reports have no answer; the agent records them.
    ASSERT_EQ(KAVRO_ReportClientError(c, -5, "disk full"), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_ReportSensorError(c, sensor.c_str(), 3, "probe loose"), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_ReportMetricError(c, sensor.c_str(), ids["t"].c_str(), 4, "out of range"), KAVRO_Error_Success);
    // The simulator's state can hold reports of other clients, so only those with this device's id
    // are counted and compared.
    auto reportsOf = [&](const kavro_e2e::SimState& state) {
        std::vector<kavro_e2e::ErrorReport> mine;
        for (const auto& report : state.reports) {
            if (report.clientId == id) {
                mine.push_back(report);
            }
        }
        return mine;
    };
    // With no answer to wait for, the test polls the simulator until all three reports are there.
    // The checks below index them in the order they were sent.
    ASSERT_TRUE(stack().WaitForState([&](const kavro_e2e::SimState& s) { return reportsOf(s).size() == 3; }))
        << stack().Diagnostics();
    std::vector<kavro_e2e::ErrorReport> reports = reportsOf(Settled());
    const std::string prefix = "/v1.0/" + id + "/";
    EXPECT_EQ(reports[0].topic, prefix + "error");
    EXPECT_EQ(Member(reports[0].body, "errocode"), "-5");
    EXPECT_EQ(Member(reports[0].body, "errorMessage"), "\"disk full\"");
    EXPECT_EQ(reports[1].topic, prefix + "sensor/" + sensor + "/error");
    EXPECT_EQ(Member(reports[1].body, "errorcode"), "3");
    EXPECT_EQ(reports[2].topic, prefix + "sensor/" + sensor + "/metric/" + ids["t"] + "/error");
    EXPECT_EQ(Member(reports[2].body, "errorcode"), "4");
    EXPECT_EQ(Member(reports[2].body, "errorMessage"), "\"out of range\"");

    // The agent's two commands.
    ASSERT_TRUE(stack().JobCreate(id,
                                  R"({"name":"CPU","sensorId":"cpu-1","frequency":30,"pluginName":"cpu-plugin",)"
                                  R"("pluginDownloadUrl":"https://plugins.invalid/cpu","pluginParams":)"
                                  R"({"core":"0","mode":"fast"},"metrics":[{"metricId":"load"},{"metricId":"idle"}]})"))
        << stack().LastOutput();
    // Next rather than Answer, because the agent starts this exchange and the device has no return
    // code of its own to check.
    answer = device.Next("OnCreateSensorJob");
    ASSERT_TRUE(answer) << device.History();
    EXPECT_EQ((*answer)["name"], "CPU");
    EXPECT_EQ((*answer)["sensorId"], "cpu-1");
    EXPECT_EQ((*answer)["frequency"], "30");
    EXPECT_EQ((*answer)["sensorType"], std::to_string(KAVRO_SensorType_Plugin));
    EXPECT_EQ((*answer)["pluginName"], "cpu-plugin");
    EXPECT_EQ((*answer)["pluginDownloadUrl"], "https://plugins.invalid/cpu");
    // The callback's record flattens the parameters: {"core":"0","mode":"fast"} becomes
    // "core=0,mode=fast".
    EXPECT_EQ((*answer)["pluginParameters"], "core=0,mode=fast");
    EXPECT_EQ((*answer)["metrics"], "load,idle");
    ASSERT_TRUE(stack().JobDelete(id, "cpu-1")) << stack().LastOutput();
    answer = device.Next("OnDeleteSensorJob");
    ASSERT_TRUE(answer) << device.History();
    EXPECT_EQ((*answer)["sensorId"], "cpu-1");

    // Metrics and the sensor go.
    const char* gone[] = {ids["n"].c_str(), ids["r"].c_str()};
    answer = device.Answer(KAVRO_DeleteMetrics(c, sensor.c_str(), gone, 2), "OnDeleteMetrics");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ((*answer)["sensorId"], sensor);
    // Shows that the deletion took effect at the agent and was not merely acknowledged. The sensor
    // is then deleted with three of its five metrics still defined.
    answer = device.Answer(KAVRO_DescribeMetric(c, sensor.c_str(), ids["n"].c_str()), "OnDescribeMetric");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, KAVRO_ApiError_UnknownMetricId);
    answer = device.Answer(KAVRO_DeleteSensor(c, sensor.c_str()), "OnDeleteSensor");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ((*answer)["sensorId"], sensor);
    answer = device.Answer(KAVRO_ListSensors(c), "OnListSensors");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["count"], "0");

    // Deprovisioning: once the message is delivered the credentials are gone
    // and the callback comes, once; the connection stays up (replaced by one
    // with a clean session, which ends the device's session at the broker).
    ASSERT_EQ(KAVRO_DeprovisionClient(c), KAVRO_Error_Success);
    ASSERT_TRUE(device.Next("OnDeprovisionClient")) << device.History();
    EXPECT_FALSE(FileExists(folder + "/priv_key.key"));
    EXPECT_FALSE(FileExists(folder + "/cert.crt"));
    // The callback speaks for the device's side only. The simulator handles the message in its own
    // time, so its record is awaited separately.
    EXPECT_TRUE(stack().WaitForState([&](const kavro_e2e::SimState& s) { return s.Client(id).deprovisioned; }))
        << stack().Diagnostics();
    answer = device.Answer(KAVRO_CheckConnection(c), "OnCheckConnection");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->err, kNoError);
    EXPECT_EQ(device.CountOf("OnDeprovisionClient"), 1u);

    ASSERT_EQ(KAVRO_Disconnect(c), KAVRO_Error_Success);
    answer = device.Next("OnDisconnect");
    ASSERT_TRUE(answer) << device.History();
    EXPECT_EQ(answer->err, KAVRO_Error_Success);
    // The counts below come after Delete, so a second callback that arrived while the client was
    // torn down would be caught as well.
    device.Delete();
    // The deprovisioning went on with a clean session, a new connection that
    // the device program does not hear of.
    EXPECT_EQ(device.CountOf("OnConnect"), 1u);
    EXPECT_EQ(device.CountOf("OnProvisionClient"), 1u);
}

TEST_F(DeviceTest, UnknownIdsGetTheAgentsErrorThroughTheRequestsOwnCallback) {
    std::unique_ptr<Device> device = ConnectedDevice("device");
    ASSERT_FALSE(HasFailure()) << device->History();
    KAVRO_Client* c = device->client();
    // The one real sensor lets the later cases get past the sensor check, so that the unknown
    // metric is what they fail on.
    std::optional<Call> created = device->Answer(KAVRO_CreateSensor(c, "Boiler"), "OnCreateSensor");
    ASSERT_TRUE(created);
    const std::string known = (*created)["sensorId"];
    Schema definition(KAVRO_CreateMetricSchemaContainer());
    ASSERT_EQ(KAVRO_AddStandardMetricSchema(definition.get(), "w", "Weight", KAVRO_ValueUnit_SIKilogram),
              KAVRO_Error_Success);
    Schema change(KAVRO_CreateMetricSchemaContainer());
    ASSERT_EQ(KAVRO_AddMetricUpdateSchema(change.get(), "nope", "x", nullptr), KAVRO_Error_Success);
    Values values(KAVRO_CreateMetricValueContainer());
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values.get(), 1, "nope"), KAVRO_Error_Success);
    const char* nope[] = {"nope"};

    struct Case {
        const char* what;
        // A function rather than a result, so each request is sent only when the loop reaches it.
        // Calling them in the table would send them all at once and mix their answers. The
        // containers captured by reference serve more than one case.
        std::function<KAVRO_Error()> send;
        const char* callback;
        int code;
    } cases[] = {
        {"rename", [&] { return KAVRO_UpdateSensor(c, "nope", "x"); }, "OnModifySensor",
         KAVRO_ApiError_UnknownSensorId},
        {"delete", [&] { return KAVRO_DeleteSensor(c, "nope"); }, "OnDeleteSensor", KAVRO_ApiError_UnknownSensorId},
        {"define metrics", [&] { return KAVRO_CreateMetrics(c, "nope", definition.get()); }, "OnCreateMetrics",
         KAVRO_ApiError_UnknownSensorId},
        {"change metrics", [&] { return KAVRO_UpdateMetrics(c, "nope", change.get()); }, "OnUpdateMetrics",
         KAVRO_ApiError_UnknownSensorId},
        {"delete metrics", [&] { return KAVRO_DeleteMetrics(c, "nope", nope, 1); }, "OnDeleteMetrics",
         KAVRO_ApiError_UnknownSensorId},
        {"push", [&] { return KAVRO_PushMetricValues(c, "nope", values.get()); }, "OnPushMetricValues",
         KAVRO_ApiError_UnknownSensorId},
        {"describe", [&] { return KAVRO_DescribeMetric(c, "nope", "nope"); }, "OnDescribeMetric",
         KAVRO_ApiError_UnknownSensorId},
        {"describe an unknown metric", [&] { return KAVRO_DescribeMetric(c, known.c_str(), "nope"); },
         "OnDescribeMetric", KAVRO_ApiError_UnknownMetricId},
        {"change an unknown metric", [&] { return KAVRO_UpdateMetrics(c, known.c_str(), change.get()); },
         "OnUpdateMetrics", KAVRO_ApiError_UnknownMetricId},
        {"push to an unknown metric", [&] { return KAVRO_PushMetricValues(c, known.c_str(), values.get()); },
         "OnPushMetricValues", KAVRO_ApiError_UnknownMetricId},
        {"delete an unknown metric", [&] { return KAVRO_DeleteMetrics(c, known.c_str(), nope, 1); }, "OnDeleteMetrics",
         KAVRO_ApiError_UnknownMetricId},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        std::optional<Call> answer = device->Answer(testCase.send(), testCase.callback);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->err, testCase.code) << answer->Describe();
    }
    // Nothing went to another callback.
    EXPECT_EQ(device->CountOf("OnCreateSensor"), 1u);
    // Eleven cases must give eleven callbacks in all: one each for renaming, deleting the sensor
    // and defining metrics, and two each for changing, deleting, pushing and describing metrics.
    // An extra or misdirected callback makes the sum differ.
    EXPECT_EQ(device->CountOf("OnModifySensor") + device->CountOf("OnDeleteSensor") +
                  device->CountOf("OnCreateMetrics") + device->CountOf("OnUpdateMetrics") +
                  device->CountOf("OnDeleteMetrics") + device->CountOf("OnPushMetricValues") +
                  device->CountOf("OnDescribeMetric"),
              sizeof cases / sizeof cases[0])
        << device->History();
}

TEST_F(DeviceTest, ASecondRunWithTheSameFolderIsAlreadyProvisionedAndConnects) {
    const std::string config = Config("device");
    const std::string folder = CertFolder("device");
    std::string id;
    {
        // The inner scope destroys the first device before the second starts, as in a restart of
        // the program. Only the id and the files in the folder outlast it.
        Device first(config);
        ASSERT_TRUE(first.Provision());
        ASSERT_TRUE(first.Connect());
        id = first.Id();
    }
    const std::string key = ReadFile(folder + "/priv_key.key");
    const std::string certificate = ReadFile(folder + "/cert.crt");
    // A baseline rather than an expected number, because certificates issued to other devices are
    // in the list too.
    const size_t issued = Settled().issued.size();

    Device second(config);
    ASSERT_NE(second.client(), nullptr);
    EXPECT_EQ(KAVRO_ProvisionClient(second.client()), KAVRO_Error_AlreadyProvisioned);
    // Reported before the call returned.
    ASSERT_EQ(second.CountOf("OnProvisionClient"), 1u);
    // A zero timeout is enough, since the count above has shown that the call is already recorded;
    // that check also makes it sound to dereference the result.
    EXPECT_EQ(second.Next("OnProvisionClient", std::chrono::milliseconds(0))->err, KAVRO_Error_AlreadyProvisioned);
    EXPECT_EQ(second.Id(), id);
    ASSERT_TRUE(second.Connect());
    std::optional<Call> pong = second.Answer(KAVRO_CheckConnection(second.client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->err, kNoError);

    // Nothing was asked for or replaced.
    EXPECT_EQ(Settled().issued.size(), issued);
    // Comparing the contents catches a key or certificate that was written anew under the same
    // name.
    EXPECT_EQ(ReadFile(folder + "/priv_key.key"), key);
    EXPECT_EQ(ReadFile(folder + "/cert.crt"), certificate);
}

TEST_F(DeviceTest, ConnectingInsideOnProvisionClientWorks) {
    Device device(Config("device"));
    ASSERT_NE(device.client(), nullptr);
    std::promise<KAVRO_Error> connected;
    // Set before Provision is called, because the callback runs on a library thread and may come
    // at any moment after that.
    device.onProvision = [&connected](Device& d, KAVRO_Error err) {
        if (err == KAVRO_Error_Success) {
            // On the provisioning connection's own thread, which this ends.
            connected.set_value(KAVRO_Connect(d.client()));
        }
    };
    std::future<KAVRO_Error> result = connected.get_future();
    ASSERT_TRUE(device.Provision());
    // The wait is bounded because get() alone would block for good if the callback failed to come
    // or KAVRO_Connect did not return.
    ASSERT_EQ(result.wait_for(kavro_e2e::kAnswerTimeout), std::future_status::ready);
    EXPECT_EQ(result.get(), KAVRO_Error_Success);
    // A successful return from KAVRO_Connect does not yet mean a working connection, so the
    // outcome is checked separately, and then with a ping.
    ASSERT_TRUE(device.Connected());
    std::optional<Call> pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->err, kNoError);
    // The provisioning connection has ended: the next device's, under the
    // same MQTT client id, is not pushed off and pushes nothing off.
    std::unique_ptr<Device> next = ConnectedDevice("next");
    EXPECT_FALSE(HasFailure()) << next->History();
    pong = device.Answer(KAVRO_CheckConnection(device.client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    device.Delete();
    EXPECT_EQ(device.CountOf("OnConnect"), 1u);
    EXPECT_EQ(device.CountOf("OnProvisionClient"), 1u);
}

// A log callback that takes its time over the deprovisioning message's line,
// as one writing to slow storage would.
void SlowOverEmptyBodies(KAVRO_Client*, const char* line, void*) {
    // Matches the whole line, so only a message with an empty JSON body is held up; other traffic
    // keeps its pace.
    if (strcmp(line, "SendMessage: {}") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(DeviceTest, ASlowLogCallbackDoesNotLoseTheDeprovisioning) {
    std::unique_ptr<Device> device = ConnectedDevice("device");
    ASSERT_FALSE(HasFailure()) << device->History();
    const std::string folder = CertFolder("device");
    // Installed once the device is connected and just before the deprovisioning, so the delay
    // falls on that message. The callback and the removal of both files must still follow, however
    // late the sending thread gets on.
    ASSERT_EQ(KAVRO_LogCallbackSet(device->client(), SlowOverEmptyBodies), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_DeprovisionClient(device->client()), KAVRO_Error_Success);
    ASSERT_TRUE(device->Next("OnDeprovisionClient")) << device->History();
    EXPECT_FALSE(FileExists(folder + "/priv_key.key"));
    EXPECT_FALSE(FileExists(folder + "/cert.crt"));
    std::optional<Call> pong = device->Answer(KAVRO_CheckConnection(device->client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    EXPECT_EQ(device->CountOf("OnDeprovisionClient"), 1u);
}

// The lines the MQTT library writes for a handshake that failed on the
// broker's certificate.
size_t VerifyFailures(const std::vector<std::string>& logs) {
    size_t n = 0;
    for (const auto& line : logs) {
        // Counts a line once, however often the text occurs in it, so the number stands for failed
        // attempts as logged.
        n += line.find("certificate verify failed") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(DeviceTest, AnotherAuthorityNeverGivesASuccessfulConnection) {
    // Provisioned under the right authority, then run with another one.
    const std::string folder = CertFolder("device");
    {
        // This first device goes out of scope after provisioning and leaves a valid key and
        // certificate. Only the authority file is then wrong in the second run.
        Device device(Config("device"));
        ASSERT_TRUE(device.Provision());
    }
    DeviceConfig other;
    other.caFile = stack().OtherCaFile();
    // Points the second configuration at the first device's credentials, since its own suffix
    // would give it a folder without any.
    other.certFolder = folder;
    Device device(Config("other-authority", other));
    ASSERT_NE(device.client(), nullptr);
    EXPECT_EQ(KAVRO_ProvisionClient(device.client()), KAVRO_Error_AlreadyProvisioned);
    KAVRO_Error err = KAVRO_Connect(device.client());
    // The refusal may show at once in the return value or only later on the connection's thread.
    // Both are accepted, but in the second case the log must show that the handshake was really
    // tried and refused.
    if (err == KAVRO_Error_Success) {
        // Two refused handshakes: the first attempt and a retry.
        auto refusedTwice = [&] { return VerifyFailures(device.Logs()) >= 2; };
        EXPECT_TRUE(kavro_e2e::WaitUntil(refusedTwice, kavro_e2e::kAnswerTimeout)) << device.History();
    } else {
        EXPECT_EQ(err, KAVRO_Error_TlsConnection);
    }
    // Told once, as a TLS failure; never a success.
    device.Delete();
    ASSERT_EQ(device.CountOf("OnConnect"), 1u) << device.History();
    EXPECT_EQ(device.Next("OnConnect", std::chrono::milliseconds(0))->err, KAVRO_Error_TlsConnection);
}

TEST_F(DeviceTest, AnotherAuthorityNeverProvisions) {
    DeviceConfig other;
    other.caFile = stack().OtherCaFile();
    const std::string folder = CertFolder("device");
    const size_t issued = Settled().issued.size();
    const std::string brokerLog = stack().Env("KAVRO_BROKER_LOG");
    auto handshakeFailures = [&] {
        std::string log = ReadFile(brokerLog);
        size_t n = 0;
        // Counts each place where the broker logged the TLS alert that a client sends when it does
        // not trust the certificate's issuer. The search resumes one character after each match.
        for (size_t at = log.find("unknown ca"); at != std::string::npos; at = log.find("unknown ca", at + 1)) {
            ++n;
        }
        return n;
    };
    // The log may already hold such alerts from other tests. If it has 2 now, the wait below needs
    // at least 4.
    const size_t failuresBefore = handshakeFailures();

    Device device(Config("device", other));
    ASSERT_NE(device.client(), nullptr);
    KAVRO_Error err = KAVRO_ProvisionClient(device.client());
    if (err == KAVRO_Error_Success) {
        // The broker saw the first attempt and a retry refuse its certificate.
        EXPECT_TRUE(
            kavro_e2e::WaitUntil([&] { return handshakeFailures() >= failuresBefore + 2; }, kavro_e2e::kAnswerTimeout))
            << stack().Diagnostics();
    } else {
        EXPECT_EQ(err, KAVRO_Error_TlsConnection);
    }
    device.Delete();
    ASSERT_EQ(device.CountOf("OnProvisionClient"), 1u) << device.History();
    // The device must be told of the failure even though the provisioning call itself may have
    // returned success.
    EXPECT_EQ(device.Next("OnProvisionClient", std::chrono::milliseconds(0))->err, KAVRO_Error_TlsConnection);
    EXPECT_FALSE(FileExists(folder + "/cert.crt"));
    // No certificate may have been issued on the simulator's side either, which a check of the
    // device's folder alone would not show.
    EXPECT_EQ(Settled().issued.size(), issued);
}

TEST_F(DeviceTest, ADeviceCannotReadAnotherDevicesReplies) {
    std::unique_ptr<Device> a = ConnectedDevice("a");
    std::unique_ptr<Device> b = ConnectedDevice("b");
    ASSERT_FALSE(HasFailure()) << a->History() << b->History();
    const std::string treeOfA = "/v1.0/" + a->Id() + "/";
    const std::string treeOfB = "/v1.0/" + b->Id() + "/";

    // With a's own credentials, from outside the library: a's tree is open,
    // b's is not.
    const std::string folderOfA = CertFolder("a");
    // The probe has its own MQTT client id. With the id of a's connection the broker would end
    // that connection, as MQTT allows one per id.
    MqttProbe probe("probe-of-a");
    ASSERT_EQ(probe.Connect(stack().Host(), stack().MainPort(), stack().CaFile(), folderOfA + "/cert.crt",
                            folderOfA + "/priv_key.key"),
              0);
    // Result 2 is the granted quality of service. Being let into a's own tree shows that the probe
    // can receive at all, without which an absence of b's messages would prove nothing.
    ASSERT_EQ(probe.Subscribe(treeOfA + "#"), 2);
    int granted = probe.Subscribe(treeOfB + "#");
    // 128 is MQTT's refusal of a subscription. A broker may also grant it and withhold the
    // messages on delivery, so either answer passes here and the messages received decide.
    EXPECT_TRUE(granted == 128 || granted == 2) << granted;
    granted = probe.Subscribe("#");
    EXPECT_TRUE(granted == 128 || granted == 2) << granted;

    // Gives b some replies that could leak: one to a sensor request and one to a ping.
    std::optional<Call> created = b->Answer(KAVRO_CreateSensor(b->client(), "Boiler"), "OnCreateSensor");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->err, kNoError);
    std::optional<Call> pong = b->Answer(KAVRO_CheckConnection(b->client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    // b's replies were out before a's own ping reply, which a and the probe get.
    pong = a->Answer(KAVRO_CheckConnection(a->client()), "OnCheckConnection");
    ASSERT_TRUE(pong);
    // Serves as an end marker: once a's later ping reply is here, b's earlier replies would have
    // reached the probe too.
    ASSERT_TRUE(probe.WaitForMessage(treeOfA + "ping/info/inbox"));

    for (const auto& message : probe.Messages()) {
        // rfind with position 0 tests for a prefix. The slash at the end of the tree's name
        // matters: without it, an id "dev1" would also match the topics of "dev10".
        EXPECT_EQ(message.topic.rfind(treeOfA, 0), 0u) << message.topic;
    }
    // The same check from inside the library: b's sensor answer must not reach a's callbacks, and
    // the single ping reply counted is a's own.
    EXPECT_EQ(a->CountOf("OnCreateSensor"), 0u);
    EXPECT_EQ(a->CountOf("OnCheckConnection"), 1u);
}

}  // namespace
