// SPDX-License-Identifier: MIT
// The threads of the certificate monitor: a client's checks' start, stop and
// wait, the one checking thread that serves every client, and a deletion
// that meets a renewal under way on the network thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/checker.h"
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
    // The process-wide checking thread's.
    static std::thread::id ThreadId() { return kavro::CheckerThreadId(); }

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

// --- one checking thread for the whole process -----------------------------------

size_t ThreadsOfThisProcess() {
    size_t n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(tasks)) {
            n += e->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return n;
}

// Waits (bounded) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Whether the thread `tid` of this process sleeps (waits) now.
bool Sleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

class SharedCheckingThread : public CheckingThread {
protected:
    KAVRO_Client* NewClient(void* parameter = nullptr) {
        const std::string path = dir / "client.conf";
        KAVRO_Error err = KAVRO_Error_Unknown;
        KAVRO_Client* made = NewClientInternal(path.c_str(), parameter, &err, kavro_test::RecordingMqtt::Create,
                                               kavro_test::RecordingMqtt::Destroy);
        EXPECT_EQ(err, KAVRO_Error_Success);
        return made;
    }
    static bool Runs(KAVRO_Client* c) {
        return kavro::Locked(c, [&] { return c->state->checking.Runs(); });
    }
    // Makes the client's check cycle due now.
    static void CheckNow(KAVRO_Client* c) {
        kavro::ClientLock lock(c);
        c->state->checking.nextCheck = std::chrono::steady_clock::now();
        kavro::ScheduleChecksLocked(c);
    }
};

TEST_F(SharedCheckingThread, OneThreadChecksEveryClientAndIsJoinedWithTheLast) {
    // The fixture's client started and ended the thread once (ThreadSanitizer
    // starts a thread of its own at the first one and keeps it).
    DeleteClient();
    ASSERT_TRUE(Eventually([] { return kavro::CheckerThreadId() == std::thread::id(); }));
    const size_t before = ThreadsOfThisProcess();
    std::vector<KAVRO_Client*> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(NewClient());
        ASSERT_NE(clients.back(), nullptr);
        EXPECT_TRUE(Runs(clients.back()));
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "a checking thread per client, or none";
    // Every client's cycle is served by that one thread.
    for (KAVRO_Client* c : clients) {
        CheckNow(c);
    }
    for (KAVRO_Client* c : clients) {
        EXPECT_TRUE(Eventually([&] {
            return kavro::Locked(c, [&] {
                return c->state->checking.nextCheck > std::chrono::steady_clock::now() + std::chrono::hours(1);
            });
        })) << "a client's due cycle never ran";
    }
    const std::thread::id shared = kavro::CheckerThreadId();
    for (size_t i = 0; i + 1 < clients.size(); ++i) {
        EXPECT_EQ(KAVRO_DeleteClient(clients[i]), KAVRO_Error_Success);
    }
    EXPECT_EQ(kavro::CheckerThreadId(), shared) << "the thread ended before the last client";
    EXPECT_EQ(KAVRO_DeleteClient(clients.back()), KAVRO_Error_Success);
    EXPECT_EQ(kavro::CheckerThreadId(), std::thread::id()) << "the last client's stop left the thread running";
    EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() == before; })) << "the thread outlived its clients";
}

// A check that blocks (here a log callback of the device program that waits)
// holds up the other clients' checks, but never another client's stop or
// deletion; a stop and a start from inside the blocked check's own work do
// not wait for themselves.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopInside = true;  // a stop and a start from inside the check
    bool entered = false;
    bool open = false;
    int startedInside = -1;
};

void BlockingLog(KAVRO_Client* c, const char*, void* parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    if (std::this_thread::get_id() != kavro::CheckerThreadId()) {
        return;
    }
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (gate->entered) {
        return;
    }
    int started = -1;
    if (gate->stopInside) {
        lock.unlock();
        StopCertificateCheckingThread(c);
        started = StartCertificateCheckingThread(c);
        lock.lock();
    }
    gate->startedInside = started;
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
}

TEST_F(SharedCheckingThread, AStopWaitsForNoOtherClientsCheck) {
    Gate gate;
    KAVRO_Client* blocked = NewClient(&gate);
    ASSERT_NE(blocked, nullptr);
    ASSERT_EQ(KAVRO_LogCallbackSet(blocked, BlockingLog), KAVRO_Error_Success);
    // Without files the cycle fails, and its failure is logged.
    CheckNow(blocked);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }))
            << "the blocked client's check never ran (or its own stop waited for itself)";
    }
    EXPECT_EQ(gate.startedInside, 1);
    EXPECT_TRUE(Runs(blocked));

    EXPECT_TRUE(Finishes([this] { StopCertificateCheckingThread(client); })) << "the stop waited for another client";
    EXPECT_EQ(StartCertificateCheckingThread(client), 1);
    KAVRO_Client* other = client;
    client = nullptr;
    EXPECT_TRUE(Finishes([other] { EXPECT_EQ(KAVRO_DeleteClient(other), KAVRO_Error_Success); }))
        << "the deletion waited for another client's check";

    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    EXPECT_EQ(KAVRO_DeleteClient(blocked), KAVRO_Error_Success);
}

// A stop waits for the client's check under way, and a start on another
// thread meanwhile waits for that stop: it comes back running, not refused.
TEST_F(SharedCheckingThread, AStartWaitsForAStopUnderWayOnAnotherThread) {
    Gate gate;
    gate.stopInside = false;
    KAVRO_Client* blocked = NewClient(&gate);
    ASSERT_NE(blocked, nullptr);
    ASSERT_EQ(KAVRO_LogCallbackSet(blocked, BlockingLog), KAVRO_Error_Success);
    CheckNow(blocked);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    std::thread stopper([blocked] { StopCertificateCheckingThread(blocked); });
    const bool stopping = Eventually([&] {
        return kavro::Locked(blocked, [&] {
            return blocked->state->checking.state == kavro::ClientState::CheckingThread::State::Stopping;
        });
    });
    std::atomic<int> started{-1};
    std::atomic<pid_t> starterTid{0};
    std::thread starter([&] {
        starterTid = static_cast<pid_t>(syscall(SYS_gettid));
        started = StartCertificateCheckingThread(blocked);
    });
    // The gate opens once the start has returned (refused: it did not wait)
    // or its thread sleeps (waiting for the stop).
    EXPECT_TRUE(Eventually([&] { return started != -1 || (starterTid != 0 && Sleeps(starterTid)); }));
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    stopper.join();
    starter.join();
    EXPECT_TRUE(stopping) << "the stop did not wait for the check under way";
    EXPECT_EQ(started.load(), 1) << "the start did not wait for the stop under way";
    EXPECT_TRUE(Runs(blocked));
    EXPECT_EQ(KAVRO_DeleteClient(blocked), KAVRO_Error_Success);
}

// A child of fork() has none of the parent's threads: its clients are deleted
// without waiting for (or joining) the parent's checking thread, and a client
// it makes has its checks served by a thread of its own.
TEST_F(SharedCheckingThread, AChildOfForkHasACheckingThreadOfItsOwn) {
    ASSERT_NE(kavro::CheckerThreadId(), std::thread::id());
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (KAVRO_DeleteClient(client) != KAVRO_Error_Success) {
            _exit(1);
        }
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer ends a child of a threaded parent that starts a thread
        KAVRO_Client* made = NewClient();
        if (made == nullptr) {
            _exit(2);
        }
        CheckNow(made);
        if (!Eventually([&] {
                return kavro::Locked(made, [&] {
                    return made->state->checking.nextCheck > std::chrono::steady_clock::now() + std::chrono::hours(1);
                });
            })) {
            _exit(3);
        }
        if (KAVRO_DeleteClient(made) != KAVRO_Error_Success) {
            _exit(4);
        }
#endif
        _exit(0);
    }
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child's deletion waited for a thread it does not have";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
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
