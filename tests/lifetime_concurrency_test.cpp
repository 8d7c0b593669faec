// SPDX-License-Identifier: MIT
// Lifetime across threads: calls that overlap on the device program's threads
// and the library's own, a deletion that meets a callback which connects, and
// device callbacks that must not run under a lock of the library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provisioning_fixture.h"

namespace {

using kavro_test::FakeConnection;
using kavro_test::Op;
using kavro_test::ProvisioningTest;
using kavro_test::RecordingMqtt;
using namespace std::chrono_literals;

std::mutex lateMutex;
std::vector<std::thread> late;

// Runs `work` on a thread of its own and waits for it, at most `limit`. A
// thread that did not end in time waits for the caller (for a lock that the
// caller holds, for instance): it is kept in `late` and joined once the
// caller has let go, at the end of the test.
template <typename Work>
bool RunsWithin(Work work, std::chrono::seconds limit, const char* what) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " waited for the calling thread";
        std::lock_guard<std::mutex> lock(lateMutex);
        late.push_back(std::move(thread));
        return false;
    }
    thread.join();
    return true;
}

void JoinLateThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(lateMutex);
        threads.swap(late);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// --- two KAVRO_Connect calls at once ------------------------------------------------

// The second call comes while the first is still setting up its table (the
// renewal's reconnection on the network thread and the device program's own
// call, or two device threads).
class OverlappingConnects : public ProvisioningTest {
protected:
    void SetUp() override {
        ProvisioningTest::SetUp();
        current = this;
        SetClientId("device-1");
        client->createMosquittoClientFunction = Create;
    }
    void TearDown() override {
        JoinLateThreads();
        ProvisioningTest::TearDown();
        current = nullptr;
    }

    static MosquittoInterface* Create(MosquittoInterface* given, const char* id, int cleanSession, void* parameter) {
        MosquittoInterface* table = RecordingMqtt::Create(given, id, cleanSession, parameter);
        if (table != nullptr && current->tablesMade++ == 0) {
            recordedDelaySet = table->mosquittoReconnectDelaySetFunction;
            table->mosquittoReconnectDelaySetFunction = DelaySet;
        }
        return table;
    }
    // The first set-up step of the first table: the other call comes now.
    static int DelaySet(MosquittoInterface* table, unsigned int delay, unsigned int delayMax, int backoff) {
        int result = recordedDelaySet(table, delay, delayMax, backoff);
        RunsWithin([] { current->second = KAVRO_Connect(current->client); }, 10s, "the second KAVRO_Connect");
        return result;
    }

    static OverlappingConnects* current;
    static MosquittoReconnectDelaySetFunction recordedDelaySet;
    int tablesMade = 0;
    KAVRO_Error second = KAVRO_Error_Unknown;
};

OverlappingConnects* OverlappingConnects::current = nullptr;
MosquittoReconnectDelaySetFunction OverlappingConnects::recordedDelaySet = nullptr;

TEST_F(OverlappingConnects, TheSecondCallIsBusyAndTheFirstTableStaysWhole) {
    EXPECT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    EXPECT_EQ(second, KAVRO_Error_Busy);
    EXPECT_EQ(tablesMade, 1);
    FakeConnection* c = mqtt.LastWithId("device-1");
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->destroyed);
    EXPECT_EQ(c->CountOf(Op::LoopStart), 1u);
    EXPECT_TRUE(kavro::Locked(client, [&] { return kavro::LoopRunsLocked(client, kavro::Link::Main); }));
}

// --- deletion while OnProvisionClient connects ------------------------------------------

// KAVRO_DeleteClient joins the provisioning thread while that thread reports
// the certificate, and the device program's OnProvisionClient calls
// KAVRO_Connect (as the library allows). Whatever that call gets, no
// connection outlives the client.
class DeleteMeetsAConnect : public ProvisioningTest {
protected:
    void SetUp() override {
        ProvisioningTest::SetUp();
        current = this;
        provision = Start();
        ASSERT_NE(provision, nullptr);
        ASSERT_TRUE(provision->FireConnect(0));
        certificate = CertificateForKeyOnDisk("device-17");
        topic = "/certBack/" + PendingDigest();
        recordedLoopStop = provision->table->mosquittoLoopStopFunction;
        provision->table->mosquittoLoopStopFunction = LoopStop;
        onProvision = [this](KAVRO_Error) { connected = KAVRO_Connect(client); };
    }
    void TearDown() override {
        JoinLateThreads();
        ProvisioningTest::TearDown();
        current = nullptr;
    }

    // The graceful stop joins the provisioning thread, which is just then
    // handling the reply.
    static int LoopStop(MosquittoInterface* table, int force) {
        int result = recordedLoopStop(table, force);
        RunsWithin(
            [] {
                kavro::MarkNetworkThread();
                current->provision->FireMessage(current->topic, current->certificate);
            },
            10s, "the provisioning thread");
        return result;
    }

    static DeleteMeetsAConnect* current;
    static MosquittoLoopStopFunction recordedLoopStop;
    FakeConnection* provision = nullptr;
    std::string certificate, topic;
    KAVRO_Error connected = KAVRO_Error_Unknown;
};

DeleteMeetsAConnect* DeleteMeetsAConnect::current = nullptr;
MosquittoLoopStopFunction DeleteMeetsAConnect::recordedLoopStop = nullptr;

TEST_F(DeleteMeetsAConnect, NoConnectionOutlivesTheClient) {
    DeleteClient();
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{Event(KAVRO_Error_Success)}));
    EXPECT_EQ(mqtt.LiveTables(), 0) << "a connection made during the deletion outlived the client";
    EXPECT_EQ(connected, KAVRO_Error_Busy);
    for (FakeConnection* c : mqtt.Connections()) {
        if (c->CountOf(Op::LoopStart) > 0) {
            EXPECT_GT(c->CountOf(Op::LoopStop), 0u) << "a loop of " << c->id.value_or("(null)") << " was not stopped";
        }
    }
}

// --- device callbacks and the provisioning locks ---------------------------------------

// A failed write logs through OnLog. Under the provisioning locks, a reply
// that the provisioning thread handles meanwhile would wait for the log
// callback, and a log callback that waits for that thread (for a report it
// expects, say) would never return.
class CallbacksOutsideLocks : public ProvisioningTest {
protected:
    void SetUp() override {
        ProvisioningTest::SetUp();
        ASSERT_EQ(KAVRO_LogCallbackSet(client, OnLog), KAVRO_Error_Success);
    }
    void TearDown() override {
        JoinLateThreads();
        ProvisioningTest::TearDown();
    }

    // On the first failure line, a reply is handled on another thread while
    // this log callback waits for it.
    static void OnLog(KAVRO_Client* c, const char* line, void* parameter) {
        auto* self = static_cast<CallbacksOutsideLocks*>(parameter);
        self->logs.Add(line);
        if (std::string(line).rfind("WriteCertificateFile failed", 0) != 0 || self->failuresSeen++ > 0) {
            return;
        }
        self->replyHandled =
            RunsWithin([c] { kavro_test::HandleStaleReply(c); }, 10s, "a reply handled on the provisioning thread");
    }

    int failuresSeen = 0;
    bool replyHandled = false;
};

TEST_F(CallbacksOutsideLocks, AFailedKeyWriteLogsOutsideTheLocks) {
    WriteAuthority();
    kavro_test::WriteFile(dir / "certs", "a file where the folder belongs");
    EXPECT_EQ(KAVRO_ProvisionClient(client), KAVRO_Error_CreatePrivateKey);
    EXPECT_EQ(failuresSeen, 1);
    EXPECT_TRUE(replyHandled);
}

TEST_F(CallbacksOutsideLocks, AFailedCertificateWriteLogsOutsideTheLocks) {
    FakeConnection* c = Start();
    ASSERT_TRUE(c->FireConnect(0));
    // A folder where the certificate file belongs: the write cannot take its name.
    ASSERT_EQ(mkdir((dir / "certs/cert.crt").c_str(), 0700), 0);
    ASSERT_TRUE(c->FireMessage("/certBack/" + PendingDigest(), CertificateForKeyOnDisk("device-17")));
    EXPECT_EQ(events.Snapshot(), (std::vector<std::string>{Event(KAVRO_Error_CreateCertificate)}));
    EXPECT_EQ(failuresSeen, 1);
    EXPECT_TRUE(replyHandled);
}

// A deletion that begins while KAVRO_ProvisionClient sets the provisioning
// connection up is found under the start lock; the line that says so must
// reach OnLog once that lock is released, or another provisioning call would
// wait for the log callback.
TEST_F(ProvisioningTest, ADeletionMetDuringTheSetUpIsLoggedOutsideTheStartLock) {
    static std::atomic<int> lines{0};
    static std::atomic<int> underLock{0};
    lines = 0;
    underLock = 0;
    ASSERT_EQ(KAVRO_LogCallbackSet(client,
                                   [](KAVRO_Client* c, const char* line, void*) {
                                       if (std::string(line) != "KAVRO_ProvisionClient: the client is being deleted") {
                                           return;
                                       }
                                       lines++;
                                       if (kavro_test::HeldThroughout(c->state->startLock)) {
                                           underLock++;
                                       }
                                   }),
              KAVRO_Error_Success);
    WriteAuthority();
    mqtt.OnNextCreate([this] {
        kavro::ClientLock lock(client);
        (void)kavro::SetPhaseLocked(client, kavro::Phase::Ending);
    });
    EXPECT_EQ(ProvisionClientInternal(client, nullptr), KAVRO_Error_Busy);
    EXPECT_EQ(lines.load(), 1);
    EXPECT_EQ(underLock.load(), 0);
}

}  // namespace
