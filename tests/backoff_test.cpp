// SPDX-License-Identifier: MIT
// The wait between reconnection attempts.
#include <gtest/gtest.h>

#include <cmath>

#include "transport/backoff.h"

namespace {

using kavro::ReconnectWait;
using std::chrono::milliseconds;

TEST(Backoff, WithoutACeilingAboveOneSecondEveryWaitIsOneSecond) {
    for (unsigned ceiling : {0u, 1u}) {
        for (unsigned failures : {0u, 1u, 7u, 1000u}) {
            for (double draw : {0.0, 0.5, 0.999}) {
                EXPECT_EQ(ReconnectWait(failures, ceiling, draw), milliseconds(1000))
                    << ceiling << " " << failures << " " << draw;
            }
        }
    }
}

// The window doubles from one second to the ceiling; the wait is anywhere in
// it, from nothing up to the whole window.
TEST(Backoff, TheWindowDoublesUpToTheCeilingAndTheWaitIsDrawnFromAllOfIt) {
    const struct {
        unsigned failures;
        unsigned ceiling;
        long long window;  // milliseconds
    } cases[] = {
        {0, 60, 1000},
        {1, 60, 2000},
        {2, 60, 4000},
        {5, 60, 32000},
        {6, 60, 60000},
        {7, 60, 60000},
        {4000000000u, 60, 60000},
        {1, 3, 2000},
        {2, 3, 3000},
        {40, 86400, 86400000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures, ceiling " + std::to_string(c.ceiling));
        EXPECT_EQ(ReconnectWait(c.failures, c.ceiling, 0.0), milliseconds(0));
        EXPECT_EQ(ReconnectWait(c.failures, c.ceiling, 0.5), milliseconds(c.window / 2));
        milliseconds longest = ReconnectWait(c.failures, c.ceiling, std::nextafter(1.0, 0.0));
        EXPECT_LT(longest, milliseconds(c.window));
        EXPECT_GE(longest, milliseconds(c.window - 1));
    }
}

// A steady wait is spread from half of it to one and a half, the same on
// average; a draw out of range gives the wait itself.
TEST(Backoff, ASteadyWaitIsSpreadAroundItself) {
    const struct {
        long long wait;  // seconds
        double draw;
        long long spread;  // milliseconds
    } cases[] = {
        {1, 0.0, 500}, {1, 0.5, 1000}, {1, 0.25, 750}, {4, 0.0, 2000}, {4, 0.5, 4000}, {1, -1.0, 1000}, {1, 1.0, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavro::SpreadWait(std::chrono::seconds(c.wait), c.draw), milliseconds(c.spread))
            << c.wait << " s, draw " << c.draw;
    }
    milliseconds longest = kavro::SpreadWait(std::chrono::seconds(1), std::nextafter(1.0, 0.0));
    EXPECT_LT(longest, milliseconds(1500));
    EXPECT_GE(longest, milliseconds(1499));
}

}  // namespace
