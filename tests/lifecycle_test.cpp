// SPDX-License-Identifier: MIT
// The held-message count belongs to the connection it was taken on: a
// connection made while another ends, or a refused publish met by a
// replacement, never zeroes or lowers another connection's count. And a
// broker that answers before the loop start has returned finds the
// connection ready for its answer.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using kavro_test::ClientTest;
using kavro_test::FakeConnection;
using kavro_test::Op;

class HeldCount : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        self_ = this;
        SetClientId("abc");
        ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
        first_ = mqtt.LastWithId("abc");
        ASSERT_NE(first_, nullptr);
        first_->FireConnect(0);
        first_->FireSubscribe(1);
    }
    void TearDown() override {
        self_ = nullptr;
        ClientTest::TearDown();
    }
    KAVRO_Error Push(int number) { return KAVRO_ReportClientError(client, number, "numbered"); }
    int Held() {
        return kavro::Locked(client, [&] { return client->state->main.held; });
    }

    // A program that connects again as soon as it hears of a disconnection,
    // and sends at once.
    static void ConnectAgain(KAVRO_Client* c, void*, KAVRO_Error) {
        if (KAVRO_Connect(c) == KAVRO_Error_Success) {
            self_->pushedOnTheNext_ = KAVRO_ReportClientError(c, 1, "on the next connection");
        }
    }
    // libmosquitto reports the delivered disconnect while its loop stops.
    static int StopReportingTheDisconnect(MosquittoInterface* table, int force) {
        self_->first_->FireDisconnect(0);
        return self_->stop_(table, force);
    }
    // A publish that the MQTT library refuses after the device program has
    // disconnected, connected again and sent on the new connection meanwhile.
    static int PublishMetByAReplacement(MosquittoInterface* table, int* mid, const char* topic, int length,
                                        const void* payload, int qos, int retain) {
        (void)KAVRO_Disconnect(self_->client);
        (void)KAVRO_Connect(self_->client);
        self_->pushedOnTheNext_ = KAVRO_ReportClientError(self_->client, 2, "on the next connection");
        (void)self_->publish_(table, mid, topic, length, payload, qos, retain);
        return MOSQ_ERR_PROTOCOL;
    }

    static inline HeldCount* self_ = nullptr;
    FakeConnection* first_ = nullptr;
    int (*stop_)(MosquittoInterface*, int) = nullptr;
    int (*publish_)(MosquittoInterface*, int*, const char*, int, const void*, int, int) = nullptr;
    KAVRO_Error pushedOnTheNext_ = KAVRO_Error_Unknown;
};

TEST_F(HeldCount, AConnectionMadeInsideOnDisconnectKeepsItsCount) {
    // Offline: nothing to wait for, the held message goes with the first connection.
    first_->FireDisconnect(MOSQ_ERR_CONN_LOST);
    first_->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    ASSERT_EQ(Push(0), KAVRO_Error_Success);
    stop_ = first_->table->mosquittoLoopStopFunction;
    first_->table->mosquittoLoopStopFunction = StopReportingTheDisconnect;
    KAVRO_DisconnectCallbackSet(client, ConnectAgain);
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    ASSERT_EQ(pushedOnTheNext_, KAVRO_Error_Success);
    ASSERT_NE(mqtt.LastWithId("abc"), first_);
    EXPECT_EQ(Held(), 1) << "the new connection's message is no longer counted";
}

TEST_F(HeldCount, ARefusedPublishGivesRoomBackOnlyToItsOwnConnection) {
    first_->FireDisconnect(MOSQ_ERR_CONN_LOST);
    publish_ = first_->table->mosquittoPublishFunction;
    first_->table->mosquittoPublishFunction = PublishMetByAReplacement;
    EXPECT_NE(Push(0), KAVRO_Error_Success);
    ASSERT_EQ(pushedOnTheNext_, KAVRO_Error_Success);
    ASSERT_NE(mqtt.LastWithId("abc"), first_);
    EXPECT_EQ(Held(), 1) << "the refusal on the old connection gave back the new one's room";
}

// The network thread may get the broker's acceptance, and the subscription's,
// before the loop start has returned on the caller's thread.
class AnswerDuringTheStart : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        SetClientId("abc");
        KAVRO_ConnectCallbackSet(client, [](KAVRO_Client*, void* p, KAVRO_Error err) {
            static_cast<AnswerDuringTheStart*>(p)->events.Add("OnConnect " + std::to_string(err));
        });
        client->createMosquittoClientFunction = Create;
    }
    static MosquittoInterface* Create(MosquittoInterface* given, const char* id, int clean, void* parameter) {
        MosquittoInterface* table = kavro_test::RecordingMqtt::Create(given, id, clean, parameter);
        if (table != nullptr) {
            start_ = table->mosquittoLoopStartFunction;
            table->mosquittoLoopStartFunction = StartAndAnswer;
        }
        return table;
    }
    static int StartAndAnswer(MosquittoInterface* table) {
        int result = start_(table);
        FakeConnection* c = kavro_test::RecordingMqtt::Instance().Last();
        c->FireConnect(0);
        c->FireSubscribe(1);
        return result;
    }
    static inline int (*start_)(MosquittoInterface*) = nullptr;
};

TEST_F(AnswerDuringTheStart, TheConnectionIsConnectedWhenOnConnectSaysSo) {
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"OnConnect 0"});
    EXPECT_EQ(kavro::Locked(client, [&] { return kavro::LinkStateLocked(client, kavro::Link::Main); }),
              kavro::LinkState::Connected);
    // A deprovisioning is taken only while connected.
    EXPECT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
}

}  // namespace
