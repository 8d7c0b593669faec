// SPDX-License-Identifier: MIT
// The sending operation and the requests without a builder: topics, exact
// bodies, argument checks, the publish result, the log line.
#include <gtest/gtest.h>
#include <limits.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using kavro_test::Call;
using kavro_test::ClientTest;
using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::RecordingMqtt;

// Drives the client's request functions against recorded MQTT tables and compares what reaches the
// publish entry, and what reaches the log, with exact expected values. A test first sets the
// client id and attaches a table, which stores the table in the client and moves its link to
// connected; a request then ends in that table's publish function, and the test reads the recorded
// call back. The deprovisioning tests add the way back: FirePublish plays the broker's
// confirmation and runs PublishCallback, which compares the confirmed id with client->messageId.
// That field is shared with the library, so tests that may have an id outstanding read it under
// the client lock.
class Requests : public ClientTest {
protected:
    // A table stored in the client as the connection (or provisioning) would.
    FakeConnection* Attach(MosquittoInterface* KAVRO_ClientTag::*field, const char* id) {
        // A null first argument makes Create allocate the table itself. The client goes in as the
        // user data, which the Fire functions later hand to the handlers, so PublishCallback can
        // find the client it belongs to.
        MosquittoInterface* table = RecordingMqtt::Create(nullptr, id, 1, client);
        // Held until the function returns, so the stored table and both state changes appear to
        // other threads as one step, and SetLinkStateLocked runs with the lock already taken.
        kavro::ClientLock lock(client);
        client->*field = table;
        // Its network loop runs and the broker accepted it (requests go only
        // to a running main connection, a deprovisioning only to one that is up).
        const kavro::Link link = field == &KAVRO_ClientTag::mosq ? kavro::Link::Main : kavro::Link::Provisioning;
        (void)kavro::SetLinkStateLocked(client, link, kavro::LinkState::Connecting);
        (void)kavro::SetLinkStateLocked(client, link, kavro::LinkState::Connected);
        // Only the main table gets the publish handler. This records one PublishCallbackSet call,
        // which the deprovisioning tests count on when they expect exactly one.
        if (field == &KAVRO_ClientTag::mosq) {
            table->mosquittoPublishCallbackSetFunction(table, PublishCallback);
        }
        // Create put the fake connection behind the table's mosq pointer. The recorder owns it, so
        // a test may use the pointer but must not free it.
        return static_cast<FakeConnection*>(table->mosq);
    }
    // The id given here only labels the recorded connection. Requests take theirs from
    // SetClientId, which is why a test that attaches a main table but sets no client id still sees
    // its requests refused.
    FakeConnection* AttachMain() { return Attach(&KAVRO_ClientTag::mosq, "abc"); }
    FakeConnection* AttachProvision() { return Attach(&KAVRO_ClientTag::mosqProvision, "myid"); }

    // Publishes on every table made in this test.
    size_t PublishCount() {
        // Sums over the connections instead of asking one, so a publish that went to the wrong
        // table is counted too.
        size_t count = 0;
        for (FakeConnection* connection : mqtt.Connections()) {
            count += connection->CountOf(Op::Publish);
        }
        return count;
    }
};

// One request with the values it must produce. The send function hides the differing argument
// lists, so that a single loop can run all the requests; name appears in failure messages.
struct RequestCase {
    const char* name;
    std::function<KAVRO_Error(KAVRO_Client*)> send;
    std::string topic;
    std::string body;
    // True for a request that must ask the publish function for a message id. Only the
    // deprovisioning does, because its confirmation has to be recognised later.
    bool midRequested = false;
};

// Every request of this module with valid arguments, for client id "abc".
std::vector<RequestCase> AllRequests() {
    // Bodies are compared byte for byte, blanks included. In the raw strings a backslash is an
    // ordinary character, so the escaped name is expected to hold a backslash and a quote, and a
    // backslash and an n, not a real line break. An empty sensor id counts as valid and leaves an
    // empty topic level, as in "/v1.0/abc/sensor//delete". INT32_MIN checks that the lowest error
    // code keeps its sign and all its digits.
    return {
        {"CreateSensor", [](KAVRO_Client* c) { return KAVRO_CreateSensor(c, "Boiler"); }, "/v1.0/abc/sensor/create",
         R"({ "name": "Boiler" })"},
        {"CreateSensor, a name that needs escaping",
         [](KAVRO_Client* c) { return KAVRO_CreateSensor(c, "Tank \"A\"\n"); }, "/v1.0/abc/sensor/create",
         R"({ "name": "Tank \"A\"\n" })"},
        {"UpdateSensor", [](KAVRO_Client* c) { return KAVRO_UpdateSensor(c, "s1", "Boiler"); },
         "/v1.0/abc/sensor/s1/update", R"({ "name": "Boiler" })"},
        {"DeleteSensor", [](KAVRO_Client* c) { return KAVRO_DeleteSensor(c, "s1"); }, "/v1.0/abc/sensor/s1/delete",
         "{}"},
        {"DeleteSensor, empty sensor id", [](KAVRO_Client* c) { return KAVRO_DeleteSensor(c, ""); },
         "/v1.0/abc/sensor//delete", "{}"},
        {"ReportClientError", [](KAVRO_Client* c) { return KAVRO_ReportClientError(c, -5, "disk full"); },
         "/v1.0/abc/error", R"({ "errocode": -5, "errorMessage": "disk full" })"},
        {"ReportSensorError", [](KAVRO_Client* c) { return KAVRO_ReportSensorError(c, "s1", 7, "stuck"); },
         "/v1.0/abc/sensor/s1/error", R"({ "errorcode": 7, "errorMessage": "stuck" })"},
        {"ReportSensorError, empty sensor id", [](KAVRO_Client* c) { return KAVRO_ReportSensorError(c, "", 0, ""); },
         "/v1.0/abc/sensor//error", R"({ "errorcode": 0, "errorMessage": "" })"},
        {"ReportMetricError", [](KAVRO_Client* c) { return KAVRO_ReportMetricError(c, "s1", "m1", INT32_MIN, "lost"); },
         "/v1.0/abc/sensor/s1/metric/m1/error", R"({ "errorcode": -2147483648, "errorMessage": "lost" })"},
        {"ListSensors", [](KAVRO_Client* c) { return KAVRO_ListSensors(c); }, "/v1.0/abc/inventory", "{}"},
        {"DescribeMetric", [](KAVRO_Client* c) { return KAVRO_DescribeMetric(c, "s1", "m1"); },
         "/v1.0/abc/sensor/s1/metric/m1/inventory", "{}"},
        {"CheckConnection", [](KAVRO_Client* c) { return KAVRO_CheckConnection(c); }, "/v1.0/abc/ping",
         R"({"request":"CheckProvisioning"})"},
        {"DeprovisionClient", [](KAVRO_Client* c) { return KAVRO_DeprovisionClient(c); }, "/v1.0/abc/delete", "{}",
         true},
    };
}

// One connection serves the whole loop, so its records pile up and each round compares with the
// counts taken just before it.
TEST_F(Requests, EachRequestPublishesItsTopicAndExactBodyOnceAndLogsIt) {
    SetClientId("abc");
    FakeConnection* main = AttachMain();
    for (const RequestCase& request : AllRequests()) {
        SCOPED_TRACE(request.name);
        size_t before = main->CountOf(Op::Publish);
        size_t logsBefore = Logs().size();
        ASSERT_EQ(request.send(client), KAVRO_Error_Success);
        std::vector<Call> publishes = main->Publishes();
        // Stops the test here on a mismatch: with nothing published, back() below would read an
        // empty vector or the call of the previous request.
        ASSERT_EQ(publishes.size(), before + 1);
        const Call& sent = publishes.back();
        EXPECT_EQ(sent.topic, request.topic);
        EXPECT_EQ(sent.payload, request.body);
        // The length is the number of characters without a terminator: "{}" must be sent as 2, not
        // 3.
        EXPECT_EQ(sent.payloadLen, static_cast<int>(request.body.size()));
        EXPECT_EQ(sent.qos, 2);
        EXPECT_EQ(sent.retain, 0);
        EXPECT_EQ(sent.midRequested, request.midRequested);
        std::vector<std::string> logs = Logs();
        // Exactly one new line for each request. A second line, or none, would also shift the
        // comparison with back().
        ASSERT_EQ(logs.size(), logsBefore + 1);
        EXPECT_EQ(logs.back(), "SendMessage: " + request.body);
    }
    // Records that the loop really met a ping; without it the length check would pass unnoticed if
    // the topic ever changed. The 31 bytes are 11 for the opening brace, the quoted key and the
    // colon, 19 for the quoted value and 1 for the closing brace.
    bool pinged = false;
    for (const Call& sent : main->Publishes()) {
        if (sent.topic == "/v1.0/abc/ping") {
            pinged = true;
            EXPECT_EQ(sent.payloadLen, 31) << "the ping body is 31 bytes, without a terminator";
        }
    }
    EXPECT_TRUE(pinged);
}

// The main table is attached and connected, so the missing client id is the only thing that can
// cause the refusal.
TEST_F(Requests, UnknownClientIdRefusesEveryRequestAndSendsNothing) {
    AttachMain();
    for (const RequestCase& request : AllRequests()) {
        EXPECT_EQ(request.send(client), KAVRO_Error_InvalidArguments) << request.name;
    }
    EXPECT_EQ(PublishCount(), 0u);
    // The list ends with a deprovisioning. A refused one must not leave an id behind that a later
    // confirmation could match.
    EXPECT_EQ(client->messageId, 0);
}

// Here the id is known and the connection is missing, which has to give a different error from the
// unknown id.
TEST_F(Requests, WithoutAnyTableNothingIsSentAndTheResultIsNoConnection) {
    SetClientId("abc");
    for (const RequestCase& request : AllRequests()) {
        EXPECT_EQ(request.send(client), KAVRO_Error_NoConnectionToServer) << request.name;
    }
    // No request may open a connection by itself; the recorder would list one if it did.
    EXPECT_TRUE(mqtt.Connections().empty());
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(client->messageId, 0);
}

// The client id and a connected main table are in place, so the same calls with valid arguments
// would succeed, and each refusal comes from the one bad argument in its row.
TEST_F(Requests, NullArgumentsAreRefusedAndNothingIsSent) {
    SetClientId("abc");
    AttachMain();
    // Rows that test a null client capture nothing; the others capture the fixture to reach its
    // client. The last rows call SendMessageToAgent directly. There a null message is refused even
    // with length 0, whereas an empty string with length 0 is a valid message, as a later test
    // shows.
    const struct {
        const char* name;
        std::function<KAVRO_Error()> send;
    } cases[] = {
        {"CreateSensor client", [] { return KAVRO_CreateSensor(nullptr, "n"); }},
        {"CreateSensor name", [&] { return KAVRO_CreateSensor(client, nullptr); }},
        {"UpdateSensor client", [] { return KAVRO_UpdateSensor(nullptr, "s1", "n"); }},
        {"UpdateSensor sensorId", [&] { return KAVRO_UpdateSensor(client, nullptr, "n"); }},
        {"UpdateSensor sensorName", [&] { return KAVRO_UpdateSensor(client, "s1", nullptr); }},
        {"DeleteSensor client", [] { return KAVRO_DeleteSensor(nullptr, "s1"); }},
        {"DeleteSensor sensorId", [&] { return KAVRO_DeleteSensor(client, nullptr); }},
        {"ReportClientError client", [] { return KAVRO_ReportClientError(nullptr, 1, "m"); }},
        {"ReportClientError errMessage", [&] { return KAVRO_ReportClientError(client, 1, nullptr); }},
        {"ReportSensorError client", [] { return KAVRO_ReportSensorError(nullptr, "s1", 1, "m"); }},
        {"ReportSensorError sensorId", [&] { return KAVRO_ReportSensorError(client, nullptr, 1, "m"); }},
        {"ReportSensorError errMessage", [&] { return KAVRO_ReportSensorError(client, "s1", 1, nullptr); }},
        {"ReportMetricError client", [] { return KAVRO_ReportMetricError(nullptr, "s1", "m1", 1, "m"); }},
        {"ReportMetricError sensorId", [&] { return KAVRO_ReportMetricError(client, nullptr, "m1", 1, "m"); }},
        {"ReportMetricError metricId", [&] { return KAVRO_ReportMetricError(client, "s1", nullptr, 1, "m"); }},
        {"ReportMetricError errMessage", [&] { return KAVRO_ReportMetricError(client, "s1", "m1", 1, nullptr); }},
        {"ListSensors client", [] { return KAVRO_ListSensors(nullptr); }},
        {"DescribeMetric client", [] { return KAVRO_DescribeMetric(nullptr, "s1", "m1"); }},
        {"DescribeMetric sensorId", [&] { return KAVRO_DescribeMetric(client, nullptr, "m1"); }},
        {"DescribeMetric metricId", [&] { return KAVRO_DescribeMetric(client, "s1", nullptr); }},
        {"CheckConnection client", [] { return KAVRO_CheckConnection(nullptr); }},
        {"DeprovisionClient client", [] { return KAVRO_DeprovisionClient(nullptr); }},
        {"SendMessageToAgent client", [] { return SendMessageToAgent(nullptr, "/t", "{}", 2, nullptr); }},
        {"SendMessageToAgent topic", [&] { return SendMessageToAgent(client, nullptr, "{}", 2, nullptr); }},
        {"SendMessageToAgent message", [&] { return SendMessageToAgent(client, "/t", nullptr, 0, nullptr); }},
        {"SendMessageToAgent negative length", [&] { return SendMessageToAgent(client, "/t", "{}", -1, nullptr); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.send(), KAVRO_Error_InvalidArguments) << c.name;
    }
    // The result alone would not show a request that was sent first and refused afterwards, so the
    // records, the log and the message id are checked as well.
    EXPECT_EQ(PublishCount(), 0u);
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(client->messageId, 0);
}

// The request stays the same and only the publish result changes, so each difference in the return
// value comes from the mapping.
TEST_F(Requests, PublishResultIsMappedAndTheLineIsLoggedWhateverTheResult) {
    SetClientId("abc");
    FakeConnection* main = AttachMain();
    // Named codes with a KAVRO error of their own are mixed with codes that have none. The plain
    // numbers, the negative ones and INT_MIN must all end in Unknown, so an unexpected value can
    // neither pass as success nor index outside a table.
    const struct {
        int result;
        KAVRO_Error expected;
    } cases[] = {
        {MOSQ_ERR_SUCCESS, KAVRO_Error_Success},
        {MOSQ_ERR_NOMEM, KAVRO_Error_NoMemory},
        {MOSQ_ERR_PROTOCOL, KAVRO_Error_WrongProtocol},
        {MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments},
        {MOSQ_ERR_NO_CONN, KAVRO_Error_Success},  // kept for the reconnection: accepted
        {5, KAVRO_Error_Unknown},
        {6, KAVRO_Error_Unknown},
        {7, KAVRO_Error_Unknown},
        {8, KAVRO_Error_Unknown},
        {MOSQ_ERR_PAYLOAD_SIZE, KAVRO_Error_PayloadSize},
        {10, KAVRO_Error_Unknown},
        {MOSQ_ERR_ERRNO, KAVRO_Error_Unknown},
        {-1, KAVRO_Error_Unknown},
        {INT_MIN, KAVRO_Error_Unknown},
    };
    for (const auto& c : cases) {
        // Overrides the result for this connection only and stays in force until the next round
        // replaces it.
        main->SetResult(Op::Publish, c.result);
        EXPECT_EQ(KAVRO_ListSensors(client), c.expected) << "publish result " << c.result;
    }
    // All 14 rows must have reached the publish function, including those whose result is an
    // error.
    EXPECT_EQ(main->CountOf(Op::Publish), std::size(cases));
    // The line is written for failed publishes too, so a "SendMessage" line in the log is no proof
    // that the message was accepted.
    EXPECT_EQ(Logs(), std::vector<std::string>(std::size(cases), "SendMessage: {}"));
}

// Covers the choice between the two tables: first with only the provisioning table present, then
// with both.
TEST_F(Requests, TheProvisioningTableCarriesOnlyTheCertificateRequestWithoutALine) {
    SetClientId("abc");
    // This link is connected as well, so the refusal of the ping below depends on the kind of
    // table and not on its state.
    FakeConnection* provision = AttachProvision();
    // Its listener would drop anything else unseen.
    EXPECT_EQ(KAVRO_CheckConnection(client), KAVRO_Error_NoConnectionToServer);
    EXPECT_EQ(provision->CountOf(Op::Publish), 0u);
    // The topic is what selects the provisioning table. The payload length of 3 covers "csr"
    // without its terminator.
    EXPECT_EQ(SendMessageToAgent(client, "/createConnector", "csr", 3, nullptr), KAVRO_Error_Success);
    ASSERT_EQ(provision->CountOf(Op::Publish), 1u);
    EXPECT_EQ(provision->Publishes()[0].topic, "/createConnector");
    EXPECT_EQ(provision->Publishes()[0].qos, 2);
    EXPECT_EQ(provision->Publishes()[0].retain, 0);
    // Neither the refused ping nor the certificate request may leave a line.
    EXPECT_TRUE(Logs().empty());

    // The main table takes every other message, and the certificate request
    // still goes to the provisioning table.
    FakeConnection* main = AttachMain();
    EXPECT_EQ(KAVRO_ListSensors(client), KAVRO_Error_Success);
    EXPECT_EQ(SendMessageToAgent(client, "/createConnector", "csr", 3, nullptr), KAVRO_Error_Success);
    // After both sends the provisioning table has its second certificate request and the main
    // table just the list request. If the main table took everything once it exists, the counts
    // would be 1 and 2 instead.
    EXPECT_EQ(provision->CountOf(Op::Publish), 2u);
    EXPECT_EQ(main->CountOf(Op::Publish), 1u);
    // The single line belongs to the list request; the second certificate request stays out of the
    // log as well.
    EXPECT_EQ(Logs(), std::vector<std::string>{"SendMessage: {}"});
}

// No client id is set, because SendMessageToAgent receives a finished topic and does not need one.
TEST_F(Requests, SendMessageSendsAndLogsExactlyTheGivenLength) {
    FakeConnection* main = AttachMain();
    // With length 3, code that looked for a terminator would carry on into 'd' and beyond the
    // array. Both the payload and the log line must stop after "abc".
    const char buffer[] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no terminator
    int mid = 0;
    EXPECT_EQ(SendMessageToAgent(client, "/any/topic", buffer, 3, &mid), KAVRO_Error_Success);
    ASSERT_EQ(main->CountOf(Op::Publish), 1u);
    const Call sent = main->Publishes()[0];
    EXPECT_EQ(sent.topic, "/any/topic");
    EXPECT_EQ(sent.payload, "abc");
    EXPECT_TRUE(sent.midRequested);
    // The recorder writes an id through the pointer, so a value other than 0 shows that the
    // caller's own pointer, or at least its result, came through.
    EXPECT_NE(mid, 0);
    EXPECT_EQ(Logs(), std::vector<std::string>{"SendMessage: abc"});

    // Without OnLog nothing is formatted or logged, and the message still goes.
    ASSERT_EQ(KAVRO_LogCallbackSet(client, nullptr), KAVRO_Error_Success);
    // A null id pointer is allowed, and so is an empty message as long as its pointer is not null.
    EXPECT_EQ(SendMessageToAgent(client, "/any/topic", "", 0, nullptr), KAVRO_Error_Success);
    EXPECT_EQ(main->CountOf(Op::Publish), 2u);
    // Still the one line from the first message: the second publish was counted, but nothing was
    // added to the log.
    EXPECT_EQ(Logs().size(), 1u);
}

// Two requests without a confirmation in between. The second id must replace the first, since the
// client keeps a single outstanding id.
TEST_F(Requests, EachDeprovisioningKeepsTheNewestMessageId) {
    SetClientId("abc");
    AttachMain();
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    // The network thread may change the id when a confirmation arrives, so it is read under the
    // client lock.
    int first = kavro::Locked(client, [&] { return client->messageId; });
    EXPECT_NE(first, 0);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    int second = kavro::Locked(client, [&] { return client->messageId; });
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
}

TEST_F(Requests, ADeprovisioningRefusedBeforeAnIdLeavesTheOutstandingOne) {
    SetClientId("abc");
    // The pointer is needed for its table, whose publish entry is exchanged below.
    FakeConnection* main = AttachMain();
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    int outstanding = kavro::Locked(client, [&] { return client->messageId; });
    // As libmosquitto does for a refused argument: an error, and no id given.
    main->table->mosquittoPublishFunction = [](MosquittoInterface*, int*, const char*, int, const void*, int, int) {
        return static_cast<int>(MOSQ_ERR_INVAL);
    };
    // A forced result through SetResult would not do here, because the recording publish hands out
    // an id even when it returns an error.
    EXPECT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_InvalidArguments);
    // The earlier request is still on its way, so its confirmation must still be able to complete
    // the deprovisioning.
    EXPECT_EQ(kavro::Locked(client, [&] { return client->messageId; }), outstanding);
}

// The delivery of the deprovisioning message removes the credentials and calls
// OnDeprovisionClient.
class Deprovisioning : public Requests {
protected:
    // The base set-up runs first because the steps after it use the client and the test directory.
    // Each test then starts with a known id, a connected main table and both credential files in
    // place.
    void SetUp() override {
        Requests::SetUp();
        SetClientId("abc");
        main = AttachMain();
        ASSERT_EQ(mkdir((dir / "certs").c_str(), 0700), 0);
        // The contents are arbitrary, since the tests look only at whether the files exist.
        kavro_test::WriteFile(KeyFile(), "key");
        kavro_test::WriteFile(CertFile(), "certificate");
    }
    // Both paths must match the places where the library removes the credentials, below the test's
    // own directory.
    std::string KeyFile() const { return dir / "certs/priv_key.key"; }
    std::string CertFile() const { return dir / "certs/cert.crt"; }
    // This is not the opposite of CredentialsGone: with one file left both return false, so a
    // removal that stops halfway fails either check.
    bool CredentialsPresent() const { return kavro_test::FileExists(KeyFile()) && kavro_test::FileExists(CertFile()); }
    bool CredentialsGone() const { return !kavro_test::FileExists(KeyFile()) && !kavro_test::FileExists(CertFile()); }
    int MessageId() {
        return kavro::Locked(client, [&] { return client->messageId; });
    }

    // Records the call; also calls back into the library, which must not find
    // any of its locks held.
    static void OnDeprovision(KAVRO_Client* c, void* callbackParameter) {
        // Static, because the library takes a plain function pointer; the fixture arrives through
        // the callback parameter instead.
        auto* self = static_cast<Deprovisioning*>(callbackParameter);
        bool sameClient = c == self->client;
        // Looked up before the calls back into the library, so it shows the state at the moment of
        // the callback: the files must be gone by then, not just by the end of the test.
        bool filesGone = self->CredentialsGone();
        EXPECT_STREQ(KAVRO_GetClientId(c), "abc");
        // Publishes on the main table from inside the callback, so the table has to be attached
        // and connected when the delivery is played.
        EXPECT_EQ(KAVRO_ListSensors(c), KAVRO_Error_Success);
        // Deviations are appended to the text, so comparing with the plain "deprovisioned" checks
        // the client, the file order and the number of calls at once.
        self->events.Add(std::string("deprovisioned") + (sameClient ? "" : " (other client)") +
                         (filesGone ? "" : " (files still there)"));
    }

    // Set in SetUp and owned by the recorder.
    FakeConnection* main = nullptr;
};

// The main table's publish handler stays (it counts every confirmation); the
// setter decides whether a delivery completes the deprovisioning.
TEST_F(Deprovisioning, TheSetterDecidesWhetherTheDeliveryCompletesIt) {
    // A null client is refused even with a valid callback, while a null callback is valid and
    // clears the stored one.
    EXPECT_EQ(KAVRO_DeprovisionClientCallbackSet(nullptr, OnDeprovision), KAVRO_Error_InvalidArguments);
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    EXPECT_EQ(client->OnDeprovisionClient, &OnDeprovision);
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, nullptr), KAVRO_Error_Success);
    EXPECT_EQ(client->OnDeprovisionClient, nullptr);
    EXPECT_EQ(main->publishHandler(), &PublishCallback);
    // The one call comes from AttachMain. Setting and clearing the callback must not touch the
    // table's handler.
    EXPECT_EQ(main->CountOf(Op::PublishCallbackSet), 1u);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    // Plays the confirmation with the right id, so the cleared callback is the only reason for the
    // files to stay.
    ASSERT_TRUE(main->FirePublish(MessageId()));
    EXPECT_TRUE(CredentialsPresent());
    EXPECT_TRUE(events.Snapshot().empty());
}

TEST_F(Deprovisioning, WithoutAMainTableTheCallbackIsStoredForTheNextConnection) {
    {
        // Moves the same table from the main to the provisioning field, so its recorded calls
        // remain available for the last check.
        kavro::ClientLock lock(client);
        client->mosq = nullptr;
        client->mosqProvision = main->table;
    }
    EXPECT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    EXPECT_EQ(client->OnDeprovisionClient, &OnDeprovision);
    // The provisioning connection never carries the handler.
    EXPECT_EQ(main->CountOf(Op::PublishCallbackSet), 1u);
}

TEST_F(Deprovisioning, OnlyTheDeliveryOfTheOutstandingMessageActsAndOnlyOnce) {
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    // Kept in a local because the completion resets the field to 0, and the id is needed again for
    // the repeated delivery.
    const int mid = MessageId();
    ASSERT_NE(mid, 0);

    // Tries the neighbouring ids, 0 and the negated id while a message is outstanding, so a
    // comparison that is too loose would remove the files here.
    for (int other : {mid + 1, mid - 1, 0, -mid}) {
        ASSERT_TRUE(main->FirePublish(other));
    }
    EXPECT_EQ(MessageId(), mid);
    EXPECT_TRUE(CredentialsPresent());
    EXPECT_EQ(events.Count(), 0u);

    ASSERT_TRUE(main->FirePublish(mid));
    // Zero means that nothing is outstanding.
    EXPECT_EQ(MessageId(), 0);
    EXPECT_TRUE(CredentialsGone());
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});

    // A repeated completion, and a completion of id 0 while nothing is
    // outstanding, change nothing.
    ASSERT_TRUE(main->FirePublish(mid));
    // The stored id is 0 as well by now, so a plain comparison would match; zero has to be
    // excluded explicitly.
    ASSERT_TRUE(main->FirePublish(0));
    EXPECT_EQ(events.Count(), 1u);
}

// The first confirmation arrives while the second request is outstanding. It must neither complete
// the deprovisioning nor use up the second id.
TEST_F(Deprovisioning, OfTwoRequestsOnlyTheSecondDeliveryActs) {
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    const int first = MessageId();
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    const int second = MessageId();
    ASSERT_NE(first, second);

    ASSERT_TRUE(main->FirePublish(first));
    EXPECT_TRUE(CredentialsPresent());
    EXPECT_EQ(events.Count(), 0u);
    ASSERT_TRUE(main->FirePublish(second));
    EXPECT_TRUE(CredentialsGone());
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
}

// The network thread may see the deprovisioning message delivered before the
// publish that queued it has returned its id to the sender (a device program
// whose log callback takes its time makes this likely).
MosquittoPublishFunction recordingPublish = nullptr;
// A table entry is a plain function pointer and cannot capture anything, so the replacement below
// finds the original function and the connection in these variables.
FakeConnection* deliveringConnection = nullptr;
int deliveredId = 0;

// Publishes through the original function, then delivers the confirmation from a second thread and
// waits for it, so the handler has finished before the caller can store the id. The original must
// return first, because it holds the recorder's lock, which FirePublish needs on the other thread.
// If the caller kept a lock that the handler needs, join would never return.
int PublishDeliveredAtOnce(MosquittoInterface* table, int* mid, const char* topic, int payloadLen, const void* payload,
                           int qos, int retain) {
    int result = recordingPublish(table, mid, topic, payloadLen, payload, qos, retain);
    // Requests that ask for no id are confirmed with 0.
    deliveredId = mid != nullptr ? *mid : 0;
    std::thread network([] { deliveringConnection->FirePublish(deliveredId); });
    network.join();
    return result;
}

TEST_F(Deprovisioning, ADeliveryBeforeThePublishHasReturnedStillCompletes) {
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    // Saved before the exchange, since the replacement calls it; the other way round it would call
    // itself without end.
    recordingPublish = main->table->mosquittoPublishFunction;
    deliveringConnection = main;
    main->table->mosquittoPublishFunction = PublishDeliveredAtOnce;
    // Other messages delivered at once change nothing.
    ASSERT_EQ(KAVRO_CheckConnection(client), KAVRO_Error_Success);
    EXPECT_EQ(events.Count(), 0u);

    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    main->table->mosquittoPublishFunction = recordingPublish;
    // The completion must be over by the time the request returns. If the early confirmation were
    // dropped, the id would stay outstanding and the files would remain.
    EXPECT_EQ(MessageId(), 0);
    EXPECT_TRUE(CredentialsGone());
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
    // Its id is not outstanding any more.
    ASSERT_TRUE(main->FirePublish(deliveredId));
    EXPECT_EQ(events.Count(), 1u);
}

TEST_F(Deprovisioning, WithoutACallbackTheMessageGoesAndTheFilesStay) {
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    EXPECT_EQ(main->Publishes().back().topic, "/v1.0/abc/delete");
    // The delivery is counted like any other; without a callback it
    // completes nothing.
    EXPECT_TRUE(main->FirePublish(MessageId()));

    // Registered, then cleared again before the delivery.
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    // Registering after the request and clearing again must leave nothing behind that a later
    // confirmation could start.
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, nullptr), KAVRO_Error_Success);
    EXPECT_TRUE(main->FirePublish(MessageId()));
    EXPECT_TRUE(CredentialsPresent());
    EXPECT_EQ(events.Count(), 0u);
}

TEST_F(Deprovisioning, MissingFilesAndANullRecordAreNoFailure) {
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    // Calls the handler directly, because FirePublish passes the connection's user data, which is
    // the client here. A null there must be tolerated.
    PublishCallback(main->Handle(), nullptr, 1);
    // Leaves only the key, so the completion meets one file it can remove and one that is already
    // absent.
    ASSERT_EQ(remove(CertFile().c_str()), 0);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    ASSERT_TRUE(main->FirePublish(MessageId()));
    // The removal of the certificate fails; the callback learns nothing of it.
    EXPECT_TRUE(CredentialsGone());
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
}

}  // namespace
