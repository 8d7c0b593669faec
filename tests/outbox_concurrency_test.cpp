// SPDX-License-Identifier: MIT
// The outbox under threads: device threads append while a network thread
// reads windows and confirms, with the one syncer thread serving several
// outboxes that open and close meanwhile (the ThreadSanitizer pass runs it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "outbox_support.h"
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
