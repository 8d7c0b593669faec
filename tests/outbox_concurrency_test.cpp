// SPDX-License-Identifier: MIT
// The outbox under threads: device threads append while a network thread
// reads windows and confirms, with the one syncer thread serving several
// outboxes that open and close meanwhile; one syncer thread for every
// outbox, and no append waits for a sync (the ThreadSanitizer pass runs it).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outbox_support.h"
#include "storage/durable_calls.h"
#include "storage/outbox.h"
#include "test_support.h"

namespace {

TEST(OutboxConcurrency, AppendsFromThreadsAreEachReadOnceInTheirOrderAndConfirmed) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    kavro_test::TempDir dir;
    std::unique_ptr<kavro::Outbox> box = outbox_test::OpenOutbox(dir / "outbox", 2, 4u << 20);
    ASSERT_TRUE(box);
    ASSERT_EQ(box->SetClientId("dev-1"), KAVRO_Error_Success);

    std::vector<std::thread> appenders;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        appenders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(100, 'x');
                KAVRO_Error err;
                // Busy while the outbox is full: wait for the confirmations.
                while ((err = box->Append("dev-1", "t", payload.data(), payload.size(), 2, nullptr)) ==
                       KAVRO_Error_Busy) {
                    std::this_thread::yield();
                }
                if (err != KAVRO_Error_Success) {
                    ++refused;
                }
            }
        });
    }
    // Other outboxes come and go beside it, so the syncer starts and stops.
    std::thread churn([&] {
        for (int round = 0; round < 20; ++round) {
            kavro_test::TempDir other;
            std::unique_ptr<kavro::Outbox> o = outbox_test::OpenOutbox(other / "o", 1);
            if (o) {
                o->Append("x", "t", "v", 1, 1, nullptr);
            }
        }
    });

    std::map<int, int> lastOf;
    int received = 0;
    uint64_t after = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<kavro::OutboxRecord> window;
    while (received < kThreads * kPerThread && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_EQ(box->Read(after, 64, 1u << 20, &window), KAVRO_Error_Success);
        for (const auto& r : window) {
            ASSERT_GT(r.sequence, after);
            after = r.sequence;
            int t = std::stoi(r.payload);
            int i = std::stoi(r.payload.substr(r.payload.find(':') + 1));
            auto last = lastOf.find(t);
            ASSERT_TRUE(last == lastOf.end() ? i == 0 : i == last->second + 1)
                << "thread " << t << ": value " << i << " after " << (last == lastOf.end() ? -1 : last->second);
            lastOf[t] = i;
            ++received;
            box->Confirm(r.sequence);
        }
        if (window.empty()) {
            std::this_thread::yield();
        }
    }
    for (auto& a : appenders) {
        a.join();
    }
    churn.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(received, kThreads * kPerThread);
    kavro::OutboxCounters counters;
    box->Counters(&counters);
    EXPECT_EQ(counters.recordsWaiting, 0u);
    EXPECT_EQ(counters.payloadBytesWaiting, 0u);
}

}  // namespace

namespace {

size_t ThreadsOfThisProcess() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(dir)) {
            n += e->d_name[0] != '.';
        }
        closedir(dir);
    }
    return n;
}

// Waits (bounded) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(OutboxSyncer, OneThreadSyncsEveryOutboxAndIsJoinedWithTheLast) {
    // ThreadSanitizer starts a thread of its own at the process's first
    // thread and keeps it: a thread started and joined first has it counted.
    std::thread([] {}).join();
    const size_t before = ThreadsOfThisProcess();
    std::vector<std::unique_ptr<kavro_test::TempDir>> dirs;
    std::vector<std::unique_ptr<kavro::Outbox>> boxes;
    for (int i = 0; i < 50; ++i) {
        dirs.push_back(std::make_unique<kavro_test::TempDir>());
        boxes.push_back(outbox_test::OpenOutbox(*dirs.back() / "o", 5));
        ASSERT_TRUE(boxes.back());
        ASSERT_EQ(boxes.back()->Append("dev", "t", "v", 1, 2, nullptr), KAVRO_Error_Success);
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "a thread per outbox, or none";
    // Each written value is synced with no further call (an outbox just
    // opened has synced no value yet).
    for (auto& box : boxes) {
        EXPECT_TRUE(Eventually([&] {
            kavro::OutboxCounters now;
            box->Counters(&now);
            return now.syncs >= 1;
        }));
    }
    boxes.clear();
    EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() == before; })) << "the syncer outlived its outboxes";
}

// A sync that waits until the test lets it go.
std::mutex g_gate;
std::condition_variable g_gateChanged;
bool g_holdSyncs = false;
bool g_syncWaiting = false;
int GatedSync(int fd) {
    std::unique_lock<std::mutex> lock(g_gate);
    while (g_holdSyncs) {
        g_syncWaiting = true;
        g_gateChanged.notify_all();
        g_gateChanged.wait(lock);
    }
    g_syncWaiting = false;
    lock.unlock();
    return fsync(fd);
}

TEST(OutboxSyncer, AnAppendDoesNotWaitForASyncUnderWay) {
    kavro_test::TempDir dir;
    std::unique_ptr<kavro::Outbox> box = outbox_test::OpenOutbox(dir / "o", 5);
    ASSERT_TRUE(box);
    kavro::DurableCalls saved = kavro::TheDurableCalls();
    kavro::TheDurableCalls().sync = GatedSync;
    {
        std::lock_guard<std::mutex> lock(g_gate);
        g_holdSyncs = true;
    }
    ASSERT_EQ(box->Append("dev", "t", "first", 5, 2, nullptr), KAVRO_Error_Success);
    {
        std::unique_lock<std::mutex> lock(g_gate);
        ASSERT_TRUE(g_gateChanged.wait_for(lock, std::chrono::seconds(20), [] { return g_syncWaiting; }))
            << "the syncer never synced the value";
    }
    // The syncer is inside its sync: appends go on meanwhile.
    std::atomic<int> appended{0};
    std::thread appender([&] {
        for (int i = 0; i < 100; ++i) {
            if (box->Append("dev", "t", "more", 4, 2, nullptr) == KAVRO_Error_Success) {
                ++appended;
            }
        }
    });
    bool went = Eventually([&] { return appended.load() == 100; });
    {
        std::lock_guard<std::mutex> lock(g_gate);
        g_holdSyncs = false;
    }
    g_gateChanged.notify_all();
    appender.join();
    EXPECT_TRUE(went) << "appends waited for the sync: only " << appended.load() << " of 100 went through";
    box.reset();
    kavro::TheDurableCalls() = saved;
}

}  // namespace
