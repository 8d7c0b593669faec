// SPDX-License-Identifier: MIT
// What a request's result promises, over the recording table: accepted means
// held until the broker confirms it, refused means never handed to the MQTT
// library; the bound on what is held; KAVRO_Disconnect and what is held; the
// main connection's session and reconnection settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "test_support.h"

namespace {

using kavro_test::Call;
using kavro_test::ClientTest;
using kavro_test::FakeConnection;
using kavro_test::Op;

class Delivery : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        SetClientId("abc");
    }
    // A main connection that the broker accepted.
    FakeConnection* Connect() {
        EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
        FakeConnection* c = mqtt.LastWithId("abc");
        EXPECT_NE(c, nullptr);
        if (c != nullptr) {
            c->FireConnect(0);
            c->FireSubscribe(1, {2});
        }
        return c;
    }
    KAVRO_Error Push(int number) { return KAVRO_ReportClientError(client, number, "numbered"); }
    static void OnDeprovision(KAVRO_Client*, void* parameter) {
        static_cast<Delivery*>(parameter)->events.Add("deprovisioned");
    }
    // A provisioned, connected device whose deprovisioning message is out.
    FakeConnection* Deprovisioning() {
        EXPECT_EQ(mkdir((dir / "certs").c_str(), 0700), 0);
        kavro_test::WriteFile(dir / "certs/priv_key.key", "key");
        kavro_test::WriteFile(dir / "certs/cert.crt", "certificate");
        EXPECT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
        FakeConnection* main = Connect();
        EXPECT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
        return main;
    }
};

class SmallQueue : public Delivery {
protected:
    std::string Config() override { return kavro_test::DefaultConfig(dir) + "MqttQueueLimit 3\n"; }
};

// libmosquitto keeps a QoS 2 message that it cannot send now, reports "no
// connection", and sends it after reconnecting: that is an accepted message.
TEST_F(Delivery, APublishResultDecidesWhetherTheMessageIsHeld) {
    const struct {
        int result;
        KAVRO_Error err;
        bool held;
    } cases[] = {
        {MOSQ_ERR_SUCCESS, KAVRO_Error_Success, true},
        {MOSQ_ERR_NO_CONN, KAVRO_Error_Success, true},
        {MOSQ_ERR_NOMEM, KAVRO_Error_NoMemory, false},
        {MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments, false},
        {MOSQ_ERR_PAYLOAD_SIZE, KAVRO_Error_PayloadSize, false},
        {MOSQ_ERR_PROTOCOL, KAVRO_Error_WrongProtocol, false},
        {42, KAVRO_Error_Unknown, false},
    };
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.result);
        int before = client->state->main.held;
        c->SetResult(Op::Publish, k.result);
        EXPECT_EQ(Push(1), k.err);
        EXPECT_EQ(client->state->main.held, before + (k.held ? 1 : 0));
    }
}

TEST_F(SmallQueue, PastTheLimitARequestIsBusyAndNotHandedOver) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    for (int number = 0; number < 3; ++number) {
        EXPECT_EQ(Push(number), KAVRO_Error_Success) << number;
    }
    EXPECT_EQ(Push(3), KAVRO_Error_Busy);
    EXPECT_EQ(KAVRO_CheckConnection(client), KAVRO_Error_Busy);
    EXPECT_EQ(c->Publishes().size(), 3u);

    // The broker's confirmation of one makes room for one.
    ASSERT_TRUE(c->FirePublish(101));
    EXPECT_EQ(Push(4), KAVRO_Error_Success);
    EXPECT_EQ(Push(5), KAVRO_Error_Busy);
    EXPECT_EQ(c->Publishes().size(), 4u);
}

TEST_F(SmallQueue, ARefusedPublishTakesNoRoom) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->SetResult(Op::Publish, MOSQ_ERR_PAYLOAD_SIZE);
    for (int number = 0; number < 5; ++number) {
        EXPECT_EQ(Push(number), KAVRO_Error_PayloadSize);
    }
    c->SetResult(Op::Publish, MOSQ_ERR_SUCCESS);
    for (int number = 0; number < 3; ++number) {
        EXPECT_EQ(Push(number), KAVRO_Error_Success);
    }
}

// Without a running main connection there is nothing to hold a message for.
TEST_F(Delivery, WithoutARunningMainConnectionNothingIsHandedOver) {
    EXPECT_EQ(Push(0), KAVRO_Error_NoConnectionToServer);
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->FireDisconnect(MOSQ_ERR_CONN_LOST);
    c->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    EXPECT_EQ(Push(1), KAVRO_Error_Success);  // lost: held for the reconnection
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(Push(2), KAVRO_Error_NoConnectionToServer);
    EXPECT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_NoConnectionToServer);
    EXPECT_EQ(c->Publishes().size(), 1u);
}

// KAVRO_Disconnect on a connection that is up lets the broker confirm what is
// held before it closes; it says so in the log first.
TEST_F(Delivery, DisconnectWaitsForTheBrokerToConfirmWhatIsHeld) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(Push(0), KAVRO_Error_Success);
    ASSERT_EQ(Push(1), KAVRO_Error_Success);
    KAVRO_Error result = KAVRO_Error_Unknown;
    std::thread disconnecting([&] { result = KAVRO_Disconnect(client); });
    EXPECT_TRUE(logs.WaitForEvent("Disconnect: waiting for the broker to confirm 2 messages"))
        << ::testing::PrintToString(Logs());
    EXPECT_EQ(c->CountOf(Op::Disconnect), 0u);
    c->FirePublish(101);
    EXPECT_EQ(c->CountOf(Op::Disconnect), 0u);
    c->FirePublish(102);
    disconnecting.join();
    EXPECT_EQ(result, KAVRO_Error_Success);
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u);
}

// Offline there is no one to confirm anything: the held messages go with the
// connection, and the log says how many.
TEST_F(Delivery, DisconnectWhileOfflineDropsWhatIsHeldAndSaysSo) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->FireDisconnect(MOSQ_ERR_CONN_LOST);
    c->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    ASSERT_EQ(Push(0), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u);
    EXPECT_TRUE(
        logs.WaitForEvent("Disconnect: 1 accepted messages were not confirmed by the broker and are "
                          "dropped"))
        << ::testing::PrintToString(Logs());
    EXPECT_EQ(client->state->main.held, 0);
}

TEST_F(Delivery, TheMainConnectionKeepsItsSessionUnderTheDevicesId) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cleanSession, 0);
    EXPECT_EQ(*c->id, "abc");
}

// The broker keeps the main connection's session; a deprovisioned device
// ends it: the main connection is replaced, while the certificate is still
// there, by one under the device's id with a clean session (the broker drops
// the kept session when it accepts it, and keeps none once it ends).
TEST_F(Delivery, DeprovisioningGoesOnWithACleanSessionBeforeTheFilesGo) {
    FakeConnection* main = Deprovisioning();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(main->FirePublish(client->messageId));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
    EXPECT_FALSE(kavro_test::FileExists(dir / "certs/priv_key.key"));
    EXPECT_EQ(main->CountOf(Op::Disconnect), 1u);

    FakeConnection* clean = mqtt.LastWithId("abc");
    ASSERT_NE(clean, main);
    EXPECT_EQ(clean->cleanSession, 1);
    EXPECT_EQ(client->mosq, clean->table);
    Call tls = clean->CallsOf(Op::TlsSet).at(0);
    EXPECT_EQ(tls.certFile, dir / "certs/cert.crt");
    EXPECT_EQ(tls.keyFile, dir / "certs/priv_key.key");
    EXPECT_EQ(clean->CountOf(Op::ConnectAsync), 1u);
    EXPECT_EQ(clean->CountOf(Op::LoopStart), 1u);
    EXPECT_TRUE(logs.WaitForEvent("Deprovisioning: the main connection goes on with a clean session"))
        << ::testing::PrintToString(Logs());

    // Connected again later, the device stays clean.
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    EXPECT_EQ(mqtt.LastWithId("abc")->cleanSession, 1);
}

// Its completion deletes the credentials: it goes only to a connection that
// is up, never held for a reconnection.
TEST_F(Delivery, ADeprovisioningIsTakenOnlyWhileConnected) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->FireDisconnect(MOSQ_ERR_CONN_LOST);
    EXPECT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_NoConnectionToServer);
    EXPECT_TRUE(c->Publishes().empty());
    EXPECT_EQ(Push(0), KAVRO_Error_Success);  // any other request is held
    c->FireConnect(0);
    EXPECT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
}

// A swap would drop what the old connection still holds: then the session
// stays, and nothing accepted is lost.
TEST_F(Delivery, DeprovisioningKeepsTheSessionWhileMessagesAreHeld) {
    FakeConnection* main = Deprovisioning();
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(Push(1), KAVRO_Error_Success);
    ASSERT_TRUE(main->FirePublish(client->messageId));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
    EXPECT_EQ(main->CountOf(Op::Disconnect), 0u);
    EXPECT_EQ(mqtt.LastWithId("abc"), main);
    EXPECT_EQ(client->state->main.held, 1);
    EXPECT_TRUE(logs.WaitForEvent("Deprovisioning: the broker's session is kept (messages are still held)"))
        << ::testing::PrintToString(Logs());
}

struct BackoffCase {
    const char* line;
    unsigned int max;
    int exponential;
};

class Backoff : public Delivery, public ::testing::WithParamInterface<BackoffCase> {
protected:
    std::string Config() override { return kavro_test::DefaultConfig(dir) + GetParam().line; }
};

TEST_P(Backoff, ReconnectionSettingsFollowTheConfiguration) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    Call delay = c->CallsOf(Op::ReconnectDelaySet).at(0);
    EXPECT_EQ(delay.reconnectDelay, 1u);
    EXPECT_EQ(delay.reconnectDelayMax, GetParam().max);
    EXPECT_EQ(delay.exponentialBackoff, GetParam().exponential);
}

INSTANTIATE_TEST_SUITE_P(Delivery, Backoff,
                         ::testing::Values(BackoffCase{"", 1, 0}, BackoffCase{"MqttReconnectDelayMax 1\n", 1, 0},
                                           BackoffCase{"MqttReconnectDelayMax 2\n", 2, 1},
                                           BackoffCase{"MqttReconnectDelayMax 300\n", 300, 1}));

}  // namespace
