// SPDX-License-Identifier: MIT
// The client's counters, kept where each event happens and read by
// KAVRO_GetStats from any thread. Every field is an atomic of its own, so a
// count is taken under whatever lock its event already holds (or none) and
// read without any: no lock order to keep, and no allocation.
#ifndef KAVRO_CORE_COUNTERS_H
#define KAVRO_CORE_COUNTERS_H

#include <atomic>
#include <cstdint>

#include "kavro_client.h"

namespace kavro {

struct Counters {
    std::atomic<uint64_t> connectionsMade{0};
    std::atomic<uint64_t> connectionLosses{0};
    std::atomic<uint64_t> failedAttempts{0};
    std::atomic<int32_t> lastFailureCode{KAVRO_Error_Success};
    std::atomic<int64_t> lastFailureTime{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> confirmed{0};
    std::atomic<uint64_t> refusedBusy{0};
    std::atomic<uint64_t> resentAfterRestart{0};
    std::atomic<int64_t> certificateExpiry{0};
    std::atomic<uint64_t> renewalsDone{0};
    std::atomic<uint64_t> renewalsFailed{0};
};

// One more of `counter`: no order with anything else is needed.
inline void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// A failed attempt of the main connection, with its cause, now.
void CountFailedAttempt(Counters& counters, KAVRO_Error cause);

}  // namespace kavro

#endif
