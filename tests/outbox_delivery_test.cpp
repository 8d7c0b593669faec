// SPDX-License-Identifier: MIT
// The main connection with an outbox, over the recording table: which calls
// are stored, the window fed to the MQTT library, delivery oldest first also
// by a later client, what a disconnection, a deprovisioning and another
// client id do to what waits, one client per folder, and a write that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "storage/durable_calls.h"
#include "test_support.h"

namespace {

using kavro_test::Call;
using kavro_test::ClientTest;
using kavro_test::FakeConnection;
using kavro_test::Op;

class OutboxDelivery : public ClientTest {
protected:
    std::string Config() override {
        return kavro_test::DefaultConfig(dir) + "OutboxFolder " + Folder() + "\nOutboxSyncMs 0\n" +
               "MqttDisconnectTimeout 0\n";
    }
    void SetUp() override {
        ClientTest::SetUp();
        SetClientId("abc");
    }
    std::string Folder() const { return dir / "outbox"; }

    // A main connection that the broker accepted.
    FakeConnection* Connect() {
        EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
        FakeConnection* c = mqtt.LastWithId(kavro::Locked(client, [&] { return std::string(client->clientId); }));
        EXPECT_NE(c, nullptr);
        if (c != nullptr) {
            c->FireConnect(0);
            c->FireSubscribe(1, {2});
        }
        return c;
    }
    // A later run of the device program on the same folder: this client is
    // deleted and a new one made from the same file.
    void Restart(const char* id = "abc") {
        DeleteClient();
        KAVRO_Error err = KAVRO_Error_Unknown;
        client = NewClientInternal((dir / "client.conf").c_str(), this, &err, kavro_test::RecordingMqtt::Create,
                                   kavro_test::RecordingMqtt::Destroy);
        ASSERT_EQ(err, KAVRO_Error_Success);
        ASSERT_EQ(KAVRO_LogCallbackSet(client, OnLogCapture), KAVRO_Error_Success);
        SetClientId(id);
    }
    KAVRO_Error Push(int number) { return KAVRO_ReportClientError(client, number, "numbered"); }
    static std::vector<int> Numbers(FakeConnection* c) { return kavro_test::ReportedNumbers(c); }
    // The broker confirms every publish of `c` from the `from`-th on.
    static void ConfirmAll(FakeConnection* c, size_t from = 0) {
        for (size_t i = from; i < c->Publishes().size(); ++i) {
            c->FirePublish(c->Publishes()[i].mid);
        }
    }
    static std::vector<int> Range(int first, int last) {
        std::vector<int> numbers;
        for (int i = first; i <= last; ++i) {
            numbers.push_back(i);
        }
        return numbers;
    }
    KAVRO_Stats Stats() {
        KAVRO_Stats stats{};
        EXPECT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
        return stats;
    }
    size_t LinesWith(const std::string& part) const {
        size_t count = 0;
        for (const std::string& line : Logs()) {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

// What is stored and what is not: the values and the three reports go into
// the outbox; a request that creates, changes, deletes, asks or pings goes to
// the MQTT library as before.
TEST_F(OutboxDelivery, OnlyTheValuesAndTheErrorReportsAreStored) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);  // nothing is confirmed, so nothing leaves the outbox
    KAVRO_MetricValueContainer* values = KAVRO_CreateMetricValueContainer();
    ASSERT_EQ(KAVRO_AddIntegerMetricValue(values, 7, "m1"), KAVRO_Error_Success);
    const char* ids[] = {"m1"};
    const struct {
        const char* call;
        std::function<KAVRO_Error()> send;
        bool stored;
    } cases[] = {
        {"KAVRO_PushMetricValues", [&] { return KAVRO_PushMetricValues(client, "s1", values); }, true},
        {"KAVRO_ReportClientError", [&] { return KAVRO_ReportClientError(client, 1, "e"); }, true},
        {"KAVRO_ReportSensorError", [&] { return KAVRO_ReportSensorError(client, "s1", 1, "e"); }, true},
        {"KAVRO_ReportMetricError", [&] { return KAVRO_ReportMetricError(client, "s1", "m1", 1, "e"); }, true},
        {"KAVRO_CreateSensor", [&] { return KAVRO_CreateSensor(client, "n"); }, false},
        {"KAVRO_UpdateSensor", [&] { return KAVRO_UpdateSensor(client, "s1", "n"); }, false},
        {"KAVRO_DeleteSensor", [&] { return KAVRO_DeleteSensor(client, "s1"); }, false},
        {"KAVRO_DeleteMetrics", [&] { return KAVRO_DeleteMetrics(client, "s1", ids, 1); }, false},
        {"KAVRO_ListSensors", [&] { return KAVRO_ListSensors(client); }, false},
        {"KAVRO_DescribeMetric", [&] { return KAVRO_DescribeMetric(client, "s1", "m1"); }, false},
        {"KAVRO_CheckConnection", [&] { return KAVRO_CheckConnection(client); }, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.call);
        uint64_t before = Stats().outboxRecords;
        size_t published = c->Publishes().size();
        ASSERT_EQ(k.send(), KAVRO_Error_Success);
        EXPECT_EQ(Stats().outboxRecords, before + (k.stored ? 1 : 0));
        EXPECT_EQ(c->Publishes().size(), published + 1) << "either way it goes out on the connection";
    }
    KAVRO_DestroyMetricValueContainer(values);
}

// The MQTT library gets a window of records at a time, oldest first; each
// confirmation makes room for the next, and each confirmed record leaves the
// outbox.
TEST_F(OutboxDelivery, TheLibraryIsFedAWindowOldestFirst) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    for (int i = 1; i <= 200; ++i) {
        ASSERT_EQ(Push(i), KAVRO_Error_Success) << i;
    }
    EXPECT_EQ(Numbers(c), Range(1, 64));
    EXPECT_EQ(Stats().heldInMemory, 64u);
    EXPECT_EQ(Stats().outboxRecords, 200u);
    c->FirePublish(c->Publishes()[0].mid);
    c->FirePublish(c->Publishes()[1].mid);
    EXPECT_EQ(Numbers(c), Range(1, 66));
    EXPECT_EQ(Stats().outboxRecords, 198u);
    for (size_t i = 2; i < 200; ++i) {
        c->FirePublish(c->Publishes()[i].mid);
    }
    EXPECT_EQ(Numbers(c), Range(1, 200));
    KAVRO_Stats stats = Stats();
    EXPECT_EQ(stats.outboxRecords, 0u);
    EXPECT_EQ(stats.heldInMemory, 0u);
    EXPECT_EQ(stats.accepted, 200u);
    EXPECT_EQ(stats.confirmed, 200u);
    EXPECT_EQ(stats.resentAfterRestart, 0u);
    EXPECT_GE(stats.syncs, 1u);
}

// Accepted while connecting or lost means stored; it goes out, oldest first,
// once the broker has accepted the connection.
TEST_F(OutboxDelivery, WhatIsStoredOfflineGoesOutOnceConnected) {
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    FakeConnection* c = mqtt.LastWithId("abc");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(Push(1), KAVRO_Error_Success);
    EXPECT_TRUE(c->Publishes().empty()) << "nothing is fed before the broker accepts the connection";
    c->FireConnect(0);
    EXPECT_EQ(Numbers(c), Range(1, 1));
    c->FireDisconnect(7);
    ASSERT_EQ(Push(2), KAVRO_Error_Success);
    ASSERT_EQ(Push(3), KAVRO_Error_Success);
    EXPECT_EQ(Numbers(c), Range(1, 1)) << "record 1 is the MQTT library's to send again";
    c->FireConnect(0);
    EXPECT_EQ(Numbers(c), Range(1, 3));
}

// KAVRO_Disconnect's bound and the deletion leave what is unconfirmed in the
// outbox: the next connection, and a later client on the folder, send it
// again from the oldest, before anything newer.
TEST_F(OutboxDelivery, WhatIsUnconfirmedWaitsForTheNextConnectionAndTheNextRun) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(Push(i), KAVRO_Error_Success);
    }
    c->FirePublish(c->Publishes()[0].mid);
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(LinesWith("4 stored records were not confirmed by the broker and stay in the outbox"), 1u)
        << testing::PrintToString(Logs());
    EXPECT_EQ(Stats().outboxRecords, 4u);

    FakeConnection* again = Connect();
    ASSERT_NE(again, c);
    EXPECT_EQ(Numbers(again), Range(2, 5));
    again->FirePublish(again->Publishes()[0].mid);

    Restart();
    ASSERT_EQ(Stats().outboxRecords, 0u) << "the outbox is opened by KAVRO_Connect";
    FakeConnection* next = mqtt.LastWithId("abc");
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    next = mqtt.LastWithId("abc");
    ASSERT_NE(next, again);
    EXPECT_EQ(Stats().outboxRecords, 3u);
    ASSERT_EQ(Push(6), KAVRO_Error_Success);
    next->FireConnect(0);
    EXPECT_EQ(Numbers(next), Range(3, 6));
    ConfirmAll(next);
    KAVRO_Stats stats = Stats();
    EXPECT_EQ(stats.resentAfterRestart, 3u);
    EXPECT_EQ(stats.outboxRecords, 0u);
}

// One client per folder: a second one is refused by its KAVRO_Connect, with
// the folder named, before it makes a connection.
TEST_F(OutboxDelivery, ASecondClientOnTheFolderIsRefused) {
    ASSERT_NE(Connect(), nullptr);
    KAVRO_Error err = KAVRO_Error_Unknown;
    kavro_test::Events secondLogs;
    KAVRO_Client* second = NewClientInternal((dir / "client.conf").c_str(), &secondLogs, &err,
                                             kavro_test::RecordingMqtt::Create, kavro_test::RecordingMqtt::Destroy);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(KAVRO_LogCallbackSet(second, [](KAVRO_Client*, const char* line,
                                              void* logs) { static_cast<kavro_test::Events*>(logs)->Add(line); }),
              KAVRO_Error_Success);
    {
        kavro::ClientLock lock(second);
        second->clientId = strdup("abc");
    }
    size_t tables = mqtt.Connections().size();
    EXPECT_EQ(KAVRO_Connect(second), KAVRO_Error_Busy);
    EXPECT_EQ(mqtt.Connections().size(), tables) << "no connection was made";
    bool named = false;
    for (const std::string& line : secondLogs.Snapshot()) {
        named = named || line.find(Folder()) != std::string::npos;
    }
    EXPECT_TRUE(named) << testing::PrintToString(secondLogs.Snapshot());
    EXPECT_EQ(KAVRO_PushMetricValues(second, "s", nullptr), KAVRO_Error_InvalidArguments);
    EXPECT_EQ(KAVRO_ReportClientError(second, 1, "x"), KAVRO_Error_NoConnectionToServer);
    EXPECT_EQ(KAVRO_DeleteClient(second), KAVRO_Error_Success);
}

// Records accepted under another client id are set aside, never sent under
// the new one.
TEST_F(OutboxDelivery, RecordsOfAnotherIdAreSetAside) {
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    ASSERT_EQ(Push(1), KAVRO_Error_Success);
    ASSERT_EQ(Push(2), KAVRO_Error_Success);
    Restart("xyz");
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(Push(3), KAVRO_Error_Success);
    EXPECT_EQ(Numbers(c), Range(3, 3));
    for (const Call& call : c->Publishes()) {
        EXPECT_EQ(call.topic.find("/abc/"), std::string::npos) << call.topic;
    }
    EXPECT_GE(LinesWith("abc"), 1u) << "a warning names the id set aside: " << testing::PrintToString(Logs());
}

// What the admission refuses without an outbox stays refused, with the same
// codes, and nothing is stored.
TEST_F(OutboxDelivery, TheAdmissionsRefusalsStay) {
    EXPECT_EQ(Push(1), KAVRO_Error_NoConnectionToServer) << "before KAVRO_Connect";
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(Push(2), KAVRO_Error_NoConnectionToServer) << "after KAVRO_Disconnect";
    c = Connect();
    {
        kavro::ClientLock lock(client);
        ASSERT_TRUE(kavro::SetPhaseLocked(client, kavro::Phase::ReplacingForRenewal));
    }
    EXPECT_EQ(Push(4), KAVRO_Error_Busy) << "a renewal's replacement";
    {
        kavro::ClientLock lock(client);
        ASSERT_TRUE(kavro::SetPhaseLocked(client, kavro::Phase::Open));
    }
    EXPECT_EQ(Stats().outboxRecords, 0u);
    EXPECT_EQ(Stats().refusedBusy, 1u);
}

// A full outbox refuses with Busy and drops nothing; a write that fails
// refuses with the outbox's own code and a line naming the folder and the
// system's reason; what was stored before is delivered either way.
class SmallOutbox : public OutboxDelivery {
protected:
    std::string Config() override { return OutboxDelivery::Config() + "OutboxLimit 1048576\n"; }
};

TEST_F(SmallOutbox, AFullOrFailingOutboxRefusesAndKeepsWhatItHolds) {
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    ASSERT_EQ(Push(1), KAVRO_Error_Success);

    kavro::DurableCalls saved = kavro::TheDurableCalls();
    kavro::TheDurableCalls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    KAVRO_Error failed = Push(2);
    kavro::TheDurableCalls() = saved;
    EXPECT_EQ(failed, KAVRO_Error_OutboxWrite);
    EXPECT_GE(LinesWith(Folder()), 1u) << testing::PrintToString(Logs());
    EXPECT_GE(LinesWith("No space left on device"), 1u) << testing::PrintToString(Logs());
    EXPECT_GE(Stats().outboxWriteErrors, 1u);

    const std::string big(200 * 1024, 'x');
    KAVRO_Error err = KAVRO_Error_Success;
    int stored = 0;
    while ((err = KAVRO_ReportClientError(client, 100 + stored, big.c_str())) == KAVRO_Error_Success) {
        ASSERT_LT(++stored, 64) << "a 1 MiB outbox took more than it can hold";
    }
    EXPECT_EQ(err, KAVRO_Error_Busy);
    EXPECT_GE(Stats().refusedBusy, 1u);
    c->SetResult(Op::Publish, MOSQ_ERR_SUCCESS);
    c->FireDisconnect(7);
    c->FireConnect(0);
    ConfirmAll(c);
    std::vector<int> numbers = Numbers(c);
    ASSERT_GE(numbers.size(), 2u);
    EXPECT_EQ(numbers[0], 1) << "record 1 went out first, and again after the loss";
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 2), 0) << "the refused record was never sent";
    EXPECT_EQ(Stats().outboxRecords, 0u);
}

// A completed deprovisioning empties the outbox: nothing of the deleted
// identity goes out later.
TEST_F(OutboxDelivery, ACompletedDeprovisioningEmptiesIt) {
    ASSERT_EQ(mkdir((dir / "certs").c_str(), 0700), 0);
    kavro_test::WriteFile(dir / "certs/priv_key.key", "key");
    kavro_test::WriteFile(dir / "certs/cert.crt", "certificate");
    FakeConnection* c = Connect();
    ASSERT_NE(c, nullptr);
    c->SetResult(Op::Publish, MOSQ_ERR_NO_CONN);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(Push(i), KAVRO_Error_Success);
    }
    c->SetResult(Op::Publish, MOSQ_ERR_SUCCESS);
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, [](KAVRO_Client*, void*) {}), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    c->FirePublish(c->Publishes().back().mid);
    EXPECT_EQ(Stats().outboxRecords, 0u);
    Restart();
    FakeConnection* next = Connect();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Numbers(next).empty());
}

}  // namespace
