// SPDX-License-Identifier: MIT
// libmosquitto's one-time TLS set-up happens in whichever connect call comes
// first: until one call has made it, connect calls from many threads run one
// at a time; after, side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/tls_set_up.h"

namespace {

using namespace std::chrono_literals;

// Connect calls that stay inside for a moment, or until a second one joins
// them, and count how many were ever inside at once.
class Overlap {
public:
    int Call() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        most_ = std::max(most_, inside_);
        changed_.notify_all();
        changed_.wait_for(lock, 200ms, [this] { return inside_ > 1; });
        --inside_;
        return 0;
    }
    int Most() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    int most_ = 0;
};

int MostAtOnce(kavro::FirstTlsSetUp& setUp, const std::function<bool()>& madeTls) {
    Overlap overlap;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { setUp.Run([&] { return overlap.Call(); }, madeTls); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return overlap.Most();
}

TEST(FirstTlsSetUp, ConnectCallsRunOneAtATimeUntilOneHasMadeTheSetUp) {
    kavro::FirstTlsSetUp setUp;
    EXPECT_EQ(MostAtOnce(setUp, [] { return false; }), 1);
}

TEST(FirstTlsSetUp, OnceMadeConnectCallsRunSideBySide) {
    kavro::FirstTlsSetUp setUp;
    ASSERT_EQ(setUp.Run([] { return 7; }, [] { return true; }), 7);
    EXPECT_GT(MostAtOnce(setUp, [] { return true; }), 1);
}

}  // namespace
