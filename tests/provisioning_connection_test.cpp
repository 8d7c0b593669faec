// SPDX-License-Identifier: MIT
// The provisioning connection's life: set-up failures, a repeated call while
// it runs, reconnections, and its end by KAVRO_Connect or client deletion.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "provisioning_fixture.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::ProvisioningTest;

using ProvisioningConnection = ProvisioningTest;

// The same connection step is made to fail in each way listed, and each time the call's own
// result, the pending request, the key file and the fate of the failed connection are checked.
TEST_F(ProvisioningConnection, SetUpFailuresAreReturned) {
    WriteAuthority();
    // The same library result can map to different errors depending on the step: MOSQ_ERR_TLS
    // gives TlsSetFailed from TlsSet, TlsConnection from ConnectAsync and Unknown from LoopStart.
    const struct {
        Op op;
        int result;
        KAVRO_Error err;
        // Whether a request is still pending after the failure: it is after the TLS set-up failed,
        // but not after a failed connect or loop start.
        bool requestKept;
    } cases[] = {
        {Op::TlsSet, MOSQ_ERR_TLS, KAVRO_Error_TlsSetFailed, true},
        {Op::ConnectAsync, MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments, false},
        {Op::ConnectAsync, MOSQ_ERR_TLS, KAVRO_Error_TlsConnection, false},
        {Op::ConnectAsync, MOSQ_ERR_NOT_SUPPORTED, KAVRO_Error_Unknown, false},
        {Op::ConnectAsync, MOSQ_ERR_ERRNO, KAVRO_Error_Errno, false},
        {Op::ConnectAsync, MOSQ_ERR_NOMEM, KAVRO_Error_Unknown, false},
        {Op::LoopStart, MOSQ_ERR_INVAL, KAVRO_Error_InvalidArguments, false},
        {Op::LoopStart, MOSQ_ERR_TLS, KAVRO_Error_Unknown, false},
        {Op::LoopStart, MOSQ_ERR_NOT_SUPPORTED, KAVRO_Error_NoThreadSupport, false},
        {Op::LoopStart, MOSQ_ERR_ERRNO, KAVRO_Error_Unknown, false},
    };
    FakeConnection* previous = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kavro_test::OpName(c.op)) + " " + std::to_string(c.result));
        mqtt.SetResult(c.op, c.result);
        EXPECT_EQ(KAVRO_ProvisionClient(client), c.err);
        // Put back at once, so that the next row fails only at its own step.
        mqtt.SetResult(c.op, MOSQ_ERR_SUCCESS);
        FakeConnection* made = mqtt.LastWithId("myid");
        // In the first round previous is null, so this also checks that a connection was made at
        // all before its pointer is used.
        ASSERT_NE(made, previous) << "each attempt makes a new connection";
        EXPECT_EQ(client->mosqProvision, made->table) << "the failed connection stays in the record";
        // Must be false in the LoopStart rows too: a start that failed may not be recorded as a
        // running loop.
        EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Provisioning); }));
        EXPECT_EQ(PendingDigest() != "", c.requestKept);
        EXPECT_TRUE(kavro_test::FileExists(dir / "certs/priv_key.key"));
        // A failed connection is not released by its own attempt but by the next one, so the first
        // round has nothing to check.
        if (previous != nullptr) {
            EXPECT_TRUE(previous->destroyed) << "the connection of the failed attempt before is released";
        }
        previous = made;
    }
    EXPECT_EQ(events.Count(), 0u) << "a failure that the call returns is not reported again";

    // A connection that cannot be made at all.
    mqtt.FailNextCreate(ENOMEM);
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_NoMemory);
    // The old connection is released before the new one is made, so when making it fails the
    // client is left with no provisioning table rather than a stale pointer.
    EXPECT_EQ(client->mosqProvision, nullptr);
    EXPECT_TRUE(previous->destroyed);
    mqtt.FailNextCreate(EINVAL);
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_InvalidArguments);

    // And the next attempt goes through.
    FakeConnection* c = Start();
    // The request goes out only when the connection is up; its SHA-256 is the digest under which
    // the reply is awaited.
    ASSERT_TRUE(c->FireConnect(0));
    EXPECT_EQ(kavro_test::Sha256Hex(LastRequest(c).payload), PendingDigest());
}

TEST_F(ProvisioningConnection, AKeyThatCannotBeWritten) {
    WriteAuthority();
    // A plain file with the folder's name makes it impossible to store the key below it.
    kavro_test::WriteFile(dir / "certs", "a file where the folder belongs");
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_CreatePrivateKey);
    // The key is written before any connection is made, so this failure leaves neither a
    // connection nor a pending request.
    EXPECT_TRUE(mqtt.Connections().empty());
    EXPECT_EQ(PendingDigest(), "");
    EXPECT_EQ(kavro_test::ReadFile(dir / "certs"), "a file where the folder belongs");
}

TEST_F(ProvisioningConnection, AGivenTableIsHandedToTheFactory) {
    WriteAuthority();
    auto* table = static_cast<MosquittoInterface*>(calloc(1, sizeof(MosquittoInterface)));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(ProvisionClientInternal(client, table), KAVRO_Error_Success);
    FakeConnection* c = mqtt.LastWithId("myid");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->tableGivenByCaller);
    // The client must use the caller's table itself, not another one; the test does not free it.
    EXPECT_EQ(client->mosqProvision, table);
}

// A repeated call while the connection runs replaces the pending request and
// sends the new one at once; a reconnection sends what is pending then.
TEST_F(ProvisioningConnection, RepeatedCallsAndReconnections) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string firstKey = KeyOnDisk();
    const std::string firstDigest = PendingDigest();
    ASSERT_EQ(c->Publishes().size(), 1u);

    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_Success);
    EXPECT_EQ(mqtt.Connections().size(), 1u) << "the running connection is reused";
    // The second publish happened without another FireConnect, so the repeated call itself sent
    // it.
    ASSERT_EQ(c->Publishes().size(), 2u);
    const std::string secondRequest = LastRequest(c).payload;
    EXPECT_NE(KeyOnDisk(), firstKey);
    EXPECT_TRUE(RequestIsForKey(secondRequest, KeyOnDisk()));
    EXPECT_EQ(PendingDigest(), kavro_test::Sha256Hex(secondRequest));

    // A late reply to the first request no longer matches.
    const std::string late = CertificateFor(firstKey, "device-17");
    ASSERT_TRUE(c->FireMessage("/certBack/" + firstDigest, late));
    EXPECT_EQ(Logs(), (std::vector<std::string>{Unsupported("/certBack/" + firstDigest)}));
    EXPECT_FALSE(kavro_test::FileExists(dir / "certs/cert.crt"));
    EXPECT_EQ(events.Count(), 0u);

    // The publish result is the call's result; the request stays pending and
    // goes out again with the next connection.
    c->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    // This call still makes a new key and request before the publish fails, so the digest read
    // below is a third one.
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_NoConnectionToServer);
    c->SetResult(Op::Publish, MOSQ_ERR_SUCCESS);
    const std::string thirdDigest = PendingDigest();
    EXPECT_EQ(kavro_test::Sha256Hex(LastRequest(c).payload), thirdDigest);
    ASSERT_TRUE(c->FireConnect(0));
    ASSERT_TRUE(c->FireConnect(0));
    auto publishes = c->Publishes();
    // One from the first connect, one from the repeated call, one from the call whose publish
    // failed (the attempt is recorded too) and two from the reconnections: 1 + 1 + 1 + 2 = 5.
    ASSERT_EQ(publishes.size(), 5u);
    EXPECT_EQ(publishes[3].payload, publishes[2].payload);
    EXPECT_EQ(publishes[4].payload, publishes[2].payload);
    EXPECT_EQ(events.Count(), 0u);

    const std::string certificate = CertificateForKeyOnDisk("device-17");
    ASSERT_TRUE(c->FireMessage("/certBack/" + thirdDigest, certificate));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    EXPECT_STREQ(KAVRO_GetClientId(client), "device-17");
    // Once the certificate is accepted nothing is pending, so this reconnection sends nothing and
    // the count stays at five.
    ASSERT_TRUE(c->FireConnect(0));
    EXPECT_EQ(c->Publishes().size(), 5u);
}

// The disconnect's result and the loop stop that follows it (forced when
// there was no connection to end gracefully).
class DeletingDuringAnExchange : public ProvisioningTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(DeletingDuringAnExchange, EndsTheConnectionAndReleasesEverything) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    c->SetResult(Op::Disconnect, GetParam().first);
    // The test connection object outlives the client, which is why its calls and its destroyed
    // flag can be read afterwards.
    DeleteClient();
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u);
    auto stops = c->CallsOf(Op::LoopStop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].force, GetParam().second);
    EXPECT_TRUE(c->destroyed);
}

// A disconnect that succeeds is followed by an unforced loop stop. With MOSQ_ERR_NO_CONN there is
// no connection whose end would finish the loop, so the stop must be forced.
INSTANTIATE_TEST_SUITE_P(DisconnectResults, DeletingDuringAnExchange,
                         ::testing::Values(std::make_pair(MOSQ_ERR_SUCCESS, 0), std::make_pair(MOSQ_ERR_NO_CONN, 1)));

TEST_F(ProvisioningConnection, ADisconnectThatIsRefusedLeavesTheLoopAlone) {
    FakeConnection* c = Start();
    c->SetResult(Op::Disconnect, MOSQ_ERR_INVAL);
    ProvisionDisconnect(client);
    // The loop counts as no longer running although LoopStop was not called. That record is what
    // makes the second ProvisionDisconnect below do nothing.
    EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Provisioning); }));
    EXPECT_EQ(c->CountOf(Op::LoopStop), 0u);
    ProvisionDisconnect(client);
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u) << "a stopped connection is not disconnected again";
}

// A device program that connects from inside OnProvisionClient does so on the
// provisioning connection's own network thread: the provisioning connection
// ends there without waiting for itself, and its table is released later.
TEST_F(ProvisioningConnection, ConnectingFromInsideTheCallback) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    const std::string certificate = CertificateForKeyOnDisk("device-17");
    const std::string topic = "/certBack/" + PendingDigest();
    KAVRO_Error connected = KAVRO_Error_Unknown;
    // Connecting only on success leaves connected at Unknown if the callback never reports one, so
    // the check after the join would fail.
    onProvision = [&](KAVRO_Error err) {
        if (err == KAVRO_Error_Success) {
            connected = KAVRO_Connect(client);
        }
    };
    std::thread network([&] {
        // The thread marks itself before it delivers the reply, because KAVRO_Connect is reached
        // from within FireMessage through the callback and must recognise that it runs on the
        // connection's own thread, where joining that thread would never return.
        kavro::MarkNetworkThread();
        c->FireMessage(topic, certificate);
    });
    // The join comes before any check: connected is a plain variable written on the other thread,
    // and topic and certificate are used there by reference.
    network.join();
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"OnProvisionClient 0"}));
    EXPECT_EQ(connected, KAVRO_Error_Success);
    // The main connection is looked up by the id from the certificate, so finding it shows that
    // the new client id was in place before the callback ran.
    FakeConnection* main = mqtt.LastWithId("device-17");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->CountOf(Op::ConnectAsync), 1u);
    EXPECT_EQ(c->CountOf(Op::Disconnect), 1u);
    auto stops = c->CallsOf(Op::LoopStop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].force, 0);
    // The client has already let go of the table here, yet the table still exists; deleting the
    // client below is what finally releases it.
    EXPECT_EQ(client->mosqProvision, nullptr);
    EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Provisioning); }));
    EXPECT_FALSE(c->destroyed) << "the table whose thread ran the callback outlives the callback";
    DeleteClient();
    EXPECT_TRUE(c->destroyed);
}

}  // namespace
