// SPDX-License-Identifier: MIT
#include "core/counters.h"

#include <time.h>

namespace kavro {

// Three separate relaxed writes: a concurrent reader can see the new count beside the previous
// cause or time.
void CountFailedAttempt(Counters& counters, KAVRO_Error cause) {
    Count(counters.failedAttempts);
    counters.lastFailureCode.store(cause, std::memory_order_relaxed);
    counters.lastFailureTime.store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
}

}  // namespace kavro
