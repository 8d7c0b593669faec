// SPDX-License-Identifier: MIT
// Rules of the lifecycle that only a particular order of events shows: a
// renewal's connection closed before its outcome, the clean session's failed
// first attempt, a disconnection without a wait or without a link, a call of
// the phase's own thread, a call during the deletion's stop, and the count of
// a table whose start failed. Each test fails when its rule is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "flows/renewal.h"
#include "renewal_fixture.h"
#include "transport/mqtt_results.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::P;
using kavro_test::Renewal;

// Waits a bounded time for `result`; a call that waits for itself is reported
// and ends the run, since nothing can let it go.
template <typename T>
T Within(std::future<T>& result, const char* what) {
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << what << " has not returned after 10 s";
        fprintf(stderr, "%s waits for good; the test cannot go on\n", what);
        _Exit(1);
    }
    return result.get();
}

size_t Count(const std::vector<std::string>& seen, const std::string& what) {
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), what));
}

using Rules = Renewal;

// The renewal's report comes with its new connection's first outcome; a
// connection closed before any outcome still owes it: the files are in place.
TEST_F(Rules, ARenewalsConnectionClosedBeforeItsOutcomeReportsTheRenewalOnce) {
    Deliver(P + "renewCertificate/inbox", IssueFor(RequestRenewal()));
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    ASSERT_TRUE(events.Snapshot().empty()) << "reported before the new connection's outcome";
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"Renew 0", "OnDisconnect 0"}));
    // A late outcome of the closed connection tells nothing more.
    renewed->FireConnect(0);
    renewed->FireSubscribe(1);
    EXPECT_EQ(Count(events.Snapshot(), "Renew 0"), 1u);
}

kavro::Phase PhaseOf(KAVRO_Client* client) {
    return kavro::Locked(client, [&] { return client->state->life.phase; });
}

// Between the replacement and its new connection's first outcome the renewal
// has a phase of its own, which takes requests as Open does; the outcome ends
// it, and later outcomes are the device program's.
TEST_F(Rules, TheRenewalsNewConnectionIsAPhaseUntilItsFirstOutcome) {
    Deliver(P + "renewCertificate/inbox", IssueFor(RequestRenewal()));
    FakeConnection* renewed = Main();
    ASSERT_NE(renewed, main_);
    EXPECT_EQ(PhaseOf(client), kavro::Phase::RenewalConnecting);
    EXPECT_EQ(KAVRO_CheckConnection(client), KAVRO_Error_Success) << "a request is refused while the renewal connects";
    ASSERT_TRUE(renewed->FireConnect(0));
    ASSERT_TRUE(renewed->FireSubscribe(1));
    EXPECT_EQ(PhaseOf(client), kavro::Phase::Open);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    ASSERT_TRUE(renewed->FireDisconnect(7));
    ASSERT_TRUE(renewed->FireConnect(3));
    EXPECT_EQ(Count(events.Snapshot(), "Renew 0"), 1u);
    EXPECT_EQ(Count(events.Snapshot(), "OnConnect " + std::to_string(kavro::RefusalToError(3))), 1u)
        << ::testing::PrintToString(events.Snapshot());
}

// The new connection may answer before the replacement has returned (its
// network thread runs at once): the renewal is told then, and its phase ends
// with the replacement, not later.
TEST_F(Rules, AnOutcomeBeforeTheReplacementHasReturnedEndsTheRenewalWithIt) {
    std::string request = RequestRenewal();
    mqtt.OnNext(Op::LoopStart, [&] {
        FakeConnection* renewed = mqtt.Last();
        renewed->FireConnect(0);
        renewed->FireSubscribe(1);
    });
    Deliver(P + "renewCertificate/inbox", IssueFor(request));
    ASSERT_NE(Main(), main_);
    EXPECT_EQ(PhaseOf(client), kavro::Phase::Open);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    // The next renewal owes nothing to this one.
    main_ = Main();
    Deliver(P + "renewCertificate/inbox", IssueFor(RequestRenewal()));
    ASSERT_TRUE(Main()->FireConnect(0));
    ASSERT_TRUE(Main()->FireSubscribe(1));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{"Renew 0", "Renew 0"}));
}

// Whatever takes the renewal's connection over before its outcome tells the
// renewal done (its files are in place), once; the connection's late outcome
// tells the renewal nothing more. (KAVRO_Disconnect: the first test above.)
enum class TakeOver { AnotherRenewal, TheDeletion, ADeprovisioning };

class TakingOverTheRenewal : public Renewal, public ::testing::WithParamInterface<TakeOver> {};

TEST_P(TakingOverTheRenewal, TellsItDoneOnce) {
    Deliver(P + "renewCertificate/inbox", IssueFor(RequestRenewal()));
    FakeConnection* renewed = Main();
    ASSERT_EQ(PhaseOf(client), kavro::Phase::RenewalConnecting);
    switch (GetParam()) {
        case TakeOver::AnotherRenewal: Deliver(P + "renewCertificate/inbox", IssueFor(RequestRenewal())); break;
        case TakeOver::TheDeletion:
            EXPECT_EQ(KAVRO_DeleteClient(client), KAVRO_Error_Success);
            client = nullptr;
            break;
        case TakeOver::ADeprovisioning: kavro::DropPendingRenewal(client); break;
    }
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"Renew 0"});
    if (client == nullptr) {
        return;
    }
    EXPECT_NE(PhaseOf(client), kavro::Phase::ReplacingForRenewal);
    renewed->FireConnect(0);
    renewed->FireSubscribe(1);
    EXPECT_EQ(Count(events.Snapshot(), "Renew 0"), 1u) << ::testing::PrintToString(events.Snapshot());
}

std::string NameOf(const ::testing::TestParamInfo<TakeOver>& info) {
    switch (info.param) {
        case TakeOver::AnotherRenewal: return "AnotherRenewal";
        case TakeOver::TheDeletion: return "TheDeletion";
        case TakeOver::ADeprovisioning: return "ADeprovisioning";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Rules, TakingOverTheRenewal,
                         ::testing::Values(TakeOver::AnotherRenewal, TakeOver::TheDeletion, TakeOver::ADeprovisioning),
                         NameOf);

// The deprovisioning's clean connection succeeds unseen; its failure is the
// device program's news like any other.
TEST_F(Rules, TheCleanSessionsFailedFirstAttemptReachesOnConnect) {
    const int mid = Deprovision();
    ASSERT_TRUE(main_->FirePublish(mid));
    FakeConnection* clean = Main();
    ASSERT_NE(clean, main_);
    ASSERT_EQ(clean->cleanSession, 1);
    events.Clear();
    ASSERT_TRUE(clean->FireConnect(2));
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"OnConnect " + std::to_string(kavro::RefusalToError(2))});
}

TEST_F(Rules, TheCleanSessionsSuccessIsNotTold) {
    const int mid = Deprovision();
    ASSERT_TRUE(main_->FirePublish(mid));
    FakeConnection* clean = Main();
    ASSERT_NE(clean, main_);
    events.Clear();
    ASSERT_TRUE(clean->FireConnect(0));
    ASSERT_TRUE(clean->FireSubscribe(1));
    EXPECT_TRUE(events.Snapshot().empty()) << ::testing::PrintToString(events.Snapshot());
}

// Only a disconnection of a running link is told: the second finds none.
TEST_F(Rules, ConnectDisconnectDisconnectTellsOneDisconnection) {
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"OnDisconnect 0"});
}

// A call of the thread that runs the phase, from inside it (here an OnLog
// line of KAVRO_Connect's set-up), is refused rather than waiting for itself.
class OwnThread : public Renewal {
protected:
    static void DisconnectFromTheLog(KAVRO_Client* c, const char* line, void* parameter) {
        auto* self = static_cast<OwnThread*>(parameter);
        self->logs.Add(line);
        if (std::string(line).rfind("Connecting: ", 0) == 0) {
            self->fromInside_ = KAVRO_Disconnect(c);
        }
    }
    KAVRO_Error fromInside_ = KAVRO_Error_Unknown;
};

TEST_F(OwnThread, KAVRO_DisconnectInsideKAVRO_ConnectIsBusy) {
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_LogCallbackSet(client, DisconnectFromTheLog), KAVRO_Error_Success);
    auto connected = std::async(std::launch::async, [&] { return KAVRO_Connect(client); });
    EXPECT_EQ(Within(connected, "KAVRO_Connect"), KAVRO_Error_Success);
    EXPECT_EQ(fromInside_, KAVRO_Error_Busy);
}

// Once the deletion has begun no exported call gets in: here a KAVRO_Connect
// from another thread while the deletion stops the main connection's loop.
TEST_F(Rules, KAVRO_ConnectDuringTheDeletionsStopIsRefusedAtTheDoor) {
    KAVRO_Client* deleted = client;
    KAVRO_Error during = KAVRO_Error_Unknown;
    mqtt.OnNext(Op::LoopStop, [&] {
        std::thread other([&] { during = KAVRO_Connect(deleted); });
        other.join();
    });
    DeleteClient();
    EXPECT_EQ(during, KAVRO_Error_Busy);
    EXPECT_EQ(Count(Logs(), "KAVRO_Connect: the client is being deleted"), 1u) << ::testing::PrintToString(Logs());
}

// MqttDisconnectTimeout 0: what is held is dropped at once, and said.
class NoDisconnectWait : public Renewal {
protected:
    std::string Config() override { return kavro_test::DefaultConfig(dir) + "MqttDisconnectTimeout 0\n"; }
};

TEST_F(NoDisconnectWait, KAVRO_DisconnectDropsWhatIsHeldWithoutWaiting) {
    ASSERT_EQ(KAVRO_ReportClientError(client, 1, "held"), KAVRO_Error_Success);
    // No confirmation ever comes: a wait would last its whole bound.
    auto disconnected = std::async(std::launch::async, [&] { return KAVRO_Disconnect(client); });
    ASSERT_EQ(disconnected.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "KAVRO_Disconnect waited for a confirmation";
    EXPECT_EQ(disconnected.get(), KAVRO_Error_Success);
    EXPECT_EQ(Count(Logs(), "Disconnect: 1 accepted messages were not confirmed by the broker and are dropped"), 1u)
        << ::testing::PrintToString(Logs());
}

// A message accepted while the connection was connecting, on a table whose
// loop then failed to start, goes with that table: the next connection
// drops it (logged) and has the whole queue.
class SmallQueue : public Renewal {
protected:
    std::string Config() override { return kavro_test::DefaultConfig(dir) + "MqttQueueLimit 3\n"; }
};

TEST_F(SmallQueue, ATableWhoseLoopFailedToStartTakesItsCountAlong) {
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    mqtt.OnNext(Op::LoopStart,
                [&] { EXPECT_EQ(KAVRO_ReportClientError(client, 0, "while connecting"), KAVRO_Error_Success); });
    mqtt.SetResult(Op::LoopStart, MOSQ_ERR_INVAL);
    ASSERT_NE(KAVRO_Connect(client), KAVRO_Error_Success);
    mqtt.SetResult(Op::LoopStart, MOSQ_ERR_SUCCESS);
    logs.Clear();
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    EXPECT_EQ(Count(Logs(), "Disconnect: 1 accepted messages were not confirmed by the broker and are dropped"), 1u)
        << ::testing::PrintToString(Logs());
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(KAVRO_ReportClientError(client, i, "on the next connection"), KAVRO_Error_Success) << i;
    }
    EXPECT_EQ(KAVRO_ReportClientError(client, 4, "past the limit"), KAVRO_Error_Busy);
}

}  // namespace
