// SPDX-License-Identifier: MIT
// The least level, the leveled callback and the process-wide callback are
// changed on one thread while other threads write lines: the ThreadSanitizer
// pass sees any unguarded read, and each callback must always arrive with the
// parameter registered beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using kavro_test::ClientTest;

constexpr int kLines = 2000;

// Three threads call `write` (line number, writer number) kLines times each
// while another calls `change` (a counter) over and over until they are done.
// The writers go on until `reached` holds (a line got through), for ten
// seconds at most: a loaded machine may run all of them while the changer
// sits between two steps that cleared the callback.
void WriteWhileChanging(const std::function<void(int, int)>& write, const std::function<void(int)>& change,
                        const std::function<bool()>& reached) {
    std::atomic<bool> writing{true};
    std::thread changer([&] {
        for (int i = 0; writing.load(); ++i) {
            change(i);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int i = 0; i < kLines || (!reached() && std::chrono::steady_clock::now() < deadline); ++i) {
                write(i, w);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    writing = false;
    changer.join();
}

class LogLevelThreads : public ClientTest {
protected:
    static void OnLogLevel(KAVRO_Client*, KAVRO_LogLevel level, const char*, void* parameter) {
        auto* self = static_cast<LogLevelThreads*>(parameter);
        self->received[level].fetch_add(1);
    }
    std::atomic<int> received[4] = {};
};

TEST_F(LogLevelThreads, TheLeastLevelChangesWhileLinesAreWritten) {
    ASSERT_EQ(KAVRO_LogLevelCallbackSet(client, OnLogLevel), KAVRO_Error_Success);
    KAVRO_LogCallbackSet(client, nullptr);
    WriteWhileChanging(
        [&](int i, int w) {
            auto level = static_cast<KAVRO_LogLevel>((i + w) % 4);
            if (i % 2 == 0) {
                LogMessage(client, level, "line");
            } else {
                kavro::LogFormatted(client, level, "line %d", i);
            }
        },
        [&](int i) {
            // The changer's first steps keep the callback: the writers may be
            // done before it runs again, and their lines must reach it.
            KAVRO_LogLevelSet(client, static_cast<KAVRO_LogLevel>(i % 4));
            KAVRO_LogLevelCallbackSet(client, i % 7 == 6 ? nullptr : OnLogLevel);
        },
        [&] { return received[KAVRO_LogLevel_Error].load() > 0; });
    // Error lines pass every least level.
    EXPECT_GT(received[KAVRO_LogLevel_Error].load(), 0);

    // Once the setter is done, its last word holds.
    ASSERT_EQ(KAVRO_LogLevelCallbackSet(client, OnLogLevel), KAVRO_Error_Success);
    ASSERT_EQ(KAVRO_LogLevelSet(client, KAVRO_LogLevel_Warning), KAVRO_Error_Success);
    int before[4];
    for (int l = 0; l < 4; ++l) {
        before[l] = received[l].load();
        LogMessage(client, static_cast<KAVRO_LogLevel>(l), "after");
    }
    EXPECT_EQ(received[KAVRO_LogLevel_Debug].load(), before[KAVRO_LogLevel_Debug]);
    EXPECT_EQ(received[KAVRO_LogLevel_Info].load(), before[KAVRO_LogLevel_Info]);
    EXPECT_EQ(received[KAVRO_LogLevel_Warning].load(), before[KAVRO_LogLevel_Warning] + 1);
    EXPECT_EQ(received[KAVRO_LogLevel_Error].load(), before[KAVRO_LogLevel_Error] + 1);
}

// Two process-wide callbacks, each registered with its own parameter: a line
// must never reach one with the other's parameter.
struct LibSink {
    std::atomic<int> lines{0};
    std::atomic<int> mismatched{0};
};
LibSink sinkA, sinkB;

void OnLibLogA(KAVRO_LogLevel, const char*, void* parameter) {
    (parameter == &sinkA ? sinkA.lines : sinkA.mismatched).fetch_add(1);
}
void OnLibLogB(KAVRO_LogLevel, const char*, void* parameter) {
    (parameter == &sinkB ? sinkB.lines : sinkB.mismatched).fetch_add(1);
}

TEST(LibLogThreads, TheProcessCallbackChangesWhileLinesAreWritten) {
    // Registered before the threads start: the writers may be done before the
    // changer first runs, and their lines must still reach a sink.
    KAVRO_LibLogCallbackSet(OnLibLogA, &sinkA);
    WriteWhileChanging(
        [](int i, int) {
            if (i % 2 == 0) {
                LogMessage(nullptr, KAVRO_LogLevel_Error, "no client");
            } else {
                kavro::LogFormatted(nullptr, KAVRO_LogLevel_Info, "no client %d", i);
            }
        },
        [](int i) {
            switch (i % 3) {
                case 0: KAVRO_LibLogCallbackSet(OnLibLogA, &sinkA); break;
                case 1: KAVRO_LibLogCallbackSet(OnLibLogB, &sinkB); break;
                default: KAVRO_LibLogCallbackSet(nullptr, nullptr); break;
            }
        },
        [] { return sinkA.lines.load() + sinkB.lines.load() > 0; });
    KAVRO_LibLogCallbackSet(nullptr, nullptr);
    EXPECT_EQ(sinkA.mismatched.load(), 0);
    EXPECT_EQ(sinkB.mismatched.load(), 0);
    EXPECT_GT(sinkA.lines.load() + sinkB.lines.load(), 0);
}

}  // namespace
