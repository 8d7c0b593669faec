// SPDX-License-Identifier: MIT
// The connection's changes that span time (a renewal waiting for held
// messages, a deprovisioning's clean-session replacement, a disconnection
// waiting for the broker) met by KAVRO_Disconnect and KAVRO_DeleteClient from
// other threads, over the recording table: each change ends or is cancelled
// before the next begins.
#include <atomic>
#include <future>
#include <thread>

#include "renewal_fixture.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::FileExists;
using kavro_test::Op;
using kavro_test::P;
using kavro_test::ReadFile;

using namespace std::chrono_literals;

class Lifecycle : public kavro_test::Renewal {
protected:
    std::string Config() override { return kavro_test::DefaultConfig(dir) + extraConfig_; }
    KAVRO_Error Push(int number) { return KAVRO_ReportClientError(client, number, "numbered"); }
    // A renewal's new certificate arrives while `count` accepted messages are
    // held: its files are written and wait.
    // With `waits`, checks that the files wait (a bound of 0 may end the wait
    // before this returns).
    void RenewalWaitsFor(int count, bool waits = true) {
        issued_ = IssueFor(RequestRenewal());
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(Push(i), KAVRO_Error_Success);
        }
        Deliver(P + "renewCertificate/inbox", issued_);
        if (waits) {
            ASSERT_TRUE(FileExists(NewCertPath()));
            ASSERT_EQ(Main(), main_);
        }
    }
    // Disconnects on another thread; the future holds its result.
    std::future<KAVRO_Error> DisconnectElsewhere() {
        return std::async(std::launch::async, [this] { return KAVRO_Disconnect(client); });
    }
    size_t CountOf(const std::string& event) { return events.CountOf(event); }
    void ExpectNoConnectionRuns() {
        EXPECT_FALSE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
        size_t published = Main()->Publishes().size();
        EXPECT_EQ(Push(77), KAVRO_Error_NoConnectionToServer);
        EXPECT_EQ(Main()->Publishes().size(), published);
    }
    std::string extraConfig_;
    std::string issued_;
};

// A renewal waits for one message; KAVRO_Disconnect waits for the broker;
// the confirmation comes during that wait. The disconnection wins: no
// connection comes back, the device hears of its disconnection once, and the
// renewal's files are in place for the next connection with one report.
TEST_F(Lifecycle, AConfirmationDuringTheDisconnectionsWaitBringsNoConnectionBack) {
    RenewalWaitsFor(1);
    auto disconnected = DisconnectElsewhere();
    ASSERT_TRUE(logs.WaitForEvent("Disconnect: waiting for the broker to confirm 1 messages"))
        << ::testing::PrintToString(Logs());
    // Asked while the disconnection waits: refused, never handed over.
    size_t published = main_->Publishes().size();
    EXPECT_EQ(Push(5), KAVRO_Error_NoConnectionToServer);
    EXPECT_EQ(main_->Publishes().size(), published);
    ASSERT_TRUE(main_->FirePublish(0));
    ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(disconnected.get(), KAVRO_Error_Success);

    EXPECT_EQ(Main(), main_) << "a new connection was made after the disconnection";
    ExpectNoConnectionRuns();
    EXPECT_EQ(CountOf("OnDisconnect 0"), 1u) << ::testing::PrintToString(events.Snapshot());
    EXPECT_EQ(CountOf("Renew 0"), 1u) << ::testing::PrintToString(events.Snapshot());
    EXPECT_TRUE(ReadFile(CertPath()) == issued_) << "the new certificate is not in place";
    EXPECT_FALSE(FileExists(NewKeyPath()));
    EXPECT_FALSE(FileExists(NewCertPath()));
    ExpectDeviceCallbacks();

    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    ASSERT_NE(Main(), main_);
    Main()->FireConnect(0);
    Main()->FireSubscribe(1);
    EXPECT_EQ(events.Snapshot().back(), "OnConnect 0");
}

class SilentBroker : public Lifecycle {
protected:
    void SetUp() override {
        extraConfig_ = "MqttDisconnectTimeout 1\n";
        Lifecycle::SetUp();
    }
};

// The broker stays silent through the disconnection's wait: the renewal still
// ends with one report, its files in place, and the next connection uses them.
TEST_F(SilentBroker, ARenewalCutByTheDisconnectionStillReportsAndPutsItsFilesInPlace) {
    RenewalWaitsFor(1);
    ASSERT_EQ(KAVRO_Disconnect(client), KAVRO_Error_Success);
    EXPECT_EQ(CountOf("Renew 0"), 1u) << ::testing::PrintToString(events.Snapshot());
    EXPECT_TRUE(ReadFile(CertPath()) == issued_) << "the new certificate is not in place";
    EXPECT_FALSE(FileExists(NewKeyPath()));
    EXPECT_FALSE(FileExists(NewCertPath()));
    EXPECT_EQ(PendingKey(), "");
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    FakeConnection* next = Main();
    ASSERT_NE(next, main_);
    next->FireConnect(0);
    next->FireSubscribe(1);
    EXPECT_EQ(CountOf("Renew 0"), 1u);
    EXPECT_EQ(events.Snapshot().back(), "OnConnect 0");
}

// Fired in the middle of the clean-session replacement's set-up (the hook of
// the next table made): KAVRO_Disconnect from the device's own thread.
class DisconnectDuringTheSwap : public Lifecycle {
protected:
    static void OnDeprovision(KAVRO_Client* c, void* p) { Record(c, p, "deprovisioned"); }
};

TEST_F(DisconnectDuringTheSwap, NoCleanConnectionComesUpAfterTheDisconnectionReturned) {
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    int mid = kavro::Locked(client, [&] { return client->messageId; });
    std::future<KAVRO_Error> disconnected;
    std::atomic<bool> returnedDuringTheSwap{false};
    mqtt.OnNextCreate([&] {
        disconnected = DisconnectElsewhere();
        // On a library that lets the disconnection through now, it returns
        // before the clean connection starts.
        returnedDuringTheSwap = disconnected.wait_for(300ms) == std::future_status::ready;
    });
    ASSERT_TRUE(main_->FirePublish(mid));
    ASSERT_TRUE(disconnected.valid());
    ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(disconnected.get(), KAVRO_Error_Success);
    EXPECT_FALSE(returnedDuringTheSwap) << "the disconnection did not wait for the replacement";
    FakeConnection* clean = Main();
    ASSERT_NE(clean, main_);
    // Whatever the clean connection's loop still reports comes too late.
    clean->FireConnect(0);
    clean->FireSubscribe(1);
    EXPECT_EQ(CountOf("OnConnect 0"), 0u) << ::testing::PrintToString(events.Snapshot());
    ExpectNoConnectionRuns();
}

// A deprovisioning's replacement is the library's own business: the device
// program hears of the deprovisioning alone.
TEST_F(DisconnectDuringTheSwap, TheReplacementIsInvisible) {
    ASSERT_EQ(KAVRO_DeprovisionClientCallbackSet(client, OnDeprovision), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_DeprovisionClient(client), KAVRO_Error_Success);
    ASSERT_TRUE(main_->FirePublish(kavro::Locked(client, [&] { return client->messageId; })));
    FakeConnection* clean = Main();
    ASSERT_NE(clean, main_);
    // As libmosquitto reports the delivered disconnect of the old one.
    main_->FireDisconnect(0);
    clean->FireConnect(0);
    clean->FireSubscribe(1);
    EXPECT_EQ(events.Snapshot(), std::vector<std::string>{"deprovisioned"});
    // A later loss of the clean connection is the device program's news.
    clean->FireDisconnect(MOSQ_ERR_CONN_LOST);
    EXPECT_EQ(events.Snapshot().back(), "OnDisconnect " + std::to_string(KAVRO_Error_UnexpectedDisconnect));
}

// KAVRO_DeleteClient on one thread while another is inside KAVRO_Disconnect
// (its OnLog runs between two steps of the wait): the disconnection returns,
// and the deletion waits for it; nothing touches freed memory (ASan).
class DeleteDuringDisconnect : public Lifecycle {
protected:
    static void BlockingLog(KAVRO_Client*, const char* line, void* parameter) {
        auto* self = static_cast<DeleteDuringDisconnect*>(parameter);
        if (strncmp(line, "Disconnect: waiting", 19) != 0) {
            return;
        }
        self->inLog_ = true;
        // Until the deletion has begun, and a while longer for it to finish
        // on a library that does not wait for calls under way.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!self->deleting_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        (void)self->deleted_.wait_for(300ms);
    }
    std::atomic<bool> inLog_{false};
    std::atomic<bool> deleting_{false};
    std::shared_future<void> deleted_;
};

TEST_F(DeleteDuringDisconnect, TheDeletionWaitsForTheCallToLeave) {
    ASSERT_EQ(Push(1), KAVRO_Error_Success);
    std::promise<void> deletedPromise;
    deleted_ = deletedPromise.get_future().share();
    KAVRO_LogCallbackSet(client, BlockingLog);
    auto disconnected = DisconnectElsewhere();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!inLog_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(inLog_);
    deleting_ = true;
    KAVRO_Client* c = client;
    client = nullptr;
    EXPECT_EQ(KAVRO_DeleteClient(c), KAVRO_Error_Success);
    deletedPromise.set_value();
    ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready);
    (void)disconnected.get();
    EXPECT_EQ(mqtt.LiveTables(), 0);
}

// The renewal's bound is a timer: with nothing else happening, the old
// connection is replaced once it has passed, not at the next event.
TEST_F(Lifecycle, TheRenewalsBoundFiresByItself) {
    SetRenewalWaitLimit(std::chrono::milliseconds(0));
    std::atomic<bool> madeOnTheTestThread{false};
    const std::thread::id self = std::this_thread::get_id();
    mqtt.OnNextCreate([&] { madeOnTheTestThread = std::this_thread::get_id() == self; });
    RenewalWaitsFor(1, false);
    // No event comes: the timer alone ends the wait.
    ASSERT_TRUE(logs.WaitForEvent("Renewal: the broker has not confirmed 1 messages in time; the reconnection goes on"))
        << ::testing::PrintToString(Logs());
    ASSERT_TRUE(Settled());
    ASSERT_NE(Main(), main_) << "the bound passed without a replacement";
    EXPECT_FALSE(madeOnTheTestThread);
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 1u);
    EXPECT_TRUE(ReadFile(CertPath()) == issued_);
    Main()->FireConnect(0);
    Main()->FireSubscribe(1);
    EXPECT_EQ(CountOf("Renew 0"), 1u) << ::testing::PrintToString(events.Snapshot());
}

// Past the bound, a refused request is just refused: the replacement is the
// timer's, never run on the caller's thread.
TEST_F(Lifecycle, ARefusedRequestPastTheBoundRunsNoReplacement) {
    SetRenewalWaitLimit(std::chrono::hours(1));
    std::atomic<bool> madeOnTheTestThread{false};
    const std::thread::id self = std::this_thread::get_id();
    RenewalWaitsFor(1);
    mqtt.OnNextCreate([&] { madeOnTheTestThread = std::this_thread::get_id() == self; });
    {
        kavro::ClientLock lock(client);
        client->state->waitingRenewal.deadline = std::chrono::steady_clock::now();
    }
    (void)Push(3);
    EXPECT_FALSE(madeOnTheTestThread) << "the caller's request ran the reconnection";
}

// Two disconnections at once: the second waits for the first (or returns at
// once) and never drops what the first waits for.
TEST_F(Lifecycle, ASecondDisconnectionDropsNothingTheFirstWaitsFor) {
    ASSERT_EQ(Push(1), KAVRO_Error_Success);
    ASSERT_EQ(Push(2), KAVRO_Error_Success);
    auto first = DisconnectElsewhere();
    ASSERT_TRUE(logs.WaitForEvent("Disconnect: waiting for the broker to confirm 2 messages"));
    auto second = DisconnectElsewhere();
    (void)second.wait_for(300ms);
    ASSERT_TRUE(main_->FirePublish(0));
    ASSERT_TRUE(main_->FirePublish(0));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), KAVRO_Error_Success);
    EXPECT_EQ(second.get(), KAVRO_Error_Success);
    for (const auto& line : Logs()) {
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    }
    EXPECT_EQ(main_->CountOf(Op::Disconnect), 1u);
    EXPECT_EQ(CountOf("OnDisconnect 0"), 1u) << ::testing::PrintToString(events.Snapshot());
}

}  // namespace
