// SPDX-License-Identifier: MIT
// The main connection's feed from the outbox under threads, over the
// recording table: device threads push while a thread playing the network
// thread confirms what is published and another reads the counters (the
// ThreadSanitizer pass runs it). Every push goes out once, each thread's in
// its order, and the outbox ends empty.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using kavro_test::ClientTest;
using kavro_test::FakeConnection;

class OutboxFeedConcurrency : public ClientTest {
protected:
    std::string Config() override {
        return kavro_test::DefaultConfig(dir) + "OutboxFolder " + (dir / "outbox") +
               "\nOutboxSyncMs 1000\nMqttDisconnectTimeout 0\n";
    }
};

TEST_F(OutboxFeedConcurrency, PushesConfirmationsAndCountersAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    SetClientId("abc");
    ASSERT_EQ(KAVRO_Connect(client), KAVRO_Error_Success);
    FakeConnection* c = mqtt.LastWithId("abc");
    ASSERT_NE(c, nullptr);
    c->FireConnect(0);
    c->FireSubscribe(1, {2});

    std::atomic<bool> pushing{true};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_EQ(KAVRO_ReportClientError(client, t * 100000 + i, "numbered"), KAVRO_Error_Success);
            }
        });
    }
    std::thread counters([&] {
        while (pushing) {
            KAVRO_Stats stats;
            EXPECT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
            EXPECT_LE(stats.heldInMemory, 64u) << "the window bounds what the MQTT library holds";
        }
    });
    // The network thread: confirms each publish once, until all are.
    size_t confirmed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (confirmed < static_cast<size_t>(kThreads * kPerThread) && std::chrono::steady_clock::now() < deadline) {
        std::vector<kavro_test::Call> published = c->Publishes();
        for (; confirmed < published.size(); ++confirmed) {
            c->FirePublish(published[confirmed].mid);
        }
        std::this_thread::yield();
    }
    for (std::thread& pusher : pushers) {
        pusher.join();
    }
    pushing = false;
    counters.join();

    std::map<int, int> last;
    std::map<int, int> seen;
    for (const kavro_test::Call& call : c->Publishes()) {
        size_t at = call.payload.find("\"errocode\":");
        ASSERT_NE(at, std::string::npos) << call.payload;
        int number = atoi(call.payload.c_str() + at + 11);
        EXPECT_EQ(++seen[number], 1) << number << " went out twice";
        int thread = number / 100000;
        EXPECT_EQ(number % 100000, last.count(thread) ? last[thread] + 1 : 0) << "thread " << thread;
        last[thread] = number % 100000;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    KAVRO_Stats stats;
    ASSERT_EQ(KAVRO_GetStats(client, &stats, sizeof stats), KAVRO_Error_Success);
    EXPECT_EQ(stats.outboxRecords, 0u);
    EXPECT_EQ(stats.heldInMemory, 0u);
    EXPECT_EQ(stats.confirmed, static_cast<uint64_t>(kThreads * kPerThread));
}

}  // namespace
