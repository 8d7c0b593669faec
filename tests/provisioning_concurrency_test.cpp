// SPDX-License-Identifier: MIT
// The pending request is shared by the device program's thread (a repeated
// provisioning call) and the provisioning connection's network thread (the
// reply and the reconnections). Whatever the interleaving, the key on disk,
// the pending request and a stored certificate must stay consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "provisioning_fixture.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::ProvisioningTest;

using ProvisioningRaces = ProvisioningTest;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The reply for the first request arrives while a repeated call makes a new
// key: either the reply wins and the call finds the device provisioned, or
// the call wins and the reply no longer matches; never a certificate beside a
// key it does not belong to.
TEST_F(ProvisioningRaces, ARepeatedCallRacingTheReply) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string topic = "/certBack/" + PendingDigest();
    const std::string certificate = CertificateForKeyOnDisk("device-17");

    std::thread network([&] { c->FireMessage(topic, certificate); });
    KAVRO_Error result = KAVRO_ProvisionClient(client);
    network.join();

    auto reports = events.Snapshot();
    if (kavro_test::FileExists(dir / "certs/cert.crt")) {
        EXPECT_TRUE(StoredPairMatches()) << "the stored certificate is not for the key on disk";
        EXPECT_EQ(result, KAVRO_Error_AlreadyProvisioned);
        EXPECT_TRUE(Contains(reports, "OnProvisionClient 0"));
        EXPECT_TRUE(Contains(reports, "OnProvisionClient 34"));
        EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
        EXPECT_EQ(PendingDigest(), "");
    } else {
        EXPECT_EQ(result, KAVRO_Error_Success);
        EXPECT_TRUE(Contains(Logs(), Unsupported(topic)));
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(RequestIsForKey(PendingRequest(), KeyOnDisk()));
        EXPECT_EQ(LastRequest(c).payload, PendingRequest());
    }
}

// Two repeated calls and reconnections at once: the request left pending is
// the one for the key on disk, and every request sent was whole.
TEST_F(ProvisioningRaces, RepeatedCallsRacingEachOtherAndReconnections) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    std::atomic<bool> done{false};
    std::thread network([&] {
        while (!done) {
            c->FireConnect(0);
        }
    });
    KAVRO_Error other = KAVRO_Error_Unknown;
    std::thread second([&] { other = KAVRO_ProvisionClient(client); });
    KAVRO_Error first = KAVRO_ProvisionClient(client);
    second.join();
    done = true;
    network.join();

    EXPECT_EQ(first, KAVRO_Error_Success);
    EXPECT_EQ(other, KAVRO_Error_Success);
    EXPECT_TRUE(RequestIsForKey(PendingRequest(), KeyOnDisk())) << "the pending request is not for the key on disk";
    EXPECT_EQ(PendingDigest(), kavro_test::Sha256Hex(PendingRequest()));
    std::vector<std::string> sent;
    for (const auto& publish : c->Publishes()) {
        if (!Contains(sent, publish.payload)) {
            sent.push_back(publish.payload);
            EXPECT_EQ(RequestSubject(publish.payload), "O=QuillmountCorp, CN=IOT-Client");
        }
    }
    EXPECT_EQ(mqtt.Connections().size(), 1u);
    EXPECT_EQ(events.Count(), 0u);

    const std::string certificate = CertificateForKeyOnDisk("device-17");
    ASSERT_TRUE(c->FireMessage("/certBack/" + PendingDigest(), certificate));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    EXPECT_TRUE(StoredPairMatches());
}

// Two first calls at once start one connection; the later call sends its
// request on it.
TEST_F(ProvisioningRaces, TwoFirstCallsStartOneConnection) {
    WriteAuthority();
    KAVRO_Error other = KAVRO_Error_Unknown;
    std::thread second([&] { other = KAVRO_ProvisionClient(client); });
    KAVRO_Error first = KAVRO_ProvisionClient(client);
    second.join();
    EXPECT_EQ(first, KAVRO_Error_Success);
    EXPECT_EQ(other, KAVRO_Error_Success);
    ASSERT_EQ(mqtt.Connections().size(), 1u);
    FakeConnection* c = mqtt.LastWithId("myid");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->CountOf(kavro_test::Op::LoopStart), 1u);
    ASSERT_TRUE(c->FireConnect(0));
    EXPECT_TRUE(RequestIsForKey(LastRequest(c).payload, KeyOnDisk()));
}

// The network thread takes the exchange lock inside the MQTT library's
// handlers, where libmosquitto holds a lock of its own, and the calls that
// start a connection take that library's locks too: none of them may run
// under the exchange lock, or the two orders meet. A reply handled while the
// connection is being set up must therefore not wait for the set-up.
class StartingTheConnection : public ProvisioningTest {
protected:
    void SetUp() override {
        ProvisioningTest::SetUp();
        current = this;
        client->createMosquittoClientFunction = Create;
    }
    void TearDown() override {
        for (auto& handler : handlers) {
            handler.join();
        }
        current = nullptr;
        ProvisioningTest::TearDown();
    }

    static MosquittoInterface* Create(MosquittoInterface* given, const char* id, int cleanSession, void* parameter) {
        MosquittoInterface* table = kavro_test::RecordingMqtt::Create(given, id, cleanSession, parameter);
        if (table != nullptr) {
            recordedConnectCallbackSet = table->mosquittoConnectCallbackSetFunction;
            recordedConnectAsync = table->mosquittoConnectAsyncFunction;
            table->mosquittoConnectCallbackSetFunction = ConnectCallbackSet;
            table->mosquittoConnectAsyncFunction = ConnectAsync;
        }
        return table;
    }
    static void ConnectCallbackSet(MosquittoInterface* table, MosquittoConnectHandler handler) {
        current->HandleAReplyMeanwhile("connect handler set");
        recordedConnectCallbackSet(table, handler);
    }
    static int ConnectAsync(MosquittoInterface* table, const char* host, int port, int keepAlive) {
        current->HandleAReplyMeanwhile("connect");
        return recordedConnectAsync(table, host, port, keepAlive);
    }

    // A reply that matches nothing pending, handled on a thread of its own;
    // it takes the exchange lock and only logs.
    void HandleAReplyMeanwhile(const std::string& during) {
        auto handled = std::make_shared<std::promise<void>>();
        std::future<void> done = handled->get_future();
        KAVRO_Client* c = client;
        handlers.emplace_back([c, handled] {
            kavro_test::HandleStaleReply(c);
            handled->set_value();
        });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "a reply waited for the provisioning call during \"" << during << "\"";
        }
    }

    static StartingTheConnection* current;
    static MosquittoConnectCallbackSetFunction recordedConnectCallbackSet;
    static MosquittoConnectAsyncFunction recordedConnectAsync;
    std::vector<std::thread> handlers;
};

StartingTheConnection* StartingTheConnection::current = nullptr;
MosquittoConnectCallbackSetFunction StartingTheConnection::recordedConnectCallbackSet = nullptr;
MosquittoConnectAsyncFunction StartingTheConnection::recordedConnectAsync = nullptr;

TEST_F(StartingTheConnection, DoesNotHoldUpARepliesHandling) {
    FakeConnection* c = Start();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(handlers.size(), 2u);
    EXPECT_EQ(c->CountOf(kavro_test::Op::ConnectAsync), 1u);
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_TRUE(Contains(Logs(), Unsupported("/certBack/0123")));
}

}  // namespace
