// SPDX-License-Identifier: MIT
// The main connection over the recording table: the set-up sequence, the
// result mappings, the handlers, and the ending.
#include <errno.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using kavro_test::Call;
using kavro_test::ClientTest;
using kavro_test::FakeConnection;
using kavro_test::Op;

std::string ErrorEvent(const char* name, int err) { return std::string(name) + " " + std::to_string(err); }

// The client's callbacks write into events, which a test clears before a step and compares after
// it. Connections are made by the recording table; a test plays the broker and the network thread
// by calling the Fire functions of the connection that Connect returns.
class Connection : public ClientTest {
protected:
    void SetUp() override {
        // The base comes first: it provides the client that the following calls need. The id must
        // be set as well, since KAVRO_Connect refuses a client without one and Connect below finds
        // its table by "abc".
        ClientTest::SetUp();
        KAVRO_ConnectCallbackSet(client, OnConnect);
        KAVRO_DisconnectCallbackSet(client, OnDisconnect);
        SetClientId("abc");
    }
    // Static, to fit the library's plain function pointer. The parameter has to be the running
    // fixture, as it is cast back without a check.
    static void OnConnect(KAVRO_Client*, void* parameter, KAVRO_Error err) {
        static_cast<Connection*>(parameter)->events.Add(ErrorEvent("OnConnect", err));
    }
    static void OnDisconnect(KAVRO_Client*, void* parameter, KAVRO_Error err) {
        static_cast<Connection*>(parameter)->events.Add(ErrorEvent("OnDisconnect", err));
    }
    static void OnDeprovision(KAVRO_Client*, void*) {}

    // Checks with EXPECT, because ASSERT returns without a value and cannot stand in a function
    // that returns a pointer. The result is the newest connection with the id "abc", so a test
    // that connects twice gets the second one.
    FakeConnection* Connect() {
        EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
        return mqtt.LastWithId("abc");
    }
    std::vector<Op> Ops(FakeConnection* c) {
        std::vector<Op> ops;
        for (const auto& call : c->Calls()) {
            ops.push_back(call.op);
        }
        return ops;
    }
};

TEST_F(Connection, SetUpSequenceAndParameters) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
    // 0 asks the broker to keep the session, so subscriptions and queued messages outlast a lost
    // connection.
    EXPECT_EQ(c->cleanSession, 0);
    EXPECT_EQ(c->userData, client);
    // The order matters: handlers, reconnection delay and TLS are in place before the connection
    // is asked for, and the loop starts last, because from then on the network thread may call the
    // handlers.
    EXPECT_EQ(Ops(c), (std::vector<Op>{Op::ReconnectDelaySet, Op::LogCallbackSet, Op::ConnectCallbackSet,
                                       Op::DisconnectCallbackSet, Op::MessageCallbackSet, Op::SubscribeCallbackSet,
                                       Op::PublishCallbackSet, Op::TlsSet, Op::ConnectAsync, Op::LoopStart}));
    Call delay = c->CallsOf(Op::ReconnectDelaySet).at(0);
    EXPECT_EQ(delay.reconnectDelay, 1u);
    EXPECT_EQ(delay.reconnectDelayMax, 1u);
    EXPECT_EQ(delay.exponentialBackoff, 0);
    Call tls = c->CallsOf(Op::TlsSet).at(0);
    EXPECT_EQ(tls.caFile, dir / "ca.crt");
    EXPECT_EQ(tls.caPath, std::nullopt);
    EXPECT_EQ(tls.certFile, dir / "certs/cert.crt");
    EXPECT_EQ(tls.keyFile, dir / "certs/priv_key.key");
    EXPECT_FALSE(tls.pwCallback);
    Call connect = c->CallsOf(Op::ConnectAsync).at(0);
    EXPECT_EQ(connect.host, "localhost");
    EXPECT_EQ(connect.port, 8883);
    EXPECT_EQ(connect.keepAlive, 0);
    EXPECT_EQ(c->CountOf(Op::TlsInsecureSet), 0u);
    EXPECT_EQ(Logs(), (std::vector<std::string>{"Connecting: host - localhost, port - 8883, keep_alive - 0"}));

    // Accepted: one subscription to the client's tree; success comes with its confirmation.
    ASSERT_TRUE(c->FireConnect(0));
    auto subscriptions = c->CallsOf(Op::Subscribe);
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].topic, "/v1.0/abc/#");
    EXPECT_EQ(subscriptions[0].qos, 2);
    // No message id is asked for, so the confirmation is not matched by id: the 1 fired below
    // counts, and so does the 7 in the next test.
    EXPECT_FALSE(subscriptions[0].midRequested);
    EXPECT_EQ(events.Count(), 0u);
    ASSERT_TRUE(c->FireSubscribe(1, {2}));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{ErrorEvent("OnConnect", KAVRO_Error_Success)}));
}

TEST_F(Connection, BrokerRefusalsAndSubscriptionFailuresReachOnConnect) {
    FakeConnection* c = Connect();
    const struct {
        int result;
        KAVRO_Error err;
    } refusals[] = {{1, KAVRO_Error_WrongProtocol},     {2, KAVRO_Error_WrongIdentifier},
                    {3, KAVRO_Error_ServerUnavailable}, {4, KAVRO_Error_Unknown},
                    {5, KAVRO_Error_Unknown},           {135, KAVRO_Error_Unknown}};
    // Each refusal is logged; the device program hears of a cause when it
    // differs from the one it heard last (4, 5 and 135 all read as Unknown).
    KAVRO_Error told = KAVRO_Error_Success;
    // Traced: 1, 2 and 3 each bring a new code, 4 is the first Unknown, and 5 and 135 bring no
    // event as Unknown was told last. The log has one line for each of the six, with the broker's
    // own number, so the causes can still be told apart there.
    for (const auto& r : refusals) {
        events.Clear();
        logs.Clear();
        c->FireConnect(r.result);
        std::vector<std::string> expected;
        if (r.err != told) {
            expected.push_back(ErrorEvent("OnConnect", r.err));
        }
        told = r.err;
        EXPECT_EQ(events.Snapshot(), expected) << r.result;
        ASSERT_EQ(Logs().size(), 1u) << r.result;
        EXPECT_EQ(Logs()[0], "Connect: attempt failed: the broker refused the connection (" + std::to_string(r.result) +
                                 ": " + mosquitto_connack_string(r.result) + ")");
    }
    EXPECT_EQ(c->CountOf(Op::Subscribe), 0u);
    // A connection that the broker accepted makes the same refusal news again.
    c->SetResult(Op::Subscribe, MOSQ_ERR_SUCCESS);
    // Acceptance alone is enough to forget the last cause; no subscription is confirmed before the
    // refusal with 5 follows.
    c->FireConnect(0);
    events.Clear();
    c->FireConnect(5);
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{ErrorEvent("OnConnect", KAVRO_Error_Unknown)}));

    const struct {
        int result;
        KAVRO_Error err;
    } subscribeFailures[] = {{MOSQ_ERR_NOMEM, KAVRO_Error_NoMemory},
                             {MOSQ_ERR_PROTOCOL, KAVRO_Error_Unknown},
                             {MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments},
                             {MOSQ_ERR_NO_CONN, KAVRO_Error_NoConnectionToServer},
                             {MOSQ_ERR_OVERSIZE_PACKET, KAVRO_Error_Unknown}};
    for (const auto& f : subscribeFailures) {
        events.Clear();
        // Here the subscribe call itself fails, so no confirmation will come and OnConnect gets
        // the error at once. Each pass starts with an accepted connection and its code differs
        // from the one before, even though Unknown appears twice in the table.
        c->SetResult(Op::Subscribe, f.result);
        c->FireConnect(0);
        EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{ErrorEvent("OnConnect", f.err)})) << f.result;
    }

    // The broker refusing the filter (granted level 128) is no success.
    events.Clear();
    c->FireSubscribe(7, {128});
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{ErrorEvent("OnConnect", KAVRO_Error_ConnectionFailed)}));
}

TEST_F(Connection, DisconnectHandler) {
    FakeConnection* c = Connect();
    // A disconnect that was asked for is told by the call that asked for it
    // (KAVRO_Disconnect), never by the network thread's report of it; a loss
    // is one of a connection that the broker accepted.
    c->FireConnect(0);
    events.Clear();
    // 0 is the report of a disconnect that was asked for and brings no event; 7 is mosquitto's
    // code for a lost connection. One event for the two calls is what is expected.
    c->FireDisconnect(0);
    c->FireDisconnect(7);
    EXPECT_EQ(events.Snapshot(),
              (std::vector<std::string>{ErrorEvent("OnDisconnect", KAVRO_Error_UnexpectedDisconnect)}));
    // Lost already: no second loss.
    c->FireDisconnect(7);
    c->FireConnect(0);
    events.Clear();
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{ErrorEvent("OnDisconnect", KAVRO_Error_Success)}));
    KAVRO_DisconnectCallbackSet(client, nullptr);
    events.Clear();
    c->FireDisconnect(7);
    EXPECT_EQ(events.Count(), 0u);
}

TEST_F(Connection, LogHandlerPassesEveryLineUnchanged) {
    FakeConnection* c = Connect();
    c->FireLog(MOSQ_LOG_DEBUG, "Client abc sending PINGREQ");
    c->FireLog(MOSQ_LOG_ERR, "OpenSSL Error: x");
    c->FireLog(MOSQ_LOG_INFO, nullptr);
    auto logs = Logs();
    // Three and not four: the first line is the "Connecting" line of KAVRO_Connect, the two texts
    // follow, and the null text adds nothing.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[1], "Client abc sending PINGREQ");
    EXPECT_EQ(logs[2], "OpenSSL Error: x");
    // Handlers of a missing record do nothing.
    c->connectHandler()(c->Handle(), nullptr, 0);
    c->logHandler()(c->Handle(), nullptr, 0, "x");
    c->subscribeHandler()(c->Handle(), nullptr, 1, 0, nullptr);
    c->disconnectHandler()(c->Handle(), nullptr, 7);
    c->connectHandler()(nullptr, client, 0);
    EXPECT_EQ(Logs().size(), 3u);
    EXPECT_EQ(events.Count(), 0u);
}

TEST_F(Connection, SetUpFailuresAreReturnedAndLeaveTheLoopStopped) {
    const struct {
        Op op;
        int result;
        KAVRO_Error err;
    } cases[] = {
        {Op::TlsSet, MOSQ_ERR_INVAL, KAVRO_Error_TlsSetFailed},
        {Op::TlsSet, MOSQ_ERR_TLS, KAVRO_Error_TlsSetFailed},
        {Op::ConnectAsync, MOSQ_ERR_TLS, KAVRO_Error_TlsConnection},
        {Op::ConnectAsync, MOSQ_ERR_ERRNO, KAVRO_Error_Errno},
        {Op::ConnectAsync, MOSQ_ERR_NOMEM, KAVRO_Error_Unknown},
        {Op::ConnectAsync, MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments},
        {Op::LoopStart, MOSQ_ERR_NOT_SUPPORTED, KAVRO_Error_NoThreadSupport},
        {Op::LoopStart, MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments},
        {Op::LoopStart, MOSQ_ERR_NOMEM, KAVRO_Error_Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kavro_test::OpName(c.op)) + " " + std::to_string(c.result));
        // Clears the failure of the case before; otherwise TlsSet would go on failing and
        // ConnectAsync would never be reached.
        mqtt.Reset();
        mqtt.SetResult(c.op, c.result);
        EXPECT_EQ(KAVRO_Connect(client), c.err);
        EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
        // A table that was made stays with the client after a failed set-up, unlike in the next
        // test, where none could be made.
        ASSERT_NE(client->mosq, nullptr);
        // A failing step ends the sequence, so the loop start is reached only in the cases where
        // it is the step that fails.
        EXPECT_EQ(mqtt.Last()->CountOf(Op::LoopStart), c.op == Op::LoopStart ? 1u : 0u);
        EXPECT_EQ(events.Count(), 0u) << "a failure that KAVRO_Connect returns is not reported again";
    }
    mqtt.Reset();
}

TEST_F(Connection, ATableThatCannotBeMade) {
    // Stands for the library call returning null with errno set: ENOMEM and EINVAL become two
    // different codes, and the client is left without a table.
    mqtt.FailNextCreate(ENOMEM);
    EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_NoMemory);
    mqtt.FailNextCreate(EINVAL);
    EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(client->mosq, nullptr);
    EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
}

TEST_F(Connection, RefusedWithoutIdOrWhileRunning) {
    EXPECT_EQ(KAVRO_Connect(nullptr), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_Disconnect(nullptr), KAVRO_Error_InvalidArguments);
    SetClientId(nullptr);
    EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_ClientProvision);
    EXPECT_TRUE(mqtt.Connections().empty());
    SetClientId("abc");
    Connect();
    EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Busy);
    EXPECT_EQ(mqtt.Connections().size(), 1u);
}

TEST_F(Connection, Disconnect) {
    EXPECT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success) << "never connected";
    FakeConnection* c = Connect();
    EXPECT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u);
    auto stops = c->CallsOf(Op::LoopStop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].force, 0) << "a successful disconnect lets the loop end gracefully";
    EXPECT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u) << "the second call does nothing";
    EXPECT_EQ(client->mosq, c->table) << "the table stays until the client is deleted";
}

TEST_F(Connection, DisconnectResults) {
    // Without a connection there is nothing to end gracefully, so the loop is stopped by force and
    // the call still succeeds. The other two errors are returned and no loop stop is made; their
    // force of -1 is a filler that is not compared.
    const struct {
        int result;
        KAVRO_Error err;
        int stops;
        int force;
    } cases[] = {{MOSQ_ERR_NO_CONN, KAVRO_Error_Success, 1, 1},
                 {MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments, 0, -1},
                 {MOSQ_ERR_NOT_SUPPORTED, KAVRO_Error_NoThreadSupport, 0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        mqtt.Reset();
        FakeConnection* connection = Connect();
        connection->SetResult(Op::Disconnect, c.result);
        EXPECT_EQ(KAVRO_Disconnect(client), c.err);
        EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
        auto stops = connection->CallsOf(Op::LoopStop);
        ASSERT_EQ(stops.size(), static_cast<size_t>(c.stops));
        if (c.stops == 1) {
            EXPECT_EQ(stops[0].force, c.force);
        }
    }
    mqtt.Reset();
}

TEST_F(Connection, TheProvisioningConnectionEndsFirstEvenWhenTheSetUpFails) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing set-up" : "set-up");
        mqtt.Reset();
        MosquittoInterface* provisioning = kavro_test::RecordingMqtt::Create(nullptr, "myid", 1, client);
        // Taken now, because KAVRO_Connect makes a further table and Last would then give that
        // one.
        FakeConnection* p = mqtt.Last();
        {
            // Table and link state change together under the client's lock, so the client looks as
            // it does with a provisioning attempt under way. The block lets go of the lock before
            // KAVRO_Connect is called.
            kavro::ClientLock lock(client);
            client->mosqProvision = provisioning;
            kavro::SetLinkStateLocked(client, kavro::Link::Provisioning, kavro::LinkState::Connecting);
        }
        // TLS set-up fails on the main connection only; the provisioning one must be gone even
        // though no new connection takes its place.
        if (fail) {
            mqtt.SetResult(Op::TlsSet, MOSQ_ERR_INVAL);
        }
        EXPECT_EQ(KAVRO_Connect(client), fail ? KAVRO_Error_TlsSetFailed : KAVRO_Error_Success);
        EXPECT_EQ(client->mosqProvision, nullptr);
        EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Provisioning); }));
        EXPECT_EQ(p->CountOf(Op::Disconnect), 1u);
        ASSERT_EQ(p->CountOf(Op::LoopStop), 1u);
        EXPECT_TRUE(p->destroyed);
        // Ends the main connection of the first pass, as KAVRO_Connect would answer Busy in the
        // second.
        KAVRO_Disconnect(client);
    }
    mqtt.Reset();
}

TEST_F(Connection, ConnectAgainAfterDisconnectMakesANewTable) {
    // Both pointers are records kept by the recording table, so the first can still be read after
    // its table was destroyed.
    FakeConnection* first = Connect();
    KAVRO_Disconnect(client);
    FakeConnection* second = Connect();
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->destroyed) << "an ended table is released when it is replaced";
    EXPECT_EQ(client->mosq, second->table);
}

// The broker's confirmations count on every main table, whether or not a
// deprovisioning callback is registered.
TEST_F(Connection, EveryMainTableGetsThePublishHandler) {
    FakeConnection* without = Connect();
    ASSERT_EQ(without->CountOf(Op::PublishCallbackSet), 1u);
    EXPECT_EQ(without->publishHandler(), &PublishCallback);
    KAVRO_Disconnect(client);
    {
        kavro::ClientLock lock(client);
        client->OnDeprovisionClient = OnDeprovision;
    }
    FakeConnection* with = Connect();
    auto installs = with->CallsOf(Op::PublishCallbackSet);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_TRUE(installs[0].handlerSet);
}

TEST_F(Connection, DeleteDisconnectsAndReleasesTheConnection) {
    FakeConnection* c = Connect();
    // Exactly one disconnect and one loop stop are expected from the deletion itself, without a
    // KAVRO_Disconnect first. The record is read after the client is gone.
    DeleteClient();
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u);
    EXPECT_EQ(c->CountOf(Op::LoopStop), 1u);
    EXPECT_TRUE(c->destroyed);
}

}  // namespace
