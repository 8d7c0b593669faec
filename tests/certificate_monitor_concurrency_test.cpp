// SPDX-License-Identifier: MIT
// The threads of the certificate monitor: the checking thread's start, stop
// and wait, and a deletion that meets a renewal under way on the network
// thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "renewal_fixture.h"

namespace {

using kavro_test::ClientTest;
using kavro_test::Events;
using kavro_test::Op;
using kavro_test::P;
using kavro_test::ReadFile;
using kavro_test::Renewal;

// --- the checking thread --------------------------------------------------------

class CheckingThread : public ClientTest {
protected:
    bool Started() {
        return kavro::Locked(client, [&] { return client->state->checking.Runs(); });
    }
    std::thread::id ThreadId() {
        return kavro::Locked(client, [&] { return client->state->checking.thread.get_id(); });
    }

    // Runs `work` on a thread of its own and waits a bounded time for it.
    static bool Finishes(const std::function<void()>& work) {
        auto done = std::make_shared<Events>();
        std::thread runner([work, done] {
            work();
            done->Add("done");
        });
        bool finished = done->WaitForEvent("done", std::chrono::seconds(10));
        if (finished) {
            runner.join();
        } else {
            runner.detach();  // still blocked: the test has failed
        }
        return finished;
    }

    bool SentSomething(std::chrono::milliseconds within) {
        return logs.WaitFor(
            [](const std::vector<std::string>& lines) {
                for (const auto& line : lines) {
                    if (line.rfind("SendMessage", 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            within);
    }
};

TEST_F(CheckingThread, RunsFromCreationAndStopsOnce) {
    ASSERT_TRUE(Started());
    std::thread::id first = ThreadId();
    EXPECT_EQ(StartCertificateCheckingThread(client), 1);
    EXPECT_EQ(first, ThreadId()) << "a second thread was started";

    StopCertificateCheckingThread(client);
    EXPECT_FALSE(Started());
    EXPECT_EQ(kavro::Locked(client, [&] { return client->state->checking.state; }),
              kavro::ClientState::CheckingThread::State::Idle);
    StopCertificateCheckingThread(client);  // nothing left to stop
    EXPECT_FALSE(Started());

    // A provisioning after a deprovisioning starts it again.
    EXPECT_EQ(StartCertificateCheckingThread(client), 1);
    EXPECT_TRUE(Started());

    EXPECT_EQ(StartCertificateCheckingThread(nullptr), 0);
    StopCertificateCheckingThread(nullptr);
    EXPECT_EQ(CertificateCheckingThread(nullptr), reinterpret_cast<void*>(1));
}

TEST_F(CheckingThread, NoCheckBeforeTheFirstPeriodAndADeletionEndsTheWait) {
    // A client ready for a check in every respect: files, id, main connection.
    ASSERT_EQ(mkdir((dir / "certs").c_str(), 0700), 0);
    kavro_test::WriteFile(dir / "ca.crt", "authority");
    kavro_test::WriteFile(dir / "certs/priv_key.key", "key");
    kavro_test::WriteFile(dir / "certs/cert.crt", "certificate");
    SetClientId("abc");
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    // The thread made at creation found none of that; this one finds it all.
    StopCertificateCheckingThread(client);
    ASSERT_EQ(StartCertificateCheckingThread(client), 1);

    EXPECT_FALSE(SentSomething(std::chrono::milliseconds(300))) << "a check went out before the first period";
    KAVRO_Client* deleted = client;
    client = nullptr;
    EXPECT_TRUE(Finishes([deleted] { KAVRO_DeleteClient(deleted); })) << "the deletion waited for the period";
    EXPECT_EQ(mqtt.LastWithId("abc")->Publishes().size(), 0u);
}

TEST_F(CheckingThread, StopsOnTwoThreadsAtOnce) {
    // Deprovisioning completion and deletion may both stop it; both return
    // once it has ended.
    EXPECT_TRUE(Finishes([this] {
        std::thread other([this] { StopCertificateCheckingThread(client); });
        StopCertificateCheckingThread(client);
        other.join();
    }));
    EXPECT_FALSE(Started());
    EXPECT_EQ(StartCertificateCheckingThread(client), 1);
}

// --- a deletion while the renewal runs ------------------------------------------------

class RenewalInterrupted : public Renewal {
protected:
    // Called while the renewal connects again: a deletion starts on another
    // thread and is seen waiting for the renewal before this returns.
    static void OnLogDuringRenewal(KAVRO_Client* c, const char* line, void* parameter) {
        auto* self = static_cast<RenewalInterrupted*>(parameter);
        if (strncmp(line, "Connecting", 10) != 0 || self->started_.exchange(true)) {
            return;
        }
        self->deleter_ = std::thread([self, c] {
            KAVRO_DeleteClient(c);
            self->events.Add("deleted");
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            bool waiting = kavro::Locked(
                c, [&] { return c->state->checking.state == kavro::ClientState::CheckingThread::State::Ended; });
            if (waiting) {
                return;
            }
            std::this_thread::yield();
        }
        ADD_FAILURE() << "the deletion did not wait for the renewal under way";
    }
    std::atomic<bool> started_{false};
    std::thread deleter_;
};

TEST_F(RenewalInterrupted, DeletionWaitsForTheReconnectionAndEndsIt) {
    std::string issued = IssueFor(RequestRenewal());
    KAVRO_LogCallbackSet(client, OnLogDuringRenewal);
    Deliver(P + "renewCertificate/inbox", issued);
    EXPECT_TRUE(events.WaitForEvent("deleted")) << "the deletion did not return";
    if (deleter_.joinable()) {
        deleter_.join();
    }
    client = nullptr;
    EXPECT_EQ(mqtt.LiveTables(), 0) << "the renewal's connection outlived the client";
    EXPECT_EQ(ReadFile(CertPath()), issued);
}

}  // namespace
