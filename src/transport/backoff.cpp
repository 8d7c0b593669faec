// SPDX-License-Identifier: MIT
#include "transport/backoff.h"

namespace kavro {

// Computes waits from a random draw that the caller supplies, keeping no state; a draw outside [0,
// 1), NaN included, gives way to a fixed one.
std::chrono::milliseconds ReconnectWait(unsigned failures, unsigned ceilingSeconds, double draw) {
    if (ceilingSeconds <= 1) {
        return std::chrono::seconds(1);
    }
    const unsigned long long ceiling = 1000ULL * ceilingSeconds;
    // Doubling stops at the ceiling, long before the shift could overflow.
    unsigned long long window = 1000;
    // Three failures under a 5 s ceiling: 2000, 4000, 8000, then cut to 5000; a draw of 0.5 waits
    // 2500 ms.
    for (unsigned i = 0; i < failures && window < ceiling; ++i) {
        window *= 2;
    }
    if (window > ceiling) {
        window = ceiling;
    }
    if (!(draw >= 0.0) || draw >= 1.0) {
        draw = 0.0;
    }
    return std::chrono::milliseconds(static_cast<long long>(draw * static_cast<double>(window)));
}

std::chrono::milliseconds SpreadWait(std::chrono::seconds wait, double draw) {
    if (!(draw >= 0.0) || draw >= 1.0) {
        draw = 0.5;
    }
    const long long millis = std::chrono::milliseconds(wait).count();
    // For 1 s, a draw of 0 gives 500 ms and 0.5 gives 1000.
    return std::chrono::milliseconds(millis / 2 + static_cast<long long>(static_cast<double>(millis) * draw));
}

}  // namespace kavro
